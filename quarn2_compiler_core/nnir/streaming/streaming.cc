/*
 * Rewrites a network that computes over whole sequences into one that computes a single timestep,
 * removing each value's time axis. The driver at the end validates and normalises the network,
 * then walks its nodes in graph order. Each node goes to a fresh Step, which reads its inputs'
 * time axes from the shared WalkState, makes constant inputs on first use and applies the rule for
 * the node's kind. A rule does one of four things: it clones the node without its time axis and
 * renumbers its axis parameters, it replaces a sequence layer by buffered streaming layers or an
 * inlined Scan body, or it refuses with a node error. Every accepted node is recorded in the id
 * map and in the time-axis table, so its consumers find both. The driver finally rebuilds the
 * model input and output metadata.
 */
#include "quarn2_compiler_core/nnir/streaming/streaming.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "quarn2_compiler_core/nnir/model/infer_dimensions.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir {

namespace streaming {

namespace {

// Where the refusal of a stride-1 convolution along its sequence axis points
// the user to.
constexpr std::string_view kPaddedConvDocs = "docs/streaming.md#padded-convolutions";

using namespace layers;
using transform_error::at_node_with_inputs;
using NodeResult = std::expected<void, TransformNodeError>;

// The per-node step of one old node: its id, a clone of it, and the walk's
// shared state.
class Step {
 public:
  // n_ reads node_.dim here. This works because node_ is declared, and therefore initialised,
  // before n_. n_ keeps the old rank after node_ is later given a new shape or moved away.
  Step(Id id, Node node, NNIR::Graph& out, RewriteIdMap& map, WalkState& state)
      : id_(id), node_(std::move(node)), out_(out), map_(map), s_(state), n_(node_.dim.size()) {}

  NodeResult run() {
    // The inputs' time axes, and the constants among them made now.
    const std::vector<Id> inputs(node_.input_ids().begin(), node_.input_ids().end());
    // Every input must already have a time axis, except constants, which are made here. Because of
    // this, each rule can look up its inputs' time axes with time_axis without checking first.
    for (Id in : inputs) {
      if (const std::size_t* t = s_.time_axes.get(in)) {
        // An input's time axis must index into that input's own old shape.
        if (*t >= old(in).dim.size()) return fail_with_inputs(fmt::format("input time axis {} out of bounds", *t));
        continue;
      }
      // A non-constant input without a time axis means the walk reached a consumer before its
      // producer. That breaks the walk's order, so the walk aborts instead of returning a node
      // error.
      if (!old(in).layer.is<Constant>()) base::stopf("input {} has no time axis mapping; this is a bug", in);
      // Once the first consumer has given a constant a time axis, later consumers take the branch
      // above. The MatMul case, which keeps the constant whole, does not record one.
      if (auto r = materialise_constant(in); !r) return r;
    }
    // The layer is passed to the matching rule by reference, so a rule can rewrite its axis fields
    // before the clone is added.
    return std::visit([this](auto& layer) { return rule(layer); }, node_.layer.variant());
  }

 private:
  // ---- Reporting ----

  std::unexpected<TransformNodeError> fail(base::Report report, std::vector<Id> inputs = {}) const {
    return std::unexpected(TransformNodeError{id_, std::move(inputs), std::move(report)});
  }
  std::unexpected<TransformNodeError> fail(std::string message, std::vector<Id> inputs = {}) const {
    return fail(base::Report(std::move(message)), std::move(inputs));
  }
  // The error names every input of the node, not just the one that caused it.
  std::unexpected<TransformNodeError> fail_with_inputs(std::string message) const {
    const auto ids = node_.input_ids();
    return fail(std::move(message), std::vector<Id>(ids.begin(), ids.end()));
  }
  template <class T>
  std::expected<T, TransformNodeError> attach(base::Result<T> r, std::vector<Id> inputs = {}) const {
    // Turns a plain result into a node error at this node, naming `inputs` only when an error
    // occurs.
    return at_node_with_inputs(std::move(r), id_, [&] { return inputs; });
  }

  // ---- Lookups ----

  const Node& old(Id id) const { return s_.old.graph[id]; }
  // Aborts on a missing entry. Rules call it only on inputs that run has already checked, or on
  // the node's own non-constant inputs.
  std::size_t time_axis(Id old_id) const {
    const std::size_t* t = s_.time_axes.get(old_id);
    if (!t) base::stop("no entry found for key");
    return *t;
  }
  // Used by MatMul, where one operand may be a whole-matrix constant that has no time axis.
  std::optional<std::size_t> maybe_time_axis(Id old_id) const {
    const std::size_t* t = s_.time_axes.get(old_id);
    return t ? std::optional<std::size_t>(*t) : std::nullopt;
  }

  // ---- Recording ----

  Id add(Node node) { return out_.add_node(std::move(node), {id_}); }
  // The clone with its inputs mapped and the given shape.
  Id add_mapped(Shape dim) {
    node_.dim = std::move(dim);
    return out_.add_node_mapping_input_ids(map_, std::move(node_), id_);
  }
  // Every rule that yields a value ends here. Consumers need both the new id and the time axis,
  // and a missing one stops the walk when they look it up.
  NodeResult record(Id new_id, std::size_t t) {
    map_.insert(id_, new_id);
    s_.time_axes.insert(id_, t);
    return {};
  }

  // ---- Constants ----

