// How a compile chooses its program (race or one fixed algorithm) and the
// debugging aids it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quarn2_compiler_core/gir/compile/allocation_algorithm.h"
#include "quarn2_compiler_core/gir/compile/option_pools.h"
#include "quarn2_compiler_core/gir/instr_gen/options.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {

struct FixedMode {
  gir::compile::AllocationAlgorithm algorithm;
  gir::instr_gen::InstrGenOptions instr_gen;
};

// Race a pool of candidates and time each on the VM, or compile with one
// algorithm and one instruction-generation option.
using CompileMode = std::variant<VMRaceOptionsPool, FixedMode>;

struct CompileOptions {
  CompileMode mode;
  std::uint64_t output_buffer_capacity = 64;  // VM queues the race times candidates with
  std::uint64_t write_queue_capacity = 32;
  NnirCompileOptions transform_options{};
  bool full_checks = true;  // the allocators' slower checks
  bool allow_unserializable = false;
};

struct CompareOptions {
  std::uint64_t timesteps = 0;
  float tolerance = 0;
};

struct DebugInfo {
  std::optional<CompareOptions> compare{};  // check the program against the reference inference
  std::optional<std::string> nnir_graphviz_path{};
  std::optional<std::string> gir_graphviz_path{};
  bool trace = false;  // start a fresh node trace first
};

}  // namespace quarn2_compiler_core::nnir
