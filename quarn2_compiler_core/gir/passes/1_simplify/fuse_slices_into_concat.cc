/*
 * Rebuilds the graph in node order, copying every node except Concat. Each Concat is rebuilt with
 * a new activation id. Any of its inputs whose new producer is a plain Slice with no clamp is
 * replaced by that Slice's input, with the range shifted by the Slice's start. Absorbed slices are
 * recorded as trace sources of the new Concat.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_slices_into_concat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

void fuse_slices_into_concat(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);

  for (auto [old_id, node] : old.iter()) {
    const auto* concat = node.layer.get_if<layers::Concat>();
    if (concat == nullptr) {
      r.copy(old_id, node);
      continue;
    }
    std::vector<Id> sources{old_id};
    layers::Concat fused{{}, {}, {}};
    const std::size_t pairs = std::min(concat->inputs.size(), concat->slices.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      // Inputs come earlier in node order, so they already have new ids.
      const Id y = r.map[concat->inputs[i]];
      auto [start, end] = concat->slices[i];
      const Node& producer = r.out[y];
      const auto* slice = producer.layer.get_if<layers::Slice>();
      if (slice != nullptr && slice->slice.is_slice() && producer.clamp.is_noop()) {
        // Only the inner start matters: the outer range lies inside it.
        fused.inputs.push_back(slice->input);
        // For example, a Slice starting at 4 and a Concat range of (1, 3) give (5, 7) of the
        // Slice's input.
        fused.slices.emplace_back(start + slice->slice.start, end + slice->slice.start);
        sources.push_back(y);
      } else {
        fused.inputs.push_back(y);
        fused.slices.emplace_back(start, end);
      }
    }
    fused.activation = r.rw.builder.new_activation_id();
    r.map.insert(old_id, r.out.add_node(Node{std::move(fused), node.clamp, node.output_features, node.core, node.meta},
                                        sources));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
