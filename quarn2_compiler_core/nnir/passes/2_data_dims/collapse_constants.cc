/*
 * Folds constants into the graph during one rewrite. A Pointwise with only constant operands is
 * evaluated, a product with a zero becomes a zero constant, and a computed operand paired with a
 * one-value constant becomes a Clamp or a WeightedSum. In a WeightedSum, constant inputs merge
 * into one constant input and a bias. InputType sorts each rewritten input into computed,
 * one-value constant (Scalar) and larger constant (Tensor). ExpFeeders is worked out first and
 * keeps scalar rewrites away from values that reach an Exp or Exp2. try_collapse_constants runs
 * fold_node over the graph, turns the first refused operation into an error, then prunes and folds
 * reshaped constants.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/collapse_constants.h"

#include <algorithm>
#include <map>
#include <utility>

#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir {

namespace collapse_constants {

namespace {

using namespace layers;
using Kind = tir::PointwiseOp::Kind;

// Callers pass only ids already known to hold a Constant; any other layer is treated as
// unreachable.
const Constant& constant_at(const NNIR::Graph& graph, Id id) {
  const auto* c = graph[id].layer.get_if<Constant>();
  if (!c) base::unreachable();
  return *c;
}

// Only valid for a Tensor input, whose id names a Constant in graph.
const Array& data_of(const NNIR::Graph& graph, const InputType& t) {
  const auto* tensor = std::get_if<InputType::Tensor>(&t.value);
  if (!tensor) base::unreachable();
  return constant_at(graph, tensor->id).data;
}

// f(a, b) element by element, both broadcast to their common shape.
template <class F>
Array broadcast_zip(const Array& a, const Array& b, F f) {
  // Equal shapes are zipped directly. Otherwise both are broadcast first: [3] and [2, 3] meet at
  // [2, 3], while [3] and [4] have no common shape and stop.
  if (a.shape() == b.shape()) return a.zip(b, f);
  std::optional<Shape> shape = shape_ext::broadcast(a.shape(), b.shape());
  if (!shape)
    base::stopf("internal compiler error: constants of shapes {} and {} cannot be broadcast together",
                nd::shape_text(a.shape()), nd::shape_text(b.shape()));
  return a.broadcast_to(*shape).zip(b.broadcast_to(*shape), f);
}

// Evaluates a binary operation in float for the kinds listed; any other kind is treated as
// unreachable, so callers pass only these.
Array two_constants(Kind kind, const Array& a, const Array& b) {
  switch (kind) {
    case Kind::Add:
      return broadcast_zip(a, b, [](float x, float y) { return x + y; });
    case Kind::Sub:
      return broadcast_zip(a, b, [](float x, float y) { return x - y; });
    case Kind::Mul:
      return broadcast_zip(a, b, [](float x, float y) { return x * y; });
    case Kind::Div:
      return broadcast_zip(a, b, [](float x, float y) { return x / y; });
    // The first operand wins ties (so +0 max -0 is +0) and NaNs.
    case Kind::Max:
      return broadcast_zip(a, b, [](float x, float y) { return y > x ? y : x; });
    case Kind::Min:
      return broadcast_zip(a, b, [](float x, float y) { return y < x ? y : x; });
    default:
      base::unreachable();
  }
}

// The union of two nodes' metadata, so a folded node keeps the metadata of every node it replaces.
NodeMeta meet(NodeMeta a, const NodeMeta& b) { return NodeMeta::union_of(std::move(a), b); }

// The constant keeps the node's name and shape as its expanded shape, so data may be smaller than
// node.dim: single(0.0f) stands for a whole tensor of zeros.
Node folded_constant(const Node& node, Array data, NodeMeta meta) {
  return Node{node.name, Constant{std::move(data), node.dim}, node.dim, std::move(meta)};
}

Array single(float v) { return Array::vector({v}); }

bool is_non_constant(const InputType& t) { return std::holds_alternative<InputType::NonConstant>(t.value); }
bool is_scalar(const InputType& t) { return std::holds_alternative<InputType::Scalar>(t.value); }

Id fold_pointwise(const NNIR& old, const ExpFeeders& exp_feeders, NNIR::ZeroProducts zero_products,
                  NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node, const Pointwise& l,
                  std::optional<std::string>& refused) {
  const Id in0 = l.inputs[0], in1 = l.inputs[1];
  // Types are read from the rewritten graph, so an input that was folded earlier in the same
  // rewrite already counts as a constant.
  const InputType types[2] = {InputType::of(out, map[in0]), InputType::of(out, map[in1])};
  const Kind kind = l.op.kind();

  // Multiplication by zero, whatever the other operand (NaN and infinity
  // included) and wherever the result goes.
  if (kind == Kind::Mul && (types[0].is_zero(out) || types[1].is_zero(out))) {
    // With ZeroProducts::Keep, x · 0 is kept when either side is computed; only a product of two
    // constants folds.
    if (zero_products == NNIR::ZeroProducts::Keep && (is_non_constant(types[0]) || is_non_constant(types[1])))
      return out.add_node_mapping_input_ids(map, node, id);
    // The metadata of the node and both original inputs is merged, read from the old graph.
    NodeMeta meta = meet(meet(node.meta, old.graph[in0].meta), old.graph[in1].meta);
    std::vector<Id> sources{id};
    for (int i = 0; i < 2; ++i)
      if (types[i].is_zero(out)) sources.push_back(l.inputs[i]);
    return out.add_node(folded_constant(node, single(0.0f), std::move(meta)), sources);
  }

  // A unary operation of a constant is evaluated here; its constant is passed in both slots to
  // match the two-slot form.
  if (l.op.is_unary() && !is_non_constant(types[0])) {
    const Id c = map[in0];
    const Array& data = constant_at(out, c).data;
    Array result = l.op.eval(data, data);
    NodeMeta meta = meet(node.meta, out[c].meta);
    return out.add_node(folded_constant(node, std::move(result), std::move(meta)), {id, c});
  }

  if (!l.op.is_unary() && !is_non_constant(types[0]) && !is_non_constant(types[1])) {
    const Id c0 = map[in0], c1 = map[in1];
    Array result = two_constants(kind, constant_at(out, c0).data, constant_at(out, c1).data);
    NodeMeta meta = meet(meet(node.meta, out[c0].meta), out[c1].meta);
    return out.add_node(folded_constant(node, std::move(result), std::move(meta)), {id, c0, c1});
  }

  const bool any_scalar = is_scalar(types[0]) || is_scalar(types[1]);
  // A node is copied unchanged when no operand is a one-value constant (for example a computed
  // operand with a Tensor constant) or when its value reaches an Exp.
  if (!any_scalar || exp_feeders.contains(id)) return out.add_node_mapping_input_ids(map, node, id);

  // One computed operand x and one scalar constant c.
  const bool scalar_first = is_scalar(types[0]);
  // Both-constant nodes returned above, so exactly one operand is a Scalar and the other must be
  // computed.
  if (!(scalar_first ? is_non_constant(types[1]) : is_scalar(types[1]) && is_non_constant(types[0])))
    base::unreachable();
  const float c = std::get<InputType::Scalar>(types[scalar_first ? 0 : 1].value).value;
  const Id x = std::get<InputType::NonConstant>(types[scalar_first ? 1 : 0].value).id;
  const Id k = map[scalar_first ? in0 : in1];

  // The replacement keeps the node's name and shape and merges the node's metadata with that of
  // the scalar constant.
  auto replace = [&](Layer layer) {
    NodeMeta meta = meet(node.meta, out[k].meta);
    return out.add_node(Node{node.name, std::move(layer), node.dim, std::move(meta)}, {id, k});
  };
  auto weighted = [&](float weight, std::optional<float> bias) {
    return replace(WeightedSum{Array::vector({weight}), bias, {x}});
  };
  const std::optional<ActivationPrecision> precision = l.op.activation_precision();
  switch (kind) {
    case Kind::Max:
      // max(x, c) becomes a Clamp with lower bound c, min(x, c) one with upper bound c; both take
      // the operation's precision.
      return replace(Clamp{c, std::nullopt, x, *precision});
    case Kind::Min:
      return replace(Clamp{std::nullopt, c, x, *precision});
    case Kind::Add:
    case Kind::Sub:
    case Kind::Mul:
      // A single-precision operation keeps its own rounding.
      if (*precision == ActivationPrecision::F32) return out.add_node_mapping_input_ids(map, node, id);
      break;
    default:
      // A network a user can build: refused as a failure, not a broken invariant.
      if (!refused) refused = fmt::format("Op {} with a scalar constant input not supported", l.op.debug());
      return out.add_node_mapping_input_ids(map, node, id);
  }
  // Worked results: x + 0 is x itself, x + 3 is WeightedSum weight 1 bias 3, x · 1 is x, x · 2.5
  // is weight 2.5, x - 3 is weight 1 bias -3, 3 - x is weight -1 bias 3, and 0 - x is weight -1
  // with no bias.
  if (kind == Kind::Add) return c == 0.0f ? x : weighted(1.0f, c);
  if (kind == Kind::Mul) return c == 1.0f ? x : weighted(c, std::nullopt);
  if (!scalar_first) return -c == 0.0f ? x : weighted(1.0f, -c);  // x - c
  return weighted(-1.0f, c == 0.0f ? std::nullopt : std::optional<float>(c));  // c - x
}

// A WeightedSum with only computed inputs is copied. Otherwise zero constants are dropped,
// computed inputs are kept with their weights, a Scalar adds weight times value to the bias, and
// Tensor constants are scaled and summed into acc. Example: weights [2, 3] over x and a scalar 4
// with bias 1 give WeightedSum weight [2] over x with bias 1 + 12 = 13.
Id fold_weighted_sum(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node, const WeightedSum& l) {
  std::vector<InputType> types;
  types.reserve(l.inputs.size());
  for (Id in : l.inputs) types.push_back(InputType::of(out, map[in]));
  if (std::all_of(types.begin(), types.end(), is_non_constant)) return out.add_node_mapping_input_ids(map, node, id);

  float bias = l.bias.value_or(0.0f);
  std::vector<Id> kept;
  std::vector<float> kept_weights;
  std::optional<Array> acc;
  std::optional<NodeMeta> constant_meta;
  std::vector<Id> constant_sources{id}, node_sources{id};
  const auto weights = l.weights.data();
  const std::size_t n = std::min(l.inputs.size(), weights.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float w = weights[i];
    const InputType& t = types[i];
    if (t.is_zero(out)) continue;
    if (const auto* x = std::get_if<InputType::NonConstant>(&t.value)) {
      kept.push_back(x->id);
      kept_weights.push_back(w);
    } else if (const auto* s = std::get_if<InputType::Scalar>(&t.value)) {
      const float product = w * s->value;
      bias = bias + product;
      node_sources.push_back(map[l.inputs[i]]);
    } else {
      const Id c = std::get<InputType::Tensor>(t.value).id;
      const Array& data = data_of(out, t);
      // The first tensor starts acc as w times its data; later ones are broadcast against acc and
      // added after scaling.
      if (!acc) {
        acc = data.map([w](float v) { return v * w; });
        constant_meta = out[c].meta;
      } else {
        acc = broadcast_zip(*acc, data, [w](float a, float v) {
          const float product = w * v;
          return a + product;
        });
        constant_meta = meet(*std::move(constant_meta), out[c].meta);
      }
      constant_sources.push_back(c);
      node_sources.push_back(c);
    }
  }

  std::optional<float> kept_bias;
  // With a merged constant, the bias is added into it so that only the constant input, weighted 1,
  // is left; an all-zero result is dropped.
  if (acc) {
    // NaN is not zero and is added; -0.0 is zero and is not.
    if (!(bias == 0.0f)) acc = acc->map([bias](float v) { return v + bias; });
    const auto values = acc->data();
    if (!std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) {
      if (!constant_meta) base::stop("meta should be set if constant input set");
      Node constant{std::nullopt, Constant{*std::move(acc), node.dim}, node.dim, *std::move(constant_meta)};
      kept.push_back(out.add_node(std::move(constant), constant_sources));
      kept_weights.push_back(1.0f);
    }
  } else if (!(bias == 0.0f)) {
    kept_bias = bias;
  }

  // Nothing computed is left: the node becomes a constant holding the bias, or 0, at the node's
  // shape.
  if (kept.empty())
    return out.add_node(folded_constant(node, single(kept_bias.value_or(0.0f)), node.meta), node_sources);
  // One computed input with weight 1 and no bias replaces the node itself: weights [1, 1] over x
  // and an all-zero tensor give x.
  if (kept.size() == 1 && !kept_bias && kept_weights[0] == 1.0f) return kept[0];
  Node sum{node.name, WeightedSum{Array::vector(std::move(kept_weights)), kept_bias, std::move(kept)}, node.dim,
           node.meta};
  return out.add_node(std::move(sum), node_sources);
}

// Layers through which a value travels towards an Exp; a layer not listed here, such as
// WeightedSum, ends the walk in ExpFeeders::of.
bool feeds_values_on(const Layer& layer) {
  return layer.is<Input>() || layer.is<Output>() || layer.is<Constant>() || layer.is<MaxPool1d>() ||
         layer.is<SeqBuffer>() || layer.is<SeqIndex>() || layer.is<Pointwise>() || layer.is<WhereCmp>() ||
         layer.is<Concat>() || layer.is<Clamp>() || layer.is<Slice>() || layer.is<DropTimesteps>() ||
         layer.is<Transpose>() || layer.is<Squeeze>() || layer.is<Unsqueeze>() || layer.is<Broadcast>() ||
         layer.is<Reshape>() || layer.is<BatchNorm>() || layer.is<Scan>() || layer.is<ScanIndex>() ||
         layer.is<TimestepInput>() || layer.is<TimestepOutput>();
}

// Each timestep tag's TimestepOutput; a tag written twice is a broken network.
std::map<std::size_t, Id> timestep_outputs(const NNIR::Graph& graph) {
  // Maps each timestep tag to the one TimestepOutput node that writes it.
  std::map<std::size_t, Id> out;
  for (auto [id, node] : graph.iter())
    if (const auto* l = node.layer.get_if<TimestepOutput>())
      if (!out.emplace(l->timestep_tag, id).second)
        base::stopf("expected a single TimestepOutput per timestep tag, but tag {} has more than one",
                    l->timestep_tag);
  return out;
}

}  // namespace

// A constant with exactly one stored value is a Scalar whatever its expanded shape; so a [4]
// constant stored as one value counts as Scalar.
InputType InputType::of(const NNIR::Graph& graph, Id new_id) {
  const auto* c = graph[new_id].layer.get_if<Constant>();
  if (!c) return {NonConstant{new_id}};
  if (c->data.size() == 1) return {Scalar{c->data.data()[0]}};
  return {Tensor{new_id}};
}

// -0.0 compares equal to zero and counts; NaN does not. A Tensor is zero only when every stored
// value is.
bool InputType::is_zero(const NNIR::Graph& graph) const {
  if (const auto* s = std::get_if<Scalar>(&value)) return s->value == 0.0f;
  if (std::holds_alternative<NonConstant>(value)) return false;
  const auto values = data_of(graph, *this).data();
  return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// Walks backwards from each Exp and Exp2 through inputs whose layers pass values on, marking each
// such input in member_. A TimestepInput also continues at the TimestepOutput with the same tag,
// so values carried round a loop from an earlier timestep are marked too.
ExpFeeders ExpFeeders::of(const NNIR::Graph& graph) {
  const std::map<std::size_t, Id> states_written = timestep_outputs(graph);
  ExpFeeders feeders;
  feeders.member_.assign(graph.size(), false);
  std::vector<bool> visited(graph.size(), false);
  std::vector<Id> stack;
  for (auto [id, node] : graph.iter())
    if (const auto* p = node.layer.get_if<Pointwise>())
      if (p->op.kind() == Kind::Exp || p->op.kind() == Kind::Exp2) stack.push_back(id);
  while (!stack.empty()) {
    const Id id = stack.back();
    stack.pop_back();
    // A node reached twice is expanded once; this also stops the walk when timestep jumps lead
    // round a loop.
    if (visited[id.index]) continue;
    visited[id.index] = true;
    const Node& node = graph[id];
    for (Id in : node.input_ids()) {
      if (!feeds_values_on(graph[in].layer)) continue;
      feeders.member_[in.index] = true;
      stack.push_back(in);
    }
    // The state read at the start of a timestep is what was written at the
    // end of the previous one.
    if (const auto* l = node.layer.get_if<TimestepInput>())
      if (auto it = states_written.find(l->timestep_tag); it != states_written.end()) stack.push_back(it->second);
  }
  return feeders;
}

// Pointwise and WeightedSum nodes are folded; every other node is copied with its inputs remapped.
Id fold_node(const NNIR& old, const ExpFeeders& exp_feeders, NNIR::ZeroProducts zero_products, NNIR::Graph& out,
             const RewriteIdMap& map, Id id, const Node& node, std::optional<std::string>& refused) {
  if (const auto* l = node.layer.get_if<Pointwise>())
    return fold_pointwise(old, exp_feeders, zero_products, out, map, id, node, *l, refused);
  if (const auto* l = node.layer.get_if<WeightedSum>()) return fold_weighted_sum(out, map, id, node, *l);
  return out.add_node_mapping_input_ids(map, node, id);
}

}  // namespace collapse_constants

// A refused operation does not end the rewrite: its node is copied and only the first message is
// kept, then returned as the error. prune then drops nodes that folding left unread before
// reshaped constants are folded.
base::Result<NNIR> NNIR::try_collapse_constants(ZeroProducts zero_products) const {
  namespace cc = collapse_constants;
  const cc::ExpFeeders feeders = cc::ExpFeeders::of(graph);
  std::optional<std::string> refused;
  Graph folded = graph.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    return cc::fold_node(*this, feeders, zero_products, out, map, id, node, refused);
  });
  if (refused) return base::error(*std::move(refused));
  folded.prune();
  return NNIR{std::move(folded), inputs_metadata, outputs_metadata}.replace_reshaped_constants();
}

// Same as try_collapse_constants with its default ZeroProducts, but a refusal stops compilation
// with the message instead of returning an error.
NNIR NNIR::collapse_constants() const {
  auto folded = try_collapse_constants();
  if (!folded) base::stop(folded.error().message());
  return *std::move(folded);
}

}  // namespace quarn2_compiler_core::nnir
