/*
 * Rebuilds the graph, replacing each Concat. Its (input, slice) pairs are walked in order and
 * split into groups, each closing once its total length fills whole blocks of the Concat's
 * precision. A group of two or more pairs becomes a smaller Concat. A lone pair becomes a Slice
 * when it takes part of its input, the input itself when it takes all of it with no clamp, and
 * otherwise a clamping Noop. Several groups are joined by a BlockAlignedConcat that computes
 * nothing; a single group replaces the Concat directly.
 */
#include "quarn2_compiler_core/gir/passes/3_block_aligned/concat_to_block_aligned_concat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

// The precision code of an activation: how far an element count is shifted
// to count 16-bit memory elements.
unsigned precision_shift(const ActivationOutputFeatures& a) {
  return a.kind == ActivationOutputFeatures::Kind::Single ? 1 : 0;
}

}  // namespace

void concat_to_block_aligned_concat(Gir& gir, const hw::config::HwConfig& config) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);

  for (auto [old_id, node] : old.iter()) {
    const auto* concat = node.layer.get_if<layers::Concat>();
    if (concat == nullptr) {
      r.copy(old_id, node);
      continue;
    }
    const ActivationOutputFeatures& features =
        node.output_features.expect_activation("internal compiler error: Concat should output an activation");
    // Elements of the Concat's precision per block.
    const std::size_t per_block = config.block_size >> precision_shift(features);
    // Pairs past the shorter of the two lists are ignored.
    const std::size_t pairs = std::min(concat->inputs.size(), concat->slices.size());
    // A per_block of zero would make the remainder test below divide by zero.
    if (pairs > 0 && per_block == 0)
      base::stopf("internal compiler error: a block of {} memory elements holds no {} element", config.block_size,
                  precision::name(features.precision()));
    // Every created node inherits the Concat's metadata and is recorded as derived from it.
    const auto created = [&](Layer layer, ActivationOutputFeatures f, GirCore core, NodeClamp clamp) {
      return r.out.add_node(Node{std::move(layer), clamp, f, core, node.meta}, {old_id});
    };

    std::vector<Id> groups;
    std::size_t next = 0;
    while (next < pairs) {
      // A group ends at the first pair after which it fills whole blocks,
      // or at the last pair.
      const std::size_t first = next;
      std::size_t length = 0;
      // The loop takes at least one pair. With per_block 4 and slice lengths 4, 2, 3, 3, the first
      // group closes after the 4; the second runs 2, 5, 8 and closes there.
      do {
        length += concat->slices[next].second - concat->slices[next].first;
        ++next;
      } while (length % per_block != 0 && next < pairs);

      // A group of several pairs stays a Concat of the mapped inputs, with its own activation id
      // and the original clamp.
      if (next - first >= 2) {
        layers::Concat group{{}, {}, {}};
        for (std::size_t k = first; k < next; ++k) {
          group.inputs.push_back(r.map[concat->inputs[k]]);
          group.slices.push_back(concat->slices[k]);
        }
        group.activation = r.rw.builder.new_activation_id();
        groups.push_back(created(std::move(group), ActivationOutputFeatures{features.kind, length},
                                 GirCore::unallocated(), node.clamp));
        continue;
      }
      const Id input = r.map[concat->inputs[first]];
      const auto [start, end] = concat->slices[first];
      const ActivationOutputFeatures in_features = r.out[input].output_features.expect_activation(
          "internal compiler error: inputs to Concat should output activations");
      // A partial input needs a Slice; a whole, unclamped input is reused as the group with no new
      // node.
      if (end - start != in_features.num_elements) {
        groups.push_back(
            created(layers::Slice{input, SliceOrBroadcast::slice(start, end), r.rw.builder.new_activation_id()},
                    ActivationOutputFeatures{in_features.kind, end - start}, GirCore::unallocated(), node.clamp));
      } else if (node.clamp.is_noop()) {
        groups.push_back(input);
      } else {
        groups.push_back(created(layers::Noop{{input}, r.rw.builder.new_activation_id()}, in_features,
                                 GirCore::unallocated(), node.clamp));
      }
    }

    if (groups.size() == 1) {
      r.map.insert(old_id, groups.front());
    } else {
      // Whenever the clamp is not a no-op, each group node already carries it, so the view takes
      // none and needs no core.
      r.map.insert(old_id, r.out.add_node(Node{layers::BlockAlignedConcat{std::move(groups)}, {}, node.output_features,
                                               GirCore::unneeded(), node.meta},
                                          {old_id}));
    }
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
