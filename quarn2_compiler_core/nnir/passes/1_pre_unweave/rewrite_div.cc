// Division. The pointwise unit has no divider, so a / b becomes a · (1 / b);
// the reciprocals this leaves in front of reciprocals are cancelled later
// (cancel_duplicate_recip.cc).
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;
using tir::PointwiseOp;

void NNIR::rewrite_div() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    auto recip_of = [&](Id divisor) {
      const Id b = map[divisor];
      // The reciprocal has the divisor's shape, which broadcasting may make
      // smaller than the quotient's.
      return g.add_node(Node{node.name, Pointwise{PointwiseOp::recip(), {b, b}}, g[b].dim, node.meta}, {id});
    };
    const PointwiseOp mul = PointwiseOp::mul(ActivationPrecision::Bf16);
    if (const auto* p = node.layer.get_if<Pointwise>(); p != nullptr && p->op.kind() == PointwiseOp::Kind::Div) {
      const Id r = recip_of(p->inputs[1]);
      return g.add_node(Node{node.name, Pointwise{mul, {map[p->inputs[0]], r}}, node.dim, std::move(node.meta)}, {id});
    }
    if (const auto* w = node.layer.get_if<WhereCmp>(); w != nullptr && w->op.kind() == PointwiseOp::Kind::Div) {
      const Id r = recip_of(w->inputs[1]);
      WhereCmp out{mul, {map[w->inputs[0]], r, map[w->inputs[2]], map[w->inputs[3]]}};
      return g.add_node(Node{node.name, std::move(out), node.dim, std::move(node.meta)}, {id});
    }
    return g.add_node_mapping_input_ids(map, std::move(node), id);
  });
}

}  // namespace quarn2_compiler_core::nnir
