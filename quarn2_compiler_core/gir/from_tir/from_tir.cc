/*
 * Lowers a TIR graph to a GIR. from_tir converts the IO metadata and gathers each TimestepInput's
 * state, then lowers the TIR nodes in stored order. For each node, NodeLowering picks an arm by
 * the layer variant, adds GIR nodes and records in the id map the node standing for the result,
 * which later arms read back through in(). TirLoweringContext carries what all nodes share: the
 * builder, the weight, bias and activation-function stores, the shared-matrix cache, and the
 * stateful-tensor and timestep bookkeeping. Last, graph inputs and outputs are mapped, precision
 * conversions added and constant conversions folded.
 */
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"

#include <algorithm>
#include <span>
#include <vector>

#include "base/overloaded.h"

#include "quarn2_compiler_core/gir/from_tir/add_activation_precision_conversion_nodes.h"
#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/passes/2_products/constant_fold.h"

namespace quarn2_compiler_core::gir {

namespace {

using precision::ActivationPrecision;
using precision::WeightPrecision;
using activation_functions::ActivationFunction;
using TirKind = tir::PointwiseOp::Kind;

using base::Overloaded;

// Operations whose result the pointwise unit produces in bf16 whatever the
// operation's own precision.
bool always_half(TirKind k) {
  // The listed kinds return true; every other kind, Exp2 included, takes its precision from the
  // op.
  switch (k) {
    case TirKind::Div:
    case TirKind::Recip:
    case TirKind::RecipSqrt:
    case TirKind::Tanh:
    case TirKind::Sigmoid:
    case TirKind::Silu:
    case TirKind::Softplus:
    case TirKind::Gelu:
      return true;
    default:
      return false;
  }
}

ActivationOutputFeatures pointwise_features(const tir::PointwiseOp& op, std::size_t m) {
  // Always-half kinds ignore the op's precision; for example a Tanh marked single still gets half
  // features. Other kinds use the op's precision, falling back to bf16 when it gives none.
  if (always_half(op.kind())) return ActivationOutputFeatures::half(m);
  return ActivationOutputFeatures::of(op.activation_precision().value_or(ActivationPrecision::Bf16), m);
}

// The output features a node of this TIR kind gets unless its arm says
// otherwise.
ActivationOutputFeatures default_features(const tir::Layer& layer, std::size_t m) {
  // Zeros and Constant default to single precision, and pointwise and comparison layers follow
  // pointwise_features. Any other layer with an activation_precision member uses it, and the rest
  // get half.
  return std::visit(
      Overloaded{
          [&](const tir::layers::Zeros&) { return ActivationOutputFeatures::single(m); },
          [&](const tir::layers::Constant&) { return ActivationOutputFeatures::single(m); },
          [&](const tir::layers::Pointwise& l) { return pointwise_features(l.op, m); },
          [&](const tir::layers::WhereCmp& l) { return pointwise_features(l.op, m); },
          [&](const auto& l) {
            // The requires-expression is checked per layer type at compile time, so only types
            // that have the member instantiate the first branch.
            if constexpr (requires { l.activation_precision; })
              return ActivationOutputFeatures::of(l.activation_precision, m);
            else
              return ActivationOutputFeatures::half(m);  // the compute kinds
          },
      },
      layer.variant());
}

// A 1-D array of n copies of v: repeated(0.5f, 3) is [0.5, 0.5, 0.5]. It spreads a scalar bias
// over a vector or a block.
nd::Array<float> repeated(float v, std::size_t n) { return nd::Array<float>::full({n}, v); }

// The per-node step: the TIR node being lowered and the common assembly of
// the nodes made for it.
class NodeLowering {
 public:
  // m_ is the TIR node's second dimension, the vector length the default features use. features_
  // is computed once here and used by add() whenever no features are passed.
  NodeLowering(TirLoweringContext& ctx, GirGraph& graph, ml_graph::RewriteIdMap& id_map, Id tir_id,
               const tir::TIR::Node& node)
      : ctx_(ctx),
        graph_(graph),
        id_map_(id_map),
        tir_id_(tir_id),
        node_(node),
        m_(node.dim[1]),
        bs_(ctx.block_size),
        features_(default_features(node.layer, m_)) {}

  // std::visit calls the arm overload for the layer's alternative, so every TIR layer type needs
  // an arm for this to compile. An arm's error is returned unchanged.
  base::Result<void> lower() { return std::visit([this](const auto& l) { return arm(l); }, node_.layer.variant()); }

