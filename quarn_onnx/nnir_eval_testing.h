// Test-only: evaluates an NNIR network made by the importer on float inputs,
// layer by layer as each layer kind is defined, so that an imported model can
// be compared with the ONNX operators' own definitions.
#pragma once

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "quarn2_compiler_core/nnir/nnir.h"
#include "shape_ext/shape_ext.h"

namespace quarn_onnx::testing {

namespace core = quarn2_compiler_core::nnir;
using FArray = nd::Array<float>;
using Kind = quarn2_compiler_core::tir::PointwiseOp::Kind;

// Broadcasts both operands to their common shape, then combines them element by element with f. It
// throws when shape_ext::broadcast finds no common shape.
inline FArray broadcast_pair_zip(const FArray& a, const FArray& b, float (*f)(float, float)) {
  auto target = shape_ext::broadcast(a.shape(), b.shape());
  if (!target) throw std::runtime_error("operands do not broadcast");
  return a.broadcast_to(*target).zip(b.broadcast_to(*target), f);
}

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Binary kinds combine a and b after broadcasting; the kinds from Exp on map a alone and ignore b.
inline FArray pointwise(const quarn2_compiler_core::tir::PointwiseOp& op, const FArray& a, const FArray& b) {
  switch (op.kind()) {
    case Kind::Add:
      return broadcast_pair_zip(a, b, [](float x, float y) { return x + y; });
    case Kind::Sub:
      return broadcast_pair_zip(a, b, [](float x, float y) { return x - y; });
    case Kind::Mul:
      return broadcast_pair_zip(a, b, [](float x, float y) { return x * y; });
    case Kind::Div:
      return broadcast_pair_zip(a, b, [](float x, float y) { return x / y; });
    case Kind::Max:
      return broadcast_pair_zip(a, b, [](float x, float y) { return std::max(x, y); });
    case Kind::Min:
      return broadcast_pair_zip(a, b, [](float x, float y) { return std::min(x, y); });
    case Kind::Exp:
      return a.map([](float x) { return std::exp(x); });
    case Kind::Recip:
      return a.map([](float x) { return 1.0f / x; });
    case Kind::RecipSqrt:
      return a.map([](float x) { return 1.0f / std::sqrt(x); });
    case Kind::Tanh:
      return a.map([](float x) { return std::tanh(x); });
    case Kind::Sigmoid:
      return a.map(sigmoid);
    case Kind::Softplus:
      return a.map([](float x) { return std::log1p(std::exp(x)); });
    case Kind::Gelu:
      // The tanh form is used only when approximate is set and true; unset means the erf form.
      if (op.approximate().value_or(false))
        return a.map(
            [](float x) { return 0.5f * x * (1.0f + std::tanh(0.7978845608f * (x + 0.044715f * x * x * x))); });
      return a.map([](float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); });
    // Kinds with no formula here throw, so a test fails rather than compare against a wrong value.
    default:
      throw std::runtime_error("pointwise operation not evaluated here");
  }
}

// Computes a causal grouped convolution of x [batch, c_in, t] with weight [c_out, per_group, k].
// The output keeps length t. Output channel o belongs to group o / out_per_group and reads that
// group's per_group input channels: with c_out 4 and groups 2, o = 3 is in group 1.
inline FArray conv1d(const core::layers::Conv1d& l, const FArray& x) {
  const FArray& w = *l.weight;
  const std::size_t batch = x.len(0), c_in = x.len(1), t_len = x.len(2);
  const std::size_t c_out = w.len(0), per_group = w.len(1), k = w.len(2);
  const std::size_t out_per_group = c_out / l.groups;
  FArray y = FArray::zeros({batch, c_out, t_len});
  for (std::size_t n = 0; n < batch; ++n)
    for (std::size_t o = 0; o < c_out; ++o)
      for (std::size_t t = 0; t < t_len; ++t) {
        float acc = l.bias ? l.bias->data()[o] : 0.0f;
        const std::size_t g = o / out_per_group;
        for (std::size_t c = 0; c < per_group; ++c)
          for (std::size_t j = 0; j < k; ++j) {
            // Causal: tap j reads t - dilation·(k - 1 - j); before the start is zero.
            const std::size_t back = l.dilation * (k - 1 - j);
            // Taps that reach before the start add nothing, and skipping them keeps the unsigned t
            // − back from wrapping. With k 3, dilation 2 and t 1, taps 0 and 1 (back 4 and 2) are
            // skipped and tap 2 reads x at t.
            if (back > t) continue;
            acc += w.at({o, c, j}) * x.at({n, g * per_group + c, t - back});
          }
        (void)c_in;
        y.at({n, o, t}) = acc;
      }
  return y;
}

