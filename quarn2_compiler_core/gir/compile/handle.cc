#include "quarn2_compiler_core/gir/compile/handle.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/collect_sum_biases.h"
#include "quarn2_compiler_core/gir/constant_fold.h"
#include "quarn2_compiler_core/gir/fold_self_loop_states.h"
#include "quarn2_compiler_core/gir/handle_invalid_nodes_into_timestep_sink.h"
#include "quarn2_compiler_core/gir/insert_multiple_timestep_sinks_noops.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"
#include "quarn2_compiler_core/gir/post_compute/pre_to_post_compute.h"
#include "quarn2_compiler_core/gir/rewriter.h"
#include "quarn2_compiler_core/gir/split_mxvs.h"

namespace quarn2_compiler_core::gir::compile {

namespace {

using rewriter::kGuardInternal;
using rewriter::kGuardPublic;

void assert_not_allocated(const Gir& gir, std::string_view message) {
  rewriter::check_not_allocated(gir, message);
}

constexpr std::size_t kMaxBroadcastRounds = 1000;

// Every node's core partition must be honoured by the configuration.
void check_metadata(const Gir& gir, const hw::config::HwConfig& config) {
  for (const Node& node : gir.graph.nodes) {
    if (auto valid = node.meta.validate(config); !valid)
      base::stopf("internal compiler error: invalid metadata after gir passes\n{}", valid.error().display());
  }
}

}  // namespace

std::string HandleGirOptions::debug() const {
  return base::DebugStruct("HandleGirOptions")
      .field("split_mxvs", split_mxvs)
      .field("split_weight_writes", split_weight_writes)
      .finish();
}

void run_to_fixed_point(const std::function<bool()>& step, std::optional<std::size_t> max_rounds) {
  for (std::size_t round = 0;; ++round) {
    if (max_rounds && round == *max_rounds)
      base::stop("internal compiler error: too many iterations - probably in an infinite loop");
    if (!step()) return;
  }
}

void handle(Gir& gir, const hw::config::HwConfig& config, HandleGirOptions options) {
  // 1. Duplicate weight writes: the pass comes with a later change; the GIR
  // passes through unchanged.

  // 2. Slices fused into the concatenations that read them: the pass comes
  // with a later change; only the prune runs.
  assert_not_allocated(gir, kGuardPublic);
  gir.graph.prune();

  // 3. Broadcasts pushed up towards their sources, to a fixed point. The
  // step comes with a later change and reports no change until then.
  assert_not_allocated(gir, kGuardPublic);
  run_to_fixed_point(
      [&] {
        const bool changed = false;
        gir.graph.prune();
        return changed;
      },
      kMaxBroadcastRounds);

  // 4. No-op fusion: the pass comes with a later change (it carries this
  // guard itself then); the GIR passes through unchanged.
  assert_not_allocated(gir, kGuardPublic);

  // 5. States that only feed themselves become constants (guard and prune
  // inside).
  fold_self_loop_states(gir);

  // 6. Pointwise operations pushed through repeated blocks: comes with a
  // later change; only the prune runs.
  assert_not_allocated(gir, kGuardPublic);
  gir.graph.prune();

  // 7. MxV chains fused, as long as a round fuses anything.
  const std::size_t block_size = config.block_size;
  assert_not_allocated(gir, kGuardInternal);
  run_to_fixed_point([&] { return mxv::fuse_mxvs_step(gir, block_size); }, std::nullopt);

  // 8. Pointwise adds into sums: comes with a later change; unchanged.
  assert_not_allocated(gir, kGuardInternal);

  // 9. MxV splitting (with its guard), then the concat-into-sum fix, which
  // comes with a later change; until then Sums read the band concatenations.
  if (options.split_mxvs) split_mxvs::split_mxvs(gir, config);

  // 10. Standard MxVs take their most compact modes.
  mxv::simplify_standard_mxvs(gir);

  // 11. Constant folding, to a fixed point.
  constant_fold(gir, config);

  // 12. Dynamic-weight lint, weight-write splitting and the concat-into-sum
  // fix: come with a later change; only the prune runs.
  if (options.split_weight_writes) gir.graph.prune();

  // 13. HalfToSingle pushed through concatenations: comes with a later
  // change; only the prune runs.
  assert_not_allocated(gir, kGuardPublic);
  gir.graph.prune();

  // 14. Block-aligned concatenations and cancelled conversion pairs: come
  // with a later change; unchanged.
  assert_not_allocated(gir, kGuardPublic);

  // 15. Pointwise operations pushed through block-aligned concatenations and
  // conversion pairs cancelled (these come with a later change); between
  // them the full prune, then work that only reads earlier timesteps moves
  // to the end of the timestep before.
  assert_not_allocated(gir, kGuardInternal);
  gir.prune();
  post_compute::pre_compute_to_post_compute(gir, config);

  // 16. Slices of concatenations folded: comes with a later change; only the
  // prune runs.
  gir.graph.prune();

  // 17. Block-aligned slices: comes with a later change; unchanged.
  assert_not_allocated(gir, kGuardInternal);

  // 18. Views cleared from the paths states take their values along, to a
  // fixed point (each round guards and fully prunes).
  run_to_fixed_point([&] { return handle_invalid_nodes_into_timestep_sink_step(gir, block_size); }, std::nullopt);

  // 19. Values stored by several states (or twice by one) get copies.
  insert_multiple_timestep_sinks_noops(gir, block_size);

  // 20. Weight-write input no-ops and dependencies: come with a later
  // change; unchanged.

  // 21. Block-aligned slices collapsed into no-ops: comes with a later
  // change; the full prune runs.
  assert_not_allocated(gir, kGuardInternal);
  gir.prune();

  // 22. Biases of summed products gathered onto their Sums.
  collect_sum_biases(gir, block_size);

  // 23. Lossless E4M3 weight conversion, on configurations with the fp8
  // feature: comes with a later change; unchanged.

  // 24.
  check_metadata(gir, config);
}

}  // namespace quarn2_compiler_core::gir::compile
