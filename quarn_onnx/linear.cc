// Gemm, MatMul, Gather, Concat, the sums and means, and Conv.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "quarn_onnx/translate.h"

namespace quarn_onnx {

// Sums over each listed axis as a chain of single-axis ReduceSum layers, all named name. Axes are
// normalised with wrap_index first, and an empty list adds nothing and returns input. Example:
// rank 3 with axes [0, -1] becomes [0, 2], sorted to [2, 0], so axis 2 is reduced before axis 0.
base::Result<Id> Onnx::reduce_sum_layer(core::NNIR& nnir, const std::optional<std::string>& name, Id input,
                                        std::span<const std::int64_t> axes, bool keepdim) {
  if (axes.empty()) return input;
  const std::size_t rank = nnir.dim_of(input).size();
  std::vector<std::size_t> normalised;
  normalised.reserve(axes.size());
  for (std::int64_t a : axes) normalised.push_back(QTRY(wrap_index(a, rank)));
  // Highest first, so that dropping an axis never renumbers one still to come.
  std::stable_sort(normalised.begin(), normalised.end(), std::greater<>());
  Id current = input;
  for (std::size_t axis : normalised)
    current = QTRY(nnir.add_layer(name, layers::ReduceSum{current, axis, keepdim}, {}));
  return current;
}

namespace {

// Comma-separated list text for error messages.
std::string joined(std::span<const std::int64_t> values) { return fmt::format("{}", fmt::join(values, ", ")); }

// A Gemm operand replaced by its transpose: a constant for an initializer
// (named like the initializer), a Transpose layer otherwise.
base::Result<Id> transposed(const Translation& t, std::size_t input, Id operand) {
  // For an initializer, the constant is transposed at load time by reversing all of its axes: iota
  // over reverse iterators yields [n-1, ..., 0], so a [3, 4] matrix becomes [4, 3]. Other operands
  // get a Transpose layer that swaps axes 0 and 1.
  if (const onnx_node::Initializer* init = t.initializer(input)) {
    nd::Array<float> a = QTRY(onnx_proto::tensor::f32_array(init->tensor));
    std::vector<std::size_t> axes(a.ndim());
    std::iota(axes.rbegin(), axes.rend(), std::size_t{0});
    nd::Array<float> reversed = a.permute(axes);
    Shape shape = reversed.shape();
    return t.nnir.add_layer(init->name, layers::Constant{std::move(reversed), std::move(shape)}, {});
  }
  return t.add(layers::Transpose{operand, 0, 1, kBf16});
}

}  // namespace

// Accepts Gemm only as a plain product plus an optional bias. Alpha and beta must be absent or
// exactly 1, and at least one of A and B must be an initializer. A transA or transB of 1
// transposes that operand before the MatMul, and C, when present, is added pointwise.
Translated translate_gemm(const Translation& t) {
  QTRY(t.require_inputs(2));
  if (t.initializer(0) == nullptr && t.initializer(1) == nullptr)
    return base::error("Gemm input A or B must be an initializer");
  AttributeList attrs = t.attributes();
  const std::optional<float> alpha = QTRY(attrs.get_f("alpha"));
  const std::optional<float> beta = QTRY(attrs.get_f("beta"));
  const std::optional<std::int64_t> trans_a = QTRY(attrs.get_i("transA"));
  const std::optional<std::int64_t> trans_b = QTRY(attrs.get_i("transB"));
  // Written as a negated equality so that a NaN also fails.
  if (alpha && !(*alpha == 1.0f)) return base::error("Gemm alpha attribute must be 1.0");
  if (beta && !(*beta == 1.0f)) return base::error("Gemm beta attribute must be 1.0 ");
  Id a = QTRY(t.resolve(0));
  Id b = QTRY(t.resolve(1));
  if (trans_a == 1) a = QTRY(transposed(t, 0, a));
  if (trans_b == 1) b = QTRY(transposed(t, 1, b));
  const Id product = QTRY(t.add(layers::MatMul{{a, b}, kWeightBf16}));
  if (t.num_inputs() < 3) return product;
  const Id c = QTRY(t.resolve(2));
  return QTRY(t.add(layers::Pointwise{PointwiseOp::add(kBf16), {product, c}}));
}

// MatMul requires exactly two inputs, unlike Gemm's lower bound.
Translated translate_matmul(const Translation& t) {
  if (t.num_inputs() != 2) return base::errorf("expected 2 inputs for MatMul node, but found {}", t.num_inputs());
  const Id a = QTRY(t.resolve(0));
  const Id b = QTRY(t.resolve(1));
  return QTRY(t.add(layers::MatMul{{a, b}, kWeightBf16}));
}

// Gather with constant indices becomes slicing along axis. Indices are read as int64, or as int32
// widened to int64 when the tensor is not int64.
Translated translate_gather(const Translation& t) {
  QTRY(t.require_inputs(2));
  const onnx_node::Initializer* indices = t.initializer(1);
  if (indices == nullptr) return base::error("Gather input indices must be an initializer");
  nd::Array<std::int64_t> index;
  if (auto wide = onnx_proto::tensor::to_i64_array(indices->tensor)) {
    index = *std::move(wide);
  } else {
    nd::Array<std::int32_t> narrow = QTRY(onnx_proto::tensor::i32_array(indices->tensor));
    index = narrow.map([](std::int32_t v) { return std::int64_t{v}; });
  }
  const Id data = QTRY(t.resolve(0));
  const Shape& shape = t.dim(data);
  const std::size_t axis =
      QTRY(wrap_index(QTRY(or_default(t.attributes().get_i("axis"), std::int64_t{0})), shape.size()));
  const std::size_t len = shape[axis];
  // A scalar index selects one position and then squeezes the axis away, so the result has one
  // dimension fewer than the data.
  if (index.ndim() == 0) {
    const std::size_t ix = QTRY(wrap_index(index.data()[0], len));
    const Id slice = QTRY(t.add(layers::Slice{data, core::SliceIndex{core::SliceIndex::Index{ix}}, axis, kBf16}));
    return QTRY(t.add(layers::Squeeze{slice, axis, kBf16}));
  }
  if (index.ndim() != 1)
    return base::errorf("indices must be a 1D tensor, got shape {}", nd::shape_text(index.shape()));
  // Negative indices count from the end of the axis, as ONNX defines them;
  // indices outside the axis are refused.
  std::vector<Id> slices;
  slices.reserve(index.size());
  // Each index becomes a one-wide slice, and the slices are concatenated in index order. Example:
  // an axis of length 5 with indices [-1, 0] gives slices [4, 5) and [0, 1), so the result axis
  // has length 2.
  for (std::int64_t v : index.data()) {
    const std::size_t begin = QTRY(wrap_index(v, len));
    slices.push_back(
        QTRY(t.add(layers::Slice{data, core::SliceIndex{core::SliceIndex::Slice{begin, begin + 1}}, axis, kBf16})));
  }
  return QTRY(t.add(layers::Concat{std::move(slices), axis, kBf16}));
}

Translated translate_concat(const Translation& t) {
  QTRY(t.require_inputs(1));
  const std::int64_t axis = QTRY(or_default(t.attributes().get_i("axis"), std::int64_t{0}));
  std::vector<Id> inputs;
  inputs.reserve(t.num_inputs());
  for (std::size_t i = 0; i < t.num_inputs(); ++i) inputs.push_back(QTRY(t.resolve(i)));
  // The axis is normalised against the first input's rank.
  const std::size_t dimension = QTRY(wrap_index(axis, t.dim(inputs[0]).size()));
  return QTRY(t.add(layers::Concat{std::move(inputs), dimension, kBf16}));
}

namespace {

// Operand, axes as given (not yet normalised), and keepdim for a reduction.
struct Reduction {
  Id x;
  std::vector<std::int64_t> axes;
  bool keepdim;
};

// The data, axes and keepdim of a ReduceSum or ReduceMean; the axes come
// from input 1 from `input_road_opset` on, else from the attribute.
base::Result<Reduction> reduction(const Translation& t, std::int64_t input_road_opset) {
  QTRY(t.require_inputs(1));
  const Id x = QTRY(t.resolve(0));
  const std::size_t rank = t.dim(x).size();
  AttributeList attrs = t.attributes();
  const std::optional<std::int64_t> keepdims = QTRY(attrs.get_i("keepdims"));
  // keepdim holds unless keepdims is present and not 1.
  const bool keepdim = !keepdims || *keepdims == 1;
  std::vector<std::int64_t> axes;
  if (t.onnx.opset_version >= input_road_opset) {
    QTRY(t.require_inputs(2));
    const onnx_node::Initializer* init = t.initializer(1);
    if (init == nullptr) return base::errorf("{} input axes must be an initializer", t.op.op_type);
    axes = QTRY(int64_list(init->tensor));
    // An absent noop_with_empty_axes keeps an empty list empty.
    const std::optional<std::int64_t> noop = QTRY(attrs.get_i("noop_with_empty_axes"));
    // With noop_with_empty_axes present and not 1, an empty list means every axis, for example [0,
    // 1, 2] for rank 3.
    if (noop && *noop != 1 && axes.empty())
      for (std::size_t a = 0; a < rank; ++a) axes.push_back(static_cast<std::int64_t>(a));
  } else {
    std::optional<std::vector<std::int64_t>> listed = QTRY(attrs.get_ints("axes"));
    if (!listed) return base::error("axes attribute must be present (no default)");
    axes = std::move(*listed);
  }
  return Reduction{x, std::move(axes), keepdim};
}

}  // namespace

Translated translate_reduce_sum(const Translation& t) {
  // ReduceSum takes its axes as an input from opset 13 on.
  Reduction r = QTRY(reduction(t, 13));
  return QTRY(Onnx::reduce_sum_layer(t.nnir, t.op.name, r.x, r.axes, r.keepdim));
}

Translated translate_reduce_mean(const Translation& t) {
  // ReduceMean takes its axes as an input only from opset 18 on; earlier opsets use the attribute.
  Reduction r = QTRY(reduction(t, 18));
  const Id sum = QTRY(Onnx::reduce_sum_layer(t.nnir, t.op.name, r.x, r.axes, r.keepdim));
  const Shape& x_shape = t.dim(r.x);
  // n is the number of elements summed into each output. Example: shape [2, 3, 4] with axes [1, 2]
  // gives n = 12 and a factor of 1/12.
  std::uint64_t n = 1;
  for (std::int64_t a : r.axes) n *= x_shape[QTRY(wrap_index(a, x_shape.size()))];
  // With empty axes the sum is the input itself, so the factor is 1.
  const float factor = r.axes.empty() ? 1.0f : 1.0f / static_cast<float>(n);
  // The constant is uniform: it is built at its stored (compacted) size, which
  // is what adding it would reduce a full array to.
  Shape shape = t.dim(sum);
  nd::Array<float> data =
      nd::size_of(shape) == 0 ? nd::Array<float>::zeros(shape) : nd::Array<float>::full(Shape(shape.size(), 1), factor);
  const Id constant = QTRY(t.add(layers::Constant{std::move(data), shape}));
  return QTRY(t.add(layers::Pointwise{PointwiseOp::mul(kBf16), {sum, constant}}));
}

// Supports only causal Conv1d: a constant 3D weight, an optional constant 1D bias, a single
// dilation of at least 1, stride 1, and explicit pads on the left of the time axis only. A third
// input that is not an initializer gives no bias.
Translated translate_conv(const Translation& t) {
  QTRY(t.require_inputs(2));
  const onnx_node::Initializer* w_init = t.initializer(1);
  if (w_init == nullptr) return base::error("Conv weight must be a constant");
  nd::Array<float> weight = QTRY(onnx_proto::tensor::f32_array(w_init->tensor));
  if (weight.ndim() != 3)
    return base::errorf("Conv weight must be a 3D tensor, but found shape {}", nd::shape_text(weight.shape()));
  std::optional<core::Array> bias;
  if (t.num_inputs() >= 3)
    if (const onnx_node::Initializer* b_init = t.initializer(2)) {
      bias = QTRY(onnx_proto::tensor::f32_array(b_init->tensor));
      if (bias->ndim() != 1)
        return base::errorf("Conv bias must be a 1D tensor, but found shape {}", nd::shape_text(bias->shape()));
    }
  AttributeList attrs = t.attributes();
  const std::optional<std::vector<std::int64_t>> dilations = QTRY(attrs.get_ints("dilations"));
  if (!dilations) return base::error("Expected Conv node to have dilations attribute");
  if (dilations->size() != 1)
    return base::error("Conv dilations must be a single value - currently only Conv1d is supported");
  const std::int64_t dilation = (*dilations)[0];
  if (dilation < 1) return base::errorf("Conv dilations must be >= 1, found dilations = [{}]", dilation);
  const std::string auto_pad = QTRY(or_default(attrs.get_s("auto_pad"), std::string("NOTSET")));
  const std::int64_t group = QTRY(or_default(attrs.get_i("group"), std::int64_t{1}));
  if (group < 1) return base::error("Conv group must be >= 1");
  const std::vector<std::int64_t> strides = QTRY(or_default(attrs.get_ints("strides"), std::vector<std::int64_t>{1}));
  const std::optional<std::vector<std::int64_t>> pads = QTRY(attrs.get_ints("pads"));
  if (strides != std::vector<std::int64_t>{1})
    return base::errorf("Only stride 1 on each spatial axis is supported for Conv layers, found strides = [{}]",
                        joined(strides));
  if (auto_pad == "NOTSET") {
    if (!pads) return base::error("Expected pads attribute on Conv since auto_pad == NOTSET");
  } else if (auto_pad == "VALID") {
    return base::error("Conv nodes must be padded on the time axis on the left, but auto_pad = VALID");
  } else {
    return base::errorf("Only auto_pad = NOTSET is supported for Conv nodes, found auto_pad = {}", auto_pad);
  }
  // Computed wide: a hostile dilation or kernel length must not overflow.
  const __int128 left = static_cast<__int128>(dilation) * (static_cast<__int128>(weight.len(2)) - 1);
  // The pads must be exactly [dilation * (kernel length - 1), 0], where the kernel length is
  // weight axis 2. Example: dilation 2 with kernel length 3 requires pads [4, 0].
  const bool padded = pads->size() == 2 && static_cast<__int128>((*pads)[0]) == left && (*pads)[1] == 0;
  if (!padded)
    return base::errorf(
        "Conv nodes must be left-padded on the time axis Expected pads to be [{}, 0], but found pads = [{}]",
        wide_text(left), joined(*pads));
  const Id x = QTRY(t.resolve(0));
  // Dilation and group are positive at this point, so the casts keep their values.
  return QTRY(t.add(layers::Conv1d{core::SharedArray(std::move(weight)), kWeightBf16, std::move(bias),
                                   static_cast<std::size_t>(dilation), x, static_cast<std::size_t>(group)}));
}

}  // namespace quarn_onnx
