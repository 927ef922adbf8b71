// Output-shape inference of every layer kind. Each rule reads the stored
// shapes of its inputs, runs its checks in order (the first failure is the
// answer) and builds the output shape.
//
// Lengths are unsigned: every `n - 1`, `s[-1]` or `(k - 1) * d` below is
// guarded by a check before it, so a degenerate layer is refused instead of
// wrapping around.
#include "quarn2_compiler_core/nnir/model/infer_dimensions.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/overloaded.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir {

namespace infer_dimensions {

// Each alternative is turned into one English sentence through std::visit, and shapes are printed
// with shape_text.
std::string LayerError::display() const {
  using nd::shape_text;
  return std::visit(
      base::Overloaded{
          [](const IncorrectDimensionSize& e) {
            return fmt::format("expected axis {} to have size {} but received shape {} on input {}", e.axis, e.expected,
                               shape_text(e.shape), e.node);
          },
          [](const IncorrectNDim& e) {
            return fmt::format("expected input {} to have ndim:{} but got ndim={}", e.node, e.expected, e.ndim);
          },
          [](const MismatchedInputShapes& e) {
            return fmt::format("mismatched input shapes: input {} has shape {}, but input {} has shape {}", e.left,
                               shape_text(e.left_dim), e.right, shape_text(e.right_dim));
          },
          [](const UnbroadcastableInputShapes& e) {
            return fmt::format("input shapes aren't broadcastable: input {} has shape {} but input {} has shape {}",
                               e.left, shape_text(e.left_dim), e.right, shape_text(e.right_dim));
          },
          [](const AxisOutOfBounds& e) {
            return fmt::format("axis {} is out of bounds for input {} with shape {}", e.axis, e.node,
                               shape_text(e.shape));
          },
      },
      value);
}

// The text names the alternative and each of its fields, in the order shown, for debug output.
std::string LayerError::debug() const {
  return std::visit(base::Overloaded{
                        [](const IncorrectDimensionSize& e) {
                          return base::DebugStruct("IncorrectDimensionSize")
                              .field("node", e.node)
                              .field("shape", e.shape)
                              .field("axis", e.axis)
                              .field("expected", e.expected)
                              .finish();
                        },
                        [](const IncorrectNDim& e) {
                          return base::DebugStruct("IncorrectNDim")
                              .field("node", e.node)
                              .field("ndim", e.ndim)
                              .field("expected", e.expected)
                              .finish();
                        },
                        [](const MismatchedInputShapes& e) {
                          return base::DebugStruct("MismatchedInputShapes")
                              .field("left", e.left)
                              .field("left_dim", e.left_dim)
                              .field("right", e.right)
                              .field("right_dim", e.right_dim)
                              .finish();
                        },
                        [](const UnbroadcastableInputShapes& e) {
                          return base::DebugStruct("UnbroadcastableInputShapes")
                              .field("left", e.left)
                              .field("left_dim", e.left_dim)
                              .field("right", e.right)
                              .field("right_dim", e.right_dim)
                              .finish();
                        },
                        [](const AxisOutOfBounds& e) {
                          return base::DebugStruct("AxisOutOfBounds")
                              .field("node", e.node)
                              .field("shape", e.shape)
                              .field("axis", e.axis)
                              .finish();
                        },
                    },
                    value);
}

}  // namespace infer_dimensions

namespace {

using infer_dimensions::LayerError;
using nd::shape_text;
using ShapeResult = base::Result<Shape>;

// The LayerError is carried as a payload of the Report, so callers can inspect the typed error and
// not just its text. The helpers below each build one alternative.
std::unexpected<base::Report> fail(LayerError e) { return std::unexpected(base::Report::with_payload(std::move(e))); }

std::unexpected<base::Report> incorrect_dimension_size(Id node, const Shape& shape, std::size_t axis,
                                                       std::size_t expected) {
  return fail({LayerError::IncorrectDimensionSize{node, shape, axis, expected}});
}
std::unexpected<base::Report> incorrect_ndim(Id node, std::size_t ndim, std::string_view expected) {
  return fail({LayerError::IncorrectNDim{node, ndim, expected}});
}
std::unexpected<base::Report> mismatched(Id left, const Shape& left_dim, Id right, const Shape& right_dim) {
  return fail({LayerError::MismatchedInputShapes{left, left_dim, right, right_dim}});
}
std::unexpected<base::Report> unbroadcastable(Id left, const Shape& left_dim, Id right, const Shape& right_dim) {
  return fail({LayerError::UnbroadcastableInputShapes{left, left_dim, right, right_dim}});
}
std::unexpected<base::Report> axis_out_of_bounds(Id node, const Shape& shape, std::size_t axis) {
  return fail({LayerError::AxisOutOfBounds{node, shape, axis}});
}

// s[..k]: the first k lengths.
Shape prefix(const Shape& s, std::size_t k) { return Shape(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k)); }
// a is taken by value, so the caller's shape is untouched. For example, concat([2, 3], {4}) gives
// [2, 3, 4].
Shape concat(Shape a, std::initializer_list<std::size_t> tail) {
  a.insert(a.end(), tail);
  return a;
}
// Precondition: axis < s.size(). Every caller checks the bound, or has already proved it, before
// calling.
Shape without_axis(Shape s, std::size_t axis) {
  s.erase(s.begin() + static_cast<std::ptrdiff_t>(axis));
  return s;
}