  // A constant input is made by its first consumer: without the consumer's
  // time axis, or whole when a MatMul uses it as its matrix.
  NodeResult materialise_constant(Id c) {
    const auto inputs = node_.input_ids();
    // The consumer's first input that has a time axis decides the constant's time axis. For
    // example, in a Pointwise(c, x) where x has time axis 1, c is given time axis 1.
    auto first_timed = std::find_if(inputs.begin(), inputs.end(), [&](Id in) { return s_.time_axes.contains_key(in); });
    if (first_timed == inputs.end())
      return fail_with_inputs(fmt::format(
          "failed to infer time axis for constant input {}: no input of the layer depends on a model input", c));
    const std::size_t t = time_axis(*first_timed);
    const Node& cn = old(c);
    const Constant& constant = std::get<Constant>(cn.layer);

    if (const auto* mm = node_.layer.get_if<MatMul>()) {
      const std::size_t rank = old(mm->inputs[0]).dim.size();
      if (rank != old(mm->inputs[1]).dim.size()) base::stop("resolve_broadcasting required");
      // This case applies when the time axis falls on one of the product's two matrix axes. For
      // example, with rank 3 that is t = 1 or t = 2.
      if (t + 2 >= rank) {
        // Time is one of the product's matrix axes: the constant is the
        // matrix of every timestep.
        map_.insert(c, out_.add_node(Node{cn.name, constant, cn.dim, node_.meta}, {c}));
        return {};
      }
    }

    // The time axis must index the consumer's shape, which has rank n_.
    if (t >= n_) return fail(fmt::format("input time axis {} out of bounds", t));
    // Stored data never has more axes than the full shape.
    const Shape& data_shape = constant.data.shape();
    const Shape& full = constant.expanded_dim;
    if (full.size() > n_ || data_shape.size() > full.size())
      return fail_with_inputs(fmt::format("constant input {} has more axes ({}) than the node it feeds ({})", c,
                                          std::max(full.size(), data_shape.size()), n_));
    // The data is aligned right to the consumer's rank by prepending unit axes. For example, data
    // [4] feeding a rank-3 node becomes [1, 1, 4], and removing time axis 0 leaves [1, 4].
    Shape aligned(n_ - data_shape.size(), 1);
    aligned.insert(aligned.end(), data_shape.begin(), data_shape.end());
    // A constant that varies along the time axis cannot be made into one per-step value, so its
    // data must have length 1 there.
    if (aligned[t] != 1)
      return fail_with_inputs(fmt::format("constant input {}: unsupported ({}>1) dimension at inferred time axis={}", c,
                                          aligned[t], t));
    aligned.erase(aligned.begin() + static_cast<std::ptrdiff_t>(t));
    // The full shape is aligned the same way, so data and shape stay
    // consistent for constants of fewer axes than their consumer.
    Shape expanded(n_ - full.size(), 1);
    expanded.insert(expanded.end(), full.begin(), full.end());
    expanded.erase(expanded.begin() + static_cast<std::ptrdiff_t>(t));
    Constant made{constant.data.reshape(std::move(aligned)), expanded};
    map_.insert(c, out_.add_node(Node{cn.name, std::move(made), std::move(expanded), node_.meta}, {c}));
    // The time axis is recorded so that later consumers reuse this node instead of making the
    // constant again.
    s_.time_axes.insert(c, t);
    return {};
  }

  // ---- The carry-through rule ----

  // All inputs share the first input's time axis; the node keeps its layer
  // and loses that axis.
  base::Result<std::size_t> squeeze_time() {
    const auto inputs = node_.input_ids();
    base::check(!inputs.empty(), "internal compiler error: a carried-through node has no input");
    // All inputs must share the first input's time axis. For example, axes [1, 1] pass, while [1,
    // 2] fail with the message "[1, 2]".
    const std::size_t t = time_axis(inputs[0]);
    std::vector<std::size_t> axes;
    for (Id in : inputs) axes.push_back(time_axis(in));
    if (std::any_of(axes.begin(), axes.end(), [&](std::size_t a) { return a != t; }))
      return base::errorf("Inputs time axis mismatch for node {}. Inputs time axes: [{}]", id_, fmt::join(axes, ", "));
    // QTRY returns early with the error when the time axis cannot be removed, for example from a
    // rank-1 shape.
    const Shape dim = QTRY(remove_streaming_axis(node_.dim, t));
    const Id new_id = add_mapped(dim);
    record(new_id, t);
    return t;
  }
  NodeResult carry(std::vector<Id> attach_to = {}) {
    // The error is tied to this node, and `attach_to` picks the inputs it names.
    auto r = attach(squeeze_time(), std::move(attach_to));
    if (!r) return std::unexpected(std::move(r).error());
    return {};
  }

  // Input time axis of a single-input layer, and the refusal of a layer that
  // computes along that axis.
  std::unexpected<TransformNodeError> refuse_batch_axis(Id input, std::size_t t) const {
    return fail(fmt::format("expected input time axis to be a batch dimension; got time axis={}", t), {input});
  }

  // ---- Rules by kind ----

  NodeResult rule(Constant&) { return {}; }

  NodeResult rule(Input& l) {
    // A model input's time axis is the streaming axis given for its model-input index. An Input
    // has no inputs to map, so plain add_node is used.
    const std::size_t t = base::at(s_.input_axes, l.model_input_index);
    auto dim = attach(remove_streaming_axis(node_.dim, t));
    if (!dim) return std::unexpected(std::move(dim).error());
    node_.dim = *std::move(dim);
    return record(out_.add_node(std::move(node_), {id_}), t);
  }

