// Test only: the plain single-precision meaning of the recurrent and
// normalisation layers, written from their definitions, against which the
// rewrites of those layers are checked. Every sum runs in index order and no
// operation is fused, so two networks that compute the same arithmetic in the
// same order agree bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "quarn2_compiler_core/nnir/nnir.h"

namespace quarn2_compiler_core::nnir::reference {

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The state of one LSTM cell: hidden and cell vectors of the hidden size.
struct LstmState {
  std::vector<float> h, c;
};

// One LSTM step on the vector x: gates (input, forget, cell, output) are
// W_ih x + b_ih + W_hh h + b_hh; c' = f c + i g; h' = o tanh(c').
inline void lstm_step(const Array& w_ih, const Array& w_hh, const std::optional<Array>& b_ih,
                      const std::optional<Array>& b_hh, std::span<const float> x, LstmState& s) {
  const std::size_t hidden = w_hh.len(1), features = w_ih.len(1);
  base::assert_eq(x.size(), features, "LSTM input length");
  auto wi = w_ih.data();
  auto wh = w_hh.data();
  std::vector<float> gates(4 * hidden);
  for (std::size_t r = 0; r < 4 * hidden; ++r) {
    float a = 0.0f;
    for (std::size_t k = 0; k < features; ++k) a += wi[r * features + k] * x[k];
    if (b_ih) a += b_ih->data()[r];
    float b = 0.0f;
    for (std::size_t k = 0; k < hidden; ++k) b += wh[r * hidden + k] * s.h[k];
    if (b_hh) b += b_hh->data()[r];
    gates[r] = a + b;
  }
  for (std::size_t j = 0; j < hidden; ++j) {
    const float i = sigmoid(gates[j]), f = sigmoid(gates[hidden + j]);
    const float g = std::tanh(gates[2 * hidden + j]), o = sigmoid(gates[3 * hidden + j]);
    s.c[j] = f * s.c[j] + i * g;
    s.h[j] = o * std::tanh(s.c[j]);
  }
}

// The row of `init` for batch position b (the whole array when it has one
// axis), or zeros.
inline std::vector<float> initial_row(const std::optional<Array>& init, std::size_t b, std::size_t hidden) {
  if (!init) return std::vector<float>(hidden, 0.0f);
  const Array row = init->ndim() > 1 ? init->index_axis(0, b) : *init;
  return {row.data().begin(), row.data().end()};
}

// A whole-sequence Lstm: input (T, F), (T, B, F) or, batch first, (B, T, F);
// the output has the input's shape with F replaced by the hidden size. A
// reverse Lstm reads the sequence from its end, so its output at t has seen
// the inputs t .. T-1.
inline Array lstm_sequence(const layers::Lstm& l, const Array& x) {
  const std::size_t hidden = l.weights_hh->len(1);
  const bool three = x.ndim() == 3;
  const std::size_t time_axis = three && l.batch_first ? 1 : 0;
  const std::size_t steps = x.len(time_axis), batch = three ? x.len(1 - time_axis) : 1;
  Shape out_shape = x.shape();
  out_shape.back() = hidden;
  Array out = Array::zeros(out_shape);
  for (std::size_t b = 0; b < batch; ++b) {
    LstmState s{initial_row(l.hidden_state_init, b, hidden), initial_row(l.cell_state_init, b, hidden)};
    for (std::size_t k = 0; k < steps; ++k) {
      const std::size_t t = l.reverse ? steps - 1 - k : k;
      nd::Index at(x.ndim(), 0);
      at[time_axis] = t;
      if (three) at[1 - time_axis] = b;
      const std::size_t flat = x.flat_index(at);
      lstm_step(*l.weights_ih, *l.weights_hh, l.bias_ih, l.bias_hh, x.data().subspan(flat, x.shape().back()), s);
      std::ranges::copy(s.h, out.data_mut().begin() + static_cast<std::ptrdiff_t>(out.flat_index(at)));
    }
  }
  return out;
}

// Normalises x over its trailing axes holding `group` elements in all:
// LayerNorm subtracts the mean and divides by sqrt(variance + epsilon),
// RMSNorm divides by sqrt(mean square + epsilon); then the weight multiplies
// and the bias adds, element j of a group taking element j of each.
inline Array normalise(const Array& x, std::size_t group, bool rms, float epsilon, const std::optional<Array>& weight,
                       const std::optional<Array>& bias) {
  base::assert_eq(x.size() % group, std::size_t{0}, "normalised group");
  std::vector<float> out(x.data().begin(), x.data().end());
  const float n = static_cast<float>(group);
  for (std::size_t o = 0; o < x.size(); o += group) {
    std::span<float> v(out.data() + o, group);
    float mean = 0.0f;
    if (!rms) {
      for (float e : v) mean += e;
      mean = mean / n;
    }
    float square = 0.0f;
    for (float e : v) square += (e - mean) * (e - mean);
    const float scale = std::sqrt(square / n + epsilon);
    for (std::size_t j = 0; j < group; ++j) {
      v[j] = (v[j] - mean) / scale;
      if (weight) v[j] = v[j] * weight->data()[j];
      if (bias) v[j] = v[j] + bias->data()[j];
    }
  }
  return Array(x.shape(), std::move(out));
}

// Values drawn uniformly from [-1, 1) by a seeded generator.
inline Array random_array(Shape shape, std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  return Array::from_fn(std::move(shape), [&](const nd::Index&) { return u(rng); });
}

// Runs a network of whole tensors once: the model inputs in model-input
// order, the model outputs in model-output order. Knows the kinds that the
// norm and LSTM rewrites meet and make; every value must have its node's
// shape.
inline std::vector<Array> evaluate(const NNIR& net, std::span<const Array> inputs) {
  using namespace layers;
  std::vector<Array> values(net.graph.size());
  for (auto [id, node] : net.graph.iter()) {
    auto in = [&](std::size_t k) -> const Array& { return values.at(node.input_ids()[k].index); };
    const Layer& l = node.layer;
    Array v;
    if (const auto* x = l.get_if<Input>()) {
      v = inputs[x->model_input_index];
    } else if (const auto* c = l.get_if<Constant>()) {
      v = c->data.broadcast_to(c->expanded_dim);
    } else if (l.is<Concat>() || l.is<Output>()) {
      std::vector<Array> parts;
      for (std::size_t k = 0; k < node.input_ids().size(); ++k) parts.push_back(in(k));
      const auto* cat = l.get_if<Concat>();
      v = Array::concat(cat ? cat->dimension : std::get<Output>(l).concat_dim, parts);
    } else if (const auto* s = l.get_if<Slice>()) {
      if (const auto* r = std::get_if<SliceIndex::Slice>(&s->slice.value))
        v = in(0).slice_axis(s->axis, r->begin, r->end);
      else
        v = in(0).slice_axis(s->axis, std::get<SliceIndex::Index>(s->slice.value).ix,
                             std::get<SliceIndex::Index>(s->slice.value).ix + 1);
    } else if (const auto* p = l.get_if<Pointwise>()) {
      v = p->op.eval(in(0), in(1));
    } else if (const auto* n = l.get_if<LayerNorm>()) {
      v = normalise(in(0), nd::size_of(n->normalized_shape), false, n->epsilon, n->weight, n->bias);
    } else if (const auto* n = l.get_if<RMSNorm>()) {
      v = normalise(in(0), nd::size_of(n->normalized_shape), true, n->epsilon, n->weight, std::nullopt);
    } else if (const auto* lstm = l.get_if<Lstm>()) {
      v = lstm_sequence(*lstm, in(0));
    } else {
      ADD_FAILURE() << "the reference evaluator does not know " << node.display();
    }
    EXPECT_EQ(v.shape(), node.dim) << node.display();
    values[id.index] = std::move(v);
  }
  std::vector<Array> out;
  for (Id id : net.graph.iter_outputs_model_order()) out.push_back(values.at(id.index));
  return out;
}

// Whether two arrays of the same shape agree within f32 rounding of values
// of the order of one.
inline ::testing::AssertionResult close(const Array& a, const Array& b, float tolerance = 1e-5f) {
  if (a.shape() != b.shape())
    return ::testing::AssertionFailure() << "shapes " << nd::shape_text(a.shape()) << " and "
                                         << nd::shape_text(b.shape());
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(std::fabs(a.data()[i] - b.data()[i]) <= tolerance))
      return ::testing::AssertionFailure() << "element " << i << ": " << a.data()[i] << " vs " << b.data()[i];
  return ::testing::AssertionSuccess();
}

}  // namespace quarn2_compiler_core::nnir::reference
