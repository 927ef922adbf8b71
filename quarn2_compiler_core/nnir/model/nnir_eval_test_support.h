// Test-only reference evaluation of NNIR networks in single precision, with
// array semantics (no hardware formats): a network is run timestep by
// timestep, carrying the state of TimestepInput/TimestepOutput pairs and of
// stateful layers from one step to the next. The same evaluator runs a
// tensor network and its unweaved vector form, so a rewrite is checked by
// running both on the same random inputs.
//
// To support another layer kind, add its branch to `eval_layer`.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::eval_test_support {

using Values = std::vector<Array>;

// What persists from one timestep to the next.
struct EvalState {
  std::size_t timestep = 0;
  // The value each TimestepOutput wrote last, by tag.
  std::map<std::size_t, Array> timestep_states;
  // Per-node state of stateful kinds (sequence buffers, LSTM steps), by node
  // index; what a kind keeps is its own business.
  std::map<std::size_t, std::vector<Array>> node_states;
  // LSTM cell states by cell-state tag.
  std::map<std::uint64_t, Array> cell_states;
};

namespace detail {

inline const Array& only(const std::vector<const Array*>& in, std::size_t i) { return *base::at(in, i); }

// out[lead, n] = sum_k m[lead_m, n, k] * v[lead_v, k], leading axes broadcast.
inline Array mxv(const Array& m, const Array& v, const Shape& out_shape) {
  const std::size_t k_len = v.shape().back();
  return Array::from_fn(out_shape, [&](const nd::Index& o) {
    const std::size_t lead = o.size() - 1;
    auto pick = [&](const Shape& shape, std::size_t own_lead) {
      nd::Index idx(shape.size(), 0);
      for (std::size_t ax = 0; ax < own_lead; ++ax) {
        const std::size_t oa = lead - own_lead + ax;
        idx[ax] = shape[ax] == 1 ? 0 : o[oa];
      }
      return idx;
    };
    nd::Index im = pick(m.shape(), m.ndim() - 2), iv = pick(v.shape(), v.ndim() - 1);
    im[m.ndim() - 2] = o.back();
    float acc = 0.0f;
    for (std::size_t k = 0; k < k_len; ++k) {
      im[m.ndim() - 1] = k;
      iv[v.ndim() - 1] = k;
      acc += m.at(im) * v.at(iv);
    }
    return acc;
  });
}

// y[..., n] = sum_k w[n, k] x[..., k] + b[n].
inline Array linear(const Array& w, const std::optional<Array>& b, const Array& x, const Shape& out_shape) {
  const std::size_t k_len = w.len(1);
  return Array::from_fn(out_shape, [&](const nd::Index& o) {
    nd::Index ix = o;
    float acc = 0.0f;
    for (std::size_t k = 0; k < k_len; ++k) {
      ix.back() = k;
      acc += w.at({o.back(), k}) * x.at(ix);
    }
    if (b) acc += b->data()[o.back()];
    return acc;
  });
}

// ---- Sequence, recurrent and normalisation layers ----

inline float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// One LSTM step on every row of x [..., F] with states h, c [..., H]: gates
// (input, forget, cell, output) are W_ih x + b_ih + W_hh h + b_hh;
// c' = f c + i g; h' = o tanh(c'). Updates h and c in place.
inline void lstm_rows(const Array& w_ih, const Array& w_hh, const std::optional<Array>& b_ih,
                      const std::optional<Array>& b_hh, const Array& x, Array& h, Array& c) {
  const std::size_t hidden = w_hh.len(1), features = w_ih.len(1);
  base::assert_eq(x.size() / features, h.size() / hidden, "LSTM rows");
  auto wi = w_ih.data();
  auto wh = w_hh.data();
  std::vector<float> gates(4 * hidden);
  for (std::size_t row = 0; row < x.size() / features; ++row) {
    const float* xv = x.data().data() + row * features;
    float* hv = h.data_mut().data() + row * hidden;
    float* cv = c.data_mut().data() + row * hidden;
    for (std::size_t r = 0; r < 4 * hidden; ++r) {
      float a = 0.0f;
      for (std::size_t k = 0; k < features; ++k) a += wi[r * features + k] * xv[k];
      if (b_ih) a += b_ih->data()[r];
      float b = 0.0f;
      for (std::size_t k = 0; k < hidden; ++k) b += wh[r * hidden + k] * hv[k];
      if (b_hh) b += b_hh->data()[r];
      gates[r] = a + b;
    }
    for (std::size_t j = 0; j < hidden; ++j) {
      const float i = sigmoid(gates[j]), f = sigmoid(gates[hidden + j]);
      const float g = std::tanh(gates[2 * hidden + j]), o = sigmoid(gates[3 * hidden + j]);
      cv[j] = f * cv[j] + i * g;
      hv[j] = o * std::tanh(cv[j]);
    }
  }
}

// The batch row b of an LSTM initial state (the whole state when it has one
// axis), or zeros.
inline Array lstm_initial_row(const std::optional<Array>& init, std::size_t b, std::size_t hidden) {
  if (!init) return Array::zeros({hidden});
  return init->ndim() > 1 ? init->index_axis(0, b) : *init;
}

// A whole-sequence Lstm: input (T, F), (T, B, F) or, batch first, (B, T, F);
// the output has the input's shape with F replaced by the hidden size. A
// reverse Lstm reads the sequence from its end, so its output at t has seen
// the inputs t .. T-1.
inline Array lstm_sequence(const layers::Lstm& l, const Array& x) {
  const std::size_t hidden = l.weights_hh->len(1), features = x.shape().back();
  const bool three = x.ndim() == 3;
  const std::size_t time_axis = three && l.batch_first ? 1 : 0;
  const std::size_t steps = x.len(time_axis), batch = three ? x.len(1 - time_axis) : 1;
  Shape out_shape = x.shape();
  out_shape.back() = hidden;
  Array out = Array::zeros(out_shape);
  for (std::size_t b = 0; b < batch; ++b) {
    Array h = lstm_initial_row(l.hidden_state_init, b, hidden), c = lstm_initial_row(l.cell_state_init, b, hidden);
    for (std::size_t k = 0; k < steps; ++k) {
      nd::Index at(x.ndim(), 0);
      at[time_axis] = l.reverse ? steps - 1 - k : k;
      if (three) at[1 - time_axis] = b;
      const auto first = x.data().begin() + static_cast<std::ptrdiff_t>(x.flat_index(at));
      lstm_rows(*l.weights_ih, *l.weights_hh, l.bias_ih, l.bias_hh,
                Array::vector(std::vector<float>(first, first + static_cast<std::ptrdiff_t>(features))), h, c);
      std::ranges::copy(h.data(), out.data_mut().begin() + static_cast<std::ptrdiff_t>(out.flat_index(at)));
    }
  }
  return out;
}

// Normalises x over runs of `group` consecutive elements: LayerNorm subtracts
// the mean and divides by sqrt(variance + epsilon), RMSNorm divides by
// sqrt(mean square + epsilon); then element j of a run is multiplied by
// element j of the weight and added to element j of the bias.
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

// One output channel of a grouped 1-D convolution: bias plus the sum over
// the group's input channels (outer) and kernel taps (inner) of
// weight[co, ci, j] · tap(input channel, j).
template <class Tap>
float conv_channel(const Array& w, const std::optional<Array>& bias, std::size_t groups, std::size_t co, Tap&& tap) {
  const std::size_t per_group_in = w.len(1), kernel = w.len(2), per_group_out = w.len(0) / groups;
  const std::size_t first_in = co / per_group_out * per_group_in;
  float acc = 0.0f;
  for (std::size_t ci = 0; ci < per_group_in; ++ci)
    for (std::size_t j = 0; j < kernel; ++j) acc += w.at({co, ci, j}) * tap(first_in + ci, j);
  return bias ? acc + bias->data()[co] : acc;
}

// A convolution over a whole sequence: x (..., c_in, L_in), out (..., c_out,
// L_out), out[.., co, t] reading x[.., ci, t·stride + j·dilation - pad]
// (zero before the sequence starts).
inline Array conv_sequence(const Array& w, const std::optional<Array>& bias, std::size_t groups, std::size_t stride,
                           std::size_t dilation, std::size_t pad, const Array& x, const Shape& out_shape) {
  return Array::from_fn(out_shape, [&](const nd::Index& o) {
    nd::Index at = o;
    const std::size_t t = o.back(), co = o[o.size() - 2];
    return conv_channel(w, bias, groups, co, [&](std::size_t ci, std::size_t j) {
      const std::size_t time = t * stride + j * dilation;
      if (time < pad) return 0.0f;
      at[at.size() - 2] = ci;
      at.back() = time - pad;
      return x.at(at);
    });
  });
}

}  // namespace detail

