/*
 * Gives each consumer of a constant a copy along the data dimension it requires, then runs the
 * rest of the preparation of a network for the unweave. split_constants rebuilds a copy of the
 * network: a constant with requirements is replaced by one node per distinct required axis, its
 * consumers are pointed at the copy for their axis through a per-constant table, and unreached
 * nodes are pruned. NNIR::data_dims_pass infers data dimensions, splits, validates ReduceSum,
 * handles MaxPool1d, normalises matrix products, resolves broadcasting, then refuses dense or
 * run-time matrices unless dynamic weights are allowed, infers once more and refuses E4M3 weights
 * that would travel as activations. Each failure is returned as an error, and the input network is
 * left unchanged.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/data_dims_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/nnir/passes/2_data_dims/realise_matmuls.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/validate_reducesum.h"

namespace quarn2_compiler_core::nnir {

namespace {

// The copies of one split constant: which copy each recorded consumer reads.
struct ConstantCopies {
  // The copy for consumers that recorded no requirement: the copy of the first listed axis.
  Id first;
  // At most one entry per consumer.
  std::vector<std::pair<Id, Id>> reader_copy;  // (old consumer, new copy)

  // Linear search over the recorded consumers; an unlisted consumer gets `first`.
  Id copy_for(Id reader) const {
    for (const auto& [r, copy] : reader_copy)
      if (r == reader) return copy;
    return first;
  }
};

}  // namespace

NNIR split_constants(const NNIR& net, const infer_data_dimensions::InferDataDim& state) {
  // The rewrite works on a copy, so `net` is left untouched.
  NNIR out = net;
  // Old constant id to its copies, filled when the constant is rebuilt and read when its consumers
  // are rebuilt.
  dense_hash_map::map::DenseHashMap<Id, ConstantCopies> split;
  out.graph.rewrite_in_place(
      [&](NNIR::Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
        // The (consumer, axis) pairs recorded for the old node.
        const auto* required = state.requirements.get(id);
        // An empty list counts as no requirement, and the node is copied like any other.
        if (required != nullptr && !required->empty()) {
          base::check(node.layer.is<layers::Constant>(),
                      "assertion failed: only constants have data-dimension requirements");
          // One new copy per distinct axis, in order of first appearance.
          std::vector<std::pair<std::size_t, Id>> copy_per_axis;
          ConstantCopies copies;
          for (const auto& [reader, axis] : *required) {
            auto it = std::ranges::find(copy_per_axis, axis, &std::pair<std::size_t, Id>::first);
            if (it == copy_per_axis.end()) {
              // The node is copied rather than moved because it may be added once per axis.
              copy_per_axis.emplace_back(axis, g.add_node(node, {id}));
              it = std::prev(copy_per_axis.end());
            }
            // A consumer listed twice keeps the axis of its last entry. For example, [(a, 1), (b,
            // 1), (d, 0)] gives copies for axes 1 and 0; a and b read the first, d the second.
            auto reads = std::ranges::find(copies.reader_copy, reader, &std::pair<Id, Id>::first);
            if (reads == copies.reader_copy.end())
              copies.reader_copy.emplace_back(reader, it->second);
            else
              reads->second = it->second;
          }
          copies.first = copy_per_axis.front().second;
          split.insert(id, std::move(copies));
          // No single node stands for the old constant, so its consumers find their copy through
          // `split` rather than `map`.
          return std::nullopt;
        }
        for (Id& in : node.input_ids_mut()) {
          // A split constant is resolved by the old id of the consumer; every other input goes
          // through `map`.
          const ConstantCopies* copies = split.get(in);
          in = copies != nullptr ? copies->copy_for(id) : map[in];
        }
        return g.add_node(std::move(node), {id});
      });
  // Drops nodes that nothing reaches any more, such as an unused Transpose.
  out.graph.prune();
  return out;
}

base::Result<NNIR> NNIR::data_dims_pass(bool allow_dynamic_weights, std::uint64_t max_sparse_entries) const {
  namespace nm = normalise_matmul;

  // The inference runs on the original network and decides how constants are split.
  NNIR net = split_constants(*this, QTRY(infer_data_dimensions(allow_dynamic_weights)));
  // Data dimensions are inferred again on the split network before ReduceSum is validated.
  net = QTRY(validate_reducesum(net, QTRY(net.data_dims_map(allow_dynamic_weights))));
  net.handle_maxpool1d();

  // Inferred anew after the ReduceSum and MaxPool1d rewrites, and shared by both matrix-product
  // steps.
  const DataDimsMap data_dims = QTRY(net.data_dims_map(allow_dynamic_weights));
  nm::assign_mxv_impls(net, data_dims);
  net = nm::normalise_matmuls(net, data_dims);
  net = net.resolve_broadcasting();
  net.graph.prune();

  // Matrix products over the sparse-entry limit.
  std::vector<transform_error::TransformNodeError> dense = nm::non_sparse_matmuls(net, max_sparse_entries);
  if (allow_dynamic_weights) {
    // With dynamic weights allowed, the dense products are converted rather than refused.
    nm::convert_dense_weighted_sums(net, dense);
  } else {
    if (!dense.empty())
      return std::unexpected(
          transform_error::format_error_list(std::move(dense), "unsupported MatMul detection pass", net.graph));
    // Only reached when no product was over the limit.
    if (std::optional<base::Report> refused = nm::refuse_dynamic_mxvs(net)) return std::unexpected(*std::move(refused));
  }

  // The rewrites above can leave an output that the first inference let
  // through reading constants alone (a comparison decided when compiling);
  // that is the first inference's ordinary failure, not a broken pass.
  base::Result<DataDimsMap> final_dims = net.data_dims_map(allow_dynamic_weights);
  // The error of this inference is returned as it is, without a pass name around it.
  if (!final_dims) return std::unexpected(std::move(final_dims).error());
  // Uses the last inference, taken after every rewrite above.
  std::vector<transform_error::TransformNodeError> fp8 = nm::refuse_fp8_weights_as_activations(net, *final_dims);
  if (!fp8.empty())
    return std::unexpected(transform_error::format_error_list(
        std::move(fp8), "unsupported WeightPrecision::E4M3 detection pass", net.graph));
  return net;
}

}  // namespace quarn2_compiler_core::nnir
