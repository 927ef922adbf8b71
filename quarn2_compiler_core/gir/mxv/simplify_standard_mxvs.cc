#include "base/stop.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"
#include "quarn2_compiler_core/gir/rewriter.h"

namespace quarn2_compiler_core::gir::mxv {

void simplify_standard_mxvs(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  rewriter::GirRewriter rw(gir);
  const GirGraph& old = gir.graph;
  auto [out, map] = rewriter::start_rebuild(old);
  for (auto [old_id, node] : old.iter()) {
    const auto* l = node.layer.get_if<layers::MxV>();
    if (l == nullptr || l->mode.kind() != MxVMode::Kind::Standard || l->mode.dynamic_weight()) {
      map.insert(old_id, out.add_node_mapping_input_ids(map, rw.map(node), old_id));
      continue;
    }
    const auto slot = gir.weights.id_to_weights.find(l->weights.id);
    if (slot == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
    const weights::Weights* stored = slot->second.as_static();
    if (stored == nullptr) base::stop("MxV with BufferOnly inputs should have initialized weights");
    auto [mode, w] = MxVMode::simplify_from_standard(map[l->mode.input()], *stored);
    layers::MxV mxv{mode, {rw.weights.find_or_add_weight(std::move(w))},
                    l->bias ? std::optional(rw.map(*l->bias)) : std::nullopt, rw.builder.new_activation_id()};
    map.insert(old_id, out.add_node(Node{std::move(mxv), node.clamp, node.output_features, GirCore::unallocated(),
                                         node.meta},
                                    {old_id}));
  }
  rewriter::carry_io(old, map, out);
  gir = std::move(rw).finish(std::move(out));
}

}  // namespace quarn2_compiler_core::gir::mxv
