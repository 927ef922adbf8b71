/*
 * Replaces each block-aligned Slice with a BlockAlignedSlice over whole blocks of the rebuilt
 * input, and copies everything else, broadcasts included. Positions are compared in 16-bit memory
 * elements, so the alignment test accounts for the input's precision.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/slice_to_block_aligned_slice.h"

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

void slice_to_block_aligned_slice(Gir& gir, const hw::config::HwConfig& config) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  const std::size_t block_size = config.block_size;
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);

  for (auto [old_id, node] : old.iter()) {
    const auto* slice = node.layer.get_if<layers::Slice>();
    if (slice == nullptr || !slice->slice.is_slice()) {
      r.copy(old_id, node);
      continue;
    }
    const Id input = r.map[slice->input];
    const ActivationOutputFeatures in =
        r.out[input].output_features.expect_activation("internal compiler error: Slice input should be an activation");
    // In 16-bit memory elements: an f32 value takes two.
    const std::size_t shift = in.kind == ActivationOutputFeatures::Kind::Single ? 1 : 0;
    // Example with block size 8: a Single input of 10 elements sliced [4, 10) gives s 8, e 20, l
    // 20; s is aligned and e is the input's end, so the view covers blocks [1, 3), the end rounded
    // up over the partial last block.
    const std::size_t s = slice->slice.start << shift, e = slice->slice.end << shift, l = in.num_elements << shift;
    if (block_size == 0) base::stop("attempt to divide by zero");
    if (s % block_size != 0 || (e % block_size != 0 && e != l)) {
      r.copy(old_id, node);
      continue;
    }
    const Id view =
        r.out.add_node(Node{layers::BlockAlignedSlice{input, {s / block_size, (e + block_size - 1) / block_size}}, {},
                            node.output_features, GirCore::unneeded(), node.meta},
                       {old_id});
    // With no clamp the view itself stands for the Slice.
    if (node.clamp.is_noop()) {
      r.map.insert(old_id, view);
      continue;
    }
    r.map.insert(old_id, r.out.add_node(Node{layers::Noop{{view}, r.rw.builder.new_activation_id()}, node.clamp,
                                             node.output_features, GirCore::unallocated(), node.meta},
                                        {old_id}));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