// Returns nullopt when the std::size_t product wraps instead of returning the wrapped value.
std::optional<std::size_t> checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
}  // namespace

namespace infer_dimensions {

// The number of input positions one output reads: (kernel - 1) * dilation + 1. For example, kernel
// 3 with dilation 2 gives 2 * 2 + 1 = 5. A zero kernel is refused before kernel - 1 could wrap,
// and a product of SIZE_MAX is refused because the + 1 would wrap to 0. Dilation 0 gives a span of
// 1.
base::Result<std::size_t> kernel_span(std::string_view kind, std::size_t kernel, std::size_t dilation) {
  if (kernel == 0) return base::errorf("{} kernel size must be at least 1", kind);
  auto scaled = checked_mul(kernel - 1, dilation);
  if (!scaled || *scaled == SIZE_MAX) return base::errorf("{} kernel span overflows", kind);
  return *scaled + 1;
}

}  // namespace infer_dimensions

namespace {

using infer_dimensions::kernel_span;

// groups * w1: the input channel count of a grouped convolution.
base::Result<std::size_t> grouped_channels(std::string_view kind, std::size_t groups, std::size_t w1) {
  // Zero groups is refused. For example, groups 4 with 8 channels per group gives 32 input
  // channels.
  if (groups == 0) return base::errorf("{} groups must be at least 1", kind);
  auto n = checked_mul(groups, w1);
  if (!n) return base::errorf("{} groups {} times {} input channels per group overflows", kind, groups, w1);
  return *n;
}

// Runs before any caller indexes the weight's shape, so the reads of shape[0], [1] and [2] stay in
// range.
base::Result<void> check_weight_ndim(std::string_view what, const Shape& shape, std::size_t ndim) {
  if (shape.size() != ndim)
    return base::errorf("{} must have {} dimensions but has shape {}", what, ndim, shape_text(shape));
  return {};
}

// The normalisation weight and bias messages show normalized_shape as the
// debug text of a one-dimensional array.
std::string normalized_shape_array(const Shape& normalized_shape) {
  return nd::Array<std::size_t>::vector(normalized_shape).debug();
}

// s = [2, 3, 4] ends with [3, 4] and with [], but not with [2, 3].
bool ends_with(const Shape& s, const Shape& tail) {
  return s.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()));
}

// True when `net` holds no Scan whose bodies nest more than `levels` deep.
// The walk goes no deeper than `levels`, so it is safe on any network.
bool scan_nesting_within(const NNIR& net, std::size_t levels) {
  // Each Scan found spends one level before its body is walked, so levels 0 refuses any Scan at
  // all, and recursion never goes past levels + 1 calls.
  for (const Node& node : net.graph.nodes)
    if (const auto* scan = node.layer.get_if<layers::Scan>())
      if (levels == 0 || !scan_nesting_within(*scan->body, levels - 1)) return false;
  return true;
}

// This visitor has one operator() per layer kind, and infer_dim applies it to a layer whose inputs
// already exist in net_. Only the inputs' stored shapes are read; nothing in the graph is changed.
class Inference {
 public:
  explicit Inference(const NNIR& net) : net_(net) {}

  // The id must name a node already in the graph.
  const Shape& dim(Id id) const { return net_.graph[id].dim; }

  // Input nodes get their shapes when they are added as model inputs, so reaching this rule stops
  // the program instead of returning an error.
  ShapeResult operator()(const layers::Input&) const { base::stop("Input layer cannot be added to an NNIR graph"); }

  // The data must broadcast to expanded_dim without growing it. For example, [1, 4] into [3, 4]
  // passes, while [3, 4] into [1, 4] broadcasts to [3, 4] and is refused. A mismatch is an
  // internal error and stops the program.
  ShapeResult operator()(const layers::Constant& l) const {
    std::optional<Shape> b = shape_ext::broadcast(l.data.shape(), l.expanded_dim);
    if (b != l.expanded_dim)
      base::stopf("internal compiler error: constant data of shape {} does not broadcast to {}",
                  shape_text(l.data.shape()), shape_text(l.expanded_dim));
    return l.expanded_dim;
  }

  // Both inputs must broadcast together, and the output is their broadcast shape.
  ShapeResult operator()(const layers::Pointwise& l) const {
    const Shape &a = dim(l.inputs[0]), &b = dim(l.inputs[1]);
    if (!shape_ext::broadcastable(a, b)) return unbroadcastable(l.inputs[0], a, l.inputs[1], b);
    return *shape_ext::broadcast(a, b);
  }

  ShapeResult operator()(const layers::WhereCmp& l) const {
    const auto& in = l.inputs;
    const Shape s[4] = {dim(in[0]), dim(in[1]), dim(in[2]), dim(in[3])};
    // Pairs are checked in the fixed order (0,1), (2,3), (0,2), and the first failing pair is the
    // one reported.
    for (auto [i, j] : {std::pair{0, 1}, std::pair{2, 3}, std::pair{0, 2}})
      if (!shape_ext::broadcastable(s[i], s[j])) return unbroadcastable(in[i], s[i], in[j], s[j]);
    // The three pairs can pass while the four shapes together do not
    // broadcast; the running shape then names the first input.
    Shape acc = *shape_ext::broadcast(s[0], s[1]);
    // Folds inputs 2 and 3 into the running shape, which ends as the broadcast of all four.
    for (int i : {2, 3}) {
      std::optional<Shape> next = shape_ext::broadcast(acc, s[i]);
      if (!next) return unbroadcastable(in[0], acc, in[i], s[i]);
      acc = std::move(*next);
    }
    return acc;
  }

