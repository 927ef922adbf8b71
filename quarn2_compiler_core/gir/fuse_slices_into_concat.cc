/*
 * Rebuilds the graph so each Concat reads through any unclamped Slice feeding it, taking the
 * slice's own input directly. Other nodes are copied with their inputs remapped to new ids, and
 * the Slice nodes themselves stay in the graph. Input and output bindings are carried over before
 * the rewriter replaces the graph.
 */
#include "quarn2_compiler_core/gir/fuse_slices_into_concat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/rewriter.h"

namespace quarn2_compiler_core::gir {

void fuse_slices_into_concat(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::GirRewriter rw(gir);
  auto [out, map] = rewriter::start_rebuild(old);

  for (auto [old_id, node] : old.iter()) {
    const auto* concat = node.layer.get_if<layers::Concat>();
    if (concat == nullptr) {
      map.insert(old_id, out.add_node_mapping_input_ids(map, rw.map(node), old_id));
      continue;
    }
    std::vector<Id> sources{old_id};
    layers::Concat fused{{}, {}, {}};
    // Inputs and ranges pair by position; any past the end of the shorter list are left out of the
    // fused node.
    const std::size_t pairs = std::min(concat->inputs.size(), concat->slices.size());
    for (std::size_t i = 0; i < pairs; ++i) {
      const Id y = map[concat->inputs[i]];
      auto [start, end] = concat->slices[i];
      const Node& producer = out[y];
      const auto* slice = producer.layer.get_if<layers::Slice>();
      if (slice != nullptr && slice->slice.is_slice() && producer.clamp.is_noop()) {
        // Only the inner start matters: the outer range lies inside it.
        fused.inputs.push_back(slice->input);
        // Example: a range [2, 5) over a slice starting at 10 becomes [12, 15) of the slice's
        // input.
        fused.slices.emplace_back(start + slice->slice.start, end + slice->slice.start);
        sources.push_back(y);
      } else {
        fused.inputs.push_back(y);
        fused.slices.emplace_back(start, end);
      }
    }
    // The fused node gets a fresh activation id rather than the old Concat's.
    fused.activation = rw.builder.new_activation_id();
    map.insert(old_id, out.add_node(Node{std::move(fused), node.clamp, node.output_features, node.core, node.meta},
                                    sources));
  }
  rewriter::carry_io(old, map, out);
  gir = std::move(rw).finish(std::move(out));
}

}  // namespace quarn2_compiler_core::gir
