// Element-wise operators, clipping, and Where over a comparison.
#include <fmt/format.h>

#include "quarn_onnx/translate.h"

namespace quarn_onnx {

// Only the layer is built; the caller adds it to the NNIR. Both ONNX input ids must already have
// NNIR ids in id_mappings.
base::Result<core::Layer> Onnx::pointwise_layer(std::span<const Id> inputs, const IdMappings& id_mappings,
                                                PointwiseOp op) const {
  if (inputs.size() != 2) return base::errorf("expected 2 inputs for pointwise node, but found {}", inputs.size());
  const Id a = QTRY(checked_get_id(id_mappings, inputs[0]));
  const Id b = QTRY(checked_get_id(id_mappings, inputs[1]));
  return layers::Pointwise{op, {a, b}};
}

// Combines any number of inputs with a binary op as a balanced tree, adding each pairwise layer to
// nnir under name. Five inputs [a, b, c, d, e] go to [ab, cd, e], then [abcd, e], then [abcde],
// which adds four layers. A single input adds no layer and returns its mapped id.
base::Result<Id> Onnx::pointwise_tree(std::span<const Id> inputs, const IdMappings& id_mappings, PointwiseOp op,
                                      core::NNIR& nnir, const std::optional<std::string>& name) const {
  std::vector<Id> current;
  current.reserve(inputs.size());
  for (Id in : inputs) current.push_back(QTRY(checked_get_id(id_mappings, in)));
  while (current.size() > 1) {
    std::vector<Id> next;
    next.reserve((current.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < current.size(); i += 2)
      next.push_back(QTRY(nnir.add_layer(name, layers::Pointwise{op, {current[i], current[i + 1]}}, {})));
    // An odd element left at the end is carried up unchanged to the next level.
    if (current.size() % 2 == 1) next.push_back(current.back());
    current = std::move(next);
  }
  // This check fails only when inputs was empty, since the loop never empties a non-empty list.
  base::check(!current.empty(), "internal error: pointwise tree over no inputs");
  return current[0];
}

namespace {

Translated binary(const Translation& t, PointwiseOp op) {
  core::Layer layer = QTRY(t.onnx.pointwise_layer(t.op.inputs, t.id_mappings, op));
  return QTRY(t.add(std::move(layer)));
}

Translated tree(const Translation& t, PointwiseOp op) {
  // The input-count check runs first, so the tree is not built for a node without inputs.
  QTRY(t.require_inputs(1));
  return QTRY(t.onnx.pointwise_tree(t.op.inputs, t.id_mappings, op, t.nnir, t.op.name));
}

}  // namespace

Translated translate_add(const Translation& t) { return binary(t, PointwiseOp::add(kBf16)); }
Translated translate_sub(const Translation& t) { return binary(t, PointwiseOp::sub(kBf16)); }
Translated translate_mul(const Translation& t) { return binary(t, PointwiseOp::mul(kBf16)); }
Translated translate_min(const Translation& t) { return tree(t, PointwiseOp::min(kBf16)); }
Translated translate_max(const Translation& t) { return tree(t, PointwiseOp::max(kBf16)); }

Translated translate_div(const Translation& t) {
  QTRY(t.require_inputs(2));
  const Id dividend = QTRY(t.resolve(0));
  // For a constant divisor, reciprocals are taken at import time. A divisor of [2, 4] becomes the
  // constant [0.5, 0.25], which then multiplies the dividend.
  if (const onnx_node::Initializer* divisor = t.initializer(1)) {
    // Dividing by a constant is multiplying by its reciprocal.
    nd::Array<float> d = QTRY(onnx_proto::tensor::f32_array(divisor->tensor));
    nd::Array<float> r = d.map([](float v) { return 1.0f / v; });
    Shape shape = r.shape();
    const Id constant = QTRY(t.add(layers::Constant{std::move(r), std::move(shape)}));
    return QTRY(t.add(layers::Pointwise{PointwiseOp::mul(kBf16), {dividend, constant}}));
  }
  // A computed divisor keeps a real division layer.
  return binary(t, PointwiseOp::div());
}

Translated translate_neg(const Translation& t) {
  // The zero comes first, before the input is looked at.
  const Id zero = QTRY(t.add(layers::Constant{core::Array::scalar(0.0f), Shape{}}));
  QTRY(t.require_inputs(1));
  const Id x = QTRY(t.resolve(0));
  // The result is 0 − x against a shape-[] scalar constant. For x = 3 this gives −3.
  return QTRY(t.add(layers::Pointwise{PointwiseOp::sub(kBf16), {zero, x}}));
}

Translated translate_relu(const Translation& t) {
  QTRY(t.require_inputs(1));
  const Id x = QTRY(t.resolve(0));
  // Relu is a clamp with lower bound 0 and no upper bound.
  return QTRY(t.add(layers::Clamp{0.0f, std::nullopt, x, kBf16}));
}

Translated translate_clip(const Translation& t) {
  QTRY(t.require_inputs(1));
  std::optional<float> min, max;
  // Before opset 11 both bounds are attributes and both must be present; max is checked first.
  if (t.onnx.opset_version < 11) {
    AttributeList attrs = t.attributes();
    max = QTRY(attrs.get_f("max"));
    if (!max) return base::error("no attribute max found on Clip node");
    min = QTRY(attrs.get_f("min"));
    if (!min) return base::error("no attribute min found on Clip node");
  } else {
    // A bound missing from the input list counts as the absent input.
    auto bound_node = [&](std::size_t i) -> const OnnxMLNode* {
      return i < t.num_inputs() ? &t.input_node(i) : nullptr;
    };
    const OnnxMLNode* min_node = bound_node(1);
    const OnnxMLNode* max_node = bound_node(2);
    // Bounds are read at import time, so any input computed by another node is rejected.
    auto usable = [](const OnnxMLNode* n) {
      return n == nullptr || n->is<onnx_node::Initializer>() || n->is<onnx_node::Empty>();
    };
    if (!usable(min_node)) return base::error("Clip input min must be an initializer or Empty");
    if (!usable(max_node)) return base::error("Clip input max must be an initializer or Empty");
    auto read = [](const OnnxMLNode* n) -> base::Result<std::optional<float>> {
      // An absent or Empty input gives no bound on that side. An initializer must hold a single
      // value.
      if (n == nullptr) return std::nullopt;
      auto* init = n->get_if<onnx_node::Initializer>();
      if (init == nullptr) return std::nullopt;
      return QTRY(single_value_from_tensor(init->tensor));
    };
    min = QTRY(read(min_node));
    max = QTRY(read(max_node));
  }
  // x is resolved only after both bounds have been validated.
  const Id x = QTRY(t.resolve(0));
  return QTRY(t.add(layers::Clamp{min, max, x, kBf16}));
}

Translated translate_where(const Translation& t) {
  QTRY(t.require_inputs(3));
  // The comparison node added no layer of its own. Its two operands are read straight from the
  // node feeding Where.
  const auto* cond = t.input_node(0).get_if<onnx_node::Op>();
  if (cond == nullptr) return base::error("Where condition node must be an Op node");
  if (cond->inputs.size() != 2)
    return base::errorf("Expected Where comparison node to have 2 inputs, but found {}", cond->inputs.size());
  const Id a = QTRY(t.onnx.checked_get_id(t.id_mappings, cond->inputs[0]));
  const Id b = QTRY(t.onnx.checked_get_id(t.id_mappings, cond->inputs[1]));
  const Id x = QTRY(t.resolve(1));
  const Id y = QTRY(t.resolve(2));
  std::array<Id, 4> inputs;
  // All four cases are expressed as one p ≥ q selection over {p, q, then, else}. Strict
  // comparisons swap both the operands and the outcomes: a > b picks x exactly when b ≥ a is
  // false.
  if (cond->op_type == "GreaterOrEqual")
    inputs = {a, b, x, y};
  else if (cond->op_type == "Greater")
    inputs = {b, a, y, x};
  else if (cond->op_type == "LessOrEqual")
    inputs = {b, a, x, y};
  else if (cond->op_type == "Less")
    inputs = {a, b, y, x};
  else
    return base::errorf(
        "Unsupported Where condition node: expected 'Greater', 'Less', 'GreaterOrEqual' or 'LessOrEqual' but found {}",
        cond->op_type);
  return QTRY(t.add(layers::WhereCmp{PointwiseOp::sub(kBf16), inputs}));
}

Translated translate_comparison(const Translation& t) {
  // No layer of its own: every user must be a Where, which reads the
  // comparison's operands directly.
  if (const Id* user = t.first_non_where_user.get(t.id))
    return base::errorf("{} node can only be used by Where nodes, but found a {} node", t.op.op_type,
                        t.onnx.node(*user).get_if<onnx_node::Op>()->op_type);
  // An empty optional means no NNIR id is bound to this node.
  return std::optional<Id>();
}

}  // namespace quarn_onnx
