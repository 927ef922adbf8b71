/*
 * Text output of nodes and networks, and the ways nodes enter an NNIR. add_layer is the common
 * path: it compacts Constant data, looks up every input id, infers the shape and refuses shapes
 * whose element count overflows, with an error listing each input node. add_model_input,
 * add_model_output and add_output append IO nodes and record a metadata entry at the node's model
 * index. add_model_input and add_output take their shape directly instead of through infer_dim.
 */
#include "quarn2_compiler_core/nnir/model/nnir.h"

#include <fmt/format.h>

namespace quarn2_compiler_core::nnir {

std::string Node::display() const {
  std::string out = name ? fmt::format("({}) ", *name) : std::string();
  return out + fmt::format("{} - {} {}", layer.display(), nd::shape_text(dim), meta.display());
}

std::string NNIR::display() const { return graph.display() + "\n"; }

Array compact_constant_data(Array data) {
  // Empty data has no first slice to keep; it is stored as given.
  if (data.size() == 0) return data;
  // Axes are visited in order, each over the shape left by earlier ones: {2,2} of all 5s becomes
  // {1,2} at axis 0, then {1,1} at axis 1.
  for (std::size_t axis = 0; axis < data.ndim(); ++axis) {
    const Shape& shape = data.shape();
    const std::size_t n = shape[axis];
    if (n <= 1) continue;
    // outer is the product of the axes before, inner of those after; element (o, k, i) sits at
    // (o*n+k)*inner+i and is compared with k = 0.
    const std::size_t outer = nd::size_of(std::span(shape).first(axis));
    const std::size_t inner = nd::size_of(std::span(shape).subspan(axis + 1));
    auto values = data.data();
    bool all_equal = true;
    for (std::size_t k = 1; k < n && all_equal; ++k)
      for (std::size_t o = 0; o < outer && all_equal; ++o)
        for (std::size_t i = 0; i < inner; ++i)
          if (!(values[(o * n + k) * inner + i] == values[o * n * inner + i])) {
            all_equal = false;
            break;
          }
    // The slice keeps the axis at length 1.
    if (all_equal) data = data.slice_axis(axis, 0, 1);
  }
  return data;
}

base::Result<Id> NNIR::add_layer(std::optional<std::string> name, Layer layer, NodeMeta meta) {
  if (auto* constant = layer.get_if<layers::Constant>())
    constant->data = compact_constant_data(std::move(constant->data));

  // Every input must be a node of this network, also those the shape rule
  // of the kind does not read.
  for (Id in : layer.input_ids()) (void)graph[in];

  base::Result<Shape> dim = infer_dim(layer);
  // A shape that infers but whose element count overflows is turned into a failure here.
  if (dim && !nd::checked_size_of(*dim))
    dim = base::errorf("shape {} has more elements than can be counted", nd::shape_text(*dim));
  if (!dim) {
    std::string text = fmt::format("failed to add layer {}", layer.display());
    std::span<const Id> inputs = layer.input_ids();
    if (!inputs.empty()) {
      std::string items;
      for (Id in : inputs) {
        if (!items.empty()) items += ",\n  ";
        // The inputs were already looked up above, so each can be shown.
        items += fmt::format("{} : {}", in, graph[in].display());
      }
      text = fmt::format("{}\n  with inputs {{\n  {}\n}}", text, items);
    }
    // No node is added on failure, so the network is unchanged.
    return std::unexpected(std::move(dim).error().context(std::move(text)));
  }
  return graph.add_node(Node{std::move(name), std::move(layer), *std::move(dim), std::move(meta)});
}

Id NNIR::add_model_input(std::optional<std::string> name, Shape shape, ActivationPrecision precision, NodeMeta meta) {
  if (!inputs_metadata) inputs_metadata.emplace();
  // The index is the count before the push, so the third input gets 2.
  const std::size_t index = inputs_metadata->size();
  inputs_metadata->push_back(IOMetadata{shape, std::nullopt, precision});
  const Id id =
      graph.add_node(Node{std::move(name), layers::Input{index, precision}, std::move(shape), std::move(meta)});
  graph.set_input(id);
  return id;
}

base::Result<Id> NNIR::add_model_output(std::optional<std::string> name, std::vector<Id> inputs, std::size_t concat_dim,
                                        ActivationPrecision precision, NodeMeta meta) {
  // Metadata is pushed only after add_layer succeeds, so a refused output leaves no entry.
  const std::size_t index = outputs_metadata ? outputs_metadata->size() : 0;
  const Id id = QTRY(
      add_layer(std::move(name), layers::Output{index, std::move(inputs), concat_dim, precision}, std::move(meta)));
  graph.insert_output(id);
  if (!outputs_metadata) outputs_metadata.emplace();
  outputs_metadata->push_back(IOMetadata{graph[id].dim, std::nullopt, precision});
  return id;
}

base::Result<Id> NNIR::add_output(Id node, ActivationPrecision precision, NodeMeta meta) {
  const Node& source = graph[node];  // checks the generation
  if (source.layer.is<layers::Output>()) return base::errorf("Id {} is already an Output layer.", node.debug());
  if (source.layer.is<layers::TimestepOutput>())
    return base::errorf("Id {} is already a TimestepOutput layer.", node.debug());
  // The index follows the graph's output count, and the shape is taken from the source node.
  const std::size_t index = graph.outputs.size();
  Shape shape = source.dim;
  const Id id = graph.add_node(Node{source.name, layers::Output{index, {node}, 0, precision}, shape, std::move(meta)});
  graph.insert_output(id);
  if (!outputs_metadata) outputs_metadata.emplace();
  outputs_metadata->push_back(IOMetadata{std::move(shape), std::nullopt, precision});
  return id;
}

}  // namespace quarn2_compiler_core::nnir