// The value of one node, given its inputs' values in slot order. Unknown
// kinds fail the test rather than guess.
inline Array eval_layer(EvalState& st, Id id, const Node& node, const std::vector<const Array*>& in,
                        const Values& model_inputs) {
  using namespace layers;
  const Layer& l = node.layer;
  if (const auto* x = l.get_if<Input>()) return base::at(model_inputs, x->model_input_index).reshape(node.dim);
  if (const auto* x = l.get_if<Output>()) {
    if (in.size() == 1) return *in[0];  // also a value of shape [], which has no axis to join along
    std::vector<Array> parts;
    for (const Array* a : in) parts.push_back(*a);
    return Array::concat(x->concat_dim, parts);
  }
  if (const auto* x = l.get_if<Constant>()) return x->data.broadcast_to(x->expanded_dim);
  if (const auto* x = l.get_if<Linear>()) return detail::linear(*x->weight, x->bias, detail::only(in, 0), node.dim);
  if (const auto* x = l.get_if<DynamicLinear>()) {
    // The matrix vectors are rows (load_weight_rows) or columns of the matrix.
    const Array& v = *in.back();
    const std::size_t m = in.size() - 1;
    return Array::from_fn(node.dim, [&](const nd::Index& o) {
      float acc = 0.0f;
      if (x->load_weight_rows) {
        const Array& row = *in[o[0]];
        for (std::size_t k = 0; k < v.size(); ++k) acc += row.data()[k] * v.data()[k];
      } else {
        for (std::size_t k = 0; k < m; ++k) acc += in[k]->data()[o[0]] * v.data()[k];
      }
      return acc + x->bias.value_or(0.0f);
    });
  }
  if (l.is<MxV>() || l.is<MatMul>()) {
    if (l.is<MatMul>()) {
      // a [..., N, K] @ b [..., K, M]: as MxV over b's columns.
      const Array& a = detail::only(in, 0);
      Array bt = detail::only(in, 1);
      std::vector<std::size_t> order(bt.ndim());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::swap(order[order.size() - 1], order[order.size() - 2]);
      bt = bt.permute(order);  // [..., M, K]
      return Array::from_fn(node.dim, [&](const nd::Index& o) {
        nd::Index ia(a.ndim(), 0), ib(bt.ndim(), 0);
        const std::size_t lead = o.size() - 2;
        for (std::size_t ax = 0; ax + 2 < a.ndim(); ++ax) ia[ax] = a.len(ax) == 1 ? 0 : o[lead - (a.ndim() - 2) + ax];
        for (std::size_t ax = 0; ax + 2 < bt.ndim(); ++ax)
          ib[ax] = bt.len(ax) == 1 ? 0 : o[lead - (bt.ndim() - 2) + ax];
        ia[a.ndim() - 2] = o[lead];
        ib[bt.ndim() - 2] = o[lead + 1];
        float acc = 0.0f;
        for (std::size_t k = 0; k < a.shape().back(); ++k) {
          ia.back() = k;
          ib.back() = k;
          acc += a.at(ia) * bt.at(ib);
        }
        return acc;
      });
    }
    return detail::mxv(detail::only(in, 0), detail::only(in, 1), node.dim);
  }
  if (const auto* x = l.get_if<Pointwise>()) return x->op.eval(detail::only(in, 0), detail::only(in, 1));
  if (const auto* x = l.get_if<WhereCmp>()) {
    const Array c = x->op.eval(detail::only(in, 0), detail::only(in, 1)).broadcast_to(node.dim);
    const Array a = detail::only(in, 2).broadcast_to(node.dim), b = detail::only(in, 3).broadcast_to(node.dim);
    return Array::from_fn(node.dim, [&](const nd::Index& i) { return c.at(i) >= 0.0f ? a.at(i) : b.at(i); });
  }
  if (const auto* x = l.get_if<ReduceSum>()) return detail::only(in, 0).sum_axis(x->dim).reshape(node.dim);
  if (const auto* x = l.get_if<WeightedSum>()) {
    Array acc = Array::zeros(node.dim);
    for (std::size_t i = 0; i < in.size(); ++i) {
      const Array term = in[i]->broadcast_to(node.dim);
      const float w = x->weights.data()[i];
      for (std::size_t e = 0; e < acc.size(); ++e) acc.data_mut()[e] += w * term.data()[e];
    }
    if (x->bias)
      for (float& v : acc.data_mut()) v += *x->bias;
    return acc;
  }
  if (const auto* x = l.get_if<Concat>()) {
    std::vector<Array> parts;
    for (const Array* a : in) parts.push_back(*a);
    // Vectors are joined end to end whatever axis the node names, as the
    // TIR lowering reads them (a norm's joining Concat names its group axis).
    const bool vectors = std::ranges::all_of(parts, [](const Array& a) { return a.ndim() == 1; });
    return Array::concat(vectors ? 0 : x->dimension, parts);
  }
  if (const auto* x = l.get_if<Clamp>()) {
    return detail::only(in, 0).map([&](float v) {
      if (x->min && v < *x->min) v = *x->min;
      if (x->max && v > *x->max) v = *x->max;
      return v;
    });
  }
  if (const auto* x = l.get_if<Slice>()) {
    return std::visit(
        [&](const auto& s) {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, SliceIndex::Index>)
            return detail::only(in, 0).slice_axis(x->axis, s.ix, s.ix + 1);
          else
            return detail::only(in, 0).slice_axis(x->axis, s.begin, s.end);
        },
        x->slice.value);
  }
  if (const auto* x = l.get_if<Transpose>()) {
    const Array& a = detail::only(in, 0);
    std::vector<std::size_t> order(a.ndim());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::swap(order.at(x->dim_0), order.at(x->dim_1));
    return a.permute(order);
  }
  if (l.is<Squeeze>() || l.is<Unsqueeze>() || l.is<Reshape>()) return detail::only(in, 0).reshape(node.dim);
  if (const auto* x = l.get_if<Broadcast>()) return detail::only(in, 0).broadcast_to(x->shape);
  if (const auto* x = l.get_if<BatchNorm>()) {
    const Array& a = detail::only(in, 0);
    const std::size_t channel_axis = a.ndim() >= 2 ? 1 : 0;
    return Array::from_fn(a.shape(), [&](const nd::Index& i) {
      const std::size_t c = i[channel_axis];
      const float v = a.at(i);
      return (v - x->mean.data()[c]) / std::sqrt(x->variance.data()[c] + x->epsilon) * x->gamma.data()[c] +
             x->beta.data()[c];
    });
  }
  if (const auto* x = l.get_if<TimestepInput>()) {
    auto it = st.timestep_states.find(x->timestep_tag);
    return (it != st.timestep_states.end() ? it->second : x->initial_state).reshape(node.dim);
  }
  if (l.is<TimestepOutput>()) return detail::only(in, 0);
  if (const auto* x = l.get_if<SeqBuffer>()) {
    // The last `size` inputs, oldest first, seeded with the initial value.
    const Array& input = detail::only(in, 0);
    std::vector<Array>& state = st.node_states[id.index];
    if (state.empty()) {
      const Array seed = x->initial_value ? x->initial_value->reshape(input.shape()) : Array::zeros(input.shape());
      state.push_back(
          Array::from_fn(node.dim, [&](const nd::Index& i) { return seed.at(std::span(i).first(i.size() - 1)); }));
    }
    const Array& old = state[0];
    state[0] = Array::from_fn(node.dim, [&](const nd::Index& i) {
      if (i.back() + 1 == x->size) return input.at(std::span(i).first(i.size() - 1));
      nd::Index next = i;
      ++next.back();
      return old.at(next);
    });
    return state[0];
  }
  if (const auto* x = l.get_if<SeqIndex>()) {
    const Array& window = detail::only(in, 0);
    return window.index_axis(window.ndim() - 1, x->index);
  }
  if (const auto* x = l.get_if<StreamingConv1d>()) {
    // The window (..., c_in, T): tap j is slot j·dilation.
    const Array& window = detail::only(in, 0);
    return Array::from_fn(node.dim, [&](const nd::Index& o) {
      nd::Index at = o;
      at.push_back(0);
      return detail::conv_channel(*x->weight, x->bias, x->groups, o.back(), [&](std::size_t ci, std::size_t j) {
        at[at.size() - 2] = ci;
        at.back() = j * x->dilation;
        return window.at(at);
      });
    });
  }
  if (const auto* x = l.get_if<UnweavedConv1d>()) {
    return Array::from_fn(node.dim, [&](const nd::Index& o) {
      return detail::conv_channel(*x->weight, x->bias, x->groups, o[0],
                                  [&](std::size_t ci, std::size_t j) { return base::at(in, j)->data()[ci]; });
    });
  }
  if (const auto* x = l.get_if<NonStreamingConv1d>())
    return detail::conv_sequence(*x->weight, x->bias, x->groups, x->stride, x->dilation, 0, detail::only(in, 0),
                                 node.dim);
  if (const auto* x = l.get_if<Conv1d>()) {
    // Causal: padded in front so that the output keeps the input's length.
    const std::size_t pad = (x->weight.shape().at(2) - 1) * x->dilation;
    return detail::conv_sequence(*x->weight, x->bias, x->groups, 1, x->dilation, pad, detail::only(in, 0), node.dim);
  }
  if (const auto* x = l.get_if<StreamingLstm>()) {
    // Hidden and cell state carried from step to step.
    std::vector<Array>& state = st.node_states[id.index];
    if (state.empty()) {
      auto initial = [&](const std::optional<Array>& a) { return a ? a->reshape(node.dim) : Array::zeros(node.dim); };
      state = {initial(x->hidden_state_init), initial(x->cell_state_init)};
    }
    detail::lstm_rows(*x->weights_ih, *x->weights_hh, x->bias_ih, x->bias_hh, detail::only(in, 0), state[0], state[1]);
    return state[0];
  }
  if (const auto* x = l.get_if<LstmCell>()) {
    // The cell state lives under the tag (or with the node when untagged).
    Array* c = nullptr;
    if (x->cell_state_tag) {
      c = &st.cell_states[x->cell_state_tag->value];
    } else {
      std::vector<Array>& state = st.node_states[id.index];
      if (state.empty()) state.emplace_back();
      c = &state[0];
    }
    if (x->reset_cell_state || c->shape() != node.dim) *c = Array::zeros(node.dim);
    Array h = detail::only(in, 1).reshape(node.dim);
    detail::lstm_rows(*x->weights_ih, *x->weights_hh, x->bias_ih, x->bias_hh, detail::only(in, 0), h, *c);
    return h;
  }
  if (const auto* x = l.get_if<Lstm>()) return detail::lstm_sequence(*x, detail::only(in, 0));
  if (const auto* x = l.get_if<LayerNorm>())
    return detail::normalise(detail::only(in, 0), nd::size_of(x->normalized_shape), false, x->epsilon, x->weight,
                             x->bias);
  if (const auto* x = l.get_if<RMSNorm>())
    return detail::normalise(detail::only(in, 0), nd::size_of(x->normalized_shape), true, x->epsilon, x->weight,
                             std::nullopt);
  ADD_FAILURE() << "the test evaluator has no rule for " << l.kind_name() << " (node " << id.display() << ")";
  return Array::zeros(node.dim);
}

