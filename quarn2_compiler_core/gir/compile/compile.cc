/*
 * Turns one GIR into a program through two races. allocate runs the naive allocator, or the busy
 * allocator once per seed in parallel on GIR copies; it picks a seed by finish time and moves that
 * seed's allocated GIR into the caller's. compile then generates one program per
 * instruction-generation variant from the allocated GIR and times each on the VM. Unless
 * unserializable programs are allowed, it refuses programs that need unsupported features or do
 * not fit the config. It returns the best-ranked fitting candidate with its label, prior info and
 * cycle counts.
 */
#include "quarn2_compiler_core/gir/compile/compile.h"

#include <map>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/allocation/naive_allocator.h"
#include "quarn2_compiler_core/gir/compile/winners.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/collapse_sums.h"
#include "quarn2_compiler_core/gir/lints/lints.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/parallel/ordered_map.h"
#include "quarn2_compiler_core/program/pack/fit.h"
#include "quarn2_compiler_core/program/pack/kernel_image.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::gir::compile {

namespace {

// The snapshot copies the GIR with its node_trace emptied, so the registered IR does not hold the
// trace; nothing is copied when tracing is off.
void register_trace_point(Gir& gir, const char* name) {
  auto* trace = gir.graph.node_trace.trace();
  if (trace == nullptr) return;
  Gir snapshot = gir;
  snapshot.graph.node_trace = {};
  trace->register_trace_point(name, trace_points::TracePointIR::gir(std::move(snapshot)));
}

struct Allocated {
  Gir gir;
  AllocationOutcome outcome;
  std::uint64_t finish_time = 0;
};

// Works on its own copy of the GIR, so the parallel seed runs never change a shared graph.
std::expected<Allocated, CompileError> busy_with_seed(const Gir& gir, const hw::config::HwConfig& config,
                                                      const BusyAlgorithm& busy, std::optional<std::uint64_t> seed,
                                                      bool full_checks, const SharedExactAnswers& exact_answers) {
  Gir clone = gir;
  allocation::busy_alloc::BusyAllocateOptions options{
      .seed = seed,
      .sum_group_strategy = busy.sum_group_strategy,
      .ws = busy.ws,
      .wws = busy.wws,
      .fit = busy.fit,
      .lmc = busy.lmc,
      .lru = busy.lru,
      .prior_allocation_info = busy.prior_allocation_info
                                   ? std::optional(*busy.prior_allocation_info)
                                   : std::nullopt,
      .check_tensor_ram = full_checks,
      .noc = busy.noc,
      .exact_answers = exact_answers,
  };
  auto r = allocation::busy_alloc::busy_allocate(clone, config, std::move(options));
  if (!r) return std::unexpected(std::move(r.error()));
  // The map is held through a shared_ptr, so the key function stays cheap to copy and outlives
  // this call; an activation missing from the map stops rather than yielding a default.
  auto ordering = std::make_shared<const std::map<GirActivationId, Id>>(std::move(r->activation_ordering));
  instr_gen::ActivationOrderKey key = [ordering](GirActivationId a) -> std::uint64_t {
    const auto it = ordering->find(a);
    if (it == ordering->end()) base::stop("no entry found for key");
    return it->second.index;
  };
  // This stays null when the allocator returns no updated prior info.
  PriorInfo updated;
  if (r->updated_prior_allocation_info)
    updated = std::make_shared<const allocation::busy_alloc::PriorGirAllocationInfo>(
        std::move(*r->updated_prior_allocation_info));
  return Allocated{std::move(clone), AllocationOutcome{std::move(r->allocation_result), std::move(key), std::move(updated)},
                   r->finish_time};
}

// One instruction-generation run on private copies of everything it changes.
std::expected<CompileResult, CompileError> generate(const Gir& allocated, const hw::config::HwConfig& config,
                                                    const AllocationOutcome& allocation,
                                                    const instr_gen::InstrGenOptions& options,
                                                    const std::optional<std::string>& model_name) {
  // The copy is needed because the parallel tasks all generate from the same allocated GIR; the
  // trace is taken before the clone is moved into collapse_sums.
  Gir clone = allocated;
  auto trace = clone.graph.node_trace;
  lints::assert_graph_order_matches_activation_ordering(clone, allocation.activation_order);
  auto collapsed = instr_gen::accumulators::collapse_sums(std::move(clone), config);
  auto program = instr_gen::generate_instructions_after_collapse(
      std::move(collapsed.gir), config, collapsed.accumulator_groups, collapsed.lstm_post_ops, allocation.result,
      allocation.activation_order, options, model_name);
  if (!program) return std::unexpected(CompileError(std::move(program.error())));
  CompileResult r{.program = std::move(*program), .node_trace = std::move(trace)};
  return r;
}

}  // namespace

