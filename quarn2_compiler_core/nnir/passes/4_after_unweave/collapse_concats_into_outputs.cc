// A model output joins its inputs itself, so a concatenation feeding it is
// folded into it: the output reads the concatenation's inputs. The
// concatenation stays for any other user.
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;

void NNIR::collapse_concats_into_outputs() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* o = node.layer.get_if<Output>();
    if (o == nullptr) return g.add_node_mapping_input_ids(map, std::move(node), id);

    std::vector<Id> sources{id};
    Output folded{o->model_output_index, {}, o->concat_dim, o->activation_precision};
    if (o->inputs.size() == 1) {
      // A single concatenation is taken over whatever its axis.
      const Id x = map[o->inputs[0]];
      const auto* q = g[x].layer.get_if<Concat>();
      if (q == nullptr) return g.add_node_mapping_input_ids(map, std::move(node), id);
      folded.inputs = q->inputs;
      folded.concat_dim = q->dimension;
      sources.push_back(x);
    } else {
      for (Id input : o->inputs) {
        const Id x = map[input];
        const auto* q = g[x].layer.get_if<Concat>();
        if (q != nullptr && q->dimension == o->concat_dim) {
          folded.inputs.insert(folded.inputs.end(), q->inputs.begin(), q->inputs.end());
          sources.push_back(x);
        } else {
          folded.inputs.push_back(x);
        }
      }
    }
    return g.add_node(Node{std::move(node.name), std::move(folded), std::move(node.dim), std::move(node.meta)},
                      sources);
  });
}

}  // namespace quarn2_compiler_core::nnir
