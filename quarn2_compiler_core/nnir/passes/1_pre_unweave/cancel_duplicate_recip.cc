// Reciprocals of reciprocals, such as the division rewrite leaves for a
// division by a reciprocal: 1 / (1 / x) reads x instead.
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

const layers::Pointwise* as_recip(const Layer& layer) {
  const auto* p = layer.get_if<layers::Pointwise>();
  return p != nullptr && p->op.kind() == tir::PointwiseOp::Kind::Recip ? p : nullptr;
}

}  // namespace

void NNIR::cancel_duplicate_recip() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    // Inputs are decided before their users, so of three reciprocals in a
    // chain the second cancels the first and the third stays.
    if (const auto* outer = as_recip(node.layer))
      if (const auto* inner = as_recip(g[map[outer->inputs[0]]].layer)) return inner->inputs[0];
    return g.add_node_mapping_input_ids(map, std::move(node), id);
  });
}

}  // namespace quarn2_compiler_core::nnir
