// Compiling one handled GIR with one allocation algorithm into the best
// candidate program: the seed race of the busy allocator, then the
// instruction-generation race, ranked by simulated cycles.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ml_graph/node_trace.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/exact_answers.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/compile/allocation_algorithm.h"
#include "quarn2_compiler_core/gir/compile/option_pools.h"
#include "quarn2_compiler_core/gir/instr_gen/instr_gen.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/vm/vm_options.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::compile {

using allocation::CompileError;
using PriorInfo = std::shared_ptr<const allocation::busy_alloc::PriorGirAllocationInfo>;

// One compiled candidate.
struct CompileResult {
  program::Program<> program;
  std::string strategy_label{};
  PriorInfo prior_allocation_info{};  // only when a busy algorithm produced it
  ml_graph::node_trace::DisableableNodeTrace<trace_points::TracePointIR> node_trace;
  std::optional<Gir> allocated_graph{};  // only when a drawing was asked
  std::uint64_t last_output = 0;
  std::uint64_t last_cycle = 0;
};

// What an allocation gives instruction generation.
struct AllocationOutcome {
  allocation::AllocationResult result;
  instr_gen::ActivationOrderKey activation_order;
  PriorInfo updated_prior_allocation_info;
};

// The exact tensor-RAM test's answers for one network, shared by every
// attempt on it (see allocation::ExactAnswers).
using SharedExactAnswers = std::shared_ptr<allocation::ExactAnswers<allocation::busy_alloc::AllocationKey>>;

// Allocates `gir` in place: the naive allocator, or the busy one once per
// seed in parallel, keeping the allocation that finishes earliest (the
// earlier seed on a tie). The seeds share `exact_answers`, or answers of
// their own when none is given; whoever gives them must give them only to
// allocations of the same network.
std::expected<AllocationOutcome, CompileError> allocate(Gir& gir, const hw::config::HwConfig& config,
                                                        const AllocationAlgorithm& algorithm, bool full_checks,
                                                        SharedExactAnswers exact_answers = nullptr);

// A failed timing run as the compile reports it: the user's interrupt ("VM
// interrupted") as an interrupt, anything else with its own text.
CompileError timing_error(base::Report failure);

std::expected<CompileResult, CompileError> compile(Gir gir, const hw::config::HwConfig& config,
                                                   const AllocationAlgorithm& algorithm, bool full_checks,
                                                   bool keep_graph, const nnir::InstrGenOptionsPool& instr_gen_pool,
                                                   bool allow_unserializable, const hw::vm::VmOptions& capacities,
                                                   std::optional<std::string> model_name,
                                                   SharedExactAnswers exact_answers = nullptr);

}  // namespace quarn2_compiler_core::gir::compile