  // Counts are checked before emptiness, so mismatched counts are reported first. The first pass
  // broadcasts input 0 with itself; later failures name input 0 together with the running shape.
  ShapeResult operator()(const layers::WeightedSum& l) const {
    if (l.inputs.size() != l.weights.size())
      return base::errorf("weighted sum received {} inputs but {} weights", l.inputs.size(), l.weights.size());
    if (l.inputs.empty()) return base::error("weighted sum must be given at least one input");
    Shape acc = dim(l.inputs[0]);
    for (Id in : l.inputs) {
      const Shape& s = dim(in);
      std::optional<Shape> next = shape_ext::broadcast(acc, s);
      if (!next) return unbroadcastable(l.inputs[0], acc, in, s);
      acc = std::move(*next);
    }
    return acc;
  }

  ShapeResult operator()(const layers::Clamp& l) const { return dim(l.input); }

  // For example, an input of [2, 5, 8] with normalized_shape [8] passes. A weight or bias, when
  // present, must equal normalized_shape exactly, and the output keeps the input's shape.
  ShapeResult operator()(const layers::LayerNorm& l) const {
    const Shape& s = dim(l.input);
    if (!ends_with(s, l.normalized_shape))
      return base::errorf(
          "layernorm input shape {} does not match normalized_shape {}. Expected input shape to be (*, "
          "normalized_shape).",
          shape_text(s), shape_text(l.normalized_shape));
    if (l.weight && l.weight->shape() != l.normalized_shape)
      return base::errorf("layernorm weight should match normalized_shape. Expected weight shape to be {}, but got {}",
                          normalized_shape_array(l.normalized_shape), shape_text(l.weight->shape()));
    if (l.bias && l.bias->shape() != l.normalized_shape)
      return base::errorf("layernorm bias should match normalized_shape. Expected bias shape to be {}, but got {}",
                          normalized_shape_array(l.normalized_shape), shape_text(l.bias->shape()));
    return s;
  }

  // This is the same input check as LayerNorm, but there is no bias here.
  ShapeResult operator()(const layers::RMSNorm& l) const {
    const Shape& s = dim(l.input);
    if (!ends_with(s, l.normalized_shape))
      return base::errorf(
          "rmsnorm input shape {} does not match normalized_shape {}. Expected input shape to be (*, "
          "normalized_shape).",
          shape_text(s), shape_text(l.normalized_shape));
    if (l.weight && l.weight->shape() != l.normalized_shape)
      return base::errorf("rmsnorm weight should match normalized_shape. Expected weight shape to be {}, but got {}",
                          normalized_shape_array(l.normalized_shape), shape_text(l.weight->shape()));
    return s;
  }

  // Axis 1 is the channel axis, and mean, variance, gamma and beta, checked in that order, must
  // each hold s[1] elements. For example, an input of [4, 16, 10] needs 16-element vectors.
  ShapeResult operator()(const layers::BatchNorm& l) const {
    const Shape& s = dim(l.input);
    if (s.size() < 2) return incorrect_ndim(l.input, s.size(), ">=2");
    const std::pair<const char*, const Array*> vectors[] = {
        {"mean", &l.mean}, {"variance", &l.variance}, {"gamma", &l.gamma}, {"beta", &l.beta}};
    for (auto [name, v] : vectors)
      if (s[1] != v->size())
        return base::errorf("input {} has shape {}, but batchnorm {} has shape {}", l.input, shape_text(s), name,
                            v->size());
    return s;
  }

  // A timestep input reads no node; its shape is that of its initial state.
  ShapeResult operator()(const layers::TimestepInput& l) const { return l.initial_state.shape(); }
  ShapeResult operator()(const layers::TimestepOutput& l) const { return dim(l.input); }

  // ---- Matrix kinds ----

  ShapeResult operator()(const layers::Linear& l) const {
    // The weight is [out_features, in_features], and the weight is checked before the input. For
    // example, an input of [2, 8] with a weight of [16, 8] gives [2, 16]. A [2, 7] input is
    // refused at axis 1.
    const Shape& s = dim(l.input);
    QTRY(check_weight_ndim("Linear weight", l.weight.shape(), 2));
    const std::size_t out_features = l.weight.shape()[0], in_features = l.weight.shape()[1];
    if (s.empty()) return incorrect_ndim(l.input, 0, ">=1");
    if (s.back() != in_features) return incorrect_dimension_size(l.input, s, s.size() - 1, in_features);
    return concat(prefix(s, s.size() - 1), {out_features});
  }

