// The Python `Program` class: one compiled core program, saved, loaded,
// queried model by model and measured.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "quarn2_compiler_core/program/program.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

// A Python Program never changes its program once made, so VMs built from it
// share the program instead of copying it.
struct Program {
  std::shared_ptr<const quarn2_compiler_core::program::Program<>> shared;

  explicit Program(quarn2_compiler_core::program::Program<> p)
      : shared(std::make_shared<const quarn2_compiler_core::program::Program<>>(std::move(p))) {}
  const quarn2_compiler_core::program::Program<>& program() const { return *shared; }

  // A new Python Program owning this value.
  py::Ref to_python() &&;
};

// Raises ValueError "Model index {} out of range for program with {} models"
// unless `model_index` names a compute model.
void validate_compute_model_index(const quarn2_compiler_core::program::Program<>& program, std::uint64_t model_index);

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<Program> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
