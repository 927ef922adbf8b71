// The compile routine shared by NNIR.to_program and ProgramBuilder.add_nnir.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn2_compiler_core/nnir/compile/compile_driver.h"
#include "quarn_compiler/config.h"
#include "quarn_compiler/py/bind.h"

namespace quarn_compiler::nnir {

using quarn2_compiler_core::nnir::CompiledNetwork;

struct CompileArgs {
  bool optimize_transforms = true;
  bool allow_mixed_precision_fusion = true;
  bool allow_dynamic_weights = false;
  std::uint64_t max_sparse_entries = 512;
  std::uint64_t output_buffer_capacity = 64;
  std::uint64_t write_queue_capacity = 32;
  bool full_checks = true;  // not quick_compile
  std::vector<std::uint64_t> random_seeds{0};
  bool allow_unserializable = false;
  bool generate_state_reset = false;
};

// Compiles on an interruptible worker; raises AllocationError "Failed to
// allocate NNIR (name: {})\n{}" for every allocation failure and
// RuntimeError for the others.
CompiledNetwork compile_program_given_prior_allocations_with_debug(
    quarn2_compiler_core::nnir::NNIR network, const Config& config, std::optional<std::string> name,
    const CompileArgs& args, quarn2_compiler_core::nnir::DebugInfo debug,
    quarn2_compiler_core::gir::compile::PriorInfo prior);

// The options both compile entries take in the same places: the keyword
// arguments 2 to 9, from optimize_transforms to random_seeds.
CompileArgs read_compile_args(const py::Bound& a);

void append_compile_methods(std::vector<PyMethodDef>& methods);

}  // namespace quarn_compiler::nnir
