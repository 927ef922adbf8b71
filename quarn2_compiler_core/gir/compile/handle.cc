#include "quarn2_compiler_core/gir/compile/handle.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/convert_lossless_e4m3_weights.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/collapse_block_aligned_slice_into_noop.h"
#include "quarn2_compiler_core/gir/concat_to_block_aligned_concat.h"
#include "quarn2_compiler_core/gir/dedup_weight_writes.h"
#include "quarn2_compiler_core/gir/fold_concat_slices.h"
#include "quarn2_compiler_core/gir/fuse_slices_into_concat.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"
#include "quarn2_compiler_core/gir/push_pointwise_through_block_aligned_concat.h"
#include "quarn2_compiler_core/gir/rewriter.h"
#include "quarn2_compiler_core/gir/slice_to_block_aligned_slice.h"
#include "quarn2_compiler_core/gir/split_mxvs.h"
#include "quarn2_compiler_core/gir/split_weight_writes.h"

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
  // 1. Duplicate weight writes merged (no guard).
  dedup_weight_writes(gir);

  // 2. Slices fused into the concatenations that read them (with its guard).
  fuse_slices_into_concat(gir);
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

  // 5. Self-loop state folding: comes with a later change; only the prune runs.
  assert_not_allocated(gir, kGuardPublic);
  gir.graph.prune();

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

  // 9. MxV splitting (with its guard), then Sums over band concatenations
  // turned into concatenations of per-band Sums.
  if (options.split_mxvs) {
    split_mxvs::split_mxvs(gir, config);
    split_mxvs::fix_concat_into_sum(gir, config);
  }

  // 10. Standard MxVs take their most compact modes.
  mxv::simplify_standard_mxvs(gir);

  // 11. Constant folding: comes with a later change; unchanged.

  // 12. Dynamic-weight lint (comes with a later change), then weight-write
  // splitting with its own concat-into-sum fix.
  if (options.split_weight_writes) split_weight_writes::split_weight_writes(gir, config);

  // 13. HalfToSingle pushed through concatenations: comes with a later
  // change; only the prune runs.
  assert_not_allocated(gir, kGuardPublic);
  gir.graph.prune();

  // 14. Block-aligned concatenations (with their guard); cancelled
  // conversion pairs come with a later change.
  concat_to_block_aligned_concat(gir, config);

  // 15. Pointwise operations pushed through block-aligned concatenations
  // (with their guard), then the full prune; pre-compute moved after the
  // compute step and conversion pairs cancelled come with a later change.
  push_pointwise_through_block_aligned_concat(gir);
  gir.prune();

  // 16. Slices that take one piece of a block-aligned concatenation folded
  // (the pass prunes).
  fold_concat_slices(gir);

  // 17. Block-aligned slices become views (with their guard).
  slice_to_block_aligned_slice(gir, config);

  // 18. Invalid nodes moved into timestep sinks, to a fixed point: the step
  // comes with a later change and changes nothing until then; the full
  // prune after each round runs.
  run_to_fixed_point(
      [&] {
        assert_not_allocated(gir, kGuardInternal);
        const bool changed = false;
        gir.prune();
        return changed;
      },
      std::nullopt);

  // 19. No-ops between several sinks of one value: comes with a later
  // change; unchanged.

  // 20. Weight writes read only values they can take, and wait for the
  // products still reading the weight they overwrite.
  legalise_weight_writes::insert_unsupported_weight_write_input_noops(gir, block_size);
  legalise_weight_writes::insert_weight_write_dependencies(gir, block_size);

  // 21. No-ops over block-aligned slices collapsed into slices (with their
  // guard), then the full prune.
  collapse_block_aligned_slice_into_noop(gir, config);
  gir.prune();

  // 22. Sum biases collected: comes with a later change; unchanged.

  // 23. Lossless E4M3 weight conversion, on configurations with the fp8
  // feature.
  if (std::ranges::any_of(config.features.features,
                          [](const hw::config::HwFeature& f) { return f == hw::config::HwFeature::fp8(); }))
    convert_lossless_e4m3_weights(gir);

  // 24.
  check_metadata(gir, config);
}

}  // namespace quarn2_compiler_core::gir::compile