// The VM's interrupt text must match exactly; any other wording is reported as an ordinary failure
// carrying its own text.
CompileError timing_error(base::Report failure) {
  if (failure.message() == "VM interrupted") return CompileError::interrupt();
  return CompileError(std::move(failure));
}

std::expected<AllocationOutcome, CompileError> allocate(Gir& gir, const hw::config::HwConfig& config,
                                                        const AllocationAlgorithm& algorithm, bool full_checks,
                                                        SharedExactAnswers exact_answers) {
  const BusyAlgorithm* busy = algorithm.busy();
  if (busy == nullptr) {
    // The naive allocator works on gir in place and orders activations by id; it gives no prior
    // info to pass on.
    auto r = allocation::naive_round_robin_allocator(gir, config, full_checks);
    if (!r) return std::unexpected(std::move(r.error()));
    return AllocationOutcome{std::move(*r), instr_gen::activation_id_order, nullptr};
  }
  base::check(!busy->seeds.empty(), "assertion failed: a busy algorithm needs at least one seed");
  // Without shared answers, one set is made here and shared by every seed of this call, since all
  // of them allocate the same network.
  if (!exact_answers) exact_answers = std::make_shared<allocation::ExactAnswers<allocation::busy_alloc::AllocationKey>>(config);
  // ordered_map keeps the results in seed order, so the index pick_seed returns refers back to the
  // same entry of results.
  auto results = parallel::ordered_map(busy->seeds, [&](const std::optional<std::uint64_t>& seed) {
    return busy_with_seed(gir, config, *busy, seed, full_checks, exact_answers);
  });
  std::vector<std::optional<std::uint64_t>> finish_times;
  // Failed seeds enter the race as absent finish times.
  for (const auto& r : results) finish_times.push_back(r ? std::optional(r->finish_time) : std::nullopt);
  const Verdict v = pick_seed(finish_times);
  // With no winner, the error of the result at the verdict's index is returned.
  if (v.kind != Verdict::Kind::Winner) return std::unexpected(std::move(results[v.index].error()));
  Allocated& won = *results[v.index];
  // Only the winning seed's allocated copy replaces the caller's GIR.
  gir = std::move(won.gir);
  return std::move(won.outcome);
}

