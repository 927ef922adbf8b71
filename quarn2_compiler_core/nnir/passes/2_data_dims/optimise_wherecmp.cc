#include "quarn2_compiler_core/nnir/passes/2_data_dims/optimise_wherecmp.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quarn2_compiler_core::nnir::optimise_wherecmp {

namespace {

using namespace layers;
using tir::PointwiseOp;
using Kind = PointwiseOp::Kind;

// Every stored element equals 0.0 (-0.0 does, NaN does not; no elements
// count as zero).
bool is_zero_constant(const Node& node) {
  const auto* c = node.layer.get_if<Constant>();
  if (!c) return false;
  const auto values = c->data.data();
  return std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; });
}

// The subtraction compared with zero once the comparison's own precision `p`
// is taken into account. Only a subtraction moves into the comparison: the
// select takes its left input where the operands are equal or the result's
// sign bit is clear, which is "q >= 0" for q = u - v alone (u + u, max(u, u)
// and min(u, u) can be negative, u · v gives -0.0 on the single-precision
// VM, and the other operations set no comparison flags on the accelerator).
std::optional<PointwiseOp> compared_subtraction(PointwiseOp q, ActivationPrecision p) {
  if (q.kind() != Kind::Sub) return std::nullopt;
  const bool f32 = *q.activation_precision() == ActivationPrecision::F32 || p == ActivationPrecision::F32;
  return PointwiseOp::sub(f32 ? ActivationPrecision::F32 : ActivationPrecision::Bf16);
}

// A comparison with a NaN is false, but the select takes its left input
// where the subtraction gives a NaN: where a compared constant holds NaNs,
// their elements select the right input at compile time. Gives nothing when
// neither compared value is such a constant.
std::optional<Id> fold_nan_comparison(const NNIR::Graph& old, NNIR::Graph& out, const ml_graph::RewriteIdMap& map,
                                      Id id, const Node& node, const WhereCmp& w) {
  const auto [cmp_l, cmp_r, input_l, input_r] = w.inputs;
  for (const bool constant_on_right : {true, false}) {
    const Id c_id = constant_on_right ? cmp_r : cmp_l;
    const auto* c = old[c_id].layer.get_if<Constant>();
    if (!c) continue;
    const auto values = c->data.data();
    const auto nans = std::count_if(values.begin(), values.end(), [](float v) { return std::isnan(v); });
    if (nans == 0) continue;
    if (old[input_r].dim != node.dim) return std::nullopt;
    if (static_cast<std::size_t>(nans) == values.size()) return map[input_r];
    // Some elements: the comparison with the NaNs replaced by zeros, then a
    // constant mask (-1 at the NaNs, 0 elsewhere) compared with zero.
    auto constant = [&](Array data) {
      return out.add_node(Node{old[c_id].name, Constant{std::move(data), c->expanded_dim}, old[c_id].dim, old[c_id].meta},
                          {c_id});
    };
    const Id cleared = constant(c->data.map([](float v) { return std::isnan(v) ? 0.0f : v; }));
    const Id mask = constant(c->data.map([](float v) { return std::isnan(v) ? -1.0f : 0.0f; }));
    const Id zeros = constant(Array::zeros(c->data.shape()));
    const Id l = map[cmp_l], r = map[cmp_r];
    const Id compared = out.add_node(
        Node{node.name,
             WhereCmp{w.op, {constant_on_right ? l : cleared, constant_on_right ? cleared : r, map[input_l], map[input_r]}},
             node.dim, node.meta},
        {id, c_id});
    return out.add_node(Node{node.name, WhereCmp{w.op, {mask, zeros, compared, map[input_r]}}, node.dim, node.meta},
                        {id, c_id});
  }
  return std::nullopt;
}

}  // namespace

std::pair<NNIR, bool> sweep(const NNIR& net) {
  const NNIR::Graph& old = net.graph;
  bool changed = false;
  NNIR::Graph rebuilt = old.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    const auto* w = node.layer.get_if<WhereCmp>();
    if (!w || w->op.kind() != Kind::Sub) return out.add_node_mapping_input_ids(map, node, id);
    const ActivationPrecision p = *w->op.activation_precision();
    const auto [cmp_l, cmp_r, input_l, input_r] = w->inputs;
    auto replace = [&](Layer layer, std::initializer_list<Id> sources) {
      changed = true;
      return out.add_node(Node{node.name, std::move(layer), node.dim, node.meta}, sources);
    };
    if (const std::optional<Id> folded = fold_nan_comparison(old, out, map, id, node, *w)) {
      changed = true;
      return *folded;
    }
    if (cmp_l == input_l && cmp_r == input_r)
      return replace(Pointwise{PointwiseOp::max(p), {map[cmp_l], map[cmp_r]}}, {id});
    if (cmp_l == input_r && cmp_r == input_l)
      return replace(Pointwise{PointwiseOp::min(p), {map[input_l], map[input_r]}}, {id});
    // A subtraction compared with zero, on either side: u - v >= 0 is
    // u >= v, and 0 >= u - v is v >= u (ties select the left input either
    // way).
    for (const bool zero_on_right : {true, false}) {
      const Node& zero = old[zero_on_right ? cmp_r : cmp_l];
      const Node& operation = old[zero_on_right ? cmp_l : cmp_r];
      const auto* q = operation.layer.get_if<Pointwise>();
      if (!is_zero_constant(zero) || !q) continue;
      std::optional<PointwiseOp> op = compared_subtraction(q->op, p);
      if (!op) continue;
      const Id u = map[q->inputs[zero_on_right ? 0 : 1]], v = map[q->inputs[zero_on_right ? 1 : 0]];
      return replace(WhereCmp{*op, {u, v, map[input_l], map[input_r]}}, {id, cmp_l, cmp_r});
    }
    return out.add_node_mapping_input_ids(map, node, id);
  });
  rebuilt.prune();
  return {NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata}, changed};
}

}  // namespace quarn2_compiler_core::nnir::optimise_wherecmp
