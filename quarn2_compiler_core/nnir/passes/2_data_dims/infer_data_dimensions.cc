/*
 * Infers, for each node, which axis holds the data dimension. Rules visits one node's layer and
 * returns a DataDim candidate (Known axis, Constant, Error or Unknown); merge folds that candidate
 * into the state shared across the run. The whole graph is walked up to kRounds times, so axes
 * fixed late, such as by require on an Unknown input or by a TimestepOutput, reach the nodes that
 * read them. Constants take no axis of their own; require records the axes their users want, and
 * data_dims_map resolves them at the end. When inference fails, search_seeds tries other input
 * axes to build suggestions, and format_combined_error writes the message.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

#include "quarn2_compiler_core/nnir/passes/2_data_dims/matmul_as_mxv.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir::infer_data_dimensions {

namespace {

using namespace layers;
using Kind = DataDim::Kind;

// The rounds stop early once a round fails; only the last round's failures are kept.
constexpr int kRounds = 3;

// The same kinds are turned into a clearer error by validate_streaming_nnir.
[[noreturn]] void non_streaming_node() { base::stop("non-streaming node"); }

// The axis of `to` that a Reshape from `from` puts the data dimension `d` on:
// the first one with the same row-major stride, so that the vector lanes
// keep their elements. Nothing when no axis has it.
std::optional<std::size_t> reshaped_data_dim(const Shape& from, std::size_t d, const Shape& to) {
  // Example: from [2, 3, 4] with d = 1, the stride is 4. In [6, 4] axis 0 has stride 4, which
  // gives 0. In [2, 12] the strides are 12 and 1, which gives nothing.
  const std::size_t stride = shape_ext::stride(from, d);
  for (std::size_t ax = 0; ax < to.size(); ++ax)
    if (shape_ext::stride(to, ax) == stride) return ax;
  return std::nullopt;
}

// Whether a Reshape from `from` to `to` puts the data dimension `d` on the
// innermost axis of `to`, where a model output and the layers that read
// their input's innermost axis take it: the case in which a refusal can
// offer that Reshape in place of dropping the data dimension.
bool reshape_gives_innermost(const Shape& from, std::size_t d, const Shape& to) {
  // Example: from [4, 1] with d = 0 (stride 1) to [4], the result is axis 0, which is the last
  // axis, so this is true.
  const std::optional<std::size_t> ax = reshaped_data_dim(from, d, to);
  return ax && *ax + 1 == to.size();
}

// The kind rules for one visit of one node: each yields the node's new
// candidate and may record failures at the node.
struct Rules {
  // The state is shared and changed by every visit; id and node are the node being visited.
  InferDataDim& s;
  const NNIR& net;
  Id id;
  const Node& node;

  std::size_t rank() const { return node.dim.size(); }
  const Shape& shape_of(Id x) const { return net.graph[x].dim; }
  bool is_constant_layer(Id x) const { return net.graph[x].layer.is<Constant>(); }
  // The stored candidate of an input (inputs are visited before their users).
  DataDim input(Id x) const {
    (void)net.graph[x];
    return s.dim_of(x);
  }

  // A tracked failure makes format_combined_error search the node's ancestry for transposes that
  // moved the data dimension.
  void report(std::string message, bool tracked) {
    InferDataDimError& e = s.error(std::move(message));
    e.node = id;
    e.track_transposes = tracked;
  }
  std::string kind_message(std::string_view text) const { return fmt::format("{} {}", node.layer.kind_name(), text); }

  // Only a Constant node may itself be all-constant; any other node whose inputs are all constant
  // is reported.
  DataDim constant_only() {
    if (node.layer.is<Constant>()) return DataDim::constant();
    report("node with constant-only inputs detected (unsupported)", false);
    return DataDim::error();
  }

  // A node whose inputs are all constants (a value constant folding made,
  // such as x * 0) and whose innermost axis is made of its inputs' innermost
  // axes is cut along it, as a model output is; the constants are cut along
  // theirs.
  DataDim innermost_of_constants(std::span<const Id> xs) {
    // A scalar node, a node with no inputs, or any scalar input cannot be cut along an innermost
    // axis.
    if (rank() == 0 || xs.empty()) return constant_only();
    for (Id x : xs)
      if (shape_of(x).empty()) return constant_only();
    for (Id x : xs)
      base::check(s.require(x, shape_of(x).size() - 1, id), "assertion failed: a constant accepts any data dimension");
    // Example: a Pointwise of two [3, 4] constants becomes Known(1), and each constant gets a
    // requirement of axis 1.
    return DataDim::known(rank() - 1);
  }

  DataDim pass_through(Id x) {
    const DataDim c = input(x);
    // A Constant candidate on a non-Constant node means its inputs are all constant.
    if (c.kind() == Kind::Constant) return constant_only();
    return c;
  }

  // Pass-through for a node whose output axes are its input's axes.
  DataDim same_axes(Id x) {
    if (input(x).kind() == Kind::Constant) return innermost_of_constants(std::span<const Id>(&x, 1));
    return pass_through(x);
  }

  // Maps the axis of a Known input through f; other candidates pass through.
  template <class F>
  DataDim on_known(Id x, F&& f) {
    // f runs only for a Known input. Unknown and Error pass through unchanged, and Constant
    // becomes the constant-only failure.
    if (const auto d = input(x).axis()) return f(*d);
    return pass_through(x);
  }

  DataDim uniform(std::span<const Id> xs) {
    // The first input with a Known axis decides the axis the others must match.
    std::optional<std::size_t> d;
    for (Id x : xs)
      if ((d = input(x).axis())) break;
    if (!d) {
      // With no Known input, Error wins over Unknown, and only an all-Constant set is cut along
      // the innermost axis.
      bool any_error = false, any_unknown = false;
      for (Id x : xs) {
        const Kind k = input(x).kind();
        any_error |= k == Kind::Error;
        any_unknown |= k == Kind::Unknown;
      }
      if (any_error) return DataDim::error();
      if (any_unknown) return DataDim::unknown();
      return innermost_of_constants(xs);
    }
    // Inputs still Unknown are skipped here and fixed to d by require below.
    for (Id x : xs) {
      const auto e = input(x).axis();
      if (e && *e != *d) {
        report("expected node inputs to have uniform data dimension", true);
        return DataDim::error();
      }
    }
    for (Id x : xs)
      base::check(s.require(x, *d, id), "assertion failed: inputs of one data dimension accept that dimension");
    return DataDim::known(*d);
  }

  // Returns Known(axis) even when the requirement fails, so the failure is reported once at this
  // node and its users still see an axis.
  DataDim input_rule(Id x, std::size_t axis, std::string message) {
    if (!s.require(x, axis, id)) report(std::move(message), true);
    return DataDim::known(axis);
  }

  DataDim innermost_input(Id x) {
    return input_rule(x, rank() - 1, kind_message("only supports innermost input data dimension"));
  }

  // The seed gives the axis each model input arrives with; base::at checks the index.
  DataDim operator()(const Input& l) { return DataDim::known(base::at(s.input_dims, l.model_input_index)); }

  DataDim operator()(const Output& l) {
    // An output with a zero-length axis gets Known(0) without looking at its inputs; for example
    // dim [0, 4].
    if (!node.dim.empty() && std::ranges::find(node.dim, std::size_t{0}) != node.dim.end()) return DataDim::known(0);
    return uniform(l.inputs);
  }

  // A rank-1 constant can only be cut along axis 0; higher ranks stay Constant until their users
  // require an axis.
  DataDim operator()(const Constant&) { return rank() == 1 ? DataDim::known(0) : DataDim::constant(); }

  DataDim operator()(const Linear& l) {
    // With dynamic weights allowed, the input's axis passes through unchecked.
    if (s.allow_dynamic_weights) return pass_through(l.input);
    return input_rule(l.input, rank() - 1,
                      kind_message("only supports innermost input data dimension\nUse the allow_dynamic_weights flag "
                                   "in to_program to compile arbitrary linear layers"));
  }

  DataDim operator()(const DynamicLinear& l) { return innermost_input(l.inputs.rhs()); }

  DataDim operator()(const MatMul& l) {
    const auto [a, b] = l.inputs;
    const DataDim ca = input(a), cb = input(b);
    // The order matters. If a is Constant and b is Unknown, the result is Unknown and the check
    // waits for a later round.
    if (ca.kind() == Kind::Error || cb.kind() == Kind::Error) return DataDim::error();
    if (ca.kind() == Kind::Unknown) return DataDim::unknown();
    if (ca.kind() == Kind::Constant && cb.kind() == Kind::Constant) return constant_only();
    if (cb.kind() == Kind::Unknown) return DataDim::unknown();

    auto operand = [&](Id x, const DataDim& c) {
      // A Constant layer is given no axis, even a rank-1 one that is Known(0).
      return normalise_matmul::MatMulOperand{x, shape_of(x), is_constant_layer(x) ? std::nullopt : c.axis()};
    };
    auto product = normalise_matmul::MatMulAsMxV::classify(operand(a, ca), operand(b, cb), l.weight_precision);
    if (!product) {
      using E = normalise_matmul::MatMulAsMxVError;
      const auto& v = product.error().value;
      // Internal errors stop compilation; unsupported combinations become a reported failure.
      if (const auto* internal = std::get_if<E::Internal>(&v))
        base::stopf("internal assertion failed: {}", internal->text);
      report(std::holds_alternative<E::UnsupportedCombination>(v)
                 ? "dynamic matmul inputs data dimensions combination not supported"
                 : "dynamic matmul input data dimension on batch dimension",
             true);
      return DataDim::error();
    }
    if (!s.allow_dynamic_weights && product->mxv_impl == normalise_matmul::MxVImpl::DynamicLinear) {
      report(fmt::format("{}: dynamic MatMul detected.\n{}", node.layer.kind_name(),
                         normalise_matmul::kDynamicWeightsHint),
             true);
      return DataDim::error();
    }
    (void)s.require(product->vector, product->vector_contracted_axis, id);
    return DataDim::known(product->vector_contracted_axis);
  }

  DataDim operator()(const MxV& l) {
    using normalise_matmul::MxVImpl;
    const auto [matrix, vector] = l.inputs;
    const std::size_t m = shape_of(matrix).size(), v = shape_of(vector).size();
    const bool weighted_sum = l.mxv_impl == MxVImpl::WeightedSum;
    if (weighted_sum) {
      if (!s.require(matrix, m - 2, id))
        report("MxV::WeightedSum matrix input only supports second-innermost data dimension", true);
    } else if (l.mxv_impl == MxVImpl::DynamicLinear || (!l.mxv_impl && !is_constant_layer(matrix))) {
      const auto d = input(matrix).axis();
      if (d && *d + 1 != m && *d + 2 != m)
        report("MxV doesn't support dynamic weights data dimension on batch dimension", true);
    }
    if (!s.require(vector, v - 1, id)) report("MxV vector input only supports innermost data dimension", true);
    // An MxV output always carries the data dimension on its innermost axis.
    return DataDim::known(rank() - 1);
  }

  DataDim operator()(const NonStreamingConv1d& l) {
    return input_rule(l.input, rank() - 2, "NonStreamingConv1d only supports data dimension on channels dimension");
  }
  DataDim operator()(const MaxPool1d& l) {
    return input_rule(l.input, rank() - 2, "MaxPool1d only supports data dimension on channels dimension");
  }
  DataDim operator()(const Conv1d&) { non_streaming_node(); }
  DataDim operator()(const StreamingConv1d& l) {
    // Unlike the other conv rules, this one counts from the input's rank, not the node's.
    return input_rule(l.input, shape_of(l.input).size() - 2,
                      "StreamingConv1d only supports innermost input data dimension");
  }

  DataDim operator()(const UnweavedConv1d& l) {
    // This failure is not tied to any node.
    if (l.inputs.empty()) {
      s.error("UnweavedConv1d should have at least 1 input");
      return DataDim::error();
    }
    const std::size_t a = shape_of(l.inputs.front()).size() - 1;
    for (Id x : l.inputs)
      if (!s.require(x, a, id)) report("UnweavedConv1d only supports innermost input data dimension", true);
    return DataDim::known(a);
  }

  DataDim operator()(const SeqBuffer& l) { return pass_through(l.input); }

  DataDim operator()(const SeqIndex& l) {
    return on_known(l.input, [&](std::size_t d) {
      // An input axis equal to the output's rank is rejected; any lower axis keeps its number.
      if (d != rank()) return DataDim::known(d);
      report("encountered input data dimension at time dimension position", false);
      return DataDim::error();
    });
  }

  DataDim operator()(const LayerNorm& l) { return innermost_input(l.input); }
  DataDim operator()(const RMSNorm& l) { return innermost_input(l.input); }
  DataDim operator()(const Pointwise& l) { return uniform(l.inputs); }
  DataDim operator()(const WhereCmp& l) { return uniform(l.inputs); }

  DataDim operator()(const ReduceSum& l) {
    // With the axis kept, the axes are unchanged, so the data dimension passes through.
    if (l.keepdim) return same_axes(l.input);
    return on_known(l.input, [&](std::size_t d) {
      if (d == l.dim) {
        // The sum that keeps the axis compiles (as a product with a row of
        // ones, see validate_reducesum); a Reshape can then drop the axis,
        // a Squeeze cannot.
        const Shape kept = shape_ext::set_axis(shape_of(l.input), d, 1);
        report(reshape_gives_innermost(kept, d, node.dim)
                   ? "ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis "
                     "(keep_dim=true, ONNX keepdims=1) and drop it with a Reshape, not a Squeeze"
                   : "ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis "
                     "(keep_dim=true, ONNX keepdims=1)",
               true);
        return DataDim::error();
      }
      // Axes after the summed one move down by one; for example, summing axis 0 moves data axis 2
      // to 1.
      return DataDim::known(d > l.dim ? d - 1 : d);
    });
  }

  DataDim operator()(const WeightedSum& l) { return uniform(l.inputs); }
  DataDim operator()(const Concat& l) { return uniform(l.inputs); }
  DataDim operator()(const Clamp& l) { return same_axes(l.input); }
  DataDim operator()(const Slice& l) { return same_axes(l.input); }
  DataDim operator()(const DropTimesteps&) { non_streaming_node(); }

  DataDim operator()(const Transpose& l) {
    return on_known(l.input, [&](std::size_t d) {
      // Only the two swapped axes are renamed; any other data axis stays where it is.
      if (d == l.dim_0) return DataDim::known(l.dim_1);
      if (d == l.dim_1) return DataDim::known(l.dim_0);
      return DataDim::known(d);
    });
  }

  DataDim operator()(const Lstm& l) {
    // An Lstm that still needs the streaming transform stops, as the other non-streaming kinds do.
    if (l.streaming_transform_required) non_streaming_node();
    return innermost_input(l.input);
  }
  DataDim operator()(const StreamingLstm& l) { return innermost_input(l.input); }

  DataDim operator()(const LstmCell& l) {
    const std::size_t a = rank() - 1;
    for (Id x : l.inputs)
      if (!s.require(x, a, id)) report("LstmCell only supports innermost input data dimension", true);
    return DataDim::known(a);
  }

  DataDim operator()(const Squeeze& l) {
    const Shape& in = shape_of(l.input);
    std::vector<std::size_t> squeezed;
    // With dim given, only a size-1 axis is squeezed; without it, every size-1 axis is.
    if (l.dim) {
      if (base::at(in, *l.dim) == 1) squeezed.push_back(*l.dim);
    } else {
      for (std::size_t ax = 0; ax < in.size(); ++ax)
        if (in[ax] == 1) squeezed.push_back(ax);
    }
    return on_known(l.input, [&](std::size_t d) {
      if (std::ranges::find(squeezed, d) != squeezed.end()) {
        report(reshape_gives_innermost(in, d, node.dim)
                   ? "squeezing the data dimension is not supported: a Reshape to the squeezed shape is"
                   : "squeezing the data dimension is not supported",
               false);
        return DataDim::error();
      }
      // Example: in [1, 3, 1, 4] the squeezed axes are {0, 2}, so d = 3 becomes 3 - 2 = 1.
      const auto below = std::ranges::count_if(squeezed, [&](std::size_t ax) { return ax < d; });
      return DataDim::known(d - static_cast<std::size_t>(below));
    });
  }

  DataDim operator()(const Unsqueeze& l) {
    // Example: with dim 1, axis 1 becomes 2 and axis 0 stays 0.
    return on_known(l.input, [&](std::size_t d) { return DataDim::known(d >= l.dim ? d + 1 : d); });
  }

  DataDim operator()(const Broadcast& l) {
    return on_known(l.input, [&](std::size_t d) {
      const Shape& in = shape_of(l.input);
      if (!shape_ext::broadcastable_to(in, l.shape))
        base::stopf("internal compiler error: shape {} cannot be broadcast to shape {}", nd::shape_text(in),
                    nd::shape_text(l.shape));
      // Broadcasting adds leading axes; for example, rank 2 to rank 4 moves axis 1 to 3.
      return DataDim::known(d + l.shape.size() - in.size());
    });
  }

  DataDim operator()(const Reshape& l) {
    // Both innermost axes have stride 1.
    if (input(l.input).kind() == Kind::Constant) return innermost_of_constants(std::span<const Id>(&l.input, 1));
    return on_known(l.input, [&](std::size_t d) {
      if (const auto ax = reshaped_data_dim(shape_of(l.input), d, l.shape)) return DataDim::known(*ax);
      report("Reshape is only supported when the data dimension's stride is unchanged", false);
      return DataDim::error();
    });
  }

  DataDim operator()(const BatchNorm& l) {
    return input_rule(l.input, 1, "BatchNorm1d only supports input data dimension at index 1");
  }

  DataDim operator()(const Scan&) { non_streaming_node(); }
  DataDim operator()(const ScanIndex&) { non_streaming_node(); }

  DataDim operator()(const TimestepInput& l) {
    const auto it = s.timestep_dims.find(l.timestep_tag);
    // Known only once the matching TimestepOutput has recorded an axis, which may happen in an
    // earlier round; until then it stays Unknown.
    if (it != s.timestep_dims.end() && it->second) return DataDim::known(*it->second);
    return DataDim::unknown();
  }

  DataDim operator()(const TimestepOutput& l) {
    // Also records nullopt when the input has no axis, replacing any earlier value for that tag.
    s.timestep_dims[l.timestep_tag] = input(l.input).axis();
    return pass_through(l.input);
  }

  DataDim visit() { return std::visit(*this, node.layer.variant()); }
};

// Folds the candidate a visit yields into the node's stored one.
void merge(InferDataDim& s, Id id, DataDim fresh) {
  // The first round inserts the candidate; later rounds combine with what is stored.
  DataDim* stored = s.dims.get_mut(id);
  if (stored == nullptr) {
    s.dims.insert(id, fresh);
    return;
  }
  switch (fresh.kind()) {
    case Kind::Known:
    case Kind::Constant:
      // Unknown is upgraded. Differing Known or Constant values give one conflict error, and the
      // node becomes Error. A fresh Error always replaces the stored value; a fresh Unknown never
      // does.
      if (stored->kind() == Kind::Unknown) {
        *stored = fresh;
      } else if (stored->kind() != Kind::Error && *stored != fresh) {
        s.error("conflicting data dimensions").node = id;
        *stored = DataDim::error();
      }
      return;
    case Kind::Error:
      *stored = fresh;
      return;
    case Kind::Unknown:
      return;
  }
}

// The innermost axis of a shape; a shape without axes is taken at axis 0.
std::size_t innermost(const Shape& shape) { return shape.empty() ? 0 : shape.size() - 1; }

// Transposes in the ancestry of `failed_at` that moved the data dimension,
// walking through every node that lets the data dimension flow from its
// inputs; ascending by index.
std::set<Id> transposes_behind(const InferDataDim& s, const NNIR& net, Id failed_at) {
  const auto& g = net.graph;
  std::set<Id> work;
  for (Id x : g[failed_at].input_ids()) work.insert(x);
  std::set<Id> found;
  while (!work.empty()) {
    // The highest id is taken first, walking back towards the inputs.
    const Id x = *work.rbegin();
    work.erase(std::prev(work.end()));
    const Node& n = g[x];
    const DataDim c = s.dim_of(x);
    // Constant and Error branches carry no data dimension to trace.
    if (c.kind() == Kind::Constant || c.kind() == Kind::Error) continue;
    if (const auto* t = n.layer.get_if<Transpose>()) {
      // Only a Transpose that moves the data axis is recorded, and the walk stops there; other
      // transposes are walked through.
      if (const auto d = c.axis(); d && (*d == t->dim_0 || *d == t->dim_1)) {
        found.insert(x);
        continue;
      }
    }
    // These kinds fix the data dimension of their own output.
    if (n.layer.is<DynamicLinear>() || n.layer.is<MxV>() || n.layer.is<NonStreamingConv1d>() ||
        n.layer.is<MaxPool1d>() || n.layer.is<StreamingConv1d>() || n.layer.is<UnweavedConv1d>() ||
        n.layer.is<LayerNorm>() || n.layer.is<RMSNorm>() || n.layer.is<Lstm>() || n.layer.is<StreamingLstm>() ||
        n.layer.is<LstmCell>())
      continue;
    for (Id in : n.input_ids()) work.insert(in);
  }
  return found;
}

// The output suggestions of a state: (axis, innermost) for each model output
// whose known data dimension is not the innermost one expected.
Suggestions output_suggestions(const InferDataDim& s, const std::vector<Id>& outputs,
                               const std::vector<std::size_t>& expected) {
  // Outputs without an expected axis, or already on it, get no suggestion.
  Suggestions out(outputs.size());
  for (std::size_t i = 0; i < std::min(outputs.size(), expected.size()); ++i)
    if (const auto d = s.dim_of(outputs[i]).axis(); d && *d != expected[i]) out[i] = std::pair(*d, expected[i]);
  return out;
}

// Tries every other seed, each input's axis from 0 up to its innermost axis,
// the last input changing fastest; the first seed that infers gives the
// suggestions.
std::pair<Suggestions, Suggestions> search_seeds(const NNIR& net, const std::vector<std::size_t>& default_seed,
                                                 const std::vector<std::size_t>& expected_outputs,
                                                 bool allow_dynamic_weights) {
  const std::vector<Id> outputs = net.graph.iter_outputs_model_order();
  Suggestions inputs(default_seed.size());
  // With no model inputs there is no other seed to try.
  if (default_seed.empty()) return {std::move(inputs), Suggestions(outputs.size())};
  // The seed counts like an odometer, each digit from 0 to its default. For the default [1, 1] it
  // tries [0, 0], [0, 1] and [1, 0], skips [1, 1], and then ends.
  std::vector<std::size_t> seed(default_seed.size(), 0);
  for (;;) {
    if (seed != default_seed) {
      // Each trial reruns the full inference from scratch.
      const InferDataDim trial = InferDataDim::infer_data_dimensions(net, seed, allow_dynamic_weights);
      if (!trial.failed) {
        for (std::size_t i = 0; i < seed.size(); ++i)
          if (seed[i] != default_seed[i]) inputs[i] = std::pair(seed[i], default_seed[i]);
        return {std::move(inputs), output_suggestions(trial, outputs, expected_outputs)};
      }
    }
    std::size_t k = seed.size();
    while (k > 0 && seed[k - 1] == default_seed[k - 1]) seed[--k] = 0;
    if (k == 0) break;
    ++seed[k - 1];
  }
  // When no seed infers, every suggestion is empty.
  return {std::move(inputs), Suggestions(outputs.size())};
}

}  // namespace

std::string DataDim::debug() const {
  switch (kind_) {
    case Kind::Known:
      return fmt::format("Known({})", axis_);
    case Kind::Constant:
      return "Constant";
    case Kind::Error:
      return "Error";
    case Kind::Unknown:
      return "Unknown";
  }
  base::unreachable();
}

std::string InferDataDimError::debug() const {
  return base::DebugStruct("InferDataDimError")
      .field("message", message)
      .field("node", node)
      .field("track_transposes", track_transposes)
      .finish();
}

const DataDim& InferDataDim::dim_of(Id id) const {
  const DataDim* d = dims.get(id);
  if (d == nullptr) base::stop("no entry found for key");
  return *d;
}

InferDataDimError& InferDataDim::error(std::string message) {
  // The returned reference is invalidated by the next push_back, so callers set node and
  // track_transposes straight away.
  failed = true;
  failures.push_back(InferDataDimError{std::move(message), std::nullopt, false});
  return failures.back();
}

// Returns whether node can carry axis for requiring. A Known node must already be on that axis. A
// Constant node records the requirement. An Error node accepts anything, so no second failure is
// reported. An Unknown node is fixed to the axis.
bool InferDataDim::require(Id node, std::size_t axis, Id requiring) {
  DataDim* d = dims.get_mut(node);
  if (d == nullptr) base::stop("no entry found for key");
  switch (d->kind()) {
    case Kind::Known:
      return d->axis() == axis;
    case Kind::Constant:
      // Constants keep every (requiring node, axis) pair; data_dims_map resolves them after
      // inference.
      requirements.get_or_insert_with_mut(node, [] { return std::vector<std::pair<Id, std::size_t>>(); })
          .emplace_back(requiring, axis);
      return true;
    case Kind::Error:
      return true;
    case Kind::Unknown:
      *d = DataDim::known(axis);
      return true;
  }
  base::unreachable();
}

InferDataDim InferDataDim::infer_data_dimensions(const NNIR& net, std::vector<std::size_t> input_dims,
                                                 bool allow_dynamic_weights) {
  InferDataDim s;
  s.input_dims = std::move(input_dims);
  s.allow_dynamic_weights = allow_dynamic_weights;
  const auto& g = net.graph;
  // An empty graph returns a state that has not failed and holds no dims.
  if (g.empty()) return s;
  s.dims = DenseHashMap<Id, DataDim>::with_capacity(g.size());

  for (int round = 0; round < kRounds; ++round) {
    // Failures are cleared each round, so the ones reported are those of the last round run.
    s.failures.clear();
    s.failed = false;
    // Iteration visits inputs before their users, which Rules::input depends on.
    for (auto [id, node] : g.iter()) merge(s, id, Rules{s, net, id, node}.visit());
    if (s.failed) break;
  }
  if (!s.failed) {
    // Whatever is still undecided depends on recurrent state that no model
    // input ever reaches.
    for (auto [id, node] : g.iter()) {
      DataDim* d = s.dims.get_mut(id);
      // After the rounds, any node still Unknown becomes an error.
      if (d == nullptr || d->kind() != Kind::Unknown) continue;
      s.error(node.layer.is<TimestepInput>()
                  ? "unable to infer data dimension of recurrent input - this may be because the corresponding "
                    "recurrent output is independent of any model input"
                  : "unable to infer data dimension of node")
          .node = id;
      *d = DataDim::error();
    }
  }
  // failed and failures must agree.
  base::check(s.failed == !s.failures.empty(), "assertion failed: failed == !failures.is_empty()");
  return s;
}

base::Report InferDataDim::format_combined_error(const NNIR& net, Suggestions input_suggestions,
                                                 Suggestions output_suggestions) const {
  // The failures come first: the first line a user reads is the reason, the
  // general context and the suggestions follow.
  std::string text;
  for (const InferDataDimError& f : failures) {
    if (!text.empty()) text += "\n";
    // An empty message is shown as "error".
    text += (f.message.empty() ? std::string("error") : f.message) + "\n";
    if (!f.node) continue;
    text += fmt::format("at node {} : {}\n", *f.node, net.graph[*f.node].display());
    if (!f.track_transposes) continue;
    // Transposes are traced only for failures marked as tracked.
    const std::set<Id> found = transposes_behind(*this, net, *f.node);
    if (found.empty()) continue;
    text += "tracked to these transposes:\n";
    for (Id t : found) text += fmt::format("  {} : {}\n", t, net.graph[t].display());
  }
  text += fmt::format(
      "\ndata dimensions inference failed with {} error{} (it is possible that one or more transposes in the model "
      "are not supported)\n",
      failures.size(), failures.size() == 1 ? "" : "s");
  // Axes are counted in the tensors the user gave: a streaming input or
  // output has its time axis back.
  auto user_axis = [](const std::optional<std::vector<IOMetadata>>& metadata, std::size_t i, std::size_t axis) {
    // Example: with streaming_dimension 1, inner axis 1 is the user's axis 2, and axis 0 stays 0.
    if (!metadata || i >= metadata->size()) return axis;
    const std::optional<std::size_t> time = (*metadata)[i].streaming_dimension;
    return time && axis >= *time ? axis + 1 : axis;
  };
  // An input's suggestion is a seed that inferred, which is the same network
  // fed that input transposed and transposing it back as its first layer: a
  // Transpose inside the network only renames axes, it never moves the data
  // dimension an input arrives with, so the wording says where to transpose.
  for (std::size_t i = 0; i < input_suggestions.size(); ++i)
    if (const auto& s = input_suggestions[i])
      text += fmt::format(
          "\nSuggestion: try to feed network input {} (counting from 0) with axes {} and {} transposed, and transpose "
          "them back at the start of the network\n",
          i, user_axis(net.inputs_metadata, i, s->first), user_axis(net.inputs_metadata, i, s->second));
  for (std::size_t i = 0; i < output_suggestions.size(); ++i)
    if (const auto& s = output_suggestions[i])
      text += fmt::format("\nSuggestion: try to transpose axes {} and {} for network output {} (counting from 0)\n",
                          user_axis(net.outputs_metadata, i, s->first), user_axis(net.outputs_metadata, i, s->second),
                          i);
  return base::Report(std::move(text));
}

namespace {
// The project's documentation ships with it; messages point at the page in
// the source tree rather than at a hosted copy that may not match the build.
constexpr std::string_view kConvolutionalExampleDocs = "docs/streaming.md#convolutional-networks";
constexpr std::string_view kQuarnTorchLstmDocs = "docs/streaming.md#lstm-sequences";
}  // namespace

// Returns the first offending node in iteration order, or nullopt when there is none.
std::optional<transform_error::TransformNodeError> validate_streaming_nnir(const NNIR& net) {
  using namespace layers;
  for (auto [id, node] : net.graph.iter()) {
    const Layer& l = node.layer;
    std::optional<std::string> message;
    if (l.is<Conv1d>() || l.is<DropTimesteps>() || l.is<Scan>() || l.is<ScanIndex>()) {
      message = fmt::format(
          "encountered non-streaming node. Consider calling the streaming transform on your model ({})",
          kConvolutionalExampleDocs);
    } else if (const auto* lstm = l.get_if<Lstm>()) {
      if (lstm->streaming_transform_required) {
        message = fmt::format(
            "encountered streaming LSTM node. Consider calling the streaming transform on your model ({}) if you "
            "want a single LSTM sequence entry per inference, otherwise use quarn_torch.nn.LSTM ({})",
            kConvolutionalExampleDocs, kQuarnTorchLstmDocs);
      } else if (lstm->cell_state_init &&
                 !std::ranges::all_of(lstm->cell_state_init->data(), [](float v) { return v == 0.0f; })) {
        // -0.0 equals zero; a NaN does not.
        message = "non-zero cell state initialization is not supported for non-streaming LSTMs";
      }
    }
    // The node's id goes into the error so it can point at where the problem is.
    if (message) return transform_error::TransformNodeError{id, {}, base::Report(std::move(*message))};
  }
  return std::nullopt;
}

}  // namespace quarn2_compiler_core::nnir::infer_data_dimensions

namespace quarn2_compiler_core::nnir {

using infer_data_dimensions::InferDataDim;

// The default seed is the innermost axis of each input's shape; a scalar shape gives 0.
base::Result<InferDataDim> NNIR::infer_data_dimensions(bool allow_dynamic_weights) const {
  using infer_data_dimensions::innermost;
  if (!inputs_metadata)
    return base::error("internal compiler error: inputs' metadata should be set by the time we infer data dimensions");
  std::vector<std::size_t> seed;
  for (const IOMetadata& m : *inputs_metadata) seed.push_back(innermost(m.shape));
  if (!outputs_metadata)
    return base::error("internal compiler error: outputs' metadata should be set by the time we infer data dimensions");
  std::vector<std::size_t> expected;
  for (const IOMetadata& m : *outputs_metadata) expected.push_back(innermost(m.shape));

  InferDataDim s = InferDataDim::infer_data_dimensions(*this, seed, allow_dynamic_weights);
  if (s.failed) {
    // On failure, a search over other seeds supplies the input and output suggestions.
    auto [ins, outs] = infer_data_dimensions::search_seeds(*this, seed, expected, allow_dynamic_weights);
    return std::unexpected(s.format_combined_error(*this, std::move(ins), std::move(outs)));
  }

  // Inference can succeed and still leave outputs off their innermost axis; each one adds a
  // tracked error and an output suggestion, with no input suggestions.
  const std::vector<Id> outputs = graph.iter_outputs_model_order();
  infer_data_dimensions::Suggestions outs = infer_data_dimensions::output_suggestions(s, outputs, expected);
  for (std::size_t i = 0; i < outs.size(); ++i)
    if (outs[i]) {
      auto& e = s.error("output node must have the data dimension as its innermost dimension");
      e.node = outputs[i];
      e.track_transposes = true;
    }
  if (s.failed)
    return std::unexpected(
        s.format_combined_error(*this, infer_data_dimensions::Suggestions(seed.size()), std::move(outs)));
  return s;
}

// Known nodes map to their axis. A Constant maps to the axis its users required, but only when
// they all agree. Other nodes are left out.
base::Result<DataDimsMap> NNIR::data_dims_map(bool allow_dynamic_weights) const {
  const InferDataDim s = QTRY(infer_data_dimensions(allow_dynamic_weights));
  DataDimsMap out = DataDimsMap::with_capacity(graph.size());
  s.dims.for_each([&](Id id, const infer_data_dimensions::DataDim& d) {
    if (const auto axis = d.axis()) {
      out.insert(id, *axis);
    } else if (d.kind() == infer_data_dimensions::DataDim::Kind::Constant) {
      const auto* reqs = s.requirements.get(id);
      if (reqs == nullptr || reqs->empty()) return;
      // Example: requirements of axes 1 and 1 give 1; axes 1 and 0 leave the constant out.
      const std::size_t first = reqs->front().second;
      if (std::ranges::all_of(*reqs, [&](const auto& r) { return r.second == first; })) out.insert(id, first);
    }
  });
  return out;
}

}  // namespace quarn2_compiler_core::nnir
