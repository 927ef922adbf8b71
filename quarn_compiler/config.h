// The Python accelerator configuration: the fields of the core hardware
// configuration, without its backend kind, as freely editable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

struct Config {
  std::uint64_t num_cores = 0;
  std::uint64_t block_size = 0;
  std::optional<std::string> name;
  std::uint64_t tensor_ram_depth = 4096;
  std::uint64_t tensor_descriptor_count = 64;
  std::uint64_t weight_store_depth = 512;
  std::uint64_t accum_store_depth = 1024;
  std::uint64_t cell_state_depth = 512;
  std::uint64_t clamp_store_depth = 32;
  std::uint64_t max_read_size = 16;
  std::uint64_t io_size = 32;
  std::uint64_t program_size = 512;
  std::uint64_t core_instrs_size = 2048;
  std::optional<float> clock_mhz;
  // Any text is stored; only the conversion into the core record checks it.
  std::string fabric = "Agilex";
  std::uint64_t num_paf = 4;
  std::vector<std::string> features = {"fp32pw", "fp8", "pw", "slice", "dynweights"};

  // The core record, with the backend kind Hardware. Refuses a fabric text
  // other than "Agilex", "Versal" and "Ultrascale". Needs no Python.
  base::Result<quarn2_compiler_core::hw::config::HwConfig> to_hw_config() const;
  // As above; the refusal becomes a Python ValueError.
  quarn2_compiler_core::hw::config::HwConfig to_hw_config_or_raise() const;
  // The reverse conversion; the backend kind is dropped.
  static Config from_hw_config(const quarn2_compiler_core::hw::config::HwConfig& hw);

  Config clone() const { return *this; }
  // A new Python Config holding this value.
  py::Ref to_python() &&;
};

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<Config> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
