#include "quarn2_compiler_core/nnir/optimise_wherecmp.h"

#include <algorithm>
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

// The operation compared with zero once the comparison's own precision `p`
// is taken into account; nothing when an operation without a precision
// would lose a single-precision comparison.
std::optional<PointwiseOp> compared_op(PointwiseOp q, ActivationPrecision p) {
  if (std::optional<ActivationPrecision> own = q.activation_precision()) {
    const bool f32 = *own == ActivationPrecision::F32 || p == ActivationPrecision::F32;
    return PointwiseOp::of(q.kind(), f32 ? ActivationPrecision::F32 : ActivationPrecision::Bf16);
  }
  if (p == ActivationPrecision::F32) return std::nullopt;
  return q;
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
    if (cmp_l == input_l && cmp_r == input_r)
      return replace(Pointwise{PointwiseOp::max(p), {map[cmp_l], map[cmp_r]}}, {id});
    if (cmp_l == input_r && cmp_r == input_l)
      return replace(Pointwise{PointwiseOp::min(p), {map[input_l], map[input_r]}}, {id});
    // The operation compared with zero, on either side; zero on the left
    // flips the comparison, so the selected inputs swap.
    for (const bool zero_on_right : {true, false}) {
      const Node& zero = old[zero_on_right ? cmp_r : cmp_l];
      const Node& operation = old[zero_on_right ? cmp_l : cmp_r];
      const auto* q = operation.layer.get_if<Pointwise>();
      if (!is_zero_constant(zero) || !q) continue;
      std::optional<PointwiseOp> op = compared_op(q->op, p);
      if (!op) continue;
      const Id first = zero_on_right ? input_l : input_r, second = zero_on_right ? input_r : input_l;
      return replace(WhereCmp{*op, {map[q->inputs[0]], map[q->inputs[1]], map[first], map[second]}},
                     {id, cmp_l, cmp_r});
    }
    return out.add_node_mapping_input_ids(map, node, id);
  });
  rebuilt.prune();
  return {NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata}, changed};
}

}  // namespace quarn2_compiler_core::nnir::optimise_wherecmp
