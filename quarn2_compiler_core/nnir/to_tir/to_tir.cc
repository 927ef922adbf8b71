// The gate from tensors to vectors: every node of an unweaved network becomes
// exactly one TIR node. Layers that only a user-requested transformation can
// remove are refused with a report; layers that an earlier pass of the compile
// road must have removed, and tensor fields that must have been reduced to
// one dimension, are broken invariants.
#include <fmt/format.h>

#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/tir/tir.h"
#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir {

namespace {

namespace tl = tir::layers;
using LayerResult = base::Result<tir::Layer>;

// The single extent of a one-axis shape; other shapes are the user's to fix.
base::Result<std::size_t> one_dimensional(const Shape& shape) {
  // Returns the only extent of a one-axis shape, so [8] gives 8. Any other rank, such as [2, 4],
  // comes back as a recoverable error carrying the shape's text, not a stop, so the caller can
  // report it.
  if (shape.size() != 1) return base::errorf("{} is not 1 dimensional", nd::shape_text(shape));
  return shape[0];
}

// A present array must be a vector (the unweave leaves nothing else).
std::optional<Array> vector_or_stop(const std::optional<Array>& a, const char* message) {
  // An absent array passes through as nullopt. A present array of any rank other than 1 halts
  // compilation through base::stop instead of returning an error.
  if (a && a->ndim() != 1) base::stop(message);
  return a;
}

// A visitor over the node's layer variant, built fresh for each node and applied at once, so the
// held references need only outlive that one call. Each overload does one of three things: returns
// a TIR layer, returns a recoverable error for a layer a user transformation could remove, or
// stops on a broken invariant.
class Lowering {
 public:
  Lowering(const NNIR& net, const Node& node) : net_(net), node_(node) {}

