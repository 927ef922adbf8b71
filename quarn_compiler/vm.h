// The Python `VM` class: a cycle-level simulation of one program in one of
// the three value modes, run from NumPy arrays.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "quarn2_compiler_core/hw/vm/bit_accurate_mode.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/hw/vm/vm_limits.h"
#include "quarn2_compiler_core/program/program.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

struct VM {
  std::variant<quarn2_compiler_core::hw::vm::VM<quarn2_compiler_core::hw::vm::mode::BitAccurateMode>,
               quarn2_compiler_core::hw::vm::VM<quarn2_compiler_core::hw::vm::mode::F32Mode>,
               quarn2_compiler_core::hw::vm::VM<quarn2_compiler_core::hw::vm::mode::NoComputeMode>>
      vm;

  // Builds the core VM of the chosen mode, sharing `program`, and runs its
  // setup phase. `no_compute` wins over `bit_accurate`.
  static VM new_vm(std::shared_ptr<const quarn2_compiler_core::program::Program<>> program,
                   std::uint64_t write_queue_capacity, std::uint64_t output_buffer_capacity, bool bit_accurate,
                   bool no_compute);

  // Raises ValueError, naming the field, when no VM of `mode` can be built
  // for the program's configuration with these capacities.
  static void check_buildable(const quarn2_compiler_core::program::Program<>& program,
                              const quarn2_compiler_core::hw::vm::VmOptions& options,
                              quarn2_compiler_core::hw::vm::VmMode mode);

  const quarn2_compiler_core::program::Program<>& program() const;
  std::uint64_t cycle_count() const;

  // A new Python VM owning this value.
  py::Ref to_python() &&;
};

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<VM> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
