/*
 * Rebuilds the graph and turns each Noop that has exactly one input, when that input in the
 * rebuilt graph is a BlockAlignedSlice, into a Slice of the view's own input. The block range is
 * converted back to an element range through the input's precision. The Noop's clamp, features and
 * core move onto the new Slice, and its metadata is merged with the view's. Every other node is
 * copied.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/collapse_block_aligned_slice_into_noop.h"

#include <algorithm>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

void collapse_block_aligned_slice_into_noop(Gir& gir, const hw::config::HwConfig& config) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  const std::size_t block_size = config.block_size;
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);

  for (auto [old_id, node] : old.iter()) {
    const auto* noop = node.layer.get_if<layers::Noop>();
    // view_id is only meaningful for a single-input Noop; a Noop with more inputs keeps them all
    // and is copied.
    const Id view_id = noop != nullptr && noop->inputs.size() == 1 ? r.map[noop->inputs.front()] : Id{};
    const auto* view = noop != nullptr && noop->inputs.size() == 1
                           ? r.out[view_id].layer.get_if<layers::BlockAlignedSlice>()
                           : nullptr;
    if (view == nullptr) {
      r.copy(old_id, node);
      continue;
    }
    const Node& input = r.out[view->input];
    const ActivationOutputFeatures in = input.output_features.expect_activation(
        "internal compiler error: input to BlockAlignedSlice should be an activation");
    const auto p = in.precision();
    // Blocks count memory elements, so they are converted back to elements: with a block of 128
    // and single precision, block 1 starts at memory element 128, which is element 64.
    const std::size_t start = precision::num_memory_elements_to_num_elements(p, view->slice_blocks.start * block_size);
    // The last block may run past the input: for half(300) and blocks {1, 3}, 384 is clipped to
    // 300.
    const std::size_t end = std::min(
        precision::num_memory_elements_to_num_elements(p, view->slice_blocks.end * block_size), in.num_elements);
    node_meta::NodeMeta meta = node_meta::NodeMeta::union_of(node.meta, r.out[view_id].meta);
    // view->input already names a node in the rebuilt graph, so it needs no mapping.
    const Id sliced = view->input;
    r.map.insert(old_id, r.out.add_node(Node{layers::Slice{sliced, SliceOrBroadcast::slice(start, end),
                                                           r.rw.builder.new_activation_id()},
                                             node.clamp, node.output_features, node.core, std::move(meta)},
                                        {old_id, view_id}));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
