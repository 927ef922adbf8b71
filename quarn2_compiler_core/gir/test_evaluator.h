// A plain single-precision evaluator of a GIR, for the tests only: it runs
// one timestep at a time and checks lowerings and rewrites for meaning.
// Precision conversions are identities here; a Cmp selects its third input
// where its operation on the first two is not negative, else its fourth.
#pragma once

#include <cmath>
#include <deque>
#include <map>
#include <vector>

#include "quarn2_compiler_core/gir/gir.h"
#include "quarn2_compiler_core/hw/instr/pointwise_eval.h"

namespace quarn2_compiler_core::gir::test_support {

using Vec = std::vector<float>;

// Meaning-level reference for comparing a GIR before and after rewrites. It holds a reference to
// the Gir, which must outlive it. Stateful tensors and LSTM cell states persist across calls to
// step.
class Evaluator {
 public:
  // The block size sets the block width for the block-diagonal and repeated-weight MxV modes and
  // for SubtractMean.
  Evaluator(const Gir& gir, std::size_t block_size) : gir_(gir), bs_(block_size) {}

  // One timestep: one vector per model input; one vector per model output,
  // by model output index.
  std::vector<Vec> step(const std::vector<Vec>& inputs) {
    // Nodes are evaluated in vector order, so each node's inputs and any dynamic weight it uses
    // must come earlier in the vector.
    const auto& nodes = gir_.graph.nodes;
    // Values and written matrices are reset on every step; only history_ and cells_ carry over.
    values_.assign(nodes.size(), {});
    matrices_.assign(nodes.size(), nd::Array<float>());
    std::map<std::size_t, Vec> outputs;
    std::map<std::uint64_t, Vec> written;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Node& n = nodes[i];
      Vec v = eval(n, inputs, written);
      // The clamp applies min and then max to every element, and the clamped vector is what later
      // nodes read.
      for (float& x : v) {
        if (n.clamp.min) x = std::max(x, *n.clamp.min);
        if (n.clamp.max) x = std::min(x, *n.clamp.max);
      }
      // Outputs are keyed by model output index, so the result is ordered by that index whatever
      // the node order.
      if (const auto* o = n.layer.get_if<layers::Output>()) outputs[o->model_output_index] = v;
      values_[i] = std::move(v);
    }
    // Sink values are committed only after every node has run, so a PreviousTimestep in this step
    // sees earlier steps only. push_front keeps the last step at index 0.
    for (auto& [tag, v] : written) history_[tag].push_front(std::move(v));
    ++timestep_;
    std::vector<Vec> out;
    // Gaps in output indices collapse: outputs 0 and 2 come back as a two-element vector.
    for (auto& [k, v] : outputs) out.push_back(std::move(v));
    return out;
  }

 private:
  const Vec& val(Id id) const { return values_.at(id.index); }

  std::size_t out_len(const Node& n) const { return n.output_features.unwrap_activation().num_elements; }

  // The stored matrix without its padding.
  nd::Array<float> matrix(GirWeightId id) const {
    // Only static weights are read here; as_static is dereferenced without a check.
    const weights::Weights& w = *gir_.weights.at(id).as_static();
    return w.padded_weights->slice_axis(0, 0, w.output_size).slice_axis(1, 0, w.input_size);
  }

  // Missing input elements count as zero, so an input shorter than the matrix's column count is
  // treated as zero-padded.
  static Vec matvec(const nd::Array<float>& m, const Vec& x) {
    Vec out(m.len(0), 0.0f);
    for (std::size_t r = 0; r < m.len(0); ++r)
      for (std::size_t c = 0; c < m.len(1); ++c) out[r] += m.at({r, c}) * (c < x.size() ? x[c] : 0.0f);
    return out;
  }

  // The i-th block of x, padded with zeros.
  Vec block(const Vec& x, std::size_t b) const {
    Vec out(bs_, 0.0f);
    // Example: bs_ 4, x of length 6, b 1 gives x[4], x[5], 0, 0.
    for (std::size_t j = 0; j < bs_ && b * bs_ + j < x.size(); ++j) out[j] = x[b * bs_ + j];
    return out;
  }

