/*
 * Gives every rank-0 node the one-element shape [1] before data dimensions are inferred. run first
 * marks which nodes have rank 0 and returns the network untouched when only constants do. It then
 * checks each node that has rank 0 or reads a rank-0 input against the kinds that keep their
 * meaning on [1], and refuses the first in iteration order that does not. Only after that does it
 * rewrite the marked nodes in place through promoted.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/promote_rank_zero.h"

#include <utility>
#include <vector>

#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir::promote_rank_zero {

namespace {

using namespace layers;

// The kinds whose rank-0 form means the same on a one-element vector.
bool takes_rank_zero(const Layer& l) {
  // Any other kind met with a rank-0 result or input makes run fail at that node.
  return l.is<Input>() || l.is<Output>() || l.is<Constant>() || l.is<Pointwise>() || l.is<WhereCmp>() ||
         l.is<WeightedSum>() || l.is<Clamp>() || l.is<Broadcast>() || l.is<Reshape>() || l.is<Squeeze>() ||
         l.is<Unsqueeze>() || l.is<ReduceSum>();
}

// `node` restated with the shape [1] where it had rank 0, over inputs of
// shape [1] where they had rank 0.
Node promoted(const Node& node) {
  const Shape one{1};
  Node out = node;
  // Only an empty shape changes; a node that merely reads a rank-0 input keeps its own shape.
  if (out.dim.empty()) out.dim = one;
  Layer& l = out.layer;
  if (auto* c = l.get_if<Constant>()) {
    if (c->expanded_dim.empty()) c->expanded_dim = one;
  } else if (auto* r = l.get_if<Reshape>()) {
    r->shape = out.dim;
  } else if (auto* b = l.get_if<Broadcast>()) {
    b->shape = out.dim;
  } else if (const auto* s = l.get_if<Squeeze>()) {
    // Left as they are, a Squeeze to [] or an Unsqueeze of a now one-element input would give the
    // wrong rank, so both become a Reshape to the node's own shape. For example, an Unsqueeze of a
    // scalar at axis 0 stays [1] rather than becoming [1, 1].
    l = Layer(Reshape{s->input, out.dim, s->activation_precision});
  } else if (const auto* u = l.get_if<Unsqueeze>()) {
    l = Layer(Reshape{u->input, out.dim, u->activation_precision});
  } else if (auto* r = l.get_if<ReduceSum>()) {
    // Keeping the reduced axis turns a sum of [4] to [] into a sum to [1].
    r->keepdim = true;
  }
  return out;
}

}  // namespace

base::Result<NNIR> run(NNIR net) {
  const NNIR::Graph& g = net.graph;
  std::vector<bool> rank_zero(g.size(), false);
  bool any_computed = false;
  for (auto [id, node] : g.iter()) {
    rank_zero[id.index] = node.dim.empty();
    any_computed |= node.dim.empty() && !node.layer.is<Constant>();
  }
  // Returning here leaves the graph and its generation untouched.
  if (!any_computed) return net;

  std::vector<bool> reads(g.size(), false);
  for (auto [id, node] : g.iter()) {
    std::vector<Id> rank_zero_inputs;
    for (Id x : node.input_ids())
      if (rank_zero[x.index]) rank_zero_inputs.push_back(x);
    reads[id.index] = !rank_zero_inputs.empty();
    // A node is checked only when it has rank 0 or reads a rank-0 input; the report lists exactly
    // those rank-0 inputs.
    if ((!rank_zero[id.index] && !reads[id.index]) || takes_rank_zero(node.layer)) continue;
    base::Report report(fmt::format("{} does not take values of shape [] (one element); reshape them to [1] first",
                                    node.layer.kind_name()));
    return std::unexpected(transform_error::into_report(
        transform_error::TransformNodeError{id, std::move(rank_zero_inputs), std::move(report)}, "rank-0 validation",
        g));
  }
  // Runs only after every node has passed validation, so a refused network is never partly
  // promoted.
  net.graph.fix([&](const NNIR::Graph&, Id id, const Node& node) -> std::optional<Node> {
    if (!rank_zero[id.index] && !reads[id.index]) return std::nullopt;
    return promoted(node);
  });
  return net;
}

}  // namespace quarn2_compiler_core::nnir::promote_rank_zero
