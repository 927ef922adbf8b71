// The Python `ProgramBuilder` class: several separately compiled models put
// into one multi-model program.
#pragma once

#include <cstdint>
#include <vector>

#include "quarn2_compiler_core/gir/compile/compile.h"
#include "quarn2_compiler_core/program/program.h"
#include "quarn_compiler/config.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

struct ProgramBuilder {
  Config config;
  // One per successful add_nnir, in call order, with the real cores its
  // cores 0, 1, ... are to occupy.
  std::vector<quarn2_compiler_core::program::Program<>> programs;
  std::vector<std::vector<std::size_t>> core_index_lists;
  // The weights placed by the models so far, when allocations are remembered.
  quarn2_compiler_core::gir::compile::PriorInfo prior_allocations;
  bool remember_allocations = false;

  py::Ref to_python() &&;
};

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<ProgramBuilder> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