  NodeResult rule(Output& l) {
    // All inputs of the Output must share one time axis, because they are joined along concat_dim.
    const std::size_t t = time_axis(base::at(l.inputs, 0));
    for (Id in : l.inputs)
      if (time_axis(in) != t) return fail_with_inputs("Inputs to a concat must all have the same time axis");
    // Only a multi-input Output concatenates, so only then is concat_dim moved into per-step
    // numbering. A time axis equal to concat_dim is refused.
    if (l.inputs.size() > 1) {
      auto dim = attach(shift_axis(t, l.concat_dim));
      if (!dim) return std::unexpected(std::move(dim).error());
      l.concat_dim = *dim;
    }
    auto dim = attach(remove_streaming_axis(node_.dim, t));
    if (!dim) return std::unexpected(std::move(dim).error());
    const std::size_t index = l.model_output_index;
    if (index >= s_.output_axes.size())
      base::stop("internal compiler error: model output index out of range of number of model outputs");
    record(add_mapped(*std::move(dim)), t);
    // The Output's time axis is stored by model output index. The driver later turns these into
    // the output streaming axes.
    s_.output_axes[index] = t;
    return {};
  }

  // These kinds act element by element, so they work the same on one timestep as on the whole
  // sequence.
  NodeResult rule(Pointwise&) { return carry(); }
  NodeResult rule(WhereCmp&) { return carry(); }
  NodeResult rule(WeightedSum&) { return carry(); }
  NodeResult rule(Clamp&) { return carry(); }

  // ---- Matrix, convolution and normalisation layers ----

  NodeResult rule(Linear& l) {
    const std::size_t t = time_axis(l.input);
    // Linear contracts over the last axis, so time cannot be that axis.
    if (t == n_ - 1) return refuse_batch_axis(l.input, t);
    return carry();
  }

  NodeResult rule(LstmCell& l) {
    const std::size_t t = time_axis(l.inputs[0]);
    if (t == n_ - 1) return refuse_batch_axis(l.inputs[0], t);
    return carry();
  }

  // MxV needs both operands on the same time axis, and that axis must not be the last one, which
  // the product contracts over.
  NodeResult rule(MxV& l) {
    const std::size_t t0 = time_axis(l.inputs[0]), t1 = time_axis(l.inputs[1]);
    if (t0 != t1 || t0 == n_ - 1)
      return fail(fmt::format("expected inputs time axis to be a batch dimension; got time axes=[{}, {}]", t0, t1),
                  {l.inputs[0], l.inputs[1]});
    return carry();
  }

  NodeResult rule(MaxPool1d& l) {
    const std::size_t t = time_axis(l.input);
    // Time must avoid the last two axes, which are the pooling layer's channel and length axes.
    // For example, at rank 3 only t = 0 passes.
    if (t + 2 >= n_) return refuse_batch_axis(l.input, t);
    return carry({l.input});
  }

  NodeResult rule(NonStreamingConv1d& l) {
    const std::size_t t = time_axis(l.input);
    if (t + 2 >= n_) {
      // A stride-1 convolution along its final, sequence axis gets a message that points to the
      // padded convolution. Other cases get the general refusal.
      if (l.stride == 1 && t + 1 == n_)
        return fail(fmt::format("NonStreamingConv1d time dimension on the sequence axis - consider using PaddedConv1D "
                                "instead ({})",
                                kPaddedConvDocs),
                    {l.input});
      return refuse_batch_axis(l.input, t);
    }
    return carry({l.input});
  }

  NodeResult rule(LayerNorm& l) {
    const std::size_t t = time_axis(l.input);
    // The normalised axes are the trailing normalized_shape.size() axes, so time must lie before
    // them. For example, at rank 3 with one normalised axis, t = 2 is refused and t ≤ 1 passes.
    if (t + l.normalized_shape.size() >= n_)
      return fail(fmt::format("LayerNorm time dimension cannot be normalization dimension, got time axis={}", t),
                  {l.input});
    return carry();
  }

  NodeResult rule(RMSNorm& l) {
    const std::size_t t = time_axis(l.input);
    if (t + l.normalized_shape.size() >= n_)
      return fail(fmt::format("RMSNorm time dimension cannot be normalization dimension, got time axis={}", t),
                  {l.input});
    return carry();
  }

  NodeResult rule(BatchNorm& l) {
    const std::size_t t = time_axis(l.input);
    // BatchNorm refuses time on axis 0 or 1, so only t ≥ 2 passes.
    if (t < 2) return fail(fmt::format("BatchNorm time dimension cannot be axis 0 or 1, got time axis={}", t), {l.input});
    return carry();
  }

