#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_linear_weighted_sums.h"

#include <vector>

#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"

namespace quarn2_compiler_core::nnir::collapse_linear_weighted_sums {

namespace {

using namespace layers;
using namespace linear_folding;

// A single-input weighted sum as the map a·x + β over vectors of n elements.
struct Scaling {
  float a;
  std::optional<float> beta;
  std::size_t n;
};

Scaling scaling_of(const Node& node, const WeightedSum& s) {
  base::assert_eq(s.weights.size(), std::size_t{1}, "weight_and_bias: a weighted sum of one weight");
  base::check(node.dim.size() == 1, "Expected 1D output dimension for weighted sum");
  return Scaling{s.weights.data()[0], s.bias, node.dim[0]};
}

std::optional<Array> repeated(const Scaling& s) {
  if (!s.beta) return std::nullopt;
  return Array::full({s.n}, *s.beta);
}

// consumer · producer when one side is the diagonal a·I: the other side's
// columns (sum before the layer) or rows (sum after it) scaled by a, which
// equals the general product for finite weights without letting one
// infinite or NaN weight spill over into other outputs through a zero.
Array scaled(const Array& w, float a, bool columns) {
  const std::vector<float> factors(columns ? w.len(1) : w.len(0), a);
  return columns ? scale_columns(w, factors) : scale_rows(factors, w);
}

}  // namespace

std::pair<SharedArray, std::optional<Array>> weight_and_bias(const Node& node) {
  if (const auto* l = node.layer.get_if<Linear>()) return {l->weight, l->bias};
  const auto* s = node.layer.get_if<WeightedSum>();
  if (!s) base::stop("weight_and_bias should only be called on linears and weighted sums");
  const Scaling sc = scaling_of(node, *s);
  Array diagonal = Array::zeros({sc.n, sc.n});
  for (std::size_t i = 0; i < sc.n; ++i) diagonal.at({i, i}) = sc.a;
  return {SharedArray(std::move(diagonal)), repeated(sc)};
}

NNIR run(const NNIR& net, bool allow_mixed_precision_fusion) {
  NNIR::Graph rebuilt =
      net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
        const auto inputs = node.input_ids();
        if (inputs.empty()) return out.add_node_mapping_input_ids(map, node, id);
        const Id p_id = map[inputs[0]];
        const Node& p = out[p_id];
        const auto* node_linear = node.layer.get_if<Linear>();
        const auto* node_sum = node.layer.get_if<WeightedSum>();
        const auto* p_linear = p.layer.get_if<Linear>();
        const auto* p_sum = p.layer.get_if<WeightedSum>();
        Linear folded;
        const Node* linear_node;
        if (node_linear && p_sum && p_sum->inputs.size() == 1 &&
            weights_may_change(*node_linear, allow_mixed_precision_fusion)) {
          // x → a·x + β → W2·y + b2 = (W2 scaled by a)·x + W2·(β, …, β) + b2.
          const Scaling sc = scaling_of(p, *p_sum);
          const Array& w2 = *node_linear->weight;
          folded.weight = scaled(w2, sc.a, true);
          std::optional<Array> bias = node_linear->bias;
          if (const std::optional<Array> b1 = repeated(sc)) {
            Array product = mat_vec(w2, b1->data());
            bias = bias ? plus(product, bias->data()) : std::move(product);
          }
          folded.bias = std::move(bias);
          folded.weight_precision = node_linear->weight_precision;
          folded.input = p_sum->inputs[0];
          linear_node = &node;
        } else if (node_sum && node_sum->inputs.size() == 1 && p_linear &&
                   weights_may_change(*p_linear, allow_mixed_precision_fusion)) {
          // x → W1·x + b1 → a·y + β = (a·W1)·x + a·b1 + β.
          const Scaling sc = scaling_of(node, *node_sum);
          folded.weight = scaled(*p_linear->weight, sc.a, false);
          std::optional<Array> bias;
          if (p_linear->bias) bias = p_linear->bias->map([&](float v) { return sc.a * v; });
          if (const std::optional<Array> b2 = repeated(sc)) bias = bias ? plus(*bias, b2->data()) : *b2;
          folded.bias = std::move(bias);
          folded.weight_precision = p_linear->weight_precision;
          folded.input = p_linear->input;
          linear_node = &p;
        } else {
          return out.add_node_mapping_input_ids(map, node, id);
        }
        if (!precision_holds(*folded.weight, folded.weight_precision) || !bias_holds(folded.bias))
          return out.add_node_mapping_input_ids(map, node, id);
        return out.add_node(Node{node.name, std::move(folded), node.dim, linear_node->meta}, {id, p_id});
      });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir::collapse_linear_weighted_sums
