// Model outputs without elements: whatever computed them is replaced by an
// empty constant, so that nothing is lowered for a value nobody reads.
#include <algorithm>
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;

void NNIR::replace_empty_outputs() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* out = node.layer.get_if<Output>();
    const bool empty = !node.dim.empty() && std::ranges::find(node.dim, std::size_t{0}) != node.dim.end();
    if (out == nullptr || !empty) return g.add_node_mapping_input_ids(map, std::move(node), id);

    const Id k = g.add_node(Node{node.name, Constant{Array::zeros(node.dim), node.dim}, node.dim, node.meta}, {id});
    Output replaced{out->model_output_index, {k}, 0, out->activation_precision};
    return g.add_node(Node{node.name, std::move(replaced), node.dim, std::move(node.meta)}, {id});
  });
}

}  // namespace quarn2_compiler_core::nnir
