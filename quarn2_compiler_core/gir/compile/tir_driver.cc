#include "quarn2_compiler_core/gir/compile/tir_driver.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/comparison/comparison.h"
#include "quarn2_compiler_core/gir/compile/handle.h"
#include "quarn2_compiler_core/gir/compile/winners.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/parallel/ordered_map.h"
#include "quarn2_compiler_core/parallel/pinned_arena.h"
#include "quarn2_compiler_core/trace_points.h"
#include "random/chacha.h"

namespace quarn2_compiler_core::tir {

namespace {

using gir::Gir;
using gir::allocation::AllocationError;
using gir::allocation::CompileError;
using gir::compile::AllocationAlgorithm;
using gir::compile::HandleGirOptions;

// The passes cut their long loops short once the flag is set; what they
// left is not compiled further.
bool interrupted() { return INTERRUPT_FLAG.load(std::memory_order_relaxed); }

template <class IR>
void register_trace_point(IR& ir, const char* name, trace_points::TracePointIR (*wrap)(IR)) {
  auto* trace = ir.graph.node_trace.trace();
  if (trace == nullptr) return;
  IR snapshot = ir;
  snapshot.graph.node_trace = {};
  trace->register_trace_point(name, wrap(std::move(snapshot)));
}

// What the network asks of the block size beyond what the VM does: a
// single-precision value takes two memory elements of a block, and an LSTM
// step takes its gates four to a cell value.
base::Result<void> check_block_size_for(const Gir& gir, std::size_t block_size) {
  bool single = false, lstm = false;
  for (const gir::Node& node : gir.graph.nodes) {
    if (const auto* f = node.output_features.activation())
      single = single || f->kind == gir::ActivationOutputFeatures::Kind::Single;
    if (const auto* sum = node.layer.get_if<gir::layers::Sum>()) lstm = lstm || sum->lstm_post_op.has_value();
  }
  if (single && block_size % 2 != 0)
    return base::errorf("block_size {} is odd, but this network holds f32 values, which take two 16-bit memory "
                        "elements each: use an even block_size",
                        block_size);
  if (lstm && block_size % 4 != 0)
    return base::errorf("block_size {} is not a multiple of 4, but this network holds an LSTM, whose gates come four "
                        "to a cell value: use a multiple of 4",
                        block_size);
  return {};
}

}  // namespace

rng::ChaCha12 comparison_rng(const Gir& gir) {
  std::uint64_t n = 0;
  for (const auto& m : gir.inputs_metadata) n += m.num_elements();
  for (const auto& m : gir.outputs_metadata) n += m.num_elements();
  return rng::ChaCha12::seed_from_u64(n);
}

namespace {

std::expected<CompileResult, CompileError> compile_tir(LoweredTIR lowered, const hw::config::HwConfig& config,
                                                       const nnir::CompileOptions& options,
                                                       std::optional<std::string> model_name,
                                                       gir::compile::PriorInfo prior, bool keep_graph,
                                                       const nnir::DebugInfo& debug) {
  TIR tir = infer_activation_dims(std::move(lowered));
  register_trace_point<TIR>(tir, "last_tir", &trace_points::TracePointIR::tir_inferred_dims);
  auto lowered_gir = gir::from_tir(std::move(tir), config.block_size, config.num_paf);
  if (!lowered_gir) return std::unexpected(CompileError(std::move(lowered_gir.error())));
  Gir gir = std::move(*lowered_gir);
  register_trace_point<Gir>(gir, "first_gir", &trace_points::TracePointIR::gir);
  if (auto fits = check_block_size_for(gir, config.block_size); !fits)
    return std::unexpected(CompileError(std::move(fits.error())));

  std::optional<Gir> initial_gir;
  if (debug.compare) initial_gir = gir;
  if (!options.allow_unserializable) {
    if (auto compat = config.is_architecture_compatible(); !compat) {
      return std::unexpected(CompileError(AllocationError(AllocationError::PackingFailed{
          program::pack::PackingError::ResourceExceedsArchitectureLimit{std::move(compat.error())}})));
    }
  }

  std::expected<CompileResult, CompileError> chosen = std::unexpected(CompileError::interrupt());
  if (const auto* fixed = std::get_if<nnir::FixedMode>(&options.mode)) {
    gir::compile::handle(gir, config, fixed->algorithm.handle_gir_options(),
                         options.transform_options.allow_mixed_precision_fusion);
    if (interrupted()) return std::unexpected(CompileError::interrupt());
    const nnir::InstrGenOptionsPool one{{static_cast<std::uint8_t>(fixed->instr_gen.weight_layout)},
                                        fixed->instr_gen.generate_state_reset};
    // A fixed compile is timed with the default queues whatever the options say.
    chosen = gir::compile::compile(std::move(gir), config, fixed->algorithm, options.full_checks, keep_graph, one,
                                   options.allow_unserializable, hw::vm::VmOptions{}, std::move(model_name));
  } else {
    const auto& pool = std::get<nnir::VMRaceOptionsPool>(options.mode);
    const std::vector<AllocationAlgorithm> algorithms = pool.iter_allocation_algorithm(prior);
    // The pipeline's result depends only on its options: run it once per
    // distinct value, each on its own copy and in parallel, kept in the
    // order the algorithms first ask for it. An algorithm needs only its own
    // pipeline's network, so each pipeline's algorithms start as soon as it
    // is done, while the other pipelines still run.
    const std::vector<HandleGirOptions> pipelines = gir::compile::distinct_pipelines(algorithms);
    std::vector<std::vector<std::size_t>> members(pipelines.size());
    for (std::size_t i = 0; i < algorithms.size(); ++i) {
      const HandleGirOptions o = algorithms[i].handle_gir_options();
      std::size_t p = 0;
      while (p < pipelines.size() && !(pipelines[p] == o)) ++p;
      if (p == pipelines.size()) base::stop("no entry found for key");
      members[p].push_back(i);
    }
    const hw::vm::VmOptions capacities{options.output_buffer_capacity, options.write_queue_capacity};
    // Every algorithm's outcome is kept, but a program only while it is the
    // best success so far in the winner rule's order (cost, then algorithm
    // order): a losing program is freed as soon as it is known to lose, in
    // whatever order the tasks finish, and the winner is the same.
    struct Kept {
      std::size_t index = 0;
      gir::compile::Cost cost{};
      CompileResult result;
    };
    struct Finished {
      gir::compile::Outcome outcome;
      std::optional<CompileError> error;
    };
    std::mutex kept_mutex;
    std::optional<Kept> kept;
    // An algorithm that allocates its network like an earlier one of the
    // race (the same pipeline's network, with options that cannot change
    // its allocation) compiles to the same outcome, and never wins over it
    // (equal cost, later in the order): only the first of each such group
    // is compiled. Each pipeline's task writes its own algorithms' entries.
    std::vector<std::size_t> first_alike(algorithms.size());
    std::vector<std::optional<Finished>> finished(algorithms.size());
    // Whether each pipeline was cut short by the interrupt flag, its
    // algorithms left uncompiled.
    const std::vector<bool> cut = parallel::ordered_map(members, [&](const std::vector<std::size_t>& own) {
      Gir handled = gir;
      gir::compile::handle(handled, config, algorithms[own.front()].handle_gir_options(),
                           options.transform_options.allow_mixed_precision_fusion);
      if (interrupted()) return true;
      // Each handled network comes with the exact tensor-RAM test's answers
      // that the algorithms compiling it share, and says which busy options
      // can change an allocation of it.
      const auto effect = gir::allocation::busy_alloc::options_in_effect(handled, prior != nullptr);
      const gir::compile::SharedExactAnswers exact_answers =
          std::make_shared<gir::allocation::ExactAnswers<gir::allocation::busy_alloc::AllocationKey>>(config);
      std::vector<std::size_t> compiled;
      for (const std::size_t i : own) {
        first_alike[i] = i;
        for (const std::size_t j : compiled) {
          if (gir::compile::allocates_alike(algorithms[j], algorithms[i], effect)) {
            first_alike[i] = j;
            break;
          }
        }
        if (first_alike[i] == i) compiled.push_back(i);
      }
      std::vector<Finished> done = parallel::ordered_map(compiled, [&](std::size_t i) {
        auto r = gir::compile::compile(handled, config, algorithms[i], options.full_checks, keep_graph,
                                       pool.instr_gen, options.allow_unserializable, capacities, model_name,
                                       exact_answers);
        if (!r) {
          const bool interrupt = r.error().is_interrupt();
          return Finished{interrupt ? gir::compile::Outcome::interrupt() : gir::compile::Outcome::failure(),
                          std::move(r.error())};
        }
        const gir::compile::Cost cost{r->last_output, r->last_cycle};
        std::optional<Kept> dropped;  // freed outside the lock
        {
          const std::lock_guard lock(kept_mutex);
          if (!kept || std::pair(cost, i) < std::pair(kept->cost, kept->index)) {
            dropped = std::move(kept);
            kept.emplace(Kept{i, cost, std::move(*r)});
          }
        }
        return Finished{gir::compile::Outcome::success(cost), std::nullopt};
      });
      for (std::size_t k = 0; k < compiled.size(); ++k) finished[compiled[k]] = std::move(done[k]);
      return false;
    });
    if (std::find(cut.begin(), cut.end(), true) != cut.end()) return std::unexpected(CompileError::interrupt());
    // Every algorithm's outcome, in race order.
    std::vector<gir::compile::Outcome> outcomes;
    for (std::size_t i = 0; i < algorithms.size(); ++i) {
      const std::optional<Finished>& f = finished[first_alike[i]];
      if (!f) base::stop("every compiled algorithm of the race has an outcome");
      outcomes.push_back(f->outcome);
    }
    const gir::compile::Verdict v = gir::compile::pick_algorithm(outcomes);
    if (v.kind == gir::compile::Verdict::Kind::Interrupt) return std::unexpected(CompileError::interrupt());
    Finished& reported = *finished[first_alike[v.index]];
    if (v.kind == gir::compile::Verdict::Kind::Winner) {
      if (!kept || kept->index != v.index) base::stop("the kept program should be the race's winner");
      chosen = std::move(kept->result);
    } else {
      if (!reported.error) base::stop("the reported candidate should have failed");
      chosen = std::unexpected(std::move(*reported.error));
    }
  }
  if (!chosen) return chosen;

  if (debug.compare) {
    if (!initial_gir) base::stop("internal error: entered unreachable code: initial_gir should be set when comparing");
    auto rng = comparison_rng(*initial_gir);
    auto checked = gir::comparison::assert_approx_eq_gir_program_impl(
        *initial_gir, chosen->program, debug.compare->timesteps, rng,
        "initial GIR's output should match final program's output", debug.compare->tolerance);
    if (!checked) return std::unexpected(CompileError::interrupt());
  }
  return chosen;
}

}  // namespace

std::expected<CompileResult, CompileError> try_compile_given_prior_allocations_with_debug(
    LoweredTIR lowered, const hw::config::HwConfig& config, const nnir::CompileOptions& options,
    std::optional<std::string> model_name, gir::compile::PriorInfo prior, bool keep_graph,
    const nnir::DebugInfo& debug) {
  // The lowering's block rows, the pipelines and the races all run on the
  // pool: its workers keep to their own CPUs for the whole compile.
  return parallel::run_pinned([&] {
    return compile_tir(std::move(lowered), config, options, std::move(model_name), std::move(prior), keep_graph,
                       debug);
  });
}

}  // namespace quarn2_compiler_core::tir
