/*
 * Splits element-wise nodes across block-aligned concatenations in one rebuild walk. For each
 * candidate whose inputs are all data inputs, matching_pieces checks the rebuilt inputs. When they
 * fit, the node is cloned once per piece, constants are cut into the matching value ranges and
 * zeros are made per piece, and a new BlockAlignedConcat of the clones replaces the node in the
 * rebuild map. Because inputs are read from the rebuilt graph, a node fed by an operation pushed
 * earlier in the walk sees a concatenation and is pushed too.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_pointwise_through_block_aligned_concat.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

using K = LayerDiscriminants;

bool is_candidate(const Node& node) {
  switch (node.layer.kind()) {
    case K::Pointwise:
    case K::Cmp:
    case K::Noop:
    case K::HalfToSingle:
      return true;
    default:
      return false;
  }
}

// The pieces of the first concatenation among `inputs` (nodes of `g`), when
// every input is a concatenation with the same pieces, a constant or zeros.
std::optional<std::vector<Id>> matching_pieces(const GirGraph& g, std::span<const Id> inputs) {
  const layers::BlockAlignedConcat* first = nullptr;
  for (Id in : inputs) {
    const Layer& l = g[in].layer;
    // Any other kind of input rules the node out at once.
    if (l.kind() != K::BlockAlignedConcat && l.kind() != K::Constant && l.kind() != K::Zeros) return std::nullopt;
    if (first == nullptr) first = l.get_if<layers::BlockAlignedConcat>();
  }
  // Only constants and zeros: there are no pieces to split by.
  if (first == nullptr) return std::nullopt;
  for (Id in : inputs) {
    const auto* c = g[in].layer.get_if<layers::BlockAlignedConcat>();
    if (c == nullptr) continue;
    if (c->inputs.size() != first->inputs.size()) return std::nullopt;
    for (std::size_t i = 0; i < c->inputs.size(); ++i)
      if (!(g[c->inputs[i]].output_features == g[first->inputs[i]].output_features)) return std::nullopt;
  }
  return first->inputs;
}

}  // namespace

void push_pointwise_through_block_aligned_concat(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);

  for (auto [old_id, node] : old.iter()) {
    const std::span<const Id> ins = node.input_ids();
    // Nodes with any non-data input are left alone.
    if (!is_candidate(node) || !std::ranges::equal(ins, node.data_input_ids())) {
      r.copy(old_id, node);
      continue;
    }
    std::vector<Id> inputs;
    for (Id in : ins) inputs.push_back(r.map[in]);
    const auto pieces = matching_pieces(r.out, inputs);
    if (!pieces) {
      r.copy(old_id, node);
      continue;
    }
    std::vector<ActivationOutputFeatures> blocks;
    for (Id piece : *pieces) blocks.push_back(r.out[piece].output_features.unwrap_activation());
    if (node.meta.core_partition) {
      r.copy(old_id, node);
      continue;
    }

    const ActivationOutputFeatures::Kind out_kind = node.output_features.unwrap_activation().kind;
    std::vector<Id> copies;
    // Element position of the current piece in the whole, used to cut constants: pieces of 4 and 8
    // elements take values [0, 4) and [4, 12) of a 12-value constant.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const ActivationOutputFeatures block = blocks[i];
      std::vector<Id> block_inputs;
      for (Id in : inputs) {
        const Node& producer = r.out[in];
        if (const auto* c = producer.layer.get_if<layers::BlockAlignedConcat>()) {
          block_inputs.push_back(c->inputs[i]);
        } else if (const auto* c = producer.layer.get_if<layers::Constant>()) {
          // A constant too short for the current piece stops the compiler rather than reading past
          // its values.
          if (offset + block.num_elements > c->values.size())
            base::stopf("internal compiler error: a Constant of {} values is combined with {} or more elements",
                        c->values.size(), offset + block.num_elements);
          const auto from = c->values.begin() + static_cast<std::ptrdiff_t>(offset);
          layers::Constant part{r.rw.builder.new_activation_id(),
                                std::vector<float>(from, from + static_cast<std::ptrdiff_t>(block.num_elements))};
          node_meta::NodeMeta meta = producer.meta;
          block_inputs.push_back(
              r.out.add_node(Node{std::move(part), {}, block, GirCore::input(), std::move(meta)}, {in}));
        } else {
          node_meta::NodeMeta meta = producer.meta;
          block_inputs.push_back(r.out.add_node(
              Node{layers::Zeros{block.num_elements}, {}, block, GirCore::unneeded(), std::move(meta)}, {in}));
        }
      }
      Layer layer = r.rw.map(node.layer);
      std::ranges::copy(block_inputs, layer.input_ids_mut().begin());
      // Each clone keeps the original output kind, so a HalfToSingle clone still outputs Single,
      // but takes the element count of its piece's first input.
      const std::size_t n = r.out[block_inputs.front()].output_features.unwrap_activation().num_elements;
      copies.push_back(r.out.add_node(
          Node{std::move(layer), node.clamp, ActivationOutputFeatures{out_kind, n}, node.core, {}}, {old_id}));
      offset += block.num_elements;
    }

    // The replacing concatenation's meta is the union of its inputs' meta; the clones themselves
    // get empty meta.
    node_meta::NodeMeta meta = r.out[inputs.front()].meta;
    for (std::size_t k = 1; k < inputs.size(); ++k)
      meta = node_meta::NodeMeta::union_of(std::move(meta), r.out[inputs[k]].meta);
    r.map.insert(old_id, r.out.add_node(Node{layers::BlockAlignedConcat{std::move(copies)}, {}, node.output_features,
                                             GirCore::unneeded(), std::move(meta)},
                                        inputs));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
