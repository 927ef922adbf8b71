// A slice of a slice along the same axis is one slice of the first slice's
// input; chains of them, as the unweave leaves, become single slices.
#include <utility>
#include <variant>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

using namespace layers;

namespace {

// An index is the one-element range from it.
std::size_t start(const SliceIndex& s) {
  if (const auto* i = std::get_if<SliceIndex::Index>(&s.value)) return i->ix;
  return std::get<SliceIndex::Slice>(s.value).begin;
}
std::size_t len(const SliceIndex& s) {
  if (std::holds_alternative<SliceIndex::Index>(s.value)) return 1;
  const auto& r = std::get<SliceIndex::Slice>(s.value);
  return r.end - r.begin;
}

}  // namespace

void NNIR::normalise_slices() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* outer = node.layer.get_if<Slice>();
    if (outer == nullptr) return g.add_node_mapping_input_ids(map, std::move(node), id);
    const Id x = map[outer->input];
    const Node& n = g[x];
    const auto* inner = n.layer.get_if<Slice>();
    if (inner == nullptr || inner->axis != outer->axis) return g.add_node_mapping_input_ids(map, std::move(node), id);

    const std::size_t length = len(outer->slice), inner_length = len(inner->slice);
    if (length > inner_length)
      base::stopf(
          "slice of length {} not contained within preceding slice of "
          "length {}",
          length, inner_length);
    const std::size_t begin = start(inner->slice) + start(outer->slice);
    Slice merged{inner->input, SliceIndex{SliceIndex::Slice{begin, begin + length}}, outer->axis,
                 outer->activation_precision};
    NodeMeta meta = NodeMeta::union_of(std::move(node.meta), n.meta);
    return g.add_node(Node{std::move(node.name), std::move(merged), std::move(node.dim), std::move(meta)}, {id, x});
  });
}

}  // namespace quarn2_compiler_core::nnir