// Runs each batch row through its own recurrence over x [seq, batch, in], with weights_ih [4h, in]
// and weights_hh [4h, h]; h comes from weights_hh's second axis. Both biases are added when
// present, and states start at zero unless an initial [batch, h] array is given.
inline FArray lstm(const core::layers::Lstm& l, const FArray& x) {
  const FArray &wi = *l.weights_ih, &wh = *l.weights_hh;
  const std::size_t seq = x.len(0), batch = x.len(1), in = x.len(2), h = wh.len(1);
  FArray y = FArray::zeros({seq, batch, h});
  for (std::size_t b = 0; b < batch; ++b) {
    std::vector<float> hs(h, 0.0f), cs(h, 0.0f);
    if (l.hidden_state_init)
      for (std::size_t j = 0; j < h; ++j) hs[j] = l.hidden_state_init->at({b, j});
    if (l.cell_state_init)
      for (std::size_t j = 0; j < h; ++j) cs[j] = l.cell_state_init->at({b, j});
    for (std::size_t step = 0; step < seq; ++step) {
      // Reverse walks time backwards but writes each output at its original index: with seq 3, the
      // steps visit t = 2, 1, 0.
      const std::size_t t = l.reverse ? seq - 1 - step : step;
      std::vector<float> gates(4 * h);
      for (std::size_t r = 0; r < 4 * h; ++r) {
        float acc = (l.bias_ih ? l.bias_ih->data()[r] : 0.0f) + (l.bias_hh ? l.bias_hh->data()[r] : 0.0f);
        for (std::size_t c = 0; c < in; ++c) acc += wi.at({r, c}) * x.at({t, b, c});
        for (std::size_t c = 0; c < h; ++c) acc += wh.at({r, c}) * hs[c];
        gates[r] = acc;
      }
      // Blocks follow rearrange_lstm_weights' order. The cell state is updated first, and the
      // hidden state reads the new cell value.
      for (std::size_t j = 0; j < h; ++j) {  // blocks i, f, c, o
        const float i = sigmoid(gates[j]), f = sigmoid(gates[h + j]), g = std::tanh(gates[2 * h + j]),
                    o = sigmoid(gates[3 * h + j]);
        cs[j] = f * cs[j] + i * g;
        hs[j] = o * std::tanh(cs[j]);
        y.at({t, b, j}) = hs[j];
      }
    }
  }
  return y;
}

// Normalises each run of inner trailing elements by its mean and its population variance (dividing
// by inner). For x [2, 3, 4] with normalized_shape [4], inner is 4 and outer is 6. Weight and bias
// are indexed by position within the run.
inline FArray layer_norm(const core::layers::LayerNorm& l, const FArray& x) {
  const std::size_t inner = nd::size_of(l.normalized_shape);
  const std::size_t outer = x.size() / inner;
  std::vector<float> out(x.data().begin(), x.data().end());
  for (std::size_t o = 0; o < outer; ++o) {
    float mean = 0, var = 0;
    for (std::size_t i = 0; i < inner; ++i) mean += out[o * inner + i];
    mean /= static_cast<float>(inner);
    for (std::size_t i = 0; i < inner; ++i) var += (out[o * inner + i] - mean) * (out[o * inner + i] - mean);
    var /= static_cast<float>(inner);
    for (std::size_t i = 0; i < inner; ++i) {
      float v = (out[o * inner + i] - mean) / std::sqrt(var + l.epsilon);
      if (l.weight) v *= l.weight->data()[i];
      if (l.bias) v += l.bias->data()[i];
      out[o * inner + i] = v;
    }
  }
  return FArray(x.shape(), std::move(out));
}

// Axis 1 is the channel: each element uses its channel's mean, variance, gamma and beta, so x
// needs at least two dimensions.
inline FArray batch_norm(const core::layers::BatchNorm& l, const FArray& x) {
  FArray y = x;
  x.for_each([&](const nd::Index& i, float v) {
    const std::size_t c = i[1];
    y.at(i) =
        (v - l.mean.data()[c]) / std::sqrt(l.variance.data()[c] + l.epsilon) * l.gamma.data()[c] + l.beta.data()[c];
  });
  return y;
}