  // The lhs are n one-dimensional inputs of equal length len. With load_weight_rows set, the rhs's
  // last axis must be len and becomes n; otherwise it must be n and becomes len. For example, 3
  // lhs of [5] in rows mode with an rhs of [2, 5] give [2, 3], and in columns mode an rhs of [2,
  // 3] gives [2, 5].
  ShapeResult operator()(const layers::DynamicLinear& l) const {
    const Id rhs = l.inputs.rhs();
    std::span<const Id> lhs = l.inputs.left_ids();
    const Shape& r = dim(rhs);
    if (r.empty()) return incorrect_ndim(rhs, 0, ">=1");
    if (lhs.empty()) return base::error("DynamicLinear must be given at least one input");
    const Shape& l0 = dim(lhs[0]);
    for (Id id : lhs)
      if (dim(id) != l0) return base::error("DynamicLinear lhs inputs must all have the same shape");
    if (l0.size() != 1) return incorrect_ndim(lhs[0], l0.size(), "1");
    const std::size_t n = lhs.size(), len = l0[0];
    if (r.back() != (l.load_weight_rows ? len : n))
      return base::errorf(
          "DynamicLinear with {}x{} {} for the lhs but rhs has innermost dim {} expected to match rows dim", n, len,
          l.load_weight_rows ? "rows" : "columns", r.back());
    return concat(prefix(r, r.size() - 1), {l.load_weight_rows ? n : len});
  }

  ShapeResult operator()(const layers::MatMul& l) const {
    const Id ia = l.inputs[0], ib = l.inputs[1];
    const Shape &a = dim(ia), &b = dim(ib);
    // An operand without axes (e.g. a full sum) is no matrix and no vector.
    if (a.empty()) return incorrect_ndim(ia, 0, ">=1");
    if (b.empty()) return incorrect_ndim(ib, 0, ">=1");
    // From here one operand may be 1-D, but then the other has at least two axes, so b.size() - 2
    // stays in range.
    if (a.size() == 1 && b.size() == 1) return base::error("MatMul of two 1D inputs not supported");
    // a = [3], b = [2, 3, 4]: a[0] matches b's second-to-last axis, which is dropped, giving [2,
    // 4].
    if (a.size() == 1) {
      if (a[0] != b[b.size() - 2]) return mismatched(ia, a, ib, b);
      return without_axis(b, b.size() - 2);
    }
    // a = [2, 3], b = [3]: the inner lengths match and a's last axis is dropped, giving [2].
    if (b.size() == 1) {
      if (a.back() != b[0]) return mismatched(ia, a, ib, b);
      return prefix(a, a.size() - 1);
    }
    // Batch axes are checked for broadcasting before the inner lengths, so a batch clash is
    // reported even when the inner lengths also disagree.
    const Shape batch_a = prefix(a, a.size() - 2), batch_b = prefix(b, b.size() - 2);
    if (!shape_ext::broadcastable(batch_a, batch_b)) return unbroadcastable(ia, a, ib, b);
    if (a.back() != b[b.size() - 2]) return mismatched(ia, a, ib, b);
    return concat(*shape_ext::broadcast(batch_a, batch_b), {a[a.size() - 2], b.back()});
  }

  // The matrix is [..., rows, cols] and the vector is [..., cols], and their batch prefixes
  // broadcast. For example, m = [4, 3] with v = [3] gives [4].
  ShapeResult operator()(const layers::MxV& l) const {
    const Id im = l.inputs[0], iv = l.inputs[1];
    const Shape &m = dim(im), &v = dim(iv);
    if (m.size() < 2) return incorrect_ndim(im, m.size(), ">=2");
    if (v.empty()) return incorrect_ndim(iv, 0, ">=1");
    if (m.back() != v.back()) return mismatched(im, m, iv, v);
    const Shape batch_m = prefix(m, m.size() - 2), batch_v = prefix(v, v.size() - 1);
    if (!shape_ext::broadcastable(batch_m, batch_v)) return unbroadcastable(im, m, iv, v);
    return concat(*shape_ext::broadcast(batch_m, batch_v), {m[m.size() - 2]});
  }

  // ---- Convolution and pooling kinds ----

  ShapeResult operator()(const layers::NonStreamingConv1d& l) const {
    // The input is [(batch,) c_in, t] and the weight is [c_out, c_in / groups, k]. For example,
    // [1, 8, 10] with a weight of [16, 8, 3], dilation 2 (span 5) and stride 2 gives (10 - 5) / 2
    // + 1 = 3, so [1, 16, 3]. Refusing t < span keeps the subtraction from wrapping.
    const Shape& s = dim(l.input);
    QTRY(check_weight_ndim("NonStreamingConv1d weight", l.weight.shape(), 3));
    const Shape& w = l.weight.shape();
    const std::size_t n = s.size();
    if (n != 2 && n != 3) return incorrect_ndim(l.input, n, "2|3");
    const std::size_t channels = QTRY(grouped_channels("NonStreamingConv1d", l.groups, w[1]));
    if (s[n - 2] != channels) return incorrect_dimension_size(l.input, s, n - 2, channels);
    const std::size_t span = QTRY(kernel_span("NonStreamingConv1d", w[2], l.dilation));
    if (l.stride == 0) return base::error("NonStreamingConv1d stride must be at least 1");
    const std::size_t len = s[n - 1];
    if (len < span) return incorrect_dimension_size(l.input, s, n - 1, span);
    return concat(prefix(s, n - 2), {w[0], (len - span) / l.stride + 1});
  }

