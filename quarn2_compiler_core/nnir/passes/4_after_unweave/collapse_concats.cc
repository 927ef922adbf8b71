// Nested concatenations along one axis become one, and a concatenation of a
// single input is that input. An inner concatenation is only flattened when
// the outer one is its only user; otherwise it is computed anyway.
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;

void NNIR::collapse_concats() {
  const auto users = graph.num_users_map();
  graph.rewrite_in_place([&](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* q = node.layer.get_if<Concat>();
    if (q == nullptr) return g.add_node_mapping_input_ids(map, std::move(node), id);
    if (q->inputs.empty()) base::stop("Found a Concat node with no inputs.");
    if (q->inputs.size() == 1) return map[q->inputs[0]];

    std::vector<Id> inputs;
    std::vector<Id> sources{id};
    NodeMeta meta = std::move(node.meta);
    for (Id x : q->inputs) {
      const Id mapped = map[x];
      const auto* inner = g[mapped].layer.get_if<Concat>();
      const std::size_t* count = users.get(x);
      if (inner != nullptr && inner->dimension == q->dimension && count != nullptr && *count == 1) {
        inputs.insert(inputs.end(), inner->inputs.begin(), inner->inputs.end());
        sources.push_back(mapped);
        meta = NodeMeta::union_of(std::move(meta), g[mapped].meta);
      } else {
        inputs.push_back(mapped);
      }
    }
    Concat flat{std::move(inputs), q->dimension, q->activation_precision};
    return g.add_node(Node{std::move(node.name), std::move(flat), std::move(node.dim), std::move(meta)}, sources);
  });
}

}  // namespace quarn2_compiler_core::nnir