  LayerResult operator()(const layers::Input& l) const {
    // QTRY hands the error from one_dimensional straight back as this layer's result.
    const std::size_t dim = QTRY(one_dimensional(node_.dim));
    return tl::Input{dim, l.model_input_index, l.activation_precision};
  }
  LayerResult operator()(const layers::Output& l) const {
    // Only an Output that concatenates several inputs along a nonzero axis is refused. A single
    // input, or concat_dim 0, passes through unchanged.
    if (l.concat_dim != 0 && l.inputs.size() != 1) return base::error("NNIR should have been unweaved.");
    return tl::Output{l.model_output_index, l.inputs, l.activation_precision};
  }
  LayerResult operator()(const layers::Constant& l) const {
    // The node's own shape, not the data's shape, sets the vector length n.
    const std::size_t n = QTRY(one_dimensional(node_.dim));
    std::span<const float> values = l.data.data();
    // -0.0 == 0.0 holds and NaN == 0.0 does not; no values at all are zeros.
    if (std::ranges::all_of(values, [](float x) { return x == 0.0f; })) return tl::Zeros{n};
    // The all-zero test runs first, so a single stored 0 becomes Zeros and not a Constant. A
    // single nonzero value is repeated: data [2.5] with n = 4 gives [2.5, 2.5, 2.5, 2.5].
    if (values.size() == 1) return tl::Constant{Array::full({n}, values[0])};
    // Data with exactly n values of any shape is flattened, so [2, 3] with n = 6 becomes [6]. Five
    // values with n = 6 is an internal error.
    if (values.size() != n)
      base::stopf("internal compiler error: Constant data of shape {} cannot be reshaped to [{}]",
                  nd::shape_text(l.data.shape()), n);
    return tl::Constant{l.data.reshape({n})};
  }
  LayerResult operator()(const layers::Linear& l) const {
    return tl::Linear{l.weight, l.weight_precision, l.bias, l.input};
  }
  LayerResult operator()(const layers::DynamicLinear& l) const {
    // The NNIR input id list is wrapped as it stands; the weight-row loading and the bias are
    // copied over.
    return tl::DynamicLinear{tir::DynamicLinearInputs{l.inputs.ids}, l.load_weight_rows, l.bias};
  }
  LayerResult operator()(const layers::MatMul&) const {
    // A stop marks a layer that an earlier pass must already have removed. A returned error marks
    // one the user can remove by choosing a transformation.
    base::stop("MatMuls should be dealt with in normalise_matmuls");
  }
  LayerResult operator()(const layers::MxV&) const { base::stop("MxVs should be dealt with in unweave"); }
  LayerResult operator()(const layers::NonStreamingConv1d&) const {
    base::stop("NonStreamingConv1d should be unweaved");
  }
  LayerResult operator()(const layers::MaxPool1d&) const {
    base::stop("MaxPool1d should be lowered by handle_maxpool1d before to_tir");
  }
  LayerResult operator()(const layers::Conv1d&) const {
    // A plain Conv1d is refused with a report, because only the Streaming transformation turns it
    // into a form this lowering accepts.
    return base::error("cannot convert Conv1d node; consider applying Streaming transformation first");
  }
  LayerResult operator()(const layers::StreamingConv1d&) const { base::stop("StreamingConv1d should be unweaved"); }
  LayerResult operator()(const layers::UnweavedConv1d& l) const {
    // weight (output channels, input channels per group, taps): one matrix
    // of its own per tap, in tap order.
    const Array& w = *l.weight;
    // For a weight of shape [16, 4, 3], taps is 3, and matrix k is w[:, :, k] with shape [16, 4].
    const std::size_t taps = w.len(2);
    std::vector<tir::SharedMatrix> weights;
    // Reserving the tap count up front means the loop below never reallocates.
    weights.reserve(taps);
    for (std::size_t k = 0; k < taps; ++k) weights.emplace_back(w.index_axis(2, k));
    return tl::Conv1d{std::move(weights), l.weight_precision, l.bias, l.inputs, l.groups};
  }
  LayerResult operator()(const layers::SeqBuffer& l) const {
    // A zero-length buffer is treated as a compiler bug, not a user error.
    if (l.size == 0) base::stop("internal compiler error: SeqBuffer size should be non-zero");
    // The second field is left value-initialised; the optional initial value must already be a
    // vector.
    return tl::SeqBuffer{l.size,
                         {},
                         vector_or_stop(l.initial_value, "SeqBuffer initial value should be 1D after unweaving"),
                         l.input,
                         l.activation_precision};
  }
  LayerResult operator()(const layers::SeqIndex& l) const {
    // The buffer's shape is [vector length, buffer length]; index 0 is the
    // oldest vector, so the newest (offset 0) is index L - 1. An index not
    // below L wraps to an offset the shape inference refuses.
    const Shape& buffer = net_.graph[l.input].dim;
    // L is read from axis 1 of the input buffer's shape. With L = 5, index 4 maps to offset 0 and
    // index 0 maps to offset 4.
    const std::uint64_t len = base::at(buffer, 1);
    return tl::SeqIndex{l.input, len - 1 - std::uint64_t{l.index}, l.activation_precision};
  }
  LayerResult operator()(const layers::LayerNorm& l) const {
    // By this point the affine parts must already have been taken out, so only epsilon and the
    // input reach TIR.
    if (l.normalized_shape.size() != 1) base::stop("internal compiler error: LayerNorm expects 1D normalized_shape");
    if (l.weight) base::stop("internal compiler error: weight should be removed before TIR conversion");
    if (l.bias) base::stop("internal compiler error: bias should be removed before TIR conversion");
    return tl::LayerNorm{l.epsilon, l.input};
  }
  LayerResult operator()(const layers::RMSNorm& l) const {
    // RMSNorm carries no bias field to check; only weight must be gone.
    if (l.normalized_shape.size() != 1) base::stop("internal compiler error: RMSNorm expects 1D normalized_shape");
    if (l.weight) base::stop("internal compiler error: weight should be removed before TIR conversion");
    return tl::RMSNorm{l.epsilon, l.input};
  }
  LayerResult operator()(const layers::Pointwise& l) const { return tl::Pointwise{l.op, l.inputs}; }
  LayerResult operator()(const layers::WhereCmp& l) const { return tl::WhereCmp{l.op, l.inputs}; }
  LayerResult operator()(const layers::ReduceSum&) const {
    base::stop("ReduceSum should be dealt with in resolve_reducesum_on_datadim and unweave");
  }
  LayerResult operator()(const layers::WeightedSum& l) const { return tl::WeightedSum{l.weights, l.bias, l.inputs}; }
  LayerResult operator()(const layers::Concat& l) const { return tl::Concat{l.inputs, l.activation_precision}; }
  LayerResult operator()(const layers::Clamp& l) const {
    return tl::Clamp{l.min, l.max, l.input, l.activation_precision};
  }
  LayerResult operator()(const layers::Slice& l) const {
    // A single index becomes the half-open range [ix, ix + 1), so ix = 3 gives [3, 4). A range
    // keeps its begin and end as they are.
    const auto [start, end] = std::visit(
        [](const auto& s) -> std::pair<std::size_t, std::size_t> {
          if constexpr (std::same_as<std::decay_t<decltype(s)>, SliceIndex::Index>)
            return {s.ix, s.ix + 1};
          else
            return {s.begin, s.end};
        },
        l.slice.value);
    return tl::Slice{l.input, start, end, l.activation_precision};
  }
  LayerResult operator()(const layers::DropTimesteps&) const {
    return base::error("cannot convert DropTimesteps node; consider applying Streaming transformation first");
  }
  // Transpose has no suggested transformation, so its report names none.
  LayerResult operator()(const layers::Transpose&) const { return base::error("cannot convert Transpose node"); }
  LayerResult operator()(const layers::Lstm&) const {
    return base::error("cannot convert Lstm node; consider applying Streaming transformation first");
  }
  LayerResult operator()(const layers::StreamingLstm& l) const {
    // The tag is checked before the dereference in the initialiser below. The hidden state starts
    // as an empty vector.
    if (!l.cell_state_tag) base::stop("StreamingLstm should have a cell state tag after unweave");
    tl::Lstm out{.input = l.input,
                 .weight_precision = l.weight_precision,
                 .weights_ih = l.weights_ih,
                 .bias_ih = l.bias_ih,
                 .weights_hh = l.weights_hh,
                 .bias_hh = l.bias_hh,
                 .hidden_state = Array::vector({}),
                 .cell_state_tag = *l.cell_state_tag};
    // Both initial states are assigned after construction so that vector_or_stop can check each
    // one.
    out.hidden_state_init = vector_or_stop(l.hidden_state_init, "In tir conversion, initial state should be Array1");
    out.cell_state_init = vector_or_stop(l.cell_state_init, "In tir conversion, initial cell state should be Array1");
    return out;
  }
  LayerResult operator()(const layers::LstmCell& l) const {
    // As with StreamingLstm, the cell state tag must be set before it is dereferenced.
    if (!l.cell_state_tag) base::stop("LstmCell should have a cell state tag after unweave");
    return tl::LstmCell{l.inputs,     l.weight_precision, l.weights_ih,      l.bias_ih,
                        l.weights_hh, l.bias_hh,          *l.cell_state_tag, l.reset_cell_state};
  }
  LayerResult operator()(const layers::Squeeze&) const { base::stop("Squeeze nodes should be removed in unweave"); }
  LayerResult operator()(const layers::Unsqueeze&) const { base::stop("Unsqueeze nodes should be removed in unweave"); }
  LayerResult operator()(const layers::Broadcast& l) const {
    // The source shape is looked up in the graph, because the layer itself stores only the target
    // shape.
    const Shape& from = net_.graph[l.input].dim;
    base::assert_eq(from, Shape{1},
                    "internal compiler error: input to TIR broadcast must be a scalar. This should have been resolved "
                    "in unweave");
    base::assert_eq(l.shape.size(), std::size_t{1},
                    "internal compiler error: TIR broadcast must only broadcast to a 1D tensor. This should have been "
                    "resolved in unweave");
    // With the checks passed, a target shape of [8] gives a Broadcast of length 8.
    return tl::Broadcast{l.input, l.shape[0], l.activation_precision};
  }
  LayerResult operator()(const layers::Reshape&) const { base::stop("Reshape nodes should be removed in unweave"); }
  LayerResult operator()(const layers::BatchNorm&) const {
    // BatchNorm returns an error rather than stopping, so it appears in the to_tir report.
    return base::error("Batchnorms should be dealt with in remove_batchnorms");
  }
  LayerResult operator()(const layers::Scan&) const {
    base::stop("Scan nodes should be removed in streaming transformation");
  }
  LayerResult operator()(const layers::ScanIndex&) const {
    base::stop("ScanIndex nodes should be removed in streaming transformation");
  }
  LayerResult operator()(const layers::TimestepInput& l) const {
    // The initial state as one row, in row-major order.
    return tl::TimestepInput{l.timestep_tag, l.initial_state.reshape({1, l.initial_state.size()}),
                             l.activation_precision};
  }
  LayerResult operator()(const layers::TimestepOutput& l) const {
    return tl::TimestepOutput{l.input, l.timestep_tag, l.activation_precision};
  }

