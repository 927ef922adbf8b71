// One-input activations, Softmax and Pow.
#include <fmt/format.h>

#include "quarn_onnx/translate.h"
#include "shape_ext/shape_ext.h"

namespace quarn_onnx {

namespace {

// Calls require_inputs(1) before resolving input 0, so resolve is only reached once the input
// count has been checked.
base::Result<Id> data_input(const Translation& t) {
  QTRY(t.require_inputs(1));
  return t.resolve(0);
}

// Pointwise layers take two operands; a one-input operator passes its single input as both.
Translated unary(const Translation& t, PointwiseOp op) {
  const Id x = QTRY(data_input(t));
  return QTRY(t.add(layers::Pointwise{op, {x, x}}));
}

}  // namespace

Translated translate_reciprocal(const Translation& t) { return unary(t, PointwiseOp::recip()); }
Translated translate_exp(const Translation& t) { return unary(t, PointwiseOp::exp(kBf16)); }
Translated translate_tanh(const Translation& t) { return unary(t, PointwiseOp::tanh()); }
Translated translate_sigmoid(const Translation& t) { return unary(t, PointwiseOp::sigmoid()); }
Translated translate_softplus(const Translation& t) { return unary(t, PointwiseOp::softplus()); }

Translated translate_sqrt(const Translation& t) {
  // √x = 1 / (1 / √x).
  const Id x = QTRY(data_input(t));
  // √x comes from two layers, recip_sqrt then recip. For x = 4, recip_sqrt gives 0.5 and recip
  // gives 2.
  const Id r = QTRY(t.add(layers::Pointwise{PointwiseOp::recip_sqrt(), {x, x}}));
  return QTRY(t.add(layers::Pointwise{PointwiseOp::recip(), {r, r}}));
}

Translated translate_gelu(const Translation& t) {
  const Id x = QTRY(data_input(t));
  // An absent attribute comes back as nullopt, and nullopt never equals "tanh". So only the exact
  // string "tanh" selects the tanh form; "none", any other value, or no attribute gives the erf
  // form.
  const std::optional<std::string> approximate = QTRY(t.attributes().get_s("approximate"));
  return QTRY(t.add(layers::Pointwise{PointwiseOp::gelu(approximate == "tanh"), {x, x}}));
}

Translated translate_softmax(const Translation& t) {
  // exp(x) over its sum on the softmax axes; no maximum is subtracted.
  const Id x = QTRY(data_input(t));
  // The input rank is used to wrap negative axes. For a [2, 3, 4] input, n = 3 and axis -1 wraps
  // to 2.
  const std::size_t n = t.dim(x).size();
  const Id e = QTRY(t.add(layers::Pointwise{PointwiseOp::exp(kBf16), {x, x}}));
  Id sum;
  // From opset 13 the sum runs over one axis, which defaults to the last.
  if (t.onnx.opset_version >= 13) {
    const std::int64_t axis = QTRY(or_default(t.attributes().get_i("axis"), std::int64_t{-1}));
    sum = QTRY(t.add(layers::ReduceSum{e, QTRY(wrap_index(axis, n)), true}));
  } else {
    // Before opset 13 the input is coerced to 2-D at the axis: the sum runs
    // over the whole trailing block.
    const std::int64_t axis = QTRY(or_default(t.attributes().get_i("axis"), std::int64_t{1}));
    // The axes run from the wrapped axis to the end. With n = 3, axis 1 gives {1, 2} and axis 0
    // gives {0, 1, 2}.
    const std::size_t first = QTRY(wrap_index(axis, n));
    std::vector<std::int64_t> axes;
    for (std::size_t a = first; a < n; ++a) axes.push_back(static_cast<std::int64_t>(a));
    sum = QTRY(Onnx::reduce_sum_layer(t.nnir, t.op.name, e, axes, true));
  }
  // Each exp value is divided by the sum over its group, which the division pairs with it.
  return QTRY(t.add(layers::Pointwise{PointwiseOp::div(), {e, sum}}));
}

Translated translate_pow(const Translation& t) {
  const Id x = QTRY(data_input(t));
  QTRY(t.require_inputs(2));
  // The exponent must be a constant initializer; a computed exponent is rejected here.
  const onnx_node::Initializer* exponent = t.initializer(1);
  if (exponent == nullptr) return base::error("Pow is currently not supported for variable powers");
  auto power = onnx_proto::tensor::to_f32_array(exponent->tensor);
  if (!power) return base::error("Could not convert Pow power to tensor(float)");
  // Every exponent value must equal 2. A NaN also fails !(p == 2.0f), while an exponent with no
  // elements passes the loop.
  for (float p : power->data())
    if (!(p == 2.0f)) return base::error("Pow is currently only supported for squaring");
  // The result shape comes from the exponent too. For an x of [4] and an exponent of [1], the
  // target is [4].
  std::optional<Shape> target = shape_ext::broadcast(t.dim(x), power->shape());
  if (!target)
    return base::errorf("Pow input shape {} cannot be broadcast with the exponent shape {}", nd::shape_text(t.dim(x)),
                        nd::shape_text(power->shape()));
  // x is broadcast to the target first, so that squaring by x·x yields the full result shape even
  // when the exponent is the larger operand.
  const Id b = QTRY(t.add(layers::Broadcast{x, *std::move(target), kBf16}));
  return QTRY(t.add(layers::Pointwise{PointwiseOp::mul(kBf16), {b, b}}));
}

}  // namespace quarn_onnx