// Runs a network over timesteps. `inputs[t][i]` is model input i at step t
// (any shape with the input node's element count); the result holds, per
// step, the model outputs in model-output order.
inline std::vector<Values> run(const NNIR& net, const std::vector<Values>& inputs) {
  EvalState st;
  std::vector<Values> out;
  const std::vector<Id> outputs = net.graph.iter_outputs_model_order();
  for (const Values& step : inputs) {
    Values values(net.graph.size());
    std::map<std::size_t, Array> written;
    for (auto [id, node] : net.graph.iter()) {
      std::vector<const Array*> in;
      for (Id i : node.input_ids()) in.push_back(&values[i.index]);
      values[id.index] = eval_layer(st, id, node, in, step);
      // A value of another shape than the node's means the network's own
      // dimensions are wrong (or the rule above is).
      if (values[id.index].shape() != node.dim)
        ADD_FAILURE() << node.layer.kind_name() << " (node " << id.display() << ") evaluated to shape "
                      << nd::shape_text(values[id.index].shape()) << ", not its dimensions "
                      << nd::shape_text(node.dim);
      if (const auto* w = node.layer.get_if<layers::TimestepOutput>()) written[w->timestep_tag] = values[id.index];
    }
    for (auto& [tag, v] : written) st.timestep_states[tag] = std::move(v);
    Values result;
    for (Id o : outputs) result.push_back(values[o.index]);
    out.push_back(std::move(result));
    ++st.timestep;
  }
  return out;
}

