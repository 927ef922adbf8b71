// Reverse LSTMs. Past this point the recurrent layers only run forwards, so a
// reverse Lstm becomes a forward one between two reversals of the sequence:
// reversing the input, running forwards and reversing the output gives the
// reverse direction's output at every timestep.
#include <algorithm>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;

Id NNIR::get_reversed_tensor(Graph& graph, Id input, NodeMeta meta, const Shape& shape, std::size_t axis,
                             const std::optional<std::string>& name, Id source) {
  const std::size_t length = base::at(shape, axis);
  const ActivationPrecision p = graph[input].layer.activation_precision();
  if (length == 1) return input;

  Shape step = shape;
  step[axis] = 1;
  std::vector<Id> steps;
  steps.reserve(length);
  for (std::size_t t = 0; t < length; ++t)
    steps.push_back(graph.add_node(
        Node{name, Slice{input, SliceIndex{SliceIndex::Slice{t, t + 1}}, axis, p}, step, meta}, {source}));
  std::ranges::reverse(steps);
  return graph.add_node(Node{name, Concat{std::move(steps), axis, p}, shape, std::move(meta)}, {source});
}

void NNIR::handle_reverse_lstm() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* l = node.layer.get_if<Lstm>();
    if (l == nullptr || !l->reverse) return g.add_node_mapping_input_ids(map, std::move(node), id);

    const Id input = map[l->input];
    const Shape input_shape = g[input].dim;
    // A two-axis input is always sequence first.
    const std::size_t time_axis = input_shape.size() == 3 && l->batch_first ? 1 : 0;
    const Id reversed_input = get_reversed_tensor(g, input, node.meta, input_shape, time_axis, node.name, id);

    Lstm forward = *l;
    forward.reverse = false;
    forward.input = reversed_input;
    const Shape output_shape = node.dim;
    const Id lstm = g.add_node(Node{node.name, std::move(forward), output_shape, node.meta}, {id});
    return get_reversed_tensor(g, lstm, node.meta, output_shape, time_axis, node.name, id);
  });
}

}  // namespace quarn2_compiler_core::nnir
