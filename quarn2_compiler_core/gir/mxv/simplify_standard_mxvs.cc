/*
 * Rebuilds the graph, replacing each standard MxV on a static weight with the mode and weights
 * that MxVMode::simplify_from_standard derives from its stored values, and copying all other
 * nodes. The new weights are found in, or added to, the rebuilt store. The bias is remapped, the
 * node gets a fresh activation id and is left unallocated, and its clamp, output features and meta
 * are kept.
 */
#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/mxv/passes.h"

namespace quarn2_compiler_core::gir::mxv {

void simplify_standard_mxvs(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  rewriter::Rebuild r(gir);
  const GirGraph& old = gir.graph;
  for (auto [old_id, node] : old.iter()) {
    const auto* l = node.layer.get_if<layers::MxV>();
    // Dynamic-weight products and non-standard modes have no stored values to simplify here, so
    // they are copied as they are.
    if (l == nullptr || l->mode.kind() != MxVMode::Kind::Standard || l->mode.dynamic_weight()) {
      r.copy(old_id, node);
      continue;
    }
    const auto slot = gir.weights.id_to_weights.find(l->weights.id);
    // The weight id must have a store entry, and that entry must be static; otherwise the pass
    // stops.
    if (slot == gir.weights.id_to_weights.end()) base::stop("no entry found for key");
    const weights::Weights* stored = slot->second.as_static();
    if (stored == nullptr) base::stop("MxV with BufferOnly inputs should have initialized weights");
    auto [mode, w] = MxVMode::simplify_from_standard(r.map[l->mode.input()], *stored);
    layers::MxV mxv{mode, {r.rw.weights.find_or_add_weight(std::move(w))},
                    l->bias ? std::optional(r.rw.map(*l->bias)) : std::nullopt, r.rw.builder.new_activation_id()};
    r.map.insert(old_id, r.out.add_node(
                             Node{std::move(mxv), node.clamp, node.output_features, GirCore::unallocated(), node.meta},
                             {old_id}));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir::mxv