  NodeResult rule(MatMul& l) {
    const Id left = l.inputs[0], right = l.inputs[1];
    const std::size_t p = old(left).dim.size();
    // Equal operand ranks come from resolve_broadcasting in the driver. Unequal ranks mean that
    // step did not run, so the walk aborts.
    if (p != old(right).dim.size()) base::stop("expected unsqueezed matmul");
    const std::optional<std::size_t> tl = maybe_time_axis(left), tr = maybe_time_axis(right);
    if (!tl && !tr) return fail("expected at least one input to be a non-constant", {left, right});
    // The left operand's last axis is contracted, as is the right operand's second-to-last axis,
    // so time may lie on neither. For example, at p = 3 a left operand with time 2 is refused, and
    // so is a right operand with time 1.
    if (tl && *tl + 1 == p)
      return fail(
          fmt::format("expected input time axis to be a batch dimension on left of matmul; got time axis={}", *tl),
          {left});
    if (tr && *tr + 2 == p)
      return fail(
          fmt::format("expected input time axis to be a batch dimension on right of matmul; got time axis={}", *tr),
          {right});
    if (tl && tr && *tl != *tr)
      return fail(fmt::format("matmul inputs time axes are on different batch dimensions; left={}, right={}", *tl, *tr),
                  {left, right});
    // When only one operand is timed, it alone decides the time axis. The other operand is a
    // constant that was made whole.
    const std::size_t t = tl ? *tl : *tr;
    auto dim = attach(remove_streaming_axis(node_.dim, t));
    if (!dim) return std::unexpected(std::move(dim).error());
    // Time on a batch axis leaves an ordinary MatMul of the per-step shapes.
    if (t + 2 < n_) return record(add_mapped(*std::move(dim)), t);

    // Time is a matrix axis of the product: one matrix-vector product per
    // timestep, with the operand that does not carry time as the matrix.
    Id matrix = map_[left], vector = map_[right];
    // When the left operand carries time, it becomes the vector. The right matrix is transposed on
    // its last two axes so that MxV takes it as its matrix. Otherwise the left operand is already
    // the matrix.
    if (tl) {
      const Node& r = old(right);
      const std::size_t rank = r.dim.size();
      Shape transposed = r.dim;
      std::swap(transposed[rank - 2], transposed[rank - 1]);
      matrix = add(Node{node_.name, Transpose{map_[right], rank - 2, rank - 1, ActivationPrecision::Bf16},
                        std::move(transposed), r.meta});
      vector = map_[left];
    }
    const Id mxv = add(Node{node_.name, MxV{{matrix, vector}, std::nullopt, l.weight_precision}, *std::move(dim),
                            node_.meta});
    return record(mxv, t);
  }

  // ---- Sequence layers ----

  NodeResult rule(Conv1d& l) {
    const std::size_t t = time_axis(l.input);
    // Only the final, sequence axis can be streamed through a Conv1d.
    if (t + 1 != n_) return fail(fmt::format("conv1d received non-final time axis {} on input", t), {l.input});
    auto step_dim = attach(remove_streaming_axis(node_.dim, t));
    if (!step_dim) return std::unexpected(std::move(step_dim).error());
    // The sequence form needs no window, so an empty kernel or a window that
    // overflows is first refused here.
    auto window = attach(infer_dimensions::kernel_span("Conv1d", base::at(l.weight.shape(), 2), l.dilation));
    if (!window) return std::unexpected(std::move(window).error());
    const Id input = map_[l.input];
    // The SeqBuffer holds the last `window` steps of the input, stacked on a new trailing axis.
    // The streaming convolution reads them from there.
    const Id buffer = add(Node{std::nullopt, SeqBuffer{input, *window, std::nullopt, ActivationPrecision::Bf16},
                               add_time_dim(out_[input].dim, *window), node_.meta});
    const Id conv = add(Node{node_.name, StreamingConv1d{l.weight, l.weight_precision, l.bias, l.dilation, buffer, l.groups},
                             *std::move(step_dim), node_.meta});
    return record(conv, t);
  }

  NodeResult rule(DropTimesteps& l) {
    const std::size_t t = time_axis(l.input);
    if (l.axis != t) return fail(fmt::format("DropTimesteps axis {} doesn't match input time axis {}", l.axis, t));
    auto step_dim = attach(remove_streaming_axis(node_.dim, l.axis));
    if (!step_dim) return std::unexpected(std::move(step_dim).error());
    // The buffer keeps num_timesteps + 1 steps. For example, dropping 2 timesteps keeps 3, and
    // SeqIndex reads entry 0 of the buffer.
    const std::size_t size = l.num_timesteps + 1;
    const Id buffer = add(Node{std::nullopt, SeqBuffer{map_[l.input], size, std::nullopt, l.activation_precision},
                               add_time_dim(*step_dim, size), node_.meta});
    const Id index = add(Node{node_.name, SeqIndex{buffer, 0, l.activation_precision}, *std::move(step_dim), node_.meta});
    return record(index, t);
  }

  NodeResult rule(Lstm& l) {
    // A reverse Lstm is refused outright.
    if (l.reverse) return fail("streaming transform does not support bidirectional/reverse Lstm");
    const std::size_t r = old(l.input).dim.size();
    if (r != 2 && r != 3) return fail(fmt::format("expected input to have 2 or 3 dimensions; got {}", r), {l.input});
    const std::size_t t = time_axis(l.input);
    if (t + 1 == r) return fail("streaming dimension cannot be the innermost dimension on an Lstm Node", {l.input});
    // The sequence axis is axis 0 at rank 2. At rank 3 it is axis 1 when batch_first is set and
    // axis 0 otherwise.
    const bool sequence_axis = (t == 0 && r == 2) || (r == 3 && (l.batch_first ? t == 1 : t == 0));
    // When streaming_transform_required is set, time must be the sequence axis. Otherwise time on
    // a batch axis is allowed, and the layer is cloned unchanged.
    if (!sequence_axis && l.streaming_transform_required)
      return fail(fmt::format("streaming lstm expected input time axis {}, got {}", r == 3 && l.batch_first ? 1 : 0, t),
                  {l.input});
    auto dim = attach(remove_streaming_axis(node_.dim, t));
    if (!dim) return std::unexpected(std::move(dim).error());
    // Off the sequence axis time is one of the LSTM's batch axes.
    if (!sequence_axis) return record(add_mapped(*std::move(dim)), t);
    StreamingLstm streaming{l.weights_ih, l.weights_hh,        l.weight_precision, l.bias_ih,         l.bias_hh,
                            map_[l.input], std::nullopt, l.hidden_state_init, l.cell_state_init};
    return record(add(Node{node_.name, std::move(streaming), *std::move(dim), node_.meta}), t);
  }

  // ---- Shape layers ----

  template <class T>
  std::expected<T, TransformNodeError> or_fail(base::Result<T> r) const {
    return attach(std::move(r));
  }

