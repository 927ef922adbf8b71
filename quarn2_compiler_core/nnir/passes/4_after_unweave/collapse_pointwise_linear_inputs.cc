// Folds an element-wise addition or multiplication by a constant into the
// linear layer right after it (into the layer's bias or columns) or right
// before it (into its bias or rows), one layer of folding per step.
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"

namespace quarn2_compiler_core::nnir {

namespace {

using namespace layers;
using namespace linear_folding;
using Kind = tir::PointwiseOp::Kind;

constexpr const char* kAddNot1d = "Pointwise addition should be broadcast to 1d";
constexpr const char* kMulNot1d = "Pointwise mul should be broadcast to 1d";

// The constant as a vector of `n` elements: a single element stands for all
// of them; any other length makes the fold be skipped.
std::optional<std::vector<float>> constant_of_length(const Constant& c, std::size_t n, const char* not_1d) {
  std::vector<float> v = constant_vector(c, not_1d);
  if (v.size() == n) return v;
  if (v.size() == 1) return std::vector<float>(n, v[0]);
  return std::nullopt;
}

Array zeros(std::size_t n) { return Array::zeros({n}); }

// x ⊕ c feeding the linear layer: the constant goes into its bias or columns
// (columns that the weights' format must still hold, a finite bias).
std::optional<Id> fold_pointwise_input(NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node,
                                       const Linear& l, bool allow) {
  if (!weights_may_change(l, allow)) return std::nullopt;
  const Id p_id = map[l.input];
  const auto* p = out[p_id].layer.get_if<Pointwise>();
  if (!p) return std::nullopt;
  const Kind kind = p->op.kind();
  const bool add = kind == Kind::Add;
  if (!add && !(kind == Kind::Mul && p->op.activation_precision() == ActivationPrecision::Bf16)) return std::nullopt;
  Id c_id = p->inputs[0], x = p->inputs[1];
  if (!out[c_id].layer.is<Constant>()) {
    std::swap(c_id, x);
    if (!out[c_id].layer.is<Constant>()) return std::nullopt;
  }
  const Array& w = *l.weight;
  const std::optional<std::vector<float>> c =
      constant_of_length(*out[c_id].layer.get_if<Constant>(), w.len(1), add ? kAddNot1d : kMulNot1d);
  if (!c) return std::nullopt;
  Linear folded{l.weight, l.weight_precision, l.bias, x};
  if (add) {
    folded.bias = plus(mat_vec(w, *c), l.bias ? l.bias->data() : zeros(w.len(0)).data());
    if (!bias_holds(folded.bias)) return std::nullopt;
  } else {
    Array weight = scale_columns(w, *c);
    if (!precision_holds(weight, l.weight_precision)) return std::nullopt;
    folded.weight = std::move(weight);
  }
  return out.add_node(Node{node.name, std::move(folded), node.dim, node.meta}, {id, p_id, c_id});
}

// Linear(x) ⊕ c: the constant goes into the layer's bias or rows (rows that
// the weights' format must still hold, a finite bias), when the layer has no
// other user.
std::optional<Id> fold_pointwise_output(const NNIR::Graph& old,
                                        const dense_hash_map::map::DenseHashMap<Id, std::size_t>& users,
                                        NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node,
                                        const Pointwise& p, bool allow) {
  const Kind kind = p.op.kind();
  if ((kind != Kind::Add && kind != Kind::Mul) || p.op.activation_precision() != ActivationPrecision::Bf16)
    return std::nullopt;
  const std::size_t elements = nd::size_of(node.dim);
  base::assert_eq(elements, node.dim.empty() ? std::size_t{0} : node.dim.back(),
                  "Unweave should have happened before collapsing pointwise linear inputs");
  Id c_id = p.inputs[0], l_id = p.inputs[1];
  if (!old[c_id].layer.is<Constant>()) std::swap(c_id, l_id);
  if (!old[c_id].layer.is<Constant>() || !old[l_id].layer.is<Linear>()) return std::nullopt;
  const Linear& l = *old[l_id].layer.get_if<Linear>();
  if (*users.get(l_id) > 1) return std::nullopt;
  const bool add = kind == Kind::Add;
  if (!add && !weights_may_change(l, allow)) return std::nullopt;
  const Array& w = *l.weight;
  const std::optional<std::vector<float>> c =
      constant_of_length(*old[c_id].layer.get_if<Constant>(), w.len(0), add ? kAddNot1d : kMulNot1d);
  if (!c) return std::nullopt;
  Linear folded{l.weight, l.weight_precision, l.bias, map[l.input]};
  if (add) {
    folded.bias = l.bias ? plus(*l.bias, *c) : Array::vector(*c);
  } else {
    Array weight = scale_rows(*c, w);
    if (!precision_holds(weight, l.weight_precision)) return std::nullopt;
    folded.weight = std::move(weight);
    if (l.bias) folded.bias = times(*l.bias, *c);
  }
  if (!bias_holds(folded.bias)) return std::nullopt;
  const Node& linear = old[l_id];
  return out.add_node(Node{linear.name, std::move(folded), old[p.inputs[0]].dim, linear.meta}, {c_id, l_id, id});
}

}  // namespace

std::pair<NNIR, bool> NNIR::collapse_pointwise_linear_inputs_step(bool allow_mixed_precision_fusion) const {
  const auto users = graph.num_users_map();
  bool changed = false;
  Graph rebuilt = graph.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    std::optional<Id> folded;
    if (const auto* l = node.layer.get_if<Linear>())
      folded = fold_pointwise_input(out, map, id, node, *l, allow_mixed_precision_fusion);
    else if (const auto* p = node.layer.get_if<Pointwise>())
      folded = fold_pointwise_output(graph, users, out, map, id, node, *p, allow_mixed_precision_fusion);
    if (!folded) return out.add_node_mapping_input_ids(map, node, id);
    changed = true;
    return *folded;
  });
  rebuilt.prune();
  return {NNIR{std::move(rebuilt), inputs_metadata, outputs_metadata}, changed};
}

}  // namespace quarn2_compiler_core::nnir