 private:
  // The TIR input must already have been lowered and recorded, which holds only when producers
  // come before consumers in node order.
  Id in(Id tir_input) const { return id_map_[tir_input]; }
  // Each call takes a fresh id from the shared builder, so each activation-producing node gets its
  // own.
  GirActivationId act() { return ctx_.builder.new_activation_id(); }
  Id add(Layer layer, std::optional<OutputFeatures> features = std::nullopt, GirCore core = GirCore::unallocated(),
         NodeClamp clamp = {}) {
    // Every node added here carries the TIR node's meta and traces back to the TIR node alone.
    return graph_.add_node(Node{std::move(layer), clamp, features ? *features : OutputFeatures(features_), core,
                                node_.meta},
                           {tir_id_});
  }
  // Only recorded nodes are visible to later arms; side nodes such as TimestepSink are added but
  // never recorded.
  void record(Id gir_id) { id_map_.insert(tir_id_, gir_id); }
  GirWeightInfo weight(const nd::Array<float>& matrix, WeightPrecision p) {
    // The matrix is converted into bs_-sized blocks at precision p; find_or_add_weight may hand
    // back the id of an equal entry already stored.
    return {ctx_.gir.weights.find_or_add_weight(weights::Weights::from_array(matrix, bs_, p))};
  }
  // The same for a matrix the layer may share with others: the store's
  // entry for it comes back for every later sharer. The store only adds
  // entries, so the first equal entry in id order it gave stays the first.
  GirWeightInfo weight(const tir::SharedMatrix& matrix, WeightPrecision p) {
    // The cache key is the matrix's address plus the precision, so one matrix at two precisions
    // gets two entries. A hit skips converting the matrix again. Only matrices without a NaN are
    // cached, with the matrix handle stored beside its id.
    const auto key = std::pair(&*matrix, p);
    if (const auto it = ctx_.shared_weights.find(key); it != ctx_.shared_weights.end()) return {it->second.second};
    weights::Weights w = weights::Weights::from_array(*matrix, bs_, p);
    // A matrix holding a NaN equals no entry: every sharer gets its own.
    const bool equals_itself = !w.content_key().has_nan;
    const GirWeightId id = ctx_.gir.weights.find_or_add_weight(std::move(w));
    if (equals_itself) ctx_.shared_weights.emplace(key, std::pair(matrix, id));
    return {id};
  }
  GirBiasId bias(nd::Array<float> values) {
    // The values are split and padded into bs_-sized blocks before the store looks for an equal
    // bias.
    return ctx_.gir.biases.find_or_add_bias(weights::Bias::split_and_pad(std::move(values), bs_));
  }
  std::optional<GirBiasId> bias(const std::optional<nd::Array<float>>& values) {
    // An absent bias stays absent rather than becoming a zero bias.
    if (!values) return std::nullopt;
    return bias(*values);
  }
  const ActivationOutputFeatures& activation_of(Id gir_id, const char* message) const {
    const ActivationOutputFeatures* f = graph_[gir_id].output_features.activation();
    // A node with weight outputs has no activation features; the lowering stops with the caller's
    // message instead of returning an error.
    if (f == nullptr) base::stop(message);
    return *f;
  }
  Id mxv(mxv::MxVMode mode, GirWeightInfo w, std::optional<GirBiasId> b,
         std::optional<OutputFeatures> features = std::nullopt) {
    // Features default to this node's; callers pass their own when the product's length is not m_,
    // as the norm scale and LSTM gates do.
    return add(layers::MxV{mode, w, b, act()}, features);
  }
  Id sum(std::vector<Id> inputs, std::optional<LstmPostOp> post_op = std::nullopt) {
    // The third Sum field is left empty; post_op is set only by the LSTM arms.
    return add(layers::Sum{std::move(inputs), act(), std::nullopt, post_op});
  }

  // ---- Compute layers ----

  base::Result<void> arm(const tir::layers::Linear& l) {
    // One matrix-vector product reading its input from the buffer, with the layer's optional bias.
    const GirWeightInfo w = weight(l.weight, l.weight_precision);
    const std::optional<GirBiasId> b = bias(l.bias);
    record(mxv(mxv::MxVMode::standard_buffer_only(in(l.input)), w, b));
    return {};
  }