  // The clone, recorded with output time axis `t_out`.
  NodeResult add_reshaped(std::size_t t_out) {
    auto dim = or_fail(remove_streaming_axis(node_.dim, t_out));
    if (!dim) return std::unexpected(std::move(dim).error());
    return record(add_mapped(*std::move(dim)), t_out);
  }

  NodeResult rule(Slice& l) {
    const std::size_t t = time_axis(l.input);
    // shift_axis refuses a slice along time and lowers later axes by one. For example, with t = 1,
    // slice axis 2 becomes 1.
    auto axis = or_fail(shift_axis(t, l.axis));
    if (!axis) return std::unexpected(std::move(axis).error());
    l.axis = *axis;
    return add_reshaped(t);
  }

  NodeResult rule(Concat& l) {
    const std::size_t t = time_axis(base::at(l.inputs, 0));
    for (Id in : l.inputs)
      if (time_axis(in) != t) return fail_with_inputs("Inputs to a concat must all have the same time axis");
    // A single-input Concat adds no node: the Concat is mapped straight to its input's new node.
    if (l.inputs.size() == 1) return record(map_[l.inputs[0]], t);
    auto dimension = or_fail(shift_axis(t, l.dimension));
    if (!dimension) return std::unexpected(std::move(dimension).error());
    l.dimension = *dimension;
    return add_reshaped(t);
  }

  NodeResult rule(Transpose& l) {
    const std::size_t t = time_axis(l.input);
    // When time is one of the swapped axes, it moves to the other one. Otherwise it stays at t.
    const std::size_t t_out = l.dim_0 == t ? l.dim_1 : l.dim_1 == t ? l.dim_0 : t;
    if (l.dim_0 != t && l.dim_1 != t) {
      auto d0 = or_fail(shift_axis(t, l.dim_0));
      if (!d0) return std::unexpected(std::move(d0).error());
      auto d1 = or_fail(shift_axis(t, l.dim_1));
      if (!d1) return std::unexpected(std::move(d1).error());
      l.dim_0 = *d0;
      l.dim_1 = *d1;
      return add_reshaped(t_out);
    }
    // Swapping time with another axis rotates the axes between them in the
    // per-step shape: a chain of swaps of neighbouring axes.
    std::vector<std::size_t> chain;
    // The chain of neighbour swaps turns the per-step input shape into the per-step output shape.
    // For example, swapping axes 0 and 3 of [T, A, B, C] gives the per-step chain [1, 0], so [A,
    // B, C] becomes [A, C, B] and then [C, A, B]. Swapping neighbouring axes needs no chain and
    // adds no node.
    if (t >= t_out) {
      for (std::size_t m = t_out; m + 2 <= t; ++m) chain.push_back(m);
    } else {
      // The loop counts m down from t_out − 1 and stops once it reaches t, so t itself is never
      // pushed.
      for (std::size_t m = t_out - 2 + 1; m-- > t;) chain.push_back(m);
    }
    Id current = map_[l.input];
    for (std::size_t m : chain) {
      Shape dim = out_[current].dim;
      base::check(m + 1 < dim.size(), "internal compiler error: transpose chain axis out of range");
      std::swap(dim[m], dim[m + 1]);
      current = add(Node{node_.name, Transpose{current, m, m + 1, l.activation_precision}, std::move(dim), node_.meta});
    }
    return record(current, t_out);
  }

  NodeResult rule(Squeeze& l) {
    const std::size_t t = time_axis(l.input);
    const Shape& in_dim = old(l.input).dim;
    std::vector<std::size_t> squeezed;
    if (l.dim) {
      // A given dim squeezes only when it is in range and has length 1. With no dim, every unit
      // axis squeezes.
      if (*l.dim < in_dim.size() && in_dim[*l.dim] == 1) squeezed.push_back(*l.dim);
    } else {
      squeezed = unit_axes(in_dim);
    }
    if (std::find(squeezed.begin(), squeezed.end(), t) != squeezed.end())
      return fail(fmt::format("cannot squeeze time axis {}", t));
    if (l.dim) {
      auto dim = or_fail(shift_axis(t, *l.dim));
      if (!dim) return std::unexpected(std::move(dim).error());
      l.dim = *dim;
    }
    // Each squeezed axis before time lowers the output time axis by one. For example, squeezing
    // [1, T, 1, 4] with no dim removes axes 0 and 2, so time moves from 1 to 0.
    const std::size_t before = std::count_if(squeezed.begin(), squeezed.end(), [&](std::size_t a) { return a < t; });
    return add_reshaped(t - before);
  }

  NodeResult rule(Unsqueeze& l) {
    const std::size_t t = time_axis(l.input);
    // If the new axis is inserted after time, its per-step index is one lower and time keeps its
    // place. Otherwise the new axis pushes time up by one.
    const bool before_insert = t < l.dim;
    if (before_insert) l.dim -= 1;
    return add_reshaped(before_insert ? t : t + 1);
  }

  NodeResult rule(ReduceSum& l) {
    const std::size_t t = time_axis(l.input);
    if (l.dim == t) return fail(fmt::format("cannot reduce over time axis {}", t));
    // Removing an axis before time without keepdim lowers the output time axis by one.
    const bool drops_earlier_axis = l.dim < t && !l.keepdim;
    auto dim = or_fail(shift_axis(t, l.dim));
    if (!dim) return std::unexpected(std::move(dim).error());
    l.dim = *dim;
    return add_reshaped(drops_earlier_axis ? t - 1 : t);
  }