  // The channel axis is kept. Here the length check comes before the stride check, the reverse of
  // NonStreamingConv1d. For example, t = 7, kernel 2, dilation 1 and stride 2 give (7 - 2) / 2 + 1
  // = 3.
  ShapeResult operator()(const layers::MaxPool1d& l) const {
    const Shape& s = dim(l.input);
    const std::size_t n = s.size();
    if (n != 2 && n != 3) return incorrect_ndim(l.input, n, "2|3");
    const std::size_t span = QTRY(kernel_span("MaxPool1d", l.kernel_size, l.dilation));
    const std::size_t len = s[n - 1];
    if (len < span) return incorrect_dimension_size(l.input, s, n - 1, span);
    if (l.stride == 0) return base::error("MaxPool1d stride must be at least 1");
    return concat(prefix(s, n - 1), {(len - span) / l.stride + 1});
  }

  // Only the channel count changes and the length is kept: [1, 8, 10] with a weight of [16, 8, 3]
  // gives [1, 16, 10]. Kernel, dilation and stride play no part in the shape.
  ShapeResult operator()(const layers::Conv1d& l) const {
    const Shape& s = dim(l.input);
    QTRY(check_weight_ndim("Conv1d weight", l.weight.shape(), 3));
    const Shape& w = l.weight.shape();
    const std::size_t n = s.size();
    if (n != 2 && n != 3) return incorrect_ndim(l.input, n, "2|3");
    const std::size_t channels = QTRY(grouped_channels("Conv1d", l.groups, w[1]));
    if (s[n - 2] != channels) return incorrect_dimension_size(l.input, s, n - 2, channels);
    return concat(prefix(s, n - 2), {w[0], s[n - 1]});
  }

  // A grouped streaming convolution reads the channels of all its groups,
  // as the sequence convolution it was made from did.
  ShapeResult operator()(const layers::StreamingConv1d& l) const {
    // The last input axis must be exactly one window of span samples, and the output drops it. For
    // example, [1, 8, 5] with a weight of [16, 8, 3] and dilation 2 (span 5) gives [1, 16].
    const Shape& s = dim(l.input);
    QTRY(check_weight_ndim("StreamingConv1d weight", l.weight.shape(), 3));
    const Shape& w = l.weight.shape();
    const std::size_t n = s.size();
    if (n < 2)
      return base::errorf("Streaming Conv1d must have shape (batch, c_in, t) but received shape {} on input {}",
                          shape_text(s), l.input);
    const std::size_t channels = QTRY(grouped_channels("StreamingConv1d", l.groups, w[1]));
    if (s[n - 2] != channels) return incorrect_dimension_size(l.input, s, 1, channels);
    const std::size_t span = QTRY(kernel_span("StreamingConv1d", w[2], l.dilation));
    if (s[n - 1] != span) return incorrect_dimension_size(l.input, s, 2, span);
    return concat(prefix(s, n - 2), {w[0]});
  }

  // There is one [c_in] input per kernel tap, and the output is [c_out]. For example, a weight of
  // [16, 4, 3] with groups 2 needs three inputs of [8] and gives [16].
  ShapeResult operator()(const layers::UnweavedConv1d& l) const {
    QTRY(check_weight_ndim("UnweavedConv1d weight", l.weight.shape(), 3));
    const Shape& w = l.weight.shape();
    if (l.inputs.empty()) return base::error("UnweavedConv1d should have at least 1 input");
    if (l.inputs.size() != w[2]) return base::error("UnweavedConv1d should have the same number of inputs as kernels");
    const std::size_t channels = QTRY(grouped_channels("UnweavedConv1d", l.groups, w[1]));
    for (Id in : l.inputs) {
      const Shape& s = dim(in);
      if (s.size() != 1)
        return base::errorf("UnweavedConv1d input should have shape (c_in) but received shape {}", shape_text(s));
      if (s[0] != channels) return incorrect_dimension_size(in, s, 0, channels);
    }
    return Shape{w[0]};
  }

  // ---- Recurrent kinds ----

  ShapeResult operator()(const layers::Lstm& l) const {
    // Example: the input is [5, 2, 8] without batch_first, weights_ih is [64, 8] and weights_hh is
    // [64, 16], so the output is [5, 2, 16]. Any h0 or c0 given must then be [2, 16], with batch
    // taken from axis 1 (axis 0 with batch_first).
    const Shape& s = dim(l.input);
    if (s.size() != 2 && s.size() != 3) return incorrect_ndim(l.input, s.size(), "2|3");
    const Shape out = QTRY(lstm_dim(l, l.input));
    const std::size_t hidden = out.back();
    const std::pair<const char*, const std::optional<Array>*> states[] = {{"h0", &l.hidden_state_init},
                                                                          {"c0", &l.cell_state_init}};
    for (auto [name, state] : states) {
      if (!*state) continue;
      const Shape& st = (*state)->shape();
      // An empty state gets 0 here only so the message has a value to show; the empty state is
      // refused on the next line.
      const std::size_t last = st.empty() ? 0 : st.back();
      if (st.empty() || last != hidden)
        return base::errorf("LSTM {} last dimension ({}) must match hidden size {}", name, last, hidden);
      if (st.size() != out.size() - 1)
        return base::errorf("LSTM {} must have {} dimension(s) (output ndim {} minus sequence axis), got {}", name,
                            out.size() - 1, out.size(), st.size());
      if (s.size() == 3) {
        const std::size_t batch = s[l.batch_first ? 0 : 1];
        if (st[st.size() - 2] != batch)
          return base::errorf("LSTM {} batch dimension ({}) must match input batch size ({})", name, st[st.size() - 2],
                              batch);
      }
    }
    return out;
  }