  base::Result<void> arm(const tir::layers::DynamicLinear& l) {
    // The last input is the vector, and every input before it is a row source for the weight
    // write. A single input therefore gives a WeightWrite with no rows.
    base::check(!l.inputs.ids.empty(), "a DynamicLinear needs its vector operand");
    const Id x = in(l.inputs.ids.back());
    const std::size_t n = graph_[x].output_features.unwrap_activation().num_elements;
    const DynamicWeightOrder order = l.load_weight_rows ? DynamicWeightOrder::RowWise : DynamicWeightOrder::ColWise;
    // next_id is read before the emplace, so the slot is registered under the id the store would
    // give next, and the MxV names it as its weight.
    const GirWeightId slot = ctx_.gir.weights.next_id();
    // The slot holds an m_ by n matrix filled at run time and loaded by rows or columns as the
    // layer asks. For example, a vector of 8 with 4 outputs gives WeightWrite features {4, 8}.
    ctx_.gir.weights.id_to_weights.emplace(slot, weights::WeightSlot::dynamic_weights({bs_, n, m_, order}));
    std::vector<Id> rows;
    for (std::size_t i = 0; i + 1 < l.inputs.ids.size(); ++i) rows.push_back(in(l.inputs.ids[i]));
    const Id w = add(layers::WeightWrite{std::move(rows), {slot}, order}, WeightOutputFeatures{{m_, n}},
                     GirCore::unneeded());
    std::optional<GirBiasId> b;
    // The layer's bias is one scalar, repeated over the m_ outputs.
    if (l.bias) b = bias(repeated(*l.bias, m_));
    record(mxv(mxv::MxVMode::standard_with_dynamic_weight(x, w), {slot}, b));
    return {};
  }

  base::Result<void> arm(const tir::layers::Conv1d& l) {
    // Tap k multiplies weights[k] by inputs[k]; inputs beyond the tap count are not read.
    base::check(!l.weights.empty() && l.inputs.size() >= l.weights.size(), "a Conv1d needs an input per tap");
    std::vector<Id> taps;
    if (l.groups == 1) {
      for (std::size_t k = 0; k < l.weights.size(); ++k) {
        const GirWeightInfo w = weight(l.weights[k], l.weight_precision);
        const Id x = in(l.inputs[k]);
        // Only the first tap carries the bias, so the Sum adds it once.
        const std::optional<GirBiasId> b = k == 0 ? bias(l.bias) : std::nullopt;
        taps.push_back(mxv(mxv::MxVMode::standard_buffer_only(x), w, b));
      }
      record(sum(std::move(taps)));
      return {};
    }
    const std::size_t rows = l.weights[0]->len(0), cols = l.weights[0]->len(1);
    // A grouped conv is accepted only when each weight is a single column and rows / groups, in
    // integer division, is 1. Anything else returns an error to the caller.
    if (cols != 1 || rows / l.groups != 1)
      return base::error("Only convs with groups=1 or groups=c_in=c_out are supported currently");
    // Depthwise: each tap's diagonal, kept as the diagonal blocks stacked.
    const std::size_t nb = (rows + bs_ - 1) / bs_;
    std::optional<GirBiasId> b0;
    if (l.bias)
      b0 = ctx_.gir.biases.find_or_add_bias(
          weights::Bias{rows, weights::BiasType::multi_block(hw::core::AccumBlock::split_and_pad(*l.bias, bs_))});
    for (std::size_t k = 0; k < l.weights.size(); ++k) {
      // nb rounds the channels up to whole blocks: 5 channels with bs_ 4 give nb 2, an 8 by 4
      // array. Channel c goes to row c, column c % bs_, so each bs_ by bs_ block is diagonal over
      // its channels. Channel 5 lands at (5, 1), the second block's entry (1, 1).
      nd::Array<float> diag = nd::Array<float>::zeros({nb * bs_, bs_});
      for (std::size_t c = 0; c < rows; ++c) diag.at({c, c % bs_}) = l.weights[k]->at({c, 0});
      const GirWeightInfo w = weight(diag, l.weight_precision);
      // The bias, already split into blocks, goes on the first tap only.
      taps.push_back(mxv(mxv::MxVMode::block_diagonal(in(l.inputs[k])), w, k == 0 ? b0 : std::nullopt));
    }
    record(sum(std::move(taps)));
    return {};
  }

  // Variance plus epsilon in one block, its reciprocal root, repeated to the
  // vector length: the scale shared by LayerNorm and RMSNorm.
  Id inverse_root_scale(Id squares, float n, float epsilon) {
    // Every entry of the bs_ by bs_ weight is 1/n, 0.25 for a vector of 4. Each output of the
    // product is therefore 1/n times a sum of squares, and epsilon is added through the bias.
    const GirWeightInfo mean = weight(nd::Array<float>::full({bs_, bs_}, 1.0f / n), WeightPrecision::Bf16);
    const GirBiasId eps = bias(repeated(epsilon, bs_));
    const ActivationOutputFeatures block = ActivationOutputFeatures::half(bs_);
    const Id v = mxv(mxv::MxVMode::repeat_weight_over_row(squares), mean, eps, block);
    const Id i = add(layers::Pointwise{{v, v}, PointwiseOp::RecipSqrt, act()}, block);
    // No features are passed, so RepeatBlock takes the node's default length and spreads the
    // one-block scale back to m_.
    return add(layers::RepeatBlock{i}, std::nullopt, GirCore::unneeded());
  }

