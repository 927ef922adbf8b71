/*
 * Fuses a Linear that reads another Linear into one layer that computes W2·W1 on L1's input, with
 * bias W2·b1 + b2. The rewrite visits nodes in order and looks up L1 in the graph being built, so
 * L1 may already be a fused layer and a whole chain collapses in one run. Each pair must allow
 * both weights to change, pass the block count, and give a product and bias that hold in the
 * chosen precision. Products are cached by the pair of weight buffers, and pruning afterwards
 * drops an L1 that nothing else reads.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_sequential_linears.h"

#include <map>
#include <utility>

#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"
#include "quarn2_compiler_core/parallel/interruptible_matmul.h"

namespace quarn2_compiler_core::nnir::collapse_sequential_linears {

namespace {
using namespace layers;
using linear_folding::blocks;
using linear_folding::weights_may_change;
}  // namespace

// Worked example: L1 16×512 and L2 512×16 with blocks of 32 give A = B = 16 and K = 1, so (16 +
// 16)·1 = 32 < 256 and the pair stays.
bool worth_fusing(std::size_t l2_rows, std::size_t l1_rows, std::size_t l1_cols, std::size_t l1_users,
                  std::size_t block_size) {
  const std::size_t a = blocks(l2_rows, block_size), b = blocks(l1_cols, block_size), k = blocks(l1_rows, block_size);
  if (l1_users == 1) return (a + b) * k >= a * b;
  return k >= b;
}

NNIR run(const NNIR& net, std::size_t block_size, bool allow_mixed_precision_fusion) {
  const auto users = net.graph.num_users_map();
  // The unweave gives every position of a batched input its own copy of a
  // layer, sharing the weight: each distinct pair of weights is multiplied
  // once and its product shared. Looked up only, never iterated.
  std::map<std::pair<const Array*, const Array*>, SharedArray> products;
  NNIR::Graph rebuilt = net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id,
                                              const Node& node) {
    const auto* l2 = node.layer.get_if<Linear>();
    // Checked before worth_fusing, which would stop on a block size of 0.
    if (!l2 || block_size == 0) return out.add_node_mapping_input_ids(map, node, id);
    const Id l1_id = map[l2->input];
    const Node& l1_node = out[l1_id];
    const auto* l1 = l1_node.layer.get_if<Linear>();
    // The product replaces both weight matrices.
    if (!l1 || !weights_may_change(*l1, allow_mixed_precision_fusion) ||
        !weights_may_change(*l2, allow_mixed_precision_fusion))
      return out.add_node_mapping_input_ids(map, node, id);
    const Array &w1 = *l1->weight, &w2 = *l2->weight;
    base::assert_eq(blocks(w1.len(0), block_size), blocks(w2.len(1), block_size),
                    "blocks between two sequential linears");
    // Users are counted in the original graph, under L1's original id.
    const std::size_t* u = users.get(l2->input);
    if (!u) base::stop("no entry found for key");
    if (!worth_fusing(w2.len(0), w1.len(0), w1.len(1), *u, block_size))
      return out.add_node_mapping_input_ids(map, node, id);

    // Keyed by buffer addresses, so unweave copies that share both weights reuse one product; the
    // order (W2, W1) is part of the key.
    const auto key = std::pair(&*l2->weight, &*l1->weight);
    auto product = products.find(key);
    if (product == products.end()) {
      // Interrupted: the compile is being abandoned, and the layer stays as
      // it is rather than keep the caller waiting for the product.
      std::optional<Array> w = parallel::interruptible_matmul(w2, w1);
      if (!w) return out.add_node_mapping_input_ids(map, node, id);
      product = products.emplace(key, SharedArray(*std::move(w))).first;
    }
    // The product is E4M3 only when both layers were; any other pair falls back to Bf16.
    const bool e4m3 = l1->weight_precision == WeightPrecision::E4M3 && l2->weight_precision == WeightPrecision::E4M3;
    const WeightPrecision precision = e4m3 ? WeightPrecision::E4M3 : WeightPrecision::Bf16;
    if (!linear_folding::precision_holds(*product->second, precision))
      return out.add_node_mapping_input_ids(map, node, id);

    // b2 passes through as it is; b1 is carried through L2 as W2·b1 and added to b2 if there is
    // one.
    std::optional<Array> bias = l2->bias;
    if (l1->bias) {
      Array carried = linear_folding::mat_vec(w2, l1->bias->data());
      bias = bias ? linear_folding::plus(*bias, carried.data()) : std::move(carried);
    }
    if (!linear_folding::bias_holds(bias)) return out.add_node_mapping_input_ids(map, node, id);
    Linear fused{product->second, precision, std::move(bias), l1->input};
    // The fused node keeps L2's name and shape, and the metadata of both layers.
    return out.add_node(Node{node.name, std::move(fused), node.dim, NodeMeta::union_of(node.meta, l1_node.meta)},
                        {id, l1_id});
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir::collapse_sequential_linears