  // Each initial state, when given, must equal the whole output shape.
  ShapeResult operator()(const layers::StreamingLstm& l) const {
    const Shape out = QTRY(lstm_dim(l, l.input));
    const std::pair<const char*, const std::optional<Array>*> states[] = {{"h0", &l.hidden_state_init},
                                                                          {"c0", &l.cell_state_init}};
    for (auto [name, state] : states)
      if (*state && (*state)->shape() != out)
        return base::errorf("StreamingLSTM {} must match output shape {}", name, shape_text(out));
    return out;
  }

  // inputs[0] is the step input, with 1 or 2 axes; the other inputs are not checked here.
  ShapeResult operator()(const layers::LstmCell& l) const {
    const Shape& x = dim(l.inputs[0]);
    if (x.size() != 1 && x.size() != 2) return incorrect_ndim(l.inputs[0], x.size(), "1|2");
    return lstm_dim(l, l.inputs[0]);
  }

  // Shared by the three LSTM kinds. Each bias is passed as its element count, or as nullopt when
  // absent, so that make_lstm_dim can check it.
  template <class L>
  ShapeResult lstm_dim(const L& l, Id input) const {
    auto len = [](const std::optional<Array>& b) -> std::optional<std::size_t> {
      if (!b) return std::nullopt;
      return b->size();
    };
    return net_.make_lstm_dim(input, l.weights_ih.shape(), l.weights_hh.shape(), len(l.bias_ih), len(l.bias_hh));
  }

  // ---- Concatenation, shape and sequence kinds ----

  ShapeResult operator()(const layers::Output& l) const { return concatenation(l.inputs, l.concat_dim); }
  ShapeResult operator()(const layers::Concat& l) const { return concatenation(l.inputs, l.dimension); }

  // Comparing adjacent pairs makes every input agree in rank and on every axis other than `axis`.
  // The axis bound is checked only after this, on the first shape. For example, [2, 3] and [2, 5]
  // on axis 1 give [2, 8]. A length sum that wraps is refused.
  ShapeResult concatenation(const std::vector<Id>& inputs, std::size_t axis) const {
    if (inputs.empty()) return base::error("Cannot concat zero inputs");
    for (std::size_t i = 0; i + 1 < inputs.size(); ++i) {
      const Shape &x = dim(inputs[i]), &y = dim(inputs[i + 1]);
      if (x.size() != y.size()) return mismatched(inputs[i], x, inputs[i + 1], y);
      for (std::size_t a = 0; a < x.size(); ++a)
        if (a != axis && x[a] != y[a]) return mismatched(inputs[i], x, inputs[i + 1], y);
    }
    Shape out = dim(inputs[0]);
    if (axis >= out.size()) return axis_out_of_bounds(inputs[0], out, axis);
    // The running sum is kept in an optional so that each checked_add result can be assigned and
    // tested in one step.
    std::optional<std::size_t> total = 0;
    for (Id in : inputs)
      if (!(total = checked_add(*total, dim(in)[axis]))) return base::error("concatenated length overflows");
    out[axis] = *total;
    return out;
  }

  // A single index keeps the axis with length 1, and a range [begin, end) keeps end - begin. For
  // example, [4, 10] on axis 1 with the range 2..7 gives [4, 5]. An empty or reversed range is
  // refused.
  ShapeResult operator()(const layers::Slice& l) const {
    const Shape& s = dim(l.input);
    if (l.axis >= s.size()) return axis_out_of_bounds(l.input, s, l.axis);
    Shape out = s;
    if (auto* index = std::get_if<SliceIndex::Index>(&l.slice.value)) {
      if (index->ix >= s[l.axis])
        return base::errorf("index {} out of bounds for axis {} on shape {} (from input {})", index->ix, l.axis,
                            shape_text(s), l.input);
      out[l.axis] = 1;
    } else {
      const auto& range = std::get<SliceIndex::Slice>(l.slice.value);
      if (range.begin >= range.end) return base::error("slice begin must be strictly less than its end");
      if (range.end > s[l.axis])
        return base::errorf("slice end {} out of bounds for axis {} on shape {} (from input {})", range.end, l.axis,
                            shape_text(s), l.input);
      out[l.axis] = range.end - range.begin;
    }
    return out;
  }

  // The shape is unchanged; dropping every timestep on the axis is allowed.
  ShapeResult operator()(const layers::DropTimesteps& l) const {
    const Shape& s = dim(l.input);
    if (l.axis >= s.size()) return axis_out_of_bounds(l.input, s, l.axis);
    if (l.num_timesteps > s[l.axis])
      return base::errorf("cannot drop {} timesteps on axis {} with input shape {} from input {}", l.num_timesteps,
                          l.axis, shape_text(s), l.input);
    return s;
  }

  // Two equal axes are allowed and leave the shape as it is. For example, [1, 8] with dims 0 and 1
  // gives [8, 1].
  ShapeResult operator()(const layers::Transpose& l) const {
    const Shape& s = dim(l.input);
    if (l.dim_0 >= s.size()) return axis_out_of_bounds(l.input, s, l.dim_0);
    if (l.dim_1 >= s.size()) return axis_out_of_bounds(l.input, s, l.dim_1);
    Shape out = s;
    std::swap(out[l.dim_0], out[l.dim_1]);
    return out;
  }