// The model outputs, in model-output order, for the model inputs in order.
inline std::vector<FArray> evaluate(const core::NNIR& net, const std::vector<FArray>& inputs) {
  // Values are stored by node index and read through v, so each node's inputs must come before it
  // in iter() order.
  std::vector<FArray> values(net.graph.size());
  auto v = [&](ml_graph::Id id) -> const FArray& { return values[id.index]; };
  for (auto [id, node] : net.graph.iter()) {
    const core::Layer& layer = node.layer;
    FArray out;
    if (auto* l = layer.get_if<core::layers::Input>()) {
      // at() throws if the test supplies fewer inputs than the model uses.
      out = inputs.at(l->model_input_index);
    } else if (auto* l = layer.get_if<core::layers::Output>()) {
      out = v(l->inputs.at(0));
    } else if (auto* l = layer.get_if<core::layers::Constant>()) {
      out = l->data.broadcast_to(l->expanded_dim);
    } else if (auto* l = layer.get_if<core::layers::Pointwise>()) {
      out = pointwise(l->op, v(l->inputs[0]), v(l->inputs[1]));
    } else if (auto* l = layer.get_if<core::layers::WhereCmp>()) {
      // WhereCmp yields input 2 where input 0 ≥ input 1 and input 3 elsewhere. The mask and both
      // choices are broadcast to one shape first.
      FArray ge =
          broadcast_pair_zip(v(l->inputs[0]), v(l->inputs[1]), [](float a, float b) { return a >= b ? 1.0f : 0.0f; });
      auto shape =
          *shape_ext::broadcast(ge.shape(), *shape_ext::broadcast(v(l->inputs[2]).shape(), v(l->inputs[3]).shape()));
      FArray c = ge.broadcast_to(shape), a = v(l->inputs[2]).broadcast_to(shape),
             b = v(l->inputs[3]).broadcast_to(shape);
      std::vector<float> o(c.size());
      for (std::size_t k = 0; k < o.size(); ++k) o[k] = c.data()[k] != 0 ? a.data()[k] : b.data()[k];
      out = FArray(shape, std::move(o));
    } else if (auto* l = layer.get_if<core::layers::Clamp>()) {
      // min is applied before max, so when min exceeds max every element ends up equal to max.
      out = v(l->input).map([&](float x) {
        if (l->min) x = std::max(x, *l->min);
        if (l->max) x = std::min(x, *l->max);
        return x;
      });
    } else if (auto* l = layer.get_if<core::layers::MatMul>()) {
      out = nd::matmul(v(l->inputs[0]), v(l->inputs[1]));
    } else if (auto* l = layer.get_if<core::layers::Transpose>()) {
      std::vector<std::size_t> axes(v(l->input).ndim());
      std::iota(axes.begin(), axes.end(), std::size_t{0});
      std::swap(axes[l->dim_0], axes[l->dim_1]);
      out = v(l->input).permute(axes);
    } else if (auto* l = layer.get_if<core::layers::Slice>()) {
      // An Index slice keeps the axis with length 1 rather than removing it.
      if (auto* ix = std::get_if<core::SliceIndex::Index>(&l->slice.value))
        out = v(l->input).slice_axis(l->axis, ix->ix, ix->ix + 1);
      else {
        auto s = std::get<core::SliceIndex::Slice>(l->slice.value);
        out = v(l->input).slice_axis(l->axis, s.begin, s.end);
      }
    } else if (layer.is<core::layers::Squeeze>() || layer.is<core::layers::Unsqueeze>() ||
               layer.is<core::layers::Reshape>() || layer.is<core::layers::Broadcast>()) {
      const FArray& in = v(layer.input_ids()[0]);
      // These kinds keep the data and only take the node's inferred dim; only Broadcast repeats
      // elements.
      out = layer.is<core::layers::Broadcast>() ? in.broadcast_to(node.dim) : in.reshape(node.dim);
    } else if (auto* l = layer.get_if<core::layers::Concat>()) {
      std::vector<FArray> parts;
      for (auto in : l->inputs) parts.push_back(v(in));
      out = FArray::concat(l->dimension, parts);
    } else if (auto* l = layer.get_if<core::layers::ReduceSum>()) {
      out = v(l->input).sum_axis(l->dim);
      // sum_axis drops the axis; keepdim restores it as length 1 through the inferred shape.
      if (l->keepdim) out = std::move(out).reshape(node.dim);
    } else if (auto* l = layer.get_if<core::layers::Conv1d>()) {
      out = conv1d(*l, v(l->input));
    } else if (auto* l = layer.get_if<core::layers::BatchNorm>()) {
      out = batch_norm(*l, v(l->input));
    } else if (auto* l = layer.get_if<core::layers::LayerNorm>()) {
      out = layer_norm(*l, v(l->input));
    } else if (auto* l = layer.get_if<core::layers::Lstm>()) {
      out = lstm(*l, v(l->input));
    } else {
      throw std::runtime_error("layer kind not evaluated here");
    }
    // Any disagreement between this evaluator and shape inference stops the test here.
    if (out.shape() != node.dim) throw std::runtime_error("evaluated shape differs from the inferred shape");
    values[id.index] = std::move(out);
  }
  std::vector<FArray> outputs;
  // Output nodes hold a copy of their input's value, collected here in model-output order.
  for (auto id : net.graph.iter_outputs_model_order()) outputs.push_back(values[id.index]);
  return outputs;
}

}  // namespace quarn_onnx::testing