  void add_bias(const std::optional<GirBiasId>& b, Vec& v) const {
    if (!b) return;
    // Takes as many bias values as the output has elements.
    const nd::Array<float> values = gir_.biases.at(*b).bias_type.slice(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] += values.data()[i];
  }

  Vec mxv(const layers::MxV& l, std::size_t len) const {
    const Vec& x = val(l.mode.input());
    Vec out;
    switch (l.mode.kind()) {
      case mxv::MxVMode::Kind::Standard:
        // A dynamic weight is the matrix a WeightWrite stored earlier in this step under that
        // node's index.
        out = l.mode.dynamic_weight() ? matvec(matrices_.at(l.mode.dynamic_weight()->index), x)
                                      : matvec(matrix(l.weights.id), x);
        break;
      case mxv::MxVMode::Kind::BlockDiagonal: {
        const auto& w = *gir_.weights.at(l.weights.id).as_static()->padded_weights;
        out.assign(len, 0.0f);
        for (std::size_t r = 0; r < len; ++r) {
          // Row r reads only its own block of the input, using the padded weight's row r across
          // the bs_ block columns.
          const Vec xb = block(x, r / bs_);
          for (std::size_t j = 0; j < bs_; ++j) out[r] += w.at({r, j}) * xb[j];
        }
        break;
      }
      case mxv::MxVMode::Kind::RepeatWeightOverDiagonal: {
        const auto& w = *gir_.weights.at(l.weights.id).as_static()->padded_weights;
        out.assign(len, 0.0f);
        for (std::size_t r = 0; r < len; ++r) {
          const Vec xb = block(x, r / bs_);
          // One bs_-by-bs_ weight tile is reused for every diagonal block; row r uses tile row r %
          // bs_.
          for (std::size_t j = 0; j < bs_; ++j) out[r] += w.at({r % bs_, j}) * xb[j];
        }
        break;
      }
      case mxv::MxVMode::Kind::RepeatWeightOverRow: {
        const auto& w = *gir_.weights.at(l.weights.id).as_static()->padded_weights;
        // Every input block goes through the same tile and the results are summed into one block
        // of output.
        out.assign(bs_, 0.0f);
        for (std::size_t b = 0; b * bs_ < x.size(); ++b) {
          const Vec xb = block(x, b);
          for (std::size_t r = 0; r < bs_; ++r)
            for (std::size_t j = 0; j < bs_; ++j) out[r] += w.at({r, j}) * xb[j];
        }
        break;
      }
    }
    // The result is cut or zero-padded to the node's output length before the bias is added.
    out.resize(len, 0.0f);
    add_bias(l.bias, out);
    return out;
  }

  static float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