// The model outputs of one run of a network on one set of inputs.
inline Values run_once(const NNIR& net, Values inputs) { return run(net, {std::move(inputs)}).at(0); }

// A tensor in the flat layout of an unweaved model input or output: the data
// dimension moved last, then flattened.
inline Array flat_layout(const Array& tensor, std::size_t d) {
  std::vector<std::size_t> order;
  for (std::size_t ax = 0; ax < tensor.ndim(); ++ax)
    if (ax != d) order.push_back(ax);
  order.push_back(d);
  return tensor.permute(order).reshape({tensor.size()});
}

inline Array random_array(std::mt19937& rng, const Shape& shape) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  return Array::from_fn(shape, [&](const nd::Index&) { return dist(rng); });
}

// A layer of one of the LSTM kinds with random weights and biases.
template <class L>
L random_lstm(std::mt19937& rng, std::size_t features, std::size_t hidden) {
  L l;
  l.weights_ih = random_array(rng, {4 * hidden, features});
  l.weights_hh = random_array(rng, {4 * hidden, hidden});
  l.bias_ih = random_array(rng, {4 * hidden});
  l.bias_hh = random_array(rng, {4 * hidden});
  return l;
}

// Equal within single-precision rounding of sums over a few dozen terms.
inline void expect_close(const Array& expected, const Array& actual, const std::string& what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const float e = expected.data()[i], a = actual.data()[i];
    EXPECT_NEAR(e, a, 1e-5f * (1.0f + std::fabs(e))) << what << " element " << i;
  }
}

// Runs `tensor_net` (with data dimensions `dims`) and `vector_net` (its
// unweave) on the same random inputs for `steps` timesteps and checks that
// every model output agrees, the vector network's in the flat layout.
inline void expect_same_outputs(const NNIR& tensor_net, const DataDimsMap& dims, const NNIR& vector_net,
                                std::size_t steps, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  const std::vector<Id> ins = tensor_net.graph.iter_inputs_model_order();
  const std::vector<Id> outs = tensor_net.graph.iter_outputs_model_order();
  std::vector<Values> tensors, flats;
  for (std::size_t t = 0; t < steps; ++t) {
    Values tv, fv;
    for (Id in : ins) {
      const Array a = random_array(rng, tensor_net.graph[in].dim);
      const std::size_t* d = dims.get(in);
      ASSERT_NE(d, nullptr) << "model input without a data dimension";
      fv.push_back(flat_layout(a, *d));
      tv.push_back(a);
    }
    tensors.push_back(std::move(tv));
    flats.push_back(std::move(fv));
  }
  const std::vector<Values> expected = run(tensor_net, tensors);
  const std::vector<Values> actual = run(vector_net, flats);
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t t = 0; t < steps; ++t) {
    ASSERT_EQ(expected[t].size(), actual[t].size());
    for (std::size_t o = 0; o < outs.size(); ++o) {
      const std::size_t* d = dims.get(outs[o]);
      ASSERT_NE(d, nullptr) << "model output without a data dimension";
      expect_close(flat_layout(expected[t][o], *d), actual[t][o], fmt::format("step {} output {}", t, o));
    }
  }
}

}  // namespace quarn2_compiler_core::nnir::eval_test_support
