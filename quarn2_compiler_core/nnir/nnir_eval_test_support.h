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

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarn2_compiler_core/nnir/nnir.h"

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

}  // namespace detail

// The value of one node, given its inputs' values in slot order. Unknown
// kinds fail the test rather than guess.
inline Array eval_layer(EvalState& st, Id id, const Node& node, const std::vector<const Array*>& in,
                        const Values& model_inputs) {
  using namespace layers;
  const Layer& l = node.layer;
  if (const auto* x = l.get_if<Input>()) return base::at(model_inputs, x->model_input_index).reshape(node.dim);
  if (const auto* x = l.get_if<Output>()) {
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
    return Array::concat(x->dimension, parts);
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
