/*
 * Rebuilds the graph node by node in the old order. Each precision conversion whose rebuilt input
 * is the opposite conversion is cancelled: its users are mapped either to the value before the
 * pair or to a new Noop over that value, which carries the composed clamp, both nodes' metadata
 * and the outer node's features. Other nodes are copied. The pass then prunes the unused pair and
 * fuses no-ops.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/cancel_inverse_precision_conversions.h"

#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_noops.h"

namespace quarn2_compiler_core::gir {

namespace {

// The input of a conversion, and whether it widens.
struct Conversion {
  Id input;
  // True for HalfToSingle, false for SingleToHalf; two conversions cancel only when these differ.
  bool widens;
};

std::optional<Conversion> conversion(const Layer& layer) {
  if (const auto* l = layer.get_if<layers::HalfToSingle>()) return Conversion{l->input, true};
  if (const auto* l = layer.get_if<layers::SingleToHalf>()) return Conversion{l->input, false};
  return std::nullopt;
}

}  // namespace

void cancel_inverse_precision_conversions(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    const std::optional<Conversion> outer = conversion(node.layer);
    // The inner node is looked up in the rebuilt graph, so a pair that has already cancelled is
    // seen as its result: in narrow(widen(narrow x)) the lower pair maps to x first, and the outer
    // narrow then finds no conversion below it and is copied.
    const Id inner_id = outer ? r.map[outer->input] : Id{};
    const std::optional<Conversion> inner = outer ? conversion(r.out[inner_id].layer) : std::nullopt;
    if (!inner || inner->widens == outer->widens) {
      r.copy(old_id, node);
      continue;
    }
    const Node& inner_node = r.out[inner_id];
    // Composes the outer conversion's clamp with the inner one's, so both bounds still hold on the
    // value that replaces the pair.
    const NodeClamp clamp = compose_clamps(node.clamp, inner_node.clamp);
    if (clamp.is_noop()) {
      // With no clamp left, users read the pre-pair value directly; the copied inner node stays in
      // the output graph until the prune below.
      r.map.insert(old_id, inner->input);
      continue;
    }
    Node noop{layers::Noop{{inner->input}, r.rw.builder.new_activation_id()}, clamp, node.output_features,
              GirCore::unallocated(), node_meta::NodeMeta::union_of(node.meta, inner_node.meta)};
    r.map.insert(old_id, r.out.add_node(std::move(noop), {old_id, inner->input}));
  }
  gir = std::move(r).finish();
  // Pruning first leaves the new Noop as the only reader of the value, so fuse_noops can fold its
  // clamp into the producer.
  gir.graph.prune();
  fuse_noops(gir);
}

}  // namespace quarn2_compiler_core::gir
