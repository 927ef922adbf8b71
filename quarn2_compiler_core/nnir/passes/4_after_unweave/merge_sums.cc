// Flattens weighted sums: terms of single-use additions, subtractions and
// nested sums are pulled into the sum that uses them (collapse_sums), and
// the scalars of single-input sums are moved out of products
// (swap_mul_sum). Both end by merging the terms of one input into one
// weight, inputs in node order.
#include <algorithm>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

using namespace layers;
using Kind = tir::PointwiseOp::Kind;
using UserCounts = dense_hash_map::map::DenseHashMap<Id, std::size_t>;

struct Term {
  float weight;
  Id id;  // of the new graph
};

// The terms gathered for one weighted sum.
struct Terms {
  std::vector<Term> terms;
  float bias;
  std::vector<Id> sources;

  Terms(Id sum, const WeightedSum& s) : bias(s.bias.value_or(0.0f)), sources{sum} {}
  void add(float w, Id id) { terms.push_back({w, id}); }

  // One input per distinct node, in node order, its weights summed in the
  // order gathered; a zero weight stays, a zero bias goes.
  Id merge(NNIR::Graph& out, const Node& sum) && {
    std::stable_sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
      return std::pair(a.id.index, a.id.generation) < std::pair(b.id.index, b.id.generation);
    });
    std::vector<float> weights;
    std::vector<Id> inputs;
    for (std::size_t i = 0; i < terms.size();) {
      float w = 0.0f;
      std::size_t j = i;
      for (; j < terms.size() && terms[j].id == terms[i].id; ++j) w = w + terms[j].weight;
      weights.push_back(w);
      inputs.push_back(terms[i].id);
      i = j;
    }
    std::optional<float> merged_bias;
    if (!(bias == 0.0f)) merged_bias = bias;
    return out.add_node(Node{sum.name, WeightedSum{Array::vector(std::move(weights)), merged_bias, std::move(inputs)},
                             sum.dim, sum.meta},
                        sources);
  }
};

// The (weight, input) pairs of a sum; the shorter list bounds them.
template <class F>
void for_each_pair(const WeightedSum& s, F f) {
  const auto w = s.weights.data();
  const std::size_t n = std::min(w.size(), s.inputs.size());
  for (std::size_t i = 0; i < n; ++i) f(w[i], s.inputs[i]);
}

std::size_t users_of(const UserCounts& users, Id old_id) {
  const std::size_t* n = users.get(old_id);
  if (!n) base::stop("no entry found for key");
  return *n;
}

}  // namespace

NNIR NNIR::collapse_sums() const {
  const UserCounts users = graph.num_users_map();
  Graph rebuilt = graph.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    const auto* s = node.layer.get_if<WeightedSum>();
    if (!s) return out.add_node_mapping_input_ids(map, node, id);
    Terms t(id, *s);
    for_each_pair(*s, [&](float w, Id input) {
      const Id n_id = map[input];
      const Layer& n = out[n_id].layer;
      const bool single_use = users_of(users, input) == 1;
      const auto* p = n.get_if<Pointwise>();
      if (p && single_use && (p->op.kind() == Kind::Add || p->op.kind() == Kind::Sub)) {
        t.add(w, p->inputs[0]);
        t.add(p->op.kind() == Kind::Add ? w : -w, p->inputs[1]);
        t.sources.push_back(n_id);
      } else if (const auto* inner = n.get_if<WeightedSum>(); inner && (single_use || inner->inputs.size() == 1)) {
        for_each_pair(*inner, [&](float v, Id x) { t.add(w * v, x); });
        const float product = w * inner->bias.value_or(0.0f);
        t.bias = t.bias + product;
        t.sources.push_back(n_id);
      } else {
        t.add(w, n_id);
      }
    });
    return std::move(t).merge(out, node);
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), inputs_metadata, outputs_metadata};
}

NNIR NNIR::swap_mul_sum() const {
  const UserCounts users = graph.num_users_map();
  // New id -> the old node it stands for (copies and rebuilt sums only).
  dense_hash_map::map::DenseHashMap<Id, Id> old_of;
  auto old_users = [&](Id new_id) {
    const Id* o = old_of.get(new_id);
    if (!o) base::stop("no entry found for key");
    return users_of(users, *o);
  };
  Graph rebuilt = graph.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    const auto* s = node.layer.get_if<WeightedSum>();
    if (!s) {
      const Id copy = out.add_node_mapping_input_ids(map, node, id);
      old_of.insert(copy, id);
      return copy;
    }
    Terms t(id, *s);
    for_each_pair(*s, [&](float w, Id input) {
      const Id m = map[input];
      const Node& n = out[m];
      const auto* p = n.layer.get_if<Pointwise>();
      if (!p || p->op.kind() != Kind::Mul || old_users(m) > 1) return t.add(w, m);
      // An operand a·x + α that is a single-input sum the product may take
      // apart: used only here, or without a bias to leave behind.
      struct Absorbed {
        float scale;
        Id x;
        std::optional<float> bias;
      };
      auto absorbed = [&](Id operand) -> std::optional<Absorbed> {
        const auto* inner = out[operand].layer.get_if<WeightedSum>();
        if (!inner || inner->inputs.size() != 1) return std::nullopt;
        if (!(old_users(operand) == 1 || !inner->bias)) return std::nullopt;
        return Absorbed{base::at(inner->weights.data(), 0), inner->inputs[0], inner->bias};
      };
      const std::optional<Absorbed> first = absorbed(p->inputs[0]), second = absorbed(p->inputs[1]);
      if (!first && !second) return t.add(w, m);
      if (first) t.sources.push_back(p->inputs[0]);
      if (second) t.sources.push_back(p->inputs[1]);
      t.sources.push_back(m);
      const Id x = first ? first->x : p->inputs[0], y = second ? second->x : p->inputs[1];
      const Id product = out.add_node(
          Node{n.name, Pointwise{tir::PointwiseOp::mul(*p->op.activation_precision()), {x, y}}, n.dim, n.meta}, {m});
      float scale = w;
      if (first) scale = scale * first->scale;
      if (second) scale = scale * second->scale;
      t.add(scale, product);
      if (first && first->bias) {
        const float f = second ? second->scale : 1.0f;
        const float fa = f * *first->bias;
        t.add(fa * w, y);
      }
      if (second && second->bias) {
        const float f = first ? first->scale : 1.0f;
        const float fb = f * *second->bias;
        t.add(fb * w, x);
      }
      if (first && first->bias && second && second->bias) {
        const float ab = *first->bias * *second->bias;
        const float product_bias = ab * w;
        t.bias = t.bias + product_bias;
      }
    });
    const Id merged = std::move(t).merge(out, node);
    old_of.insert(merged, id);
    return merged;
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), inputs_metadata, outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir
