/*
 * Rewrites each SingleToHalf whose input, as already rebuilt, is a Concat into a Concat of
 * per-input SingleToHalf nodes, and copies every other node unchanged. Inputs are looked up
 * through the rebuild map, so a conversion fed by a Concat that this same walk just produced is
 * pushed too. The old Concat is dropped by the final prune once nothing reads it.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_half_to_single_through_concat.h"

#include <vector>

#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

void push_half_to_single_through_concat(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    const auto* narrow = node.layer.get_if<layers::SingleToHalf>();
    // Looked up in the output graph, not the old one; an empty Id is used only when the node is no
    // conversion, and is then never read.
    const Id concat_id = narrow != nullptr ? r.map[narrow->input] : Id{};
    const auto* concat = narrow != nullptr ? r.out[concat_id].layer.get_if<layers::Concat>() : nullptr;
    if (concat == nullptr) {
      r.copy(old_id, node);
      continue;
    }
    // Copies: adding nodes may move the concatenation's storage.
    const std::vector<Id> parts = concat->inputs;
    auto slices = concat->slices;
    const NodeClamp clamp = compose_clamps(node.clamp, r.out[concat_id].clamp);
    const node_meta::NodeMeta concat_meta = r.out[concat_id].meta;
    std::vector<Id> narrowed;
    for (Id part : parts) {
      const std::size_t n =
          r.out[part].output_features
              .expect_activation("internal compiler error: inputs to Concat should be activations")
              .num_elements;
      narrowed.push_back(r.out.add_node(Node{layers::SingleToHalf{part, r.rw.builder.new_activation_id()}, clamp,
                                             ActivationOutputFeatures::half(n), GirCore::unallocated(), node.meta},
                                        {old_id}));
    }
    layers::Concat joined{std::move(narrowed), r.rw.builder.new_activation_id(), std::move(slices)};
    // The new Concat has no clamp, since the clamp now sits on each conversion, and takes the
    // conversion's output features and the Concat's meta.
    r.map.insert(old_id,
                 r.out.add_node(Node{std::move(joined), {}, node.output_features, GirCore::unneeded(), concat_meta},
                                {concat_id}));
  }
  gir = std::move(r).finish();
  gir.graph.prune();
}

}  // namespace quarn2_compiler_core::gir
