// A weighted sum of one input is the identity, the addition of a constant,
// the subtraction from a constant or the multiplication by a constant; the
// unweave leaves many of them.
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

using namespace layers;
using tir::PointwiseOp;

// `op` of a one-element constant spread over the sum's shape and of x; both
// nodes stand for the sum.
Id constant_then(NNIR::Graph& out, Id sum_id, const Node& sum, float value, PointwiseOp op, Id x) {
  const Id c = out.add_node(Node{sum.name, Constant{Array::vector({value}), sum.dim}, sum.dim, sum.meta}, {sum_id});
  return out.add_node(Node{sum.name, Pointwise{op, {c, x}}, sum.dim, sum.meta}, {sum_id});
}

}  // namespace

NNIR NNIR::rewrite_single_input_sums() const {
  Graph rebuilt = graph.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    const auto* s = node.layer.get_if<WeightedSum>();
    if (!s || s->inputs.size() != 1) return out.add_node_mapping_input_ids(map, node, id);
    base::assert_eq(s->weights.size(), std::size_t{1}, "The number of weights should match the number of inputs.");
    const float w = s->weights.data()[0];
    const Id x = map[s->inputs[0]];
    // Floating-point tests: NaN is neither 1 nor 0, -0.0 is 0.
    const bool has_bias = s->bias && !(*s->bias == 0.0f);
    if (w == 1.0f)
      return has_bias ? constant_then(out, id, node, *s->bias, PointwiseOp::add(ActivationPrecision::Bf16), x) : x;
    // c - x: as a product over the whole block, the zeros off the diagonal
    // would carry a NaN or an infinity of one element into the others; the
    // subtraction keeps the elements apart, as the arithmetic says.
    if (w == -1.0f && has_bias)
      return constant_then(out, id, node, *s->bias, PointwiseOp::sub(ActivationPrecision::Bf16), x);
    if (has_bias) return out.add_node_mapping_input_ids(map, node, id);
    return constant_then(out, id, node, w, PointwiseOp::mul(ActivationPrecision::Bf16), x);
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), inputs_metadata, outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir
