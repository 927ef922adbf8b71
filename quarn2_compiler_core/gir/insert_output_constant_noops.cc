/*
 * Rebuilds the graph so an Output never reads a Constant directly. Each such input slot gets its
 * own Noop copying the constant, with a default clamp, an unallocated core, and the constant's
 * features and metadata. All other inputs are only remapped to new ids, and input and output
 * bindings are carried over.
 */
#include "quarn2_compiler_core/gir/insert_output_constant_noops.h"

#include "quarn2_compiler_core/gir/rewriter.h"

namespace quarn2_compiler_core::gir {

void insert_output_constant_noops(Gir& gir) {
  rewriter::GirRewriter rw(gir);
  const GirGraph& old = gir.graph;
  auto [out, map] = rewriter::start_rebuild(old);
  for (auto [id, node] : old.iter()) {
    Layer layer = node.layer;
    const bool output = layer.kind() == LayerDiscriminants::Output;
    for (Id& input : layer.input_ids_mut()) {
      // The kind is tested on the old graph, before the id is remapped; a constant read twice gets
      // two Noops.
      const bool copy = output && old[input].layer.kind() == LayerDiscriminants::Constant;
      input = map[input];
      if (!copy) continue;
      const Node& source = out[input];
      input = out.add_node(Node{layers::Noop{{input}, rw.builder.new_activation_id()}, NodeClamp{},
                                source.output_features, GirCore::unallocated(), source.meta},
                           {input});
    }
    map.insert(id, out.add_node(Node{rw.map(std::move(layer)), node.clamp, node.output_features, node.core, node.meta},
                                {id}));
  }
  rewriter::carry_io(old, map, out);
  gir = std::move(rw).finish(std::move(out));
}

}  // namespace quarn2_compiler_core::gir