std::expected<CompileResult, CompileError> compile(Gir gir, const hw::config::HwConfig& config,
                                                   const AllocationAlgorithm& algorithm, bool full_checks,
                                                   bool keep_graph, const nnir::InstrGenOptionsPool& instr_gen_pool,
                                                   bool allow_unserializable, const hw::vm::VmOptions& capacities,
                                                   std::optional<std::string> model_name,
                                                   SharedExactAnswers exact_answers) {
  register_trace_point(gir, "before_allocation");
  auto allocation = allocate(gir, config, algorithm, full_checks, std::move(exact_answers));
  if (!allocation) return std::unexpected(std::move(allocation.error()));
  std::optional<Gir> kept;
  // The allocated graph is copied now, while gir is still intact, for the caller's drawing.
  if (keep_graph) kept = gir;
  register_trace_point(gir, "before_instruction_generation");

  std::vector<instr_gen::InstrGenOptions> options;
  for (const std::uint8_t v : instr_gen_pool.variants) {
    // All variants share generate_state_reset; only the weight layout, decoded from each variant
    // byte, differs.
    options.push_back({instr_gen_pool.generate_state_reset, instr_gen::weight_layout_from_byte(v)});
  }
  base::check(!options.empty(), "assertion failed: the instruction-generation pool needs at least one variant");
  // Each candidate is timed in its own task: a timing depends only on its
  // program, and what the timings decide is read below in option order.
  struct Timed {
    std::expected<CompileResult, CompileError> result;
    std::optional<base::Result<Cost>> cost;  // for a generated program
  };
  // Each task generates and times one candidate. A timing failure is stored rather than returned,
  // so failures are judged in option order below.
  auto timed = parallel::ordered_map(options, [&](const instr_gen::InstrGenOptions& o) {
    Timed t{generate(gir, config, *allocation, o, model_name), std::nullopt};
    if (t.result) {
      // Model 0 is timed, and its last output and last cycle become the candidate's cost.
      auto summary = hw::vm::cycle_summary_per_inference(t.result->program, 0, capacities, true);
      if (summary) t.cost = Cost{summary->last_output, summary->last_cycle};
      else t.cost = std::unexpected(std::move(summary.error()));
    }
    return t;
  });
  std::vector<std::expected<CompileResult, CompileError>> candidates;
  candidates.reserve(timed.size());
  // Results are moved out of timed, but timed[i].cost stays behind, and indices still line up for
  // the cost loop.
  for (Timed& t : timed) candidates.push_back(std::move(t.result));

  // The hardware features the instructions need, and the input core's rows
  // (it holds a one-model program's whole input in rows counted in 16 bits):
  // the same for every candidate, so checked on the first one, before any
  // timing is read. A program saving would refuse is refused here.
  if (!allow_unserializable) {
    for (const auto& c : candidates) {
      // Failed candidates are skipped; the first generated candidate decides for all, and the loop
      // breaks after it.
      if (!c) continue;
      if (auto features = program::pack::check_required_features(c->program); !features)
        return std::unexpected(CompileError(
            allocation::AllocationError(allocation::AllocationError::PackingFailed{std::move(features.error())})));
      if (auto rows = program::pack::check_input_core_tensor_rows(c->program); !rows)
        return std::unexpected(CompileError(allocation::AllocationError(allocation::AllocationError::PackingFailed{
            program::pack::PackingError::ResourceExceedsConfigLimit{std::move(rows.error())}})));
      break;
    }
  }

  // The timings in option order: the first that failed ends the compile.
  std::vector<std::optional<Cost>> costs(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i]) continue;
    // A candidate that generated had its cost set in its task, so this dereference holds.
    base::Result<Cost>& cost = *timed[i].cost;
    // One failed timing ends the whole compile, even if other candidates timed; an interrupt is
    // reported as an interrupt.
    if (!cost) return std::unexpected(timing_error(std::move(cost.error())));
    costs[i] = *cost;
  }
  const std::vector<std::size_t> ranked = rank_instr_gen(costs);
  // An empty ranking is answered with the first candidate's error.
  if (ranked.empty()) return std::unexpected(std::move(candidates.front().error()));

  std::size_t chosen = ranked.front();
  if (!allow_unserializable) {
    std::optional<program::pack::ResourceExceedsConfigLimitErr> first_error;
    // Candidates are tried in rank order; the first rejection's error is kept so that a total
    // failure can report it.
    const auto fitting = first_fitting(ranked, [&](std::size_t i) {
      auto fit = program::pack::check_instructions_fit(candidates[i]->program, config);
      if (!fit && !first_error) first_error = std::move(fit.error());
      return fit.has_value();
    });
    if (!fitting) {
      return std::unexpected(CompileError(allocation::AllocationError(allocation::AllocationError::PackingFailed{
          program::pack::PackingError::ResourceExceedsConfigLimit{std::move(*first_error)}})));
    }
    chosen = *fitting;
  }
  // With allow_unserializable set, the top-ranked candidate is taken without a fit check.
  CompileResult result = std::move(*candidates[chosen]);
  result.strategy_label = algorithm.strategy_label();
  result.prior_allocation_info = std::move(allocation->updated_prior_allocation_info);
  result.allocated_graph = std::move(kept);
  // Cost was built as {last_output, last_cycle}, so first and second map back to those fields.
  result.last_output = costs[chosen]->first;
  result.last_cycle = costs[chosen]->second;
  return result;
}

}  // namespace quarn2_compiler_core::gir::compile
