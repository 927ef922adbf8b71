// A plain single-precision evaluator of inferred TIR networks, for the tests
// only: it states what each layer means, timestep by timestep, so that a
// lowering can be checked for meaning rather than structure.
//
// Every node's value is its rows (one vector each; a SeqBuffer holds
// buffer_size rows, newest first). State carried between timesteps: the
// SeqBuffer contents, the values stored by TimestepOutput per tag, the LSTM
// hidden states per node and the cell states per tag.
#pragma once

#include <cmath>
#include <deque>
#include <map>
#include <vector>

#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::tir::test_support {

// State lives across calls to step, so a fresh evaluator is needed to restart a sequence from its
// initial values.
class TirEvaluator {
 public:
  using Vec = std::vector<float>;
  using Rows = std::vector<Vec>;

  // Only a reference is kept, so the TIR must outlive the evaluator.
  explicit TirEvaluator(const TIR& tir) : tir_(tir) {}

  // One timestep: model inputs in model-input order in, model outputs in
  // model-output order out.
  std::vector<Vec> step(const std::vector<Vec>& inputs) {
    // Per-step values are cleared, but buffers, hidden and cell states and timestep values are
    // kept for the next step.
    values_.assign(tir_.graph.size(), {});
    // A node reads its inputs through values_, so iter must visit every input before its users; an
    // input not yet evaluated still has no rows, and one() stops on it.
    for (auto [id, node] : tir_.graph.iter()) {
      Rows v = eval(id, node.layer, inputs);
      // Each computed value is checked against the inferred [rows, length] of its node.
      base::assert_eq(v.size(), node.dim[0], "evaluator: row count differs from the inferred shape");
      for (const Vec& row : v) base::assert_eq(row.size(), node.dim[1], "evaluator: length differs from the shape");
      values_[id.index] = std::move(v);
    }
    // TimestepOutput values are committed only after the whole graph has run, so a TimestepInput
    // with the same tag reads the previous step's value in this step.
    for (const auto& [tag, value] : pending_timestep_outputs_) timestep_values_[tag] = value;
    pending_timestep_outputs_.clear();
    std::vector<Vec> out;
    // An output node contributes only its first row.
    for (Id id : tir_.graph.iter_outputs_model_order()) out.push_back(values_[id.index].at(0));
    return out;
  }

 private:
  // Rejects multi-row values, so any layer that reads through one() stops when fed a SeqBuffer
  // directly.
  const Vec& one(Id id) const {
    base::assert_eq(values_.at(id.index).size(), std::size_t{1}, "evaluator: expected a single row");
    return values_[id.index][0];
  }
  // Only the first x.size() columns of row r are summed; the matrix's own column count is not
  // checked here.
  static float dot_row(const Array& m, std::size_t r, const Vec& x) {
    float acc = 0.0f;
    for (std::size_t c = 0; c < x.size(); ++c) acc += m.at({r, c}) * x[c];
    return acc;
  }
  // The output length is the matrix's row count, and the bias is read by flat index r.
  static Vec mat_vec(const Array& m, const Vec& x, const std::optional<Array>& bias) {
    Vec y(m.len(0));
    for (std::size_t r = 0; r < y.size(); ++r) y[r] = dot_row(m, r, x) + (bias ? bias->data()[r] : 0.0f);
    return y;
  }
  static Vec vec_of(const Array& a) { return {a.data().begin(), a.data().end()}; }
  static float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

  // One LSTM step with gates i, f, g, o; updates `c` and returns h.
  static Vec lstm_step(const Array& w_ih, const std::optional<Array>& b_ih, const Array& w_hh,
                       const std::optional<Array>& b_hh, const Vec& x, const Vec& h, Vec& c) {
    // Gate rows come in four blocks of n: i, f, g, o. Example: with 64 rows, n = 16, and gate(2)
    // for k = 3 reads row 2×16+3 = 35 of both products.
    const Vec gi = mat_vec(w_ih, x, b_ih), gh = mat_vec(w_hh, h, b_hh);
    const std::size_t n = w_ih.len(0) / 4;
    // An empty cell state starts at zeros; this covers a first use and a LstmCell reset.
    if (c.empty()) c.assign(n, 0.0f);
    Vec out(n);
    for (std::size_t k = 0; k < n; ++k) {
      auto gate = [&](std::size_t j) { return gi[j * n + k] + gh[j * n + k]; };
      const float i = sigmoid(gate(0)), f = sigmoid(gate(1)), g = std::tanh(gate(2)), o = sigmoid(gate(3));
      c[k] = f * c[k] + i * g;
      out[k] = o * std::tanh(c[k]);
    }
    return out;
  }

