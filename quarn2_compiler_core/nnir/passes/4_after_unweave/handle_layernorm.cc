// Norm weights. The accelerator normalises a vector without an affine step,
// so the weight and bias of a LayerNorm or RMSNorm become a multiplication
// and an addition after a bare norm. They are made whatever the hardware
// features: the bare norm needs the pointwise unit too, and the hardware
// check refuses a configuration without one, naming the norm.
#include <algorithm>
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

using namespace layers;

// Float equality: a NaN is never equal, -0.0 equals 0.0, an empty array
// holds every value.
bool all_equal(const Array& a, float value) {
  return std::ranges::all_of(a.data(), [value](float x) { return x == value; });
}

// The norm of `node` without weight and bias, followed by the element-wise
// steps those stood for; returns the last node added.
Id split_norm(NNIR::Graph& g, Id id, const Node& node, Layer bare, const std::optional<Array>& weight,
              const std::optional<Array>* bias) {
  auto add = [&](Layer layer) { return g.add_node(Node{node.name, std::move(layer), node.dim, node.meta}, {id}); };
  Id current = add(std::move(bare));
  if (weight && !all_equal(*weight, 1.0f)) {
    const Id w = add(Constant{*weight, node.dim});
    current = add(Pointwise{tir::PointwiseOp::mul(ActivationPrecision::Bf16), {current, w}});
  }
  if (bias && *bias && !all_equal(**bias, 0.0f)) {
    const Id b = add(Constant{**bias, node.dim});
    current = add(Pointwise{tir::PointwiseOp::add(ActivationPrecision::Bf16), {current, b}});
  }
  return current;
}

}  // namespace

void NNIR::handle_layernorm() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    if (const auto* l = node.layer.get_if<LayerNorm>())
      return split_norm(g, id, node,
                        LayerNorm{l->normalized_shape, std::nullopt, std::nullopt, l->epsilon, map[l->input]},
                        l->weight, &l->bias);
    if (const auto* l = node.layer.get_if<RMSNorm>())
      return split_norm(g, id, node, RMSNorm{l->normalized_shape, std::nullopt, l->epsilon, map[l->input]}, l->weight,
                        nullptr);
    return g.add_node_mapping_input_ids(map, std::move(node), id);
  });
}

}  // namespace quarn2_compiler_core::nnir