 private:
  const NNIR& net_;
  const Node& node_;
};

}  // namespace

// try_rewrite calls the lambda once per node with the output graph built so far and the map from
// old ids to new ids. Each node lowers to exactly one TIR node, which keeps the node's name and
// meta and has its input ids rewritten through the map.
base::Result<tir::LoweredTIR> NNIR::to_tir_internal() const {
  using Out = tir::LoweredTIR;
  auto lowered =
      graph.try_rewrite<Out::Node>([&](Out::Graph& out, const ml_graph::RewriteIdMap& map, Id id,
                                       const Node& node) -> std::expected<Id, transform_error::TransformNodeError> {
        LayerResult layer = std::visit(Lowering(*this, node), node.layer.variant());
        // A failed lowering is tagged with the id of the node that caused it; the middle field is
        // left empty.
        if (!layer) return std::unexpected(transform_error::TransformNodeError{id, {}, std::move(layer).error()});
        return out.add_node_mapping_input_ids(map, Out::Node{node.name, *std::move(layer), {}, node.meta}, id);
      });
  // The per-node error is turned into a report under the pass name to_tir, with the source graph
  // supplied so the report can point at nodes.
  if (!lowered) return std::unexpected(transform_error::into_report(std::move(lowered).error(), "to_tir", graph));
  // Input and output metadata are carried over unchanged alongside the lowered graph.
  return Out{inputs_metadata, outputs_metadata, *std::move(lowered)};
}

}  // namespace quarn2_compiler_core::nnir