  NodeResult rule(Broadcast& l) {
    const std::size_t t = time_axis(l.input);
    const Shape& in_dim = old(l.input).dim;
    if (!shape_ext::broadcastable_to(in_dim, l.shape))
      base::stopf("internal compiler error: shape {} cannot be broadcast to shape {}", nd::shape_text(in_dim),
                  nd::shape_text(l.shape));
    // Broadcasting adds leading axes, so time moves up by the difference in rank. For example, [T,
    // 4] broadcast to [2, T, 4] puts time at axis 1.
    const std::size_t t_out = t + l.shape.size() - in_dim.size();
    if (in_dim[t] != l.shape[t_out]) return fail("Broadcasting along the time axis is not allowed", {l.input});
    auto dim = or_fail(remove_streaming_axis(node_.dim, t_out));
    if (!dim) return std::unexpected(std::move(dim).error());
    l.shape = *dim;
    return record(add_mapped(*std::move(dim)), t_out);
  }

  NodeResult rule(Reshape& l) {
    const std::size_t t = time_axis(l.input);
    const Shape& in_dim = old(l.input).dim;
    // The output time axis is the first output axis with the same length and the same stride, as
    // computed by shape_ext::stride, as the input's time axis.
    const std::size_t len = in_dim[t], stride = shape_ext::stride(in_dim, t);
    std::optional<std::size_t> t_out;
    for (std::size_t u = 0; u < l.shape.size() && !t_out; ++u)
      if (l.shape[u] == len && shape_ext::stride(l.shape, u) == stride) t_out = u;
    if (!t_out) return fail("Reshape must not change the length or stride of the time axis");
    auto dim = or_fail(remove_streaming_axis(node_.dim, *t_out));
    if (!dim) return std::unexpected(std::move(dim).error());
    l.shape = *dim;
    return record(add_mapped(*std::move(dim)), *t_out);
  }

  // ---- Scan ----

  NodeResult rule(Scan& l) {
    // input_axes and inputs must match one to one. A mismatch is a broken Scan and aborts.
    if (l.inputs.size() != l.input_axes.size()) base::stop("Scan must have exactly one input axis per input");
    for (std::size_t i = 0; i < l.inputs.size(); ++i) {
      const std::size_t t = time_axis(l.inputs[i]);
      if (t != l.input_axes[i])
        return fail(fmt::format("Scan operator input {} must be streamed along its sequence axis (axis {}), but its "
                                "time axis is {}",
                                i, l.input_axes[i], t),
                    {l.inputs[i]});
    }
    const NNIR& body = *l.body;
    const std::size_t n_in = l.inputs.size(), n_out = l.output_axes.size(), n_st = l.initial_states.size();
    const std::vector<Id> body_inputs = body.graph.iter_inputs_model_order();
    const std::vector<Id> body_outputs = body.graph.iter_outputs_model_order();
    // The body's model inputs are the sequence inputs followed by the states, in that order. Its
    // outputs are the per-step outputs followed by the new states.
    if (body_inputs.size() != n_in + n_st)
      base::stopf("Scan body has {} input nodes but expected {} inputs and {} states", body_inputs.size(), n_in, n_st);
    if (body_outputs.size() != n_out + n_st)
      base::stopf("Scan body has {} output nodes but expected {} outputs and {} states", body_outputs.size(), n_out,
                  n_st);

    // A state's precision is that of its body input and output, which agree.
    std::vector<ActivationPrecision> state_precision;
    for (std::size_t i = 0; i < n_st; ++i) {
      const auto* in = body.graph[body_inputs[n_in + i]].layer.get_if<Input>();
      const auto* out = body.graph[body_outputs[n_out + i]].layer.get_if<Output>();
      if (!in || !out) base::stop("internal compiler error: Scan body states must be model inputs and outputs");
      if (in->activation_precision != out->activation_precision)
        base::stopf("internal compiler error: Scan state {} is read as {} but written as {}", i,
                    in->activation_precision, out->activation_precision);
      state_precision.push_back(in->activation_precision);
    }

    auto body_map = dense_hash_map::map::DenseHashMap<Id, Id>::with_capacity(body.graph.size());
    for (std::size_t i = 0; i < n_in; ++i) body_map.insert(body_inputs[i], map_[l.inputs[i]]);
    std::vector<std::size_t> tags;
    // Tags come from a counter shared across the whole walk, so no two states ever share one. Each
    // TimestepInput pairs with the TimestepOutput that has the same tag.
    for (std::size_t i = 0; i < n_st; ++i) tags.push_back(s_.next_timestep_tag++);
    for (std::size_t i = 0; i < n_st; ++i) {
      const Array& init = l.initial_states[i];
      Node state{node_.name, TimestepInput{tags[i], init, state_precision[i]}, init.shape(),
                 body.graph[body_inputs[n_in + i]].meta};
      body_map.insert(body_inputs[n_in + i], add(std::move(state)));
    }

    // The body already describes one step: it is inlined, not streamed again.
    for (auto [body_id, body_node] : body.graph.iter()) {
      if (body_node.layer.is<Input>()) continue;
      if (body_node.layer.is<Scan>())
        return fail(
            "Scan step function must not contain a Scan - the input to a Scan must be a sequence over time, but if "
            "this holds for the outer Scan then it cannot hold for the inner Scan");
      if (const auto* o = body_node.layer.get_if<Output>()) {
        // A single-input body Output adds no node and simply stands for its input. A multi-input
        // Output becomes a Concat along concat_dim.
        if (o->inputs.size() == 1) {
          const Id* v = body_map.get(o->inputs[0]);
          if (!v) base::stop("every input Id should have an entry in the map");
          body_map.insert(body_id, *v);
          continue;
        }
        Node concat{body_node.name, Concat{o->inputs, o->concat_dim, o->activation_precision}, body_node.dim,
                    body_node.meta};
        body_map.insert(body_id, out_.add_node_mapping_input_ids(body_map, std::move(concat), id_));
        continue;
      }
      body_map.insert(body_id, out_.add_node_mapping_input_ids(body_map, body_node, id_));
    }

    auto body_value = [&](Id body_id) {
      const Id* v = body_map.get(body_id);
      if (!v) base::stop("no entry found for key");
      return *v;
    };
    // Step j's output is stored under (Scan id, j), where the ScanIndex rule finds it.
    for (std::size_t j = 0; j < n_out; ++j) s_.scan_outputs[{id_, j}] = body_value(body_outputs[j]);
    for (std::size_t i = 0; i < n_st; ++i) {
      const Array& init = l.initial_states[i];
      Node state{node_.name, TimestepOutput{body_value(body_outputs[n_out + i]), tags[i], state_precision[i]},
                 init.shape(), body.graph[body_outputs[n_out + i]].meta};
      add(std::move(state));
    }
    // No node stands for the Scan itself; its outputs are reached through
    // ScanIndex.
    s_.time_axes.insert(id_, 0);
    return {};
  }

