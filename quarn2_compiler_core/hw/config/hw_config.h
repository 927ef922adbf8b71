// The accelerator configuration: core count, per-core memory depths, block
// and IO sizes, instruction memories, FPGA family, clock, features and where
// programs for it run; with the checks made on it before compiling, packing
// and combining programs.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/fabric.h"
#include "quarn2_compiler_core/hw/config/features.h"

namespace zek::program {
class QuarnHw;
}

namespace quarn2_compiler_core::hw::config {

enum class BackendKind : std::uint8_t { Hardware = 0, Vm = 1, Stub = 2 };

// Debug name: "Hardware", "Vm", "Stub".
std::string_view name(BackendKind k);
// JSON text: "hardware", "vm", "stub".
std::string_view json_name(BackendKind k);

struct ProgramProperties {
  bool permissive_compatibility = false;

  std::string debug() const;
  bool operator==(const ProgramProperties&) const = default;
};

struct HwConfigArchitectureCompatError;

struct HwConfig {
  std::optional<std::string> name;
  std::size_t num_cores = 0;
  std::size_t tensor_ram_depth = 0;
  std::size_t tensor_descriptor_count = 0;
  std::size_t weight_store_depth = 0;
  std::size_t accum_store_depth = 0;
  std::size_t cell_state_depth = 0;
  std::size_t clamp_store_depth = 0;
  std::size_t num_paf = 0;
  std::size_t block_size = 0;
  std::size_t max_read_size = 0;
  std::size_t io_size = 0;
  Fabric fabric = Fabric::Agilex;
  std::size_t program_size = 0;
  std::size_t core_instrs_size = 0;
  std::optional<float> clock_mhz;
  HwFeaturesStatic features;
  BackendKind backend_kind = BackendKind::Hardware;

  // Instructions name a unit's tensors in fields of this many bits: of its
  // descriptor table they reach the first 2^TENSOR_ID_BITS entries alone.
  static constexpr std::uint32_t TENSOR_ID_BITS = 6;

  // The generic IP-core preset; the arguments are not checked here.
  static HwConfig ip_core(std::size_t num_cores, std::size_t block_size);

  // The descriptors a unit's instructions can name: the table's entries, at
  // most 2^TENSOR_ID_BITS of them. Buffers are counted against this.
  std::size_t addressable_tensor_descriptors() const {
    return tensor_descriptor_count < (std::size_t{1} << TENSOR_ID_BITS) ? tensor_descriptor_count
                                                                        : std::size_t{1} << TENSOR_ID_BITS;
  }

  // Called on the configuration a program was compiled for. On failure the
  // report's payload is the HwConfigCompatibilityErr and its message the
  // field-by-field report.
  base::Result<void> is_compatible(const ProgramProperties& program_properties,
                                   const HwConfig& bitstream_config) const;
  // Same name, counts, clock, fabric and feature set; the backend is ignored.
  bool is_equivalent(const HwConfig& other) const;
  // Against the fixed limits of the accelerator architecture.
  std::expected<void, HwConfigArchitectureCompatError> is_architecture_compatible() const;
  // The container's hardware description of this configuration.
  zek::program::QuarnHw as_quarn_hw() const;

  // One line: HwConfig { name: Some("x"), num_cores: 6, ... }.
  std::string debug() const;
  // The same structure over several lines, four spaces per nesting level.
  std::string display() const;

  // Field by field (feature lists in order); see `is_equivalent` for the
  // comparison of configurations.
  bool operator==(const HwConfig&) const = default;
};

// Failure of the architecture check, with its own copy of the configuration.
struct HwConfigArchitectureCompatError {
  HwConfig program_config;

  // The limit-by-limit architecture report.
  std::string display() const;
  std::string debug() const;
};

// Failure of the compatibility check, with copies of both configurations.
struct HwConfigCompatibilityErr {
  HwConfig program_config;
  ProgramProperties program_properties;
  HwConfig bitstream_config;

  // The field-by-field compatibility report.
  std::string display() const;
  std::string debug() const;
};

}  // namespace quarn2_compiler_core::hw::config

template <>
struct fmt::formatter<quarn2_compiler_core::hw::config::HwConfigCompatibilityErr>
    : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::hw::config::HwConfigCompatibilityErr& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::hw::config::HwConfigArchitectureCompatError>
    : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::hw::config::HwConfigArchitectureCompatError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::hw::config::HwConfig> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::hw::config::HwConfig& c, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(c.display(), ctx);
  }
};