  // With no axis given, every axis the helper removes goes. A failure on a given axis is reported
  // as out of bounds, whatever the helper's own error was.
  ShapeResult operator()(const layers::Squeeze& l) const {
    const Shape& s = dim(l.input);
    if (!l.dim) return shape_ext::squeeze_all_axes(s);
    base::Result<Shape> out = shape_ext::squeeze_axis(s, *l.dim);
    if (!out) return axis_out_of_bounds(l.input, s, *l.dim);
    return out;
  }

  ShapeResult operator()(const layers::Unsqueeze& l) const {
    const Shape& s = dim(l.input);
    base::Result<Shape> out = shape_ext::unsqueeze_axis(s, l.dim);
    if (!out) return axis_out_of_bounds(l.input, s, l.dim);
    return out;
  }

  // The output is the target shape, so the input's own shape is used only for the check.
  ShapeResult operator()(const layers::Broadcast& l) const {
    const Shape& s = dim(l.input);
    if (!shape_ext::broadcastable_to(s, l.shape))
      return base::errorf("input {} has shape {}, which cannot be broadcast to shape {}", l.input, shape_text(s),
                          shape_text(l.shape));
    return l.shape;
  }

  // Only element counts must agree: [2, 3, 4] has 24 elements and can become [6, 4]. A count that
  // overflows on either side is refused before the comparison.
  ShapeResult operator()(const layers::Reshape& l) const {
    const Shape& s = dim(l.input);
    std::optional<std::size_t> from = nd::checked_size_of(s), to = nd::checked_size_of(l.shape);
    if (!from || !to)
      return base::errorf("input {} has shape {}, which cannot be reshaped to {}: the number of elements overflows",
                          l.input, shape_text(s), shape_text(l.shape));
    if (*from != *to)
      return base::errorf(
          "input {} has shape {}, which has {} elements, so cannot be reshaped to {}, which has {} elements", l.input,
          shape_text(s), *from, shape_text(l.shape), *to);
    return l.shape;
  }

  // For example, [2, 3] reduced on dim 1 gives [2], or [2, 1] with keepdim.
  ShapeResult operator()(const layers::ReduceSum& l) const {
    const Shape& s = dim(l.input);
    if (l.dim >= s.size()) return axis_out_of_bounds(l.input, s, l.dim);
    if (!l.keepdim) return without_axis(s, l.dim);
    Shape out = s;
    out[l.dim] = 1;
    return out;
  }

  ShapeResult operator()(const layers::SeqBuffer& l) const {
    // The initial value seeds each slot with one timestep of the input.
    const Shape& s = dim(l.input);
    if (l.initial_value && l.initial_value->shape() != s)
      return base::errorf("SeqBuffer initial value should match its input's shape. Expected {}, but got {}",
                          shape_text(s), shape_text(l.initial_value->shape()));
    // For example, an input of [8] with size 4 gives [8, 4].
    return concat(s, {l.size});
  }

  // Index picks one position along the last axis, which is removed. For example, [3, 6] with index
  // 2 gives [3].
  ShapeResult operator()(const layers::SeqIndex& l) const {
    const Shape& s = dim(l.input);
    if (s.empty()) return incorrect_ndim(l.input, 0, ">=1");
    if (l.index >= s.back())
      return base::errorf("index {} out of bounds for axis {} on input shape {} from input {}", l.index, s.size() - 1,
                          shape_text(s), l.input);
    return prefix(s, s.size() - 1);
  }

  // ---- Scan ----