  NodeResult rule(ScanIndex& l) {
    const auto* scan = old(l.input).layer.get_if<Scan>();
    if (!scan) base::stop("internal error: entered unreachable code: ScanIndex's input must be a Scan");
    // The output's time axis is the one the Scan declares for that output index.
    const std::size_t t = base::at(scan->output_axes, l.index);
    auto it = s_.scan_outputs.find({l.input, l.index});
    if (it == s_.scan_outputs.end()) base::stop("no entry found for key");
    return record(it->second, t);
  }

  // ---- Kinds the transform refuses ----

  NodeResult already_streaming() { return fail("already a streaming node"); }
  NodeResult rule(StreamingConv1d&) { return already_streaming(); }
  NodeResult rule(SeqBuffer&) { return already_streaming(); }
  NodeResult rule(SeqIndex&) { return already_streaming(); }
  NodeResult rule(StreamingLstm&) { return already_streaming(); }
  NodeResult rule(TimestepInput&) { return already_streaming(); }
  NodeResult rule(TimestepOutput&) { return already_streaming(); }
  NodeResult rule(UnweavedConv1d&) {
    return fail(
        "UnweavedConv1d should only be introduced by unweave, which should be called after streaming transform");
  }
  NodeResult rule(DynamicLinear&) { base::stop("DynamicLinear should only be created after unweaving"); }

  Id id_;
  Node node_;
  NNIR::Graph& out_;
  RewriteIdMap& map_;
  WalkState& s_;
  std::size_t n_;  // rank of the node's old shape
};

}  // namespace

// Converts an axis of the full shape into the per-step shape. For example, with time axis 1, axis
// 0 stays 0 and axis 3 becomes 2. Passing the time axis itself is an error.
base::Result<std::size_t> shift_axis(std::size_t time_axis, std::size_t axis) {
  if (axis == time_axis) return base::error("axis parameter cannot be the time axis");
  return axis < time_axis ? axis : axis - 1;
}

// The new length goes on as a new trailing axis. This is the shape SeqBuffer nodes are given.
Shape add_time_dim(const Shape& dim, std::size_t length) {
  Shape out = dim;
  out.push_back(length);
  return out;
}

base::Result<Shape> remove_streaming_axis(const Shape& dim, std::size_t time_axis) {
  // Rank 0 and rank 1 are refused, because removing an axis from either would leave nothing or a
  // scalar per step.
  if (dim.empty()) return base::error("Encountered a node with no dimensions.");
  if (dim.size() == 1)
    return base::error(
        "Attempted to streaming-transform a node with only 1 dimension. This is currently not supported and is "
        "probably not what you intended to do. If you DID mean to do this, try changing the shape to be (N, 1) or (1, "
        "N) instead of (N,).");
  if (time_axis >= dim.size()) return base::error("Streaming axis is outside the bounds of the number of dimensions.");
  Shape out = dim;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(time_axis));
  return out;
}

std::vector<std::size_t> unit_axes(const Shape& shape) {
  std::vector<std::size_t> out;
  for (std::size_t ax = 0; ax < shape.size(); ++ax)
    if (shape[ax] == 1) out.push_back(ax);
  return out;
}

std::optional<TransformNodeError> validate_node_inputs(const NNIR& net) {
  for (auto [id, node] : net.graph.iter()) {
    const auto ids = node.input_ids();
    auto failure = [&](const char* message) {
      return TransformNodeError{id, std::vector<Id>(ids.begin(), ids.end()), base::Report(message)};
    };
    // A ScanIndex is checked only for reading a Scan, and then skips the general check below. That
    // check would otherwise refuse its Scan input.
    if (const auto* l = node.layer.get_if<ScanIndex>()) {
      if (!net.graph[l->input].layer.is<Scan>())
        return failure("internal compiler error: ScanIndex's input must be a Scan");
      continue;
    }
    for (Id in : ids) {
      const Layer& read = net.graph[in].layer;
      if (read.is<Scan>()) return failure("internal compiler error: only ScanIndex can have Scan as an input");
      // An Output hands its value to the host and keeps none on the
      // accelerator, so no node further down can read it.
      if (read.is<Output>())
        return failure("an Output node cannot be an input of another node: read the node it was made from instead");
    }
  }
  return std::nullopt;
}

