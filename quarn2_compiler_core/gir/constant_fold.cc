/*
 * Rebuilds the graph in node order, replacing each precision conversion whose rebuilt input is a
 * Constant or Zeros node with a copy of that node carrying the converted features. Every other
 * node is re-added with remapped inputs, and the graph's inputs and outputs are then carried
 * through the map.
 */
#include "quarn2_compiler_core/gir/constant_fold.h"

#include "quarn2_compiler_core/gir/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

bool is_constant(const Layer& l) {
  return l.kind() == LayerDiscriminants::Constant || l.kind() == LayerDiscriminants::Zeros;
}

const ActivationOutputFeatures& constant_features(const Node& n) {
  const ActivationOutputFeatures* f = n.output_features.activation();
  if (f == nullptr) base::stop("internal compiler error: constant node should output an activation");
  return *f;
}

}  // namespace

Gir fold_constant_precision_conversions(Gir gir) {
  rewriter::check_not_allocated(gir);
  rewriter::GirRewriter rw(gir);
  const GirGraph& old = gir.graph;
  auto [out, map] = rewriter::start_rebuild(old);

  for (auto [old_id, node] : old.iter()) {
    // Every constant must output an activation, whether or not a conversion reads it; one that
    // doesn't stops compilation.
    if (is_constant(node.layer)) constant_features(node);
    const auto kind = node.layer.kind();
    if (kind == LayerDiscriminants::HalfToSingle || kind == LayerDiscriminants::SingleToHalf) {
      // The input is looked up in the rebuilt graph, so a conversion of an already folded
      // conversion sees a constant and folds too.
      const Node& k = out[map[node.input_ids()[0]]];
      if (is_constant(k.layer)) {
        // Only the element count carries over; the conversion kind sets the precision, e.g.
        // HalfToSingle of a half(16) constant gives single(16).
        const std::size_t n = constant_features(k).num_elements;
        Node folded{k.layer, k.clamp,
                    kind == LayerDiscriminants::HalfToSingle ? ActivationOutputFeatures::single(n)
                                                             : ActivationOutputFeatures::half(n),
                    k.core, k.meta};
        map.insert(old_id, out.add_node(std::move(folded), {old_id}));
        continue;
      }
    }
    map.insert(old_id, out.add_node_mapping_input_ids(map, rw.map(node), old_id));
  }
  rewriter::carry_io(old, map, out);
  return std::move(rw).finish(std::move(out));
}

}  // namespace quarn2_compiler_core::gir