  ShapeResult operator()(const layers::Scan& l) const {
    // Body inputs, in model order, are the n_in streamed inputs and then the n_states states. Body
    // outputs are the n_out scanned outputs and then the state outputs. Checks run in the order
    // below. The Scan's own shape is only [seq_len]; each output's shape comes from ScanIndex.
    const NNIR& body = *l.body;
    const std::size_t n_in = l.inputs.size(), n_states = l.initial_states.size(), n_out = l.output_axes.size();
    if (n_in != l.input_axes.size()) return base::error("Scan must have exactly one input axis per input");
    if (n_in == 0) return base::error("Scan must have at least one input");
    // This Scan uses up one level, so its body may nest one level fewer.
    if (!scan_nesting_within(body, layers::MAX_SCAN_NESTING - 1))
      return base::errorf("Scan bodies may be nested at most {} deep", layers::MAX_SCAN_NESTING);
    for (Id in : body.graph.inputs)
      if (!body.graph[in].model_input_index())
        return base::errorf("Scan body input {} is a {} node, not an Input node", in, body.graph[in].layer.kind_name());
    for (Id out : body.graph.outputs)
      if (!body.graph[out].model_output_index())
        return base::errorf("Scan body output {} is a {} node, not an Output node", out,
                            body.graph[out].layer.kind_name());
    const std::vector<Id> body_inputs = body.graph.iter_inputs_model_order();
    const std::vector<Id> body_outputs = body.graph.iter_outputs_model_order();
    if (body_inputs.size() != n_in + n_states)
      return base::errorf("Scan body has {} input nodes but expected {} inputs and {} states", body_inputs.size(), n_in,
                          n_states);
    if (body_outputs.size() != n_out + n_states)
      return base::errorf("Scan body has {} output nodes but expected {} outputs and {} states", body_outputs.size(),
                          n_out, n_states);
    // The first input sets the length, and every later input must repeat it.
    std::size_t seq_len = 0;
    for (std::size_t i = 0; i < n_in; ++i) {
      const Shape& x = dim(l.inputs[i]);
      const std::size_t axis = l.input_axes[i];
      if (axis >= x.size()) return axis_out_of_bounds(l.inputs[i], x, axis);
      if (i == 0) seq_len = x[axis];
      if (x[axis] != seq_len) return base::error("Scan inputs must all have the same sequence length");
    }
    // Removing the streamed axis gives one step: [10, 4] on axis 0 streams [4] into the body.
    for (std::size_t i = 0; i < n_in; ++i) {
      const Shape step = without_axis(dim(l.inputs[i]), l.input_axes[i]);
      const Shape& body_in = body.graph[body_inputs[i]].dim;
      if (step != body_in)
        return base::errorf(
            "Input of Scan body would have shape {} after streaming, but input from outer graph has shape {}",
            shape_text(step), shape_text(body_in));
    }
    for (std::size_t i = 0; i < n_states; ++i) {
      const Shape& init = l.initial_states[i].shape();
      const Shape& body_in = body.graph[body_inputs[n_in + i]].dim;
      if (init != body_in)
        return base::errorf("Initial state {} of Scan has shape {}, but Scan body expected input with shape {}", i,
                            shape_text(init), shape_text(body_in));
    }
    // A state must keep its shape from one step to the next.
    for (std::size_t i = 0; i < n_states; ++i) {
      const Shape& state_in = body.graph[body_inputs[n_in + i]].dim;
      const Shape& state_out = body.graph[body_outputs[n_out + i]].dim;
      if (state_in != state_out)
        return base::errorf("Scan body state input {} has shape {} but the corresponding state output has shape {}", i,
                            shape_text(state_in), shape_text(state_out));
    }
    return Shape{seq_len};
  }

  // The step shape of body output `index` gets an axis of the scan length inserted at
  // output_axes[index]. The length is read from node.dim[0], because a Scan's shape is [seq_len].
  // For example, a step of [4] on axis 0 with length 10 gives [10, 4].
  ShapeResult operator()(const layers::ScanIndex& l) const {
    const Node& node = net_.graph[l.input];
    const auto* scan = node.layer.get_if<layers::Scan>();
    if (!scan) return base::errorf("ScanIndex input {} is not a Scan node", l.input);
    const std::size_t n_out = scan->output_axes.size();
    if (l.index >= n_out)
      return base::errorf("ScanIndex index {} out of range of number of Scan outputs ({})", l.index, n_out);
    const std::vector<Id> body_outputs = scan->body->graph.iter_outputs_model_order();
    const Shape& step = scan->body->graph[base::at(body_outputs, l.index)].dim;
    const std::size_t axis = scan->output_axes[l.index];
    base::Result<Shape> out = shape_ext::insert_axis_of_length(step, axis, base::at(node.dim, 0));
    if (!out) return base::errorf("Scan output axis {} out of range of step output ndim {}", axis, step.size());
    return out;
  }

 private:
  const NNIR& net_;
};

}  // namespace

// A fresh Inference over this network visits the layer; the layer's inputs must already be nodes
// of the graph.
base::Result<Shape> NNIR::infer_dim(const Layer& layer) const {
  return std::visit(Inference(*this), layer.variant());
}

// weights_ih is [4h, features] and weights_hh is [4h, h]. For example, an input of [5, 2, 8] with
// weights_ih [64, 8], weights_hh [64, 16] and biases of 64 gives [5, 2, 16]. Weight ranks are
// checked before the shapes are indexed, and the checks run in order, with the first failure
// returned.
base::Result<Shape> NNIR::make_lstm_dim(Id input, const Shape& weights_ih_shape, const Shape& weights_hh_shape,
                                        std::optional<std::size_t> bias_ih_len,
                                        std::optional<std::size_t> bias_hh_len) const {
  const Shape& s = graph[input].dim;
  QTRY(check_weight_ndim("LSTM weights_ih", weights_ih_shape, 2));
  QTRY(check_weight_ndim("LSTM weights_hh", weights_hh_shape, 2));
  const std::size_t rows = weights_ih_shape[0], features = weights_ih_shape[1];
  const std::size_t rows_hh = weights_hh_shape[0], hidden = weights_hh_shape[1];
  if (s.empty()) return incorrect_ndim(input, 0, ">=1");
  if (s.back() != features) return incorrect_dimension_size(input, s, s.size() - 1, features);
  if (rows != rows_hh) return base::error("LSTM weights_ih and weights_hh shapes must match");
  if (rows % 4 != 0) return base::error("LSTM weight shape output size must be divisible by 4");
  if (hidden != rows / 4) return base::error("LSTM weights_hh shape input size must be h_out / 4");
  if (bias_ih_len && *bias_ih_len != rows) return base::error("LSTM bias_ih shape must match h_out");
  if (bias_hh_len && *bias_hh_len != rows) return base::error("LSTM bias_hh shape must match h_out");
  return concat(prefix(s, s.size() - 1), {hidden});
}

}  // namespace quarn2_compiler_core::nnir