  // Dispatches on the layer's kind; a kind not listed here stops.
  Rows eval(Id id, const Layer& layer, const std::vector<Vec>& inputs) {
    using namespace layers;
    // The node takes its value from the step argument at its model input index.
    if (auto* l = layer.get_if<Input>()) return {inputs.at(l->model_input_index)};
    if (auto* l = layer.get_if<Output>()) return {concat(l->inputs)};
    if (auto* l = layer.get_if<Concat>()) return {concat(l->inputs)};
    if (auto* l = layer.get_if<Zeros>()) return {Vec(l->dim, 0.0f)};
    if (auto* l = layer.get_if<Constant>()) return {vec_of(l->data)};
    if (auto* l = layer.get_if<Linear>()) return {mat_vec(*l->weight, one(l->input), l->bias)};
    // The last id is the vector x and the first n ids hold the weights. Example: {x5,x5,x5,x5}
    // with rows gives 3 dot products of length 5; {x10,x10,x10,x3} without rows sums 3 columns of
    // length 10, each scaled by one element of x3.
    if (auto* l = layer.get_if<DynamicLinear>()) {
      const std::vector<Id>& ids = l->inputs.ids;
      const Vec& x = one(ids.back());
      const std::size_t n = ids.size() - 1;
      Vec y;
      if (l->load_weight_rows) {
        for (std::size_t r = 0; r < n; ++r) {
          const Vec& row = one(ids[r]);
          float acc = 0.0f;
          for (std::size_t c = 0; c < x.size(); ++c) acc += row[c] * x[c];
          y.push_back(acc);
        }
      } else {
        y.assign(one(ids[0]).size(), 0.0f);
        for (std::size_t c = 0; c < n; ++c)
          for (std::size_t r = 0; r < y.size(); ++r) y[r] += one(ids[c])[r] * x[c];
      }
      // The bias is a single scalar added to every output element.
      if (l->bias)
        for (float& v : y) v += *l->bias;
      return {y};
    }
    // Weight k multiplies input k. Output o belongs to group o/(out/groups) and reads that group's
    // slice of per_group elements. Example: 16×4 weights with groups 2 give 8 outputs per group,
    // so o = 9 reads x[4..7].
    if (auto* l = layer.get_if<Conv1d>()) {
      const std::size_t out = l->weights.at(0).shape()[0], per_group = l->weights[0].shape()[1];
      const std::size_t out_per_group = out / l->groups;
      Vec y(out, 0.0f);
      for (std::size_t o = 0; o < out; ++o) {
        const std::size_t g = o / out_per_group;
        for (std::size_t k = 0; k < l->weights.size(); ++k) {
          // Reads the first row directly instead of through one(), so a multi-row input is
          // accepted and only its newest row is used.
          const Vec& x = values_.at(l->inputs.at(k).index).at(0);
          for (std::size_t i = 0; i < per_group; ++i) y[o] += l->weights[k]->at({o, i}) * x[g * per_group + i];
        }
        if (l->bias) y[o] += l->bias->data()[o];
      }
      return {y};
    }
    // Population variance with no scale or shift.
    if (auto* l = layer.get_if<LayerNorm>()) {
      Vec x = one(l->input);
      float mean = 0.0f, var = 0.0f;
      for (float v : x) mean += v;
      mean /= static_cast<float>(x.size());
      for (float v : x) var += (v - mean) * (v - mean);
      var /= static_cast<float>(x.size());
      for (float& v : x) v = (v - mean) / std::sqrt(var + l->epsilon);
      return {x};
    }
    if (auto* l = layer.get_if<RMSNorm>()) {
      Vec x = one(l->input);
      float ms = 0.0f;
      for (float v : x) ms += v * v;
      ms /= static_cast<float>(x.size());
      for (float& v : x) v = v / std::sqrt(ms + l->epsilon);
      return {x};
    }
    // Both operands are read even for a one-operand op, so a unary Pointwise still needs two
    // single-row inputs.
    if (auto* l = layer.get_if<Pointwise>()) {
      const Vec &a = one(l->inputs[0]), &b = one(l->inputs[1]);
      return {vec_of(l->op.eval(Array::vector(a), Array::vector(b)))};
    }
    if (auto* l = layer.get_if<WhereCmp>()) {
      const Vec &cl = one(l->inputs[0]), &cr = one(l->inputs[1]), &a = one(l->inputs[2]), &b = one(l->inputs[3]);
      Vec y(a.size());
      // Ties select the first pair: `a` wins whenever cl >= cr.
      for (std::size_t i = 0; i < y.size(); ++i) y[i] = cl[i] >= cr[i] ? a[i] : b[i];
      return {y};
    }
    if (auto* l = layer.get_if<WeightedSum>()) {
      // Starts from the bias, or 0 without one, and adds the k-th weight times the k-th input.
      Vec y(one(l->inputs.at(0)).size(), l->bias.value_or(0.0f));
      for (std::size_t k = 0; k < l->inputs.size(); ++k)
        for (std::size_t i = 0; i < y.size(); ++i) y[i] += l->weights.data()[k] * one(l->inputs[k])[i];
      return {y};
    }
    // On the first step the buffer holds buffer_size copies of initial_value, or zeros of the
    // input's length. Each step pushes the input to the front and drops the oldest, so row j is
    // the input from j steps ago or the initial value.
    if (auto* l = layer.get_if<SeqBuffer>()) {
      const Vec& x = one(l->input);
      auto [it, fresh] = buffers_.try_emplace(id.index);
      if (fresh) {
        const Vec init = l->initial_value ? vec_of(*l->initial_value) : Vec(x.size(), 0.0f);
        it->second.assign(l->buffer_size, init);
      }
      it->second.push_front(x);
      it->second.pop_back();
      return {it->second.begin(), it->second.end()};
    }
    // Copies every row, so a buffer's row count passes through unchanged.
    if (auto* l = layer.get_if<Clamp>()) {
      Rows rows = values_.at(l->input.index);
      for (Vec& r : rows)
        for (float& v : r) {
          if (l->min && v < *l->min) v = *l->min;
          if (l->max && v > *l->max) v = *l->max;
        }
      return rows;
    }
    if (auto* l = layer.get_if<Slice>()) {
      const Vec& x = one(l->input);
      // The slice is half-open: [start, end).
      return {Vec(x.begin() + static_cast<std::ptrdiff_t>(l->start), x.begin() + static_cast<std::ptrdiff_t>(l->end))};
    }
    // Offset 0 selects the newest row.
    if (auto* l = layer.get_if<SeqIndex>()) return {values_.at(l->input.index).at(l->offset)};
    // The hidden state is kept per node and starts from hidden_state_init or zeros of rows/4. The
    // cell state is kept per tag and shared with any LstmCell using the same tag; without an init
    // it stays empty until lstm_step zeroes it.
    if (auto* l = layer.get_if<Lstm>()) {
      auto [h, fresh] = hidden_.try_emplace(id.index);
      if (fresh) h->second = l->hidden_state_init ? vec_of(*l->hidden_state_init) : Vec(l->weights_ih->len(0) / 4, 0.0f);
      auto [c, cfresh] = cells_.try_emplace(l->cell_state_tag.value);
      if (cfresh && l->cell_state_init) c->second = vec_of(*l->cell_state_init);
      h->second = lstm_step(*l->weights_ih, l->bias_ih, *l->weights_hh, l->bias_hh, one(l->input), h->second, c->second);
      return {h->second};
    }
    if (auto* l = layer.get_if<LstmCell>()) {
      // inputs[0] is x and inputs[1] is the hidden state; clearing the cell makes lstm_step start
      // it from zeros.
      Vec& c = cells_[l->cell_state_tag.value];
      if (l->reset_cell_state) c.clear();
      return {lstm_step(*l->weights_ih, l->bias_ih, *l->weights_hh, l->bias_hh, one(l->inputs[0]), one(l->inputs[1]),
                        c)};
    }
    // Before any value is committed for the tag, the flattened initial state is used instead.
    if (auto* l = layer.get_if<TimestepInput>()) {
      auto it = timestep_values_.find(l->timestep_tag);
      return {it != timestep_values_.end() ? it->second : vec_of(l->state)};
    }
    if (auto* l = layer.get_if<TimestepOutput>()) {
      const Rows& rows = values_.at(l->input.index);
      // Only the first row is staged for the next step, even though all rows pass on.
      pending_timestep_outputs_[l->timestep_tag] = rows.at(0);
      return rows;
    }
    // Repeats the first element of its single-row input `len` times.
    if (auto* l = layer.get_if<Broadcast>()) return {Vec(l->len, one(l->input).at(0))};
    base::unreachable();
  }

  // Each input goes through one(), so every concatenated input must have exactly one row.
  Vec concat(const std::vector<Id>& ids) const {
    Vec out;
    for (Id in : ids) out.insert(out.end(), one(in).begin(), one(in).end());
    return out;
  }

  const TIR& tir_;
  // Values of the current step, indexed by node index.
  std::vector<Rows> values_;
  // SeqBuffer contents keyed by node index, newest row at the front.
  std::map<std::size_t, std::deque<Vec>> buffers_;
  std::map<std::size_t, Vec> hidden_;
  // Cell states keyed by tag value, shared by every LSTM layer that names the same tag.
  std::map<std::uint64_t, Vec> cells_;
  // Values committed at the end of a step, readable by TimestepInput in later steps.
  std::map<std::size_t, Vec> timestep_values_;
  // Values staged by TimestepOutput during the current step.
  std::map<std::size_t, Vec> pending_timestep_outputs_;
};

}  // namespace quarn2_compiler_core::tir::test_support