  base::Result<void> arm(const tir::layers::LayerNorm& l) {
    const Id x = in(l.input);
    // n is the input's element count, not m_; an input with weight outputs stops here.
    const float n = static_cast<float>(activation_of(x, "input to LayerNorm should be an activation").num_elements);
    // SubtractMean gets a block whose entries are all -1/n. Its output s is squared, turned into
    // the shared scale and multiplied back onto s.
    const GirWeightInfo neg_mean = weight(nd::Array<float>::full({bs_, bs_}, -1.0f / n), WeightPrecision::Bf16);
    const Id s = add(layers::SubtractMean{x, neg_mean, act()});
    const Id q = add(layers::Pointwise{{s, s}, PointwiseOp::Mul, act()});
    const Id p = inverse_root_scale(q, n, l.epsilon);
    record(add(layers::Pointwise{{s, p}, PointwiseOp::Mul, act()}));
    return {};
  }

  base::Result<void> arm(const tir::layers::RMSNorm& l) {
    const Id x = in(l.input);
    const float n = static_cast<float>(activation_of(x, "input to RMSNorm should be an activation").num_elements);
    // Same chain as LayerNorm without SubtractMean: the squares of x feed the scale directly.
    const Id q = add(layers::Pointwise{{x, x}, PointwiseOp::Mul, act()});
    const Id p = inverse_root_scale(q, n, l.epsilon);
    record(add(layers::Pointwise{{x, p}, PointwiseOp::Mul, act()}));
    return {};
  }

  // Whether this node's features are single decides how Exp2 lowers; the TIR inputs are mapped to
  // GIR ids first.
  base::Result<std::pair<std::array<Id, 2>, PointwiseOp>> unit_args(const tir::PointwiseOp& op, Id a, Id b) {
    return pointwise_args_from_tir(ctx_.gir, ctx_.builder, graph_, ctx_.num_paf, tir_id_, node_,
                                   features_.kind == ActivationOutputFeatures::Kind::Single, m_, op, {in(a), in(b)});
  }

  base::Result<void> arm(const tir::layers::Pointwise& l) {
    // Div and Exp return their error here through QTRY before anything is recorded. A
    // single-precision Exp2 has already added its two partial nodes by then.
    auto [ids, op] = QTRY(unit_args(l.op, l.inputs[0], l.inputs[1]));
    record(add(layers::Pointwise{ids, op, act()}));
    return {};
  }

  base::Result<void> arm(const tir::layers::WhereCmp& l) {
    // The op applies to the first two inputs; the third and fourth are mapped and passed as the
    // Cmp's last two operands.
    auto [ids, op] = QTRY(unit_args(l.op, l.inputs[0], l.inputs[1]));
    const Id c = in(l.inputs[2]), d = in(l.inputs[3]);
    record(add(layers::Cmp{{ids[0], ids[1], c, d}, op, act()}));
    return {};
  }

  base::Result<void> arm(const tir::layers::WeightedSum& l) {
    base::assert_eq(l.weights.size(), l.inputs.size(), "a WeightedSum has one weight per input");
    std::vector<Id> products;
    for (std::size_t i = 0; i < l.inputs.size(); ++i) {
      const Id x = in(l.inputs[i]);
      nd::Array<float> diag = nd::Array<float>::zeros({bs_, bs_});
      // Each input gets a bs_ by bs_ diagonal holding its scalar weight; weight 3 with bs_ 2 gives
      // [[3, 0], [0, 3]]. The mode repeats that block over the input's diagonal blocks.
      for (std::size_t j = 0; j < bs_; ++j) diag.at({j, j}) = l.weights.data()[i];
      const GirWeightInfo w = weight(diag, WeightPrecision::Bf16);
      std::optional<GirBiasId> b;
      // The scalar bias is repeated to m_ and rides on the first product only.
      if (i == 0 && l.bias) b = bias(repeated(*l.bias, m_));
      products.push_back(mxv(mxv::MxVMode::repeat_weight_over_diagonal(x), w, b));
    }
    record(sum(std::move(products)));
    return {};
  }

  // ---- Data movement, state and IO ----

  base::Result<void> arm(const tir::layers::Input& l) {
    // The node reads the whole model input given by the index, as the slice [0, m_).
    base::assert_eq(l.dim, m_, "an Input's length is its vector length");
    record(add(layers::Input{SliceOrBroadcast::slice(0, m_), l.model_input_index, act()}, std::nullopt,
               GirCore::input()));
    return {};
  }

