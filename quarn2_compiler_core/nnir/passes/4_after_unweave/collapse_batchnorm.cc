/*
 * Removes batch norms from the network in two rebuilds. affine_of reduces a batch norm to a
 * per-feature scale and shift. fold_into_linears pushes these into the weights and bias of each
 * linear layer that reads the batch norm directly, and replace_remaining turns any batch norm left
 * into a constant multiplication and addition. Both copy other nodes unchanged and prune, so a
 * batch norm whose users all folded disappears; the fold must run first, since no BatchNorm
 * survives the replacement.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_batchnorm.h"

#include <cmath>

#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"

namespace quarn2_compiler_core::nnir::collapse_batchnorm {

namespace {
using namespace layers;
using tir::PointwiseOp;
}  // namespace

// Example: gamma 1.1, variance 0.7, epsilon 1e-3, mean 0.3, beta -0.2 give s = 1.1 / sqrt(0.701) ≈
// 1.314 and t = -0.2 - 0.3 · 1.314 ≈ -0.594.
Affine affine_of(const BatchNorm& bn) {
  const auto mean = bn.mean.data(), variance = bn.variance.data(), gamma = bn.gamma.data(), beta = bn.beta.data();
  const std::size_t n = gamma.size();
  base::check(mean.size() == n && variance.size() == n && beta.size() == n,
              "internal compiler error: batchnorm vectors of different lengths");
  Affine a{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const float denominator = std::sqrt(variance[i] + bn.epsilon);
    a.scale[i] = gamma[i] / denominator;
    // Storing the product in a float rounds it before the subtraction, so the shift matches a
    // step-by-step single-precision computation bit for bit.
    const float product = mean[i] * a.scale[i];
    a.shift[i] = beta[i] - product;
  }
  return a;
}

NNIR fold_into_linears(const NNIR& net, bool allow_mixed_precision_fusion) {
  NNIR::Graph rebuilt =
      net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
        const auto* l = node.layer.get_if<Linear>();
        if (!l) return out.add_node_mapping_input_ids(map, node, id);
        // The producer is read from the rebuilt graph, where the batch norm stays after a fold, so
        // several linears can each fold the same batch norm.
        const Id bn_id = map[l->input];
        const auto* bn = out[bn_id].layer.get_if<BatchNorm>();
        if (!bn || bn->activation_precision != ActivationPrecision::Bf16 ||
            !linear_folding::weights_may_change(*l, allow_mixed_precision_fusion))
          return out.add_node_mapping_input_ids(map, node, id);
        const Affine a = affine_of(*bn);
        const Array& w = *l->weight;
        // Each column takes its feature's scale; the shifts pass through the
        // weights into the bias.
        Array weight = linear_folding::scale_columns(w, a.scale);
        if (!linear_folding::precision_holds(weight, l->weight_precision))
          return out.add_node_mapping_input_ids(map, node, id);
        // Without a bias the fold starts from zeros, one per output row; a 3 × 5 weight gives
        // three.
        Array bias = l->bias ? *l->bias : Array::zeros({w.len(0)});
        bias = linear_folding::plus(bias, linear_folding::mat_vec(w, a.shift).data());
        Linear folded{std::move(weight), l->weight_precision, std::move(bias), bn->input};
        if (!linear_folding::bias_holds(folded.bias)) return out.add_node_mapping_input_ids(map, node, id);
        // The folded node keeps the linear's name, dimensions and metadata, reads the batch norm's
        // own input and lists both old nodes as its sources.
        return out.add_node(Node{node.name, std::move(folded), node.dim, node.meta}, {id, bn_id});
      });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

NNIR replace_remaining(const NNIR& net) {
  NNIR::Graph rebuilt = net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id,
                                              const Node& node) {
    const auto* bn = node.layer.get_if<BatchNorm>();
    if (!bn) return out.add_node_mapping_input_ids(map, node, id);
    Affine a = affine_of(*bn);
    auto add = [&](Layer layer) { return out.add_node(Node{node.name, std::move(layer), node.dim, node.meta}, {id}); };
    const Id t = add(Constant{Array::vector(std::move(a.shift)), node.dim});
    const Id s = add(Constant{Array::vector(std::move(a.scale)), node.dim});
    // Both pointwise ops keep the batch norm's activation precision, so an F32 batch norm stays
    // F32 arithmetic.
    const Id mul = add(Pointwise{PointwiseOp::mul(bn->activation_precision), {map[bn->input], s}});
    return add(Pointwise{PointwiseOp::add(bn->activation_precision), {mul, t}});
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir::collapse_batchnorm