std::optional<base::Report> check_model_input_indices(const NNIR& net) {
  // When there is no inputs metadata, the count is zero, so any Input node fails the check.
  const std::size_t described = net.inputs_metadata ? net.inputs_metadata->size() : 0;
  for (auto [id, node] : net.graph.iter())
    if (const std::optional<std::size_t> index = node.model_input_index(); index && *index >= described)
      return base::Report(fmt::format("Input node {} is model input {}, but the network describes only {} model input(s)",
                                      id, *index, described));
  return std::nullopt;
}

std::expected<void, TransformNodeError> streaming_transform_inner(Id id, Node node, NNIR::Graph& out,
                                                                  RewriteIdMap& map, WalkState& state) {
  // Each node gets a fresh Step. Only WalkState, the id map and the output graph carry over from
  // one node to the next.
  return Step(id, std::move(node), out, map, state).run();
}

}  // namespace streaming

base::Result<std::pair<NNIR, std::vector<std::size_t>>> NNIR::streaming_transform(
    std::span<const std::size_t> streaming_axes) const {
  // These checks run on the network as given, before any rewriting.
  if (auto e = streaming::validate_node_inputs(*this))
    return std::unexpected(transform_error::into_report(*std::move(e), "node input validation", graph));
  // A value times zero keeps its time axis for the walk; the compile folds it.
  const NNIR old = QTRY(resolve_broadcasting().try_collapse_constants(ZeroProducts::Keep));

  if (!old.inputs_metadata)
    return base::error("internal compiler error: inputs metadata should be set before streaming transform");
  const std::vector<IOMetadata>& in_meta = *old.inputs_metadata;
  // One streaming axis is needed per described model input, taken in model-input order.
  if (in_meta.size() != streaming_axes.size())
    return base::errorf("Expected {} input streaming axes, but received {}.", in_meta.size(), streaming_axes.size());
  if (auto e = streaming::check_model_input_indices(*this)) return std::unexpected(*std::move(e));
  if (!old.outputs_metadata)
    return base::error("internal compiler error: outputs metadata should be set before streaming transform");
  const std::vector<IOMetadata>& out_meta = *old.outputs_metadata;
  // The metadata built below stores each streaming axis in streaming_dimension. A value already
  // set there marks a network that has been transformed before.
  if (base::at(in_meta, 0).streaming_dimension || base::at(out_meta, 0).streaming_dimension)
    return base::error("Cannot apply streaming_transform multiple times");

  // The new graph gets a fresh generation, and the map translates ids from the old generation to
  // the new one.
  Graph out(0, old.graph.node_trace);
  out.generation = ml_graph::new_generation();
  auto map = ml_graph::RewriteIdMap::with_capacity(old.graph.size(), old.graph.generation, out.generation);
  streaming::WalkState state{old, streaming_axes, {}, {}, 0, {}};
  state.time_axes = decltype(state.time_axes)::with_capacity(old.graph.size());
  state.output_axes.resize(old.graph.outputs.size());
  // Nodes are visited in graph order, so producers come before consumers. The first failing node
  // stops the walk, and its error is reported against the old graph.
  for (auto [id, node] : old.graph.iter())
    if (auto r = streaming::streaming_transform_inner(id, node, out, map, state); !r)
      return std::unexpected(transform_error::into_report(std::move(r).error(), "streaming transformation", old.graph));
  // Only inputs and outputs that the walk mapped are registered in the new graph.
  for (Id id : old.graph.inputs)
    if (auto n = map.get(id)) out.set_input(*n);
  for (Id id : old.graph.outputs)
    if (auto n = map.get(id)) out.insert_output(*n);

  std::vector<IOMetadata> new_in_meta;
  // Each input's shape loses its streaming axis, and the axis is kept in the metadata. For
  // example, shape [100, 8] with axis 0 becomes [8] with streaming dimension 0.
  for (std::size_t i = 0; i < in_meta.size(); ++i) {
    const std::size_t axis = streaming_axes[i];
    Shape shape = in_meta[i].shape;
    base::check(axis < shape.size(), "internal compiler error: input streaming axis outside the input's shape");
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    new_in_meta.push_back(IOMetadata{std::move(shape), axis, in_meta[i].precision});
  }
  if (new_in_meta.size() != streaming_axes.size())
    base::stop("internal compiler error: streaming transform has changed the number of model inputs");
  if (state.output_axes.size() != out.outputs.size())
    base::stop("internal compiler error: streaming transform has changed the number of model outputs");
  std::vector<std::size_t> output_axes;
  for (std::size_t i = 0; i < state.output_axes.size(); ++i) {
    // Every model output must have gone through the Output rule, which sets its axis.
    if (!state.output_axes[i])
      base::stopf("All Output layers should have a streaming axis, but model output {} does not.", i);
    output_axes.push_back(*state.output_axes[i]);
  }
  std::vector<IOMetadata> new_out_meta;
  // Output metadata follows model order and uses each new Output node's per-step shape together
  // with the time axis found for it.
  for (Id id : out.iter_outputs_model_order()) {
    const Node& node = out[id];
    const std::size_t index = *node.model_output_index();
    new_out_meta.push_back(
        IOMetadata{node.dim, base::at(output_axes, index), base::at(out_meta, index).precision});
  }
  if (new_out_meta.size() != out_meta.size())
    base::stop("internal compiler error: streaming transform has changed the number of model outputs");
  // The output time axes are returned as well, one per model output in model-output order.
  return std::pair<NNIR, std::vector<std::size_t>>(NNIR{std::move(out), std::move(new_in_meta), std::move(new_out_meta)},
                                                    std::move(output_axes));
}

}  // namespace quarn2_compiler_core::nnir