  base::Result<void> arm(const tir::layers::Output& l) {
    std::vector<Id> ids;
    for (Id i : l.inputs) ids.push_back(in(i));
    // Output nodes keep every mapped input in order and get an unneeded core.
    record(add(layers::Output{l.model_output_index, std::move(ids)}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  base::Result<void> arm(const tir::layers::Zeros& l) {
    base::assert_eq(l.dim, m_, "a Zeros' length is its vector length");
    record(add(layers::Zeros{m_}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  base::Result<void> arm(const tir::layers::Constant& l) {
    base::assert_eq(l.data.size(), m_, "a Constant's length is its vector length");
    const auto d = l.data.data();
    // The values are copied into the node, which gets an input core and its own activation id.
    record(add(layers::Constant{act(), std::vector<float>(d.begin(), d.end())}, std::nullopt, GirCore::input()));
    return {};
  }

  base::Result<void> arm(const tir::layers::Concat& l) {
    std::vector<Id> ids;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    for (Id i : l.inputs) {
      const Id id = in(i);
      ids.push_back(id);
      // Each concat piece is its whole input, from 0 to its length; an input with weight outputs
      // stops the lowering.
      slices.emplace_back(0, activation_of(id, "inputs to Concat should be activations").num_elements);
    }
    record(add(layers::Concat{std::move(ids), act(), std::move(slices)}));
    return {};
  }

  base::Result<void> arm(const tir::layers::Clamp& l) {
    const Id x = in(l.input);
    // The clamp rides on a Noop reading x; canonical_clamp decides the stored form of min and max.
    record(add(layers::Noop{{x}, act()}, std::nullopt, GirCore::unallocated(), canonical_clamp(l.min, l.max)));
    return {};
  }

  base::Result<void> arm(const tir::layers::Slice& l) {
    const Id x = in(l.input);
    const Node& source = graph_[x];
    const ActivationOutputFeatures& f = activation_of(x, "input to Slice should be an activation");
    // A slice covering the whole input adds no node: the TIR id maps straight to the input's node.
    if (l.start == 0 && l.end == f.num_elements) {
      record(x);
      return {};
    }
    const auto* model_input = source.layer.get_if<layers::Input>();
    // A slice of a model-input slice becomes a narrower model input. With the source at slice(2,
    // 10) and the layer at [1, 4), the new Input reads slice(3, 6).
    if (model_input != nullptr && model_input->slice.is_slice()) {
      // Read the part straight from the model input rather than slicing.
      const std::size_t a = model_input->slice.start;
      // The new input traces to both the TIR node and the source node and keeps the source's
      // precision. It is registered as a graph input, while the source node stays.
      const Id id = graph_.add_node(
          Node{layers::Input{SliceOrBroadcast::slice(a + l.start, a + l.end), model_input->model_input_index, act()},
               {}, ActivationOutputFeatures::of(f.precision(), l.end - l.start), GirCore::input(), node_.meta},
          {tir_id_, x});
      graph_.set_input(id);
      record(id);
      return {};
    }
    record(add(layers::Slice{x, SliceOrBroadcast::slice(l.start, l.end), act()}));
    return {};
  }

  base::Result<void> arm(const tir::layers::Broadcast& l) {
    base::assert_eq(l.len, m_, "a Broadcast's length is its vector length");
    const Id x = in(l.input);
    // The element count of one block depends on the layer's precision. The Slice broadcasts that
    // many elements before RepeatBlock fills the vector length.
    const std::size_t block_elements = precision::num_memory_elements_to_num_elements(l.activation_precision, bs_);
    const Id s = add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(0), act()},
                     ActivationOutputFeatures::of(l.activation_precision, block_elements));
    record(add(layers::RepeatBlock{s}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  base::Result<void> arm(const tir::layers::SeqBuffer& l) {
    // Each SeqBuffer gets a new tag. Its TIR id maps to no GIR node, only to this tag, so only
    // SeqIndex can reach it.
    const GirStatefulTensorTag tag = ctx_.builder.new_stateful_tensor_tag();
    const ActivationInitialValues init =
        l.initial_value ? ActivationInitialValues::from_array(*l.initial_value) : ActivationInitialValues::zeros(m_);
    const Id x = in(l.input);
    // The sink holds buffer_size copies of the initial values, or zeros of length m_ when the
    // layer gives none.
    add(layers::TimestepSink{x, tag, std::vector<InitialValues>(l.buffer_size, InitialValues(init))}, std::nullopt,
        GirCore::unneeded());
    ctx_.stateful_tensor_tag_by_tir_id[tir_id_] = tag;
    // SeqIndex with offset 0 reads x itself through this entry, so the SeqBuffer must be lowered
    // before any SeqIndex on it.
    ctx_.gir_id_by_stateful_tensor_tag[tag] = x;
    return {};
  }

  base::Result<void> arm(const tir::layers::SeqIndex& l) {
    auto it = ctx_.stateful_tensor_tag_by_tir_id.find(l.input);
    if (it == ctx_.stateful_tensor_tag_by_tir_id.end())
      base::stop("SeqIndex should index a SeqBuffer with corresponding tag");
    const GirStatefulTensorTag tag = it->second;
    // Offset 0 reuses the buffered node itself and adds nothing; a missing tag-to-node entry
    // stops.
    if (l.offset == 0) {
      auto current = ctx_.gir_id_by_stateful_tensor_tag.find(tag);
      if (current == ctx_.gir_id_by_stateful_tensor_tag.end()) base::stop("no entry found for key");
      record(current->second);
      return {};
    }
    // Other offsets read that many steps back under the buffer's tag.
    record(add(layers::PreviousTimestep{static_cast<std::size_t>(l.offset), tag}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  base::Result<void> arm(const tir::layers::TimestepInput& l) {
    // A timestep tag gives the same stateful tag in TimestepInput and TimestepOutput, which links
    // the read of the previous step to the sink that writes it.
    const GirStatefulTensorTag tag = ctx_.builder.find_or_add_stateful_tensor_tag(l.timestep_tag);
    record(add(layers::PreviousTimestep{1, tag}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  base::Result<void> arm(const tir::layers::TimestepOutput& l) {
    auto it = ctx_.timestep_states.find(l.timestep_tag);
    if (it == ctx_.timestep_states.end())
      base::stop("Corresponding TimestepInput not found or two TimestepOutputs with the same timestep tag");
    // The state gathered by from_tir is moved out and erased. A second TimestepOutput on the tag,
    // or one with no TimestepInput, therefore stops.
    nd::Array<float> state = std::move(it->second);
    ctx_.timestep_states.erase(it);
    const Id x = in(l.input);
    const GirStatefulTensorTag tag = ctx_.builder.find_or_add_stateful_tensor_tag(l.timestep_tag);
    // Row by row: the array is row-major.
    const auto init = ActivationInitialValues::from_array(nd::Array<float>::vector(std::move(state).into_vec()));
    record(add(layers::TimestepSink{x, tag, {InitialValues(init)}}, std::nullopt, GirCore::unneeded()));
    return {};
  }

  // ---- LSTM ----

  // The weights are padded straight from the layer's matrices in the
  // interleaved row order, never copied whole in that order first.
  struct Gates {
    // References into the layer's matrices: a Gates value must not outlive the layer it was built
    // from.
    const nd::Array<float>& whh;
    const nd::Array<float>& wih;
    // Row orders from interleaved_ifgo_rows; the weights are read in these orders when they are
    // built.
    std::vector<std::size_t> whh_rows, wih_rows;
    std::optional<nd::Array<float>> bhh, bih;
  };
  template <class L>
  static Gates interleaved(const L& l) {
    // Row orders and biases are interleaved per gate; absent biases stay absent.
    Gates g{*l.weights_hh, *l.weights_ih, interleaved_ifgo_rows(l.weights_hh->len(0)),
            interleaved_ifgo_rows(l.weights_ih->len(0)), std::nullopt, std::nullopt};
    if (l.bias_hh) g.bhh = interleave_ifgo_biases(*l.bias_hh);
    if (l.bias_ih) g.bih = interleave_ifgo_biases(*l.bias_ih);
    return g;
  }
  Id gate_product(Id x, const nd::Array<float>& w, std::span<const std::size_t> rows,
                  const std::optional<nd::Array<float>>& b, WeightPrecision p) {
    // Weights are built from the rows in the interleaved order. The output has 4 * m_ half
    // elements, four per hidden unit.
    const GirWeightInfo wi{ctx_.gir.weights.find_or_add_weight(weights::Weights::from_array_rows(w, rows, bs_, p))};
    const std::optional<GirBiasId> bi = bias(b);
    return mxv(mxv::MxVMode::standard_buffer_only(x), wi, bi, ActivationOutputFeatures::half(4 * m_));
  }

  base::Result<void> arm(const tir::layers::Lstm& l) {
    const Gates g = interleaved(l);
    // tau links the sink below to prev, so prev reads this node's sum from the previous step.
    const GirStatefulTensorTag tau = ctx_.builder.new_stateful_tensor_tag();
    const Id prev = add(layers::PreviousTimestep{1, tau}, std::nullopt, GirCore::unneeded());
    const Id h = gate_product(prev, g.whh, g.whh_rows, g.bhh, l.weight_precision);
    const Id x = gate_product(in(l.input), g.wih, g.wih_rows, g.bih, l.weight_precision);
    // Each Lstm needs a cell-state tag the builder does not know yet; a second Lstm with the same
    // tag stops here.
    if (ctx_.builder.cell_states.contains(l.cell_state_tag.value))
      base::stop("LSTM nodes shouldn't share cell states");
    const GirCellStateId sigma = ctx_.builder.find_or_add_cell_state(l.cell_state_tag.value);
    if (l.cell_state_init) {
      const auto d = l.cell_state_init->data();
      // An initial cell state is stored only if some entry is non-zero; a NaN counts as non-zero
      // because the test is !(v == 0).
      if (std::any_of(d.begin(), d.end(), [](float v) { return !(v == 0.0f); }))
        ctx_.gir.cell_state_initialisations.insert(sigma, *l.cell_state_init);
    }
    // The sum adds both gate products and applies the post-op on cell state sigma without reset.
    // It is both the recorded result and what the sink stores.
    const Id s = sum({h, x}, LstmPostOp{sigma, false});
    record(s);
    const ActivationInitialValues init = l.hidden_state_init ? ActivationInitialValues::from_array(*l.hidden_state_init)
                                                             : ActivationInitialValues::zeros(m_);
    // The hidden initial values, or zeros of length m_, are what prev gives at the first step.
    add(layers::TimestepSink{s, tau, {InitialValues(init)}}, std::nullopt, GirCore::unneeded());
    return {};
  }

  base::Result<void> arm(const tir::layers::LstmCell& l) {
    const Gates g = interleaved(l);
    // inputs[0] is the vector and inputs[1] the hidden state. Unlike Lstm, the cell state may
    // already exist, so cells can share one.
    const Id hh = gate_product(in(l.inputs[1]), g.whh, g.whh_rows, g.bhh, l.weight_precision);
    const Id xi = gate_product(in(l.inputs[0]), g.wih, g.wih_rows, g.bih, l.weight_precision);
    const GirCellStateId sigma = ctx_.builder.find_or_add_cell_state(l.cell_state_tag.value);
    // The reset flag comes from the layer; Lstm always passes false.
    record(sum({xi, hh}, LstmPostOp{sigma, l.reset_cell_state}));
    return {};
  }

  // Shared with every other node's lowering; the arms write ids, weights, biases and tags into it.
  TirLoweringContext& ctx_;
  GirGraph& graph_;
  ml_graph::RewriteIdMap& id_map_;
  Id tir_id_;
  // A reference to the node lower_tir_node holds by value, valid for the whole of lower().
  const tir::TIR::Node& node_;
  std::size_t m_;
  std::size_t bs_;
  ActivationOutputFeatures features_;
};

program::IOMetadata convert_metadata(const tir::IOMetadata& m) {
  // Shape entries widen to uint64; the streaming dimension and precision pass through as they are.
  return program::IOMetadata{std::vector<std::uint64_t>(m.shape.begin(), m.shape.end()), m.streaming_dimension,
                             m.precision};
}

}  // namespace

base::Result<std::pair<std::array<Id, 2>, PointwiseOp>> pointwise_args_from_tir(
    Gir& gir, GirBuilder& builder, GirGraph& graph, std::uint64_t max_paf, Id source_id,
    const tir::TIR::Node& source_node, bool single_precision, std::size_t len, const tir::PointwiseOp& op,
    std::array<Id, 2> inputs) {
  using Result = std::pair<std::array<Id, 2>, PointwiseOp>;
  // Activation functions go through the GIR's table, with find_or_add given max_paf.
  auto paf = [&](ActivationFunction f) { return Result{inputs, PointwiseOp::Paf(gir.activation_funcs.find_or_add(f, max_paf))}; };
  switch (op.kind()) {
    case TirKind::Add: return Result{inputs, PointwiseOp::Add};
    case TirKind::Sub: return Result{inputs, PointwiseOp::Sub};
    case TirKind::Mul: return Result{inputs, PointwiseOp::Mul};
    case TirKind::Max: return Result{inputs, PointwiseOp::Max};
    case TirKind::Min: return Result{inputs, PointwiseOp::Min};
    case TirKind::Recip: return Result{inputs, PointwiseOp::Recip};
    case TirKind::RecipSqrt: return Result{inputs, PointwiseOp::RecipSqrt};
    // Div and Exp return errors that the caller's QTRY passes up.
    case TirKind::Div: return base::error("PointwiseOp::Div not supported in hardware");
    case TirKind::Exp: return base::error("PointwiseOp::Exp not supported in hardware");
    case TirKind::Exp2: {
      using hw::instr::PointwiseExp2Mode;
      // In half precision Exp2 is one High-mode op on the original inputs.
      if (!single_precision) return Result{inputs, PointwiseOp::Exp2(PointwiseExp2Mode::High)};
      // In single precision the unit gives the two factors of 2^x separately.
      auto half = [&](PointwiseExp2Mode mode) {
        // Each partial reads the original inputs, has single features of length len and traces to
        // the source TIR node.
        return graph.add_node(Node{layers::Pointwise{inputs, PointwiseOp::Exp2(mode), builder.new_activation_id()}, {},
                                   ActivationOutputFeatures::single(len), GirCore::unallocated(), source_node.meta},
                              {source_id});
      };
      const Id a = half(PointwiseExp2Mode::High);
      const Id b = half(PointwiseExp2Mode::Low);
      // The caller's node multiplies the two partials, so it reads a and b instead of the original
      // inputs.
      return Result{{a, b}, PointwiseOp::Mul};
    }
    case TirKind::Tanh: return paf(ActivationFunction::tanh());
    case TirKind::Sigmoid: return paf(ActivationFunction::sigmoid());
    case TirKind::Silu: return paf(ActivationFunction::silu());
    case TirKind::Softplus: return paf(ActivationFunction::softplus());
    // Gelu uses the exact form unless the op says approximate.
    case TirKind::Gelu: return paf(ActivationFunction::gelu(op.approximate().value_or(false)));
  }
  // Reached only for a kind value outside the listed cases.
  base::unreachable();
}

base::Result<void> lower_tir_node(TirLoweringContext& context, GirGraph& graph, ml_graph::RewriteIdMap& id_map,
                                  Id tir_id, tir::TIR::Node node) {
  // node is taken by value, so the reference NodeLowering keeps stays valid for the call.
  return NodeLowering(context, graph, id_map, tir_id, node).lower();
}

std::vector<std::size_t> interleaved_ifgo_rows(std::size_t rows) {
  base::check(rows % 4 == 0, "assertion failed: weights.dim().0.is_multiple_of(4)");
  const std::size_t h = rows / 4;
  std::vector<std::size_t> order(rows);
  // Output row i takes gate i % 4 at unit i / 4. With rows 8 (h 2) the order is 0, 2, 4, 6, 1, 3,
  // 5, 7, so each unit's four gate rows sit together.
  for (std::size_t i = 0; i < rows; ++i) order[i] = (i % 4) * h + i / 4;
  return order;
}

nd::Array<float> interleave_ifgo_biases(const nd::Array<float>& biases) {
  base::check(biases.size() % 4 == 0, "assertion failed: biases.dim().is_multiple_of(4)");
  const std::size_t h = biases.size() / 4;
  // The same reordering for a bias vector: [i0, i1, f0, f1, g0, g1, o0, o1] becomes [i0, f0, g0,
  // o0, i1, f1, g1, o1].
  return nd::Array<float>::from_fn({4 * h}, [&](const nd::Index& i) { return biases.data()[(i[0] % 4) * h + i[0] / 4]; });
}

base::Result<Gir> from_tir(tir::TIR tir, std::uint64_t block_size, std::uint64_t num_paf) {
  // Missing metadata stops the compile instead of returning an error.
  if (!tir.inputs_metadata) base::stop("TIR inputs' metadata should be set");
  if (!tir.outputs_metadata) base::stop("TIR outputs' metadata should be set");
  Gir gir;
  for (const auto& m : *tir.inputs_metadata) gir.inputs_metadata.push_back(convert_metadata(m));
  for (const auto& m : *tir.outputs_metadata) gir.outputs_metadata.push_back(convert_metadata(m));

  GirBuilder builder;
  TirLoweringContext context{builder, block_size, gir, num_paf};
  // States are gathered before any node is lowered, so a TimestepOutput finds them wherever it
  // sits. A later TimestepInput with the same tag replaces an earlier state.
  for (const auto& node : tir.graph.nodes)
    if (const auto* l = node.layer.get_if<tir::layers::TimestepInput>())
      context.timestep_states.insert_or_assign(l->timestep_tag, l->state);

  // The GIR graph gets a new generation and takes over the TIR node trace; the id map translates
  // from the TIR generation to it.
  GirGraph graph(ml_graph::new_generation(), std::move(tir.graph.node_trace));
  auto id_map = ml_graph::RewriteIdMap::with_capacity(tir.graph.size(), tir.graph.generation, graph.generation);
  // Nodes are lowered in stored order, and the first failing node's error is returned at once.
  for (std::size_t i = 0; i < tir.graph.nodes.size(); ++i)
    QTRY(lower_tir_node(context, graph, id_map, tir.graph.id_at(i), std::move(tir.graph.nodes[i])));
  // TIR inputs and outputs whose ids have no GIR node, such as a SeqBuffer's, are skipped.
  for (Id id : tir.graph.inputs)
    if (auto n = id_map.get(id)) graph.set_input(*n);
  for (Id id : tir.graph.outputs)
    if (auto n = id_map.get(id)) graph.insert_output(*n);
  gir.graph = std::move(graph);
  // Conversions are added first so that folding can find the conversions that read constants.
  return fold_constant_precision_conversions(add_activation_precision_conversion_nodes(std::move(gir)));
}

// Forwards to the free function with the same arguments.
base::Result<Gir> Gir::from_tir(tir::TIR tir, std::uint64_t block_size, std::uint64_t num_paf) {
  return gir::from_tir(std::move(tir), block_size, num_paf);
}

}  // namespace quarn2_compiler_core::gir
