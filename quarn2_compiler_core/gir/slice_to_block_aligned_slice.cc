/*
 * Rewrites a GIR so that each range Slice of an activation becomes a BlockAlignedSlice view
 * counted in memory blocks, when its start lies on a block boundary and its end does too or
 * reaches the input's end. Other nodes, and slices that do not align, are copied with their inputs
 * remapped. Nodes are walked in the old graph's order, so a slice's input is already mapped when
 * the slice is reached. A clamp that is not a no-op moves onto a following Noop, because the view
 * itself carries none.
 */
#include "quarn2_compiler_core/gir/slice_to_block_aligned_slice.h"

#include "base/stop.h"
#include "quarn2_compiler_core/gir/rewriter.h"

namespace quarn2_compiler_core::gir {

void slice_to_block_aligned_slice(Gir& gir, const hw::config::HwConfig& config) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  const std::size_t block_size = config.block_size;
  const GirGraph& old = gir.graph;
  rewriter::GirRewriter rw(gir);
  auto [out, map] = rewriter::start_rebuild(old);

  for (auto [old_id, node] : old.iter()) {
    const auto* slice = node.layer.get_if<layers::Slice>();
    if (slice == nullptr || !slice->slice.is_slice()) {
      map.insert(old_id, out.add_node_mapping_input_ids(map, rw.map(node), old_id));
      continue;
    }
    const Id input = map[slice->input];
    const ActivationOutputFeatures in =
        out[input].output_features.expect_activation("internal compiler error: Slice input should be an activation");
    // In 16-bit memory elements: an f32 value takes two.
    const std::size_t shift = in.kind == ActivationOutputFeatures::Kind::Single ? 1 : 0;
    // Example: a Single input of 20 elements, block size 16, slice 8..20 gives s 16, e 40 and l
    // 40. The slice is aligned because e equals l, and the view spans blocks 1..3.
    const std::size_t s = slice->slice.start << shift, e = slice->slice.end << shift, l = in.num_elements << shift;
    if (block_size == 0) base::stop("attempt to divide by zero");
    if (s % block_size != 0 || (e % block_size != 0 && e != l)) {
      map.insert(old_id, out.add_node_mapping_input_ids(map, rw.map(node), old_id));
      continue;
    }
    // Rounding the end up takes in a final partial block, which only happens when e equals l.
    const Id view = out.add_node(Node{layers::BlockAlignedSlice{input, {s / block_size, (e + block_size - 1) / block_size}},
                                      {}, node.output_features, GirCore::unneeded(), node.meta},
                                 {old_id});
    if (node.clamp.is_noop()) {
      map.insert(old_id, view);
      continue;
    }
    map.insert(old_id, out.add_node(Node{layers::Noop{{view}, rw.builder.new_activation_id()}, node.clamp,
                                         node.output_features, GirCore::unallocated(), node.meta},
                                    {old_id}));
  }
  rewriter::carry_io(old, map, out);
  gir = std::move(rw).finish(std::move(out));
}

}  // namespace quarn2_compiler_core::gir
