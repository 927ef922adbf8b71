#include "quarn2_compiler_core/gir/compile/handle.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/compile/state_history_copies.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/lints/lints.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"
#include "quarn2_compiler_core/gir/mxv/pointwise_add_to_sum.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/dedup_weight_writes.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fold_self_loop_states.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_noops.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_slices_into_concat.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/optimise_broadcasts.h"
#include "quarn2_compiler_core/gir/passes/2_products/constant_fold.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_weight_writes.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/cancel_inverse_precision_conversions.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/collapse_block_aligned_slice_into_noop.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/concat_to_block_aligned_concat.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/fold_concat_slices.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_half_to_single_through_concat.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_pointwise_through_block_aligned_concat.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/slice_to_block_aligned_slice.h"
#include "quarn2_compiler_core/gir/passes/4_states/handle_invalid_nodes_into_timestep_sink.h"
#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"
#include "quarn2_compiler_core/gir/passes/4_states/insert_output_constant_noops.h"
#include "quarn2_compiler_core/gir/passes/4_states/insert_repeat_block_padding_noops.h"
#include "quarn2_compiler_core/gir/passes/5_final/collect_sum_biases.h"
#include "quarn2_compiler_core/gir/passes/5_final/convert_lossless_e4m3_weights.h"
#include "quarn2_compiler_core/gir/post_compute/pre_to_post_compute.h"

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

void handle(Gir& gir, const hw::config::HwConfig& config, HandleGirOptions options,
            bool allow_mixed_precision_fusion) {
  // 1. Duplicate weight writes merged (no guard).
  dedup_weight_writes(gir);

  // 2. Slices fused into the concatenations that read them (with its guard).
  fuse_slices_into_concat(gir);
  gir.graph.prune();

  // 3. Broadcasts pushed up towards their sources, to a fixed point.
  assert_not_allocated(gir, kGuardPublic);
  run_to_fixed_point(
      [&] {
        const bool changed = optimise_broadcasts::push_broadcasts_up_step(gir, config.block_size);
        gir.graph.prune();
        return changed;
      },
      kMaxBroadcastRounds);

  // 4. No-ops that only forward a value hand their clamp to its producers.
  fuse_noops(gir);

  // 5. States that only feed themselves become constants (guard and prune
  // inside).
  fold_self_loop_states(gir);

  // 6. Pointwise operations pushed through repeated blocks.
  optimise_broadcasts::push_pointwise_through_repeat_block(gir);
  gir.graph.prune();

  // 7. MxV chains fused, as long as a round fuses anything.
  const std::size_t block_size = config.block_size;
  assert_not_allocated(gir, kGuardInternal);
  run_to_fixed_point([&] { return mxv::fuse_mxvs_step(gir, block_size, allow_mixed_precision_fusion); }, std::nullopt);

  // 8. Additions of products become accumulator Sums.
  mxv::pointwise_add_to_sum(gir);

  // 9. MxV splitting (with its guard), then Sums over band concatenations
  // turned into concatenations of per-band Sums.
  if (options.split_mxvs) {
    split_mxvs::split_mxvs(gir, config);
    split_mxvs::fix_concat_into_sum(gir, config);
  }

  // 10. Standard MxVs take their most compact modes.
  mxv::simplify_standard_mxvs(gir);

  // 11. Constant folding, to a fixed point.
  constant_fold(gir, config);

  // 12. Dynamic-weight lint, then weight-write splitting with its own
  // concat-into-sum fix.
  if (options.split_weight_writes) {
    lints::lint_dynamic_weight_mxvs(gir);
    split_weight_writes::split_weight_writes(gir, config);
  }

  // 13. Narrowing conversions pushed below concatenations (the pass prunes).
  push_half_to_single_through_concat(gir);

  // 14. Block-aligned concatenations (with their guard), then inverse
  // conversion pairs cancelled.
  concat_to_block_aligned_concat(gir, config);
  cancel_inverse_precision_conversions(gir);

  // 15. Pointwise operations pushed through block-aligned concatenations
  // (with their guard), the full prune, work that only reads earlier
  // timesteps moved to the end of the timestep before, then conversion pairs
  // the move exposed cancelled.
  push_pointwise_through_block_aligned_concat(gir);
  gir.prune();
  post_compute::pre_compute_to_post_compute(gir, config);
  cancel_inverse_precision_conversions(gir);

  // 16. Slices that take one piece of a block-aligned concatenation folded
  // (the pass prunes).
  fold_concat_slices(gir);

  // 17. Block-aligned slices become views (with their guard).
  slice_to_block_aligned_slice(gir, config);

  // 18. Views cleared from the paths states take their values along, to a
  // fixed point (each round guards and fully prunes).
  run_to_fixed_point([&] { return handle_invalid_nodes_into_timestep_sink_step(gir, block_size); }, std::nullopt);

  // 19. Values stored by several states (or twice by one) get copies, and
  // so do the earlier values states take from states they disagree with.
  insert_multiple_timestep_sinks_noops(gir, block_size);
  copy_conflicting_state_histories(gir, config);
  // Constants that model outputs read directly get copies a core sends on.
  insert_output_constant_noops(gir);
  // Products and mean subtractions read repeated blocks past a vector's end
  // through copies that clear those lanes.
  insert_repeat_block_padding_noops(gir, block_size);

  // 20. Weight writes read only values they can take, and wait for the
  // products still reading the weight they overwrite.
  legalise_weight_writes::insert_unsupported_weight_write_input_noops(gir, block_size);
  legalise_weight_writes::insert_weight_write_dependencies(gir, block_size);

  // 21. No-ops over block-aligned slices collapsed into slices (with their
  // guard), then the full prune.
  collapse_block_aligned_slice_into_noop(gir, config);
  gir.prune();

  // 22. Biases of summed products gathered onto their Sums.
  collect_sum_biases(gir, block_size);

  // 23. Lossless E4M3 weight conversion, on configurations with the fp8
  // feature.
  if (std::ranges::any_of(config.features.features,
                          [](const hw::config::HwFeature& f) { return f == hw::config::HwFeature::fp8(); }))
    convert_lossless_e4m3_weights(gir);

  // 24.
  check_metadata(gir, config);
}

}  // namespace quarn2_compiler_core::gir::compile
