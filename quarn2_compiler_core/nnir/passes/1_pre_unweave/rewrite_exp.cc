// Natural exponentials. The pointwise unit computes powers of two, so
// e^x becomes 2^(x · log2 e).
#include <bit>
#include <cstdint>
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;
using tir::PointwiseOp;

// The f32 nearest to log2(e).
const float kLog2E = std::bit_cast<float>(std::uint32_t{0x3FB8AA3B});

// Each Exp pointwise node becomes three nodes: a constant holding kLog2E expanded to the node's
// shape, a Mul of the input by that constant, and an Exp2 of the product. All three reuse the Exp
// node's name, metadata and precision and are registered with its id, and the Exp2, added last and
// returned, stands for it. Every other node is copied with its inputs remapped.
void NNIR::rewrite_exp() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* p = node.layer.get_if<Pointwise>();
    if (p == nullptr || p->op.kind() != PointwiseOp::Kind::Exp)
      return g.add_node_mapping_input_ids(map, std::move(node), id);

    // The Exp operation must carry a precision, since it is dereferenced without a check.
    const ActivationPrecision precision = *p->op.activation_precision();
    const Id x = map[p->inputs[0]];
    const Id factor = g.add_node(
        Node{node.name, Constant{Array::vector(std::vector<float>{kLog2E}), node.dim}, node.dim, node.meta}, {id});
    const Id scaled =
        g.add_node(Node{node.name, Pointwise{PointwiseOp::mul(precision), {x, factor}}, node.dim, node.meta}, {id});
    return g.add_node(
        Node{node.name, Pointwise{PointwiseOp::exp2(precision), {scaled, scaled}}, node.dim, std::move(node.meta)},
        {id});
  });
}

}  // namespace quarn2_compiler_core::nnir