  Vec eval(const Node& n, const std::vector<Vec>& inputs, std::map<std::uint64_t, Vec>& written) {
    const Layer& layer = n.layer;
    if (const auto* l = layer.get_if<layers::Input>()) {
      const Vec& x = inputs.at(l->model_input_index);
      // A range slice copies elements start..end; otherwise the single element at index is
      // repeated over the output length.
      if (l->slice.is_slice()) return Vec(x.begin() + l->slice.start, x.begin() + l->slice.end);
      return Vec(out_len(n), x.at(l->slice.index));
    }
    if (const auto* l = layer.get_if<layers::Constant>()) return l->values;
    if (const auto* l = layer.get_if<layers::Zeros>()) return Vec(l->len, 0.0f);
    if (const auto* l = layer.get_if<layers::MxV>()) return mxv(*l, out_len(n));
    if (const auto* l = layer.get_if<layers::Pointwise>()) {
      // The PAF is looked up by index in the GIR's activation functions and evaluated in float.
      auto paf = [&](std::size_t k, float x) {
        return gir_.activation_funcs.activation_funcs.at(k).paf_config().function(x);
      };
      return hw::instr::eval_with_paf(l->op, paf, nd::Array<float>::vector(val(l->inputs[0])),
                                      nd::Array<float>::vector(val(l->inputs[1])))
          .into_vec();
    }
    if (const auto* l = layer.get_if<layers::Cmp>()) {
      // An identity PAF is used so that the op yields the raw difference whose sign picks the
      // input.
      const Vec diff = hw::instr::eval_with_paf(l->op, [](std::size_t, float x) { return x; },
                                                nd::Array<float>::vector(val(l->inputs[0])),
                                                nd::Array<float>::vector(val(l->inputs[1])))
                           .into_vec();
      Vec out(diff.size());
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = diff[i] >= 0.0f ? val(l->inputs[2]).at(i) : val(l->inputs[3]).at(i);
      return out;
    }
    if (const auto* l = layer.get_if<layers::Slice>()) {
      const Vec& x = val(l->input);
      if (l->slice.is_slice()) return Vec(x.begin() + l->slice.start, x.begin() + l->slice.end);
      return Vec(out_len(n), x.at(l->slice.index));
    }
    if (const auto* l = layer.get_if<layers::Concat>()) {
      Vec out;
      for (std::size_t i = 0; i < l->inputs.size(); ++i) {
        const Vec& x = val(l->inputs[i]);
        // Each input contributes only its own [first, second) range, in input order.
        out.insert(out.end(), x.begin() + l->slices[i].first, x.begin() + l->slices[i].second);
      }
      return out;
    }
    if (const auto* l = layer.get_if<layers::SubtractMean>()) {
      const Vec& x = val(l->input);
      const auto& w = *gir_.weights.at(l->neg_mean_scalar_weight.id).as_static()->padded_weights;
      // neg_mean is one block: the scalar weight tile applied to each input block, summed over the
      // blocks.
      Vec neg_mean(bs_, 0.0f);
      for (std::size_t b = 0; b * bs_ < x.size(); ++b) {
        const Vec xb = block(x, b);
        for (std::size_t r = 0; r < bs_; ++r)
          for (std::size_t j = 0; j < bs_; ++j) neg_mean[r] += w.at({r, j}) * xb[j];
      }
      Vec out = x;
      // neg_mean is added position by position modulo the block size, so element i gets neg_mean[i
      // % bs_].
      for (std::size_t i = 0; i < out.size(); ++i) out[i] += neg_mean[i % bs_];
      return out;
    }
    if (const auto* l = layer.get_if<layers::Sum>()) {
      // An LSTM post-op sums four gate values per unit, so the sum is four times the node's output
      // length.
      Vec out(l->lstm_post_op ? 4 * out_len(n) : out_len(n), 0.0f);
      for (Id in : l->inputs)
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += val(in).at(i);
      add_bias(l->bias, out);
      if (!l->lstm_post_op) return out;
      // Gates interleaved per unit: i, f, g, o.
      const std::size_t h = out.size() / 4;
      // The cell state of length h is shared by every Sum that names the same cell state id.
      Vec& c = cell_state(*l->lstm_post_op, h);
      Vec hidden(h);
      for (std::size_t k = 0; k < h; ++k) {
        // Example with h 2: unit 1 reads i, f, g, o from out[4..7]; c becomes σ(f)c + σ(i)tanh(g),
        // and the hidden value is σ(o)tanh(c).
        c[k] = sigmoid(out[4 * k + 1]) * c[k] + sigmoid(out[4 * k]) * std::tanh(out[4 * k + 2]);
        hidden[k] = sigmoid(out[4 * k + 3]) * std::tanh(c[k]);
      }
      return hidden;
    }
    if (const auto* l = layer.get_if<layers::Noop>()) return val(l->inputs[0]);
    if (const auto* l = layer.get_if<layers::PreviousTimestep>()) {
      const auto& past = history_[l->stateful_tensor_tag.value];
      // timesteps_back 1 reads the last step at past[0]. The value must be at least 1 here,
      // because it is reduced by 1 as an unsigned index.
      if (past.size() >= l->timesteps_back) return past[l->timesteps_back - 1];
      const std::vector<InitialValues>& init = *sink_initial_values(l->stateful_tensor_tag);
      // Initial values cover steps before history exists. Example: timesteps_back 3 with one
      // stored step picks entry 1, and the index is clamped to the last entry.
      const ActivationInitialValues& a = init.at(std::min(l->timesteps_back - 1 - past.size(), init.size() - 1))
                                             .unwrap_activation();
      return a.kind == ActivationInitialValues::Kind::Zeros ? Vec(a.count, 0.0f) : a.values;
    }
    if (const auto* l = layer.get_if<layers::TimestepSink>()) {
      // A later sink for the same tag in this step overwrites an earlier one.
      written[l->stateful_tensor_tag.value] = val(l->input);
      return {};
    }
    if (const auto* l = layer.get_if<layers::WeightWrite>()) {
      const auto& f = *n.output_features.weight();
      Vec all;
      for (Id in : l->inputs) all.insert(all.end(), val(in).begin(), val(in).end());
      // Inputs are concatenated in order. RowWise reads them as dim[0] by dim[1] row-major;
      // otherwise they are read as dim[1] by dim[0] and transposed.
      nd::Array<float> m = l->dynamic_weight_order == DynamicWeightOrder::RowWise
                               ? nd::Array<float>({f.dim[0], f.dim[1]}, std::move(all))
                               : nd::Array<float>({f.dim[1], f.dim[0]}, std::move(all)).transpose();
      // Stored under this node's own index, where an MxV's dynamic_weight id finds it.
      matrices_.at(index_of(n)) = std::move(m);
      return {};
    }
    if (const auto* l = layer.get_if<layers::RepeatBlock>()) {
      const Vec& x = val(l->input);
      Vec out(out_len(n));
      // The input is repeated cyclically: 2 values into an output of 5 gives a b a b a.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = x.at(i % x.size());
      return out;
    }
    if (const auto* l = layer.get_if<layers::Output>()) {
      Vec out;
      for (Id in : l->inputs) out.insert(out.end(), val(in).begin(), val(in).end());
      return out;
    }
    if (const auto* l = layer.get_if<layers::HalfToSingle>()) return val(l->input);
    if (const auto* l = layer.get_if<layers::SingleToHalf>()) return val(l->input);
    // Any layer kind not handled above stops the run with its type name.
    base::stopf("the test evaluator does not evaluate {}", layer.layer_type_name());
  }

  // Pointer arithmetic; valid only for a Node that lives in this GIR's node vector.
  std::size_t index_of(const Node& n) const { return static_cast<std::size_t>(&n - gir_.graph.nodes.data()); }

  // Linear search for the first TimestepSink with the tag; stops if none exists.
  const std::vector<InitialValues>* sink_initial_values(GirStatefulTensorTag tag) const {
    for (const Node& n : gir_.graph.nodes)
      if (const auto* s = n.layer.get_if<layers::TimestepSink>(); s && s->stateful_tensor_tag == tag)
        return &s->initial_values;
    base::stop("no TimestepSink for the tag");
  }

  Vec& cell_state(const LstmPostOp& op, std::size_t h) {
    auto [it, fresh] = cells_.try_emplace(op.cell_state_id.value);
    // A new cell starts at zeros or at its stored initialisation when one exists. A reset on a
    // later step gives zeros, not the initialisation.
    if (fresh || op.reset_cell_state) {
      it->second.assign(h, 0.0f);
      if (const auto* init = gir_.cell_state_initialisations.get(op.cell_state_id); init && fresh)
        it->second.assign(init->data().begin(), init->data().end());
    }
    return it->second;
  }

  const Gir& gir_;
  std::size_t bs_;
  std::vector<Vec> values_;
  std::vector<nd::Array<float>> matrices_;
  // Per tag, the newest step's value comes first.
  std::map<std::uint64_t, std::deque<Vec>> history_;
  std::map<std::uint64_t, Vec> cells_;
  // Counts completed calls to step.
  std::size_t timestep_ = 0;
};

}  // namespace quarn2_compiler_core::gir::test_support
