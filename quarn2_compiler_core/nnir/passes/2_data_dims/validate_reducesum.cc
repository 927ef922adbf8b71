/*
 * Rewrites each ReduceSum over its input's data dimension into Transpose, Linear, Transpose and
 * copies every other node with remapped inputs. Every ReduceSum input needs a data-dimension
 * entry, and a sum over that axis without keepdim fails the whole rewrite with an error.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/validate_reducesum.h"

#include <utility>

#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir {

base::Result<NNIR> validate_reducesum(const NNIR& net, const DataDimsMap& data_dims) {
  using namespace layers;
  const NNIR::Graph& old = net.graph;
  auto rebuilt = old.try_rewrite(
      [&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) -> base::Result<Id> {
        const auto* r = node.layer.get_if<ReduceSum>();
        if (r == nullptr) return out.add_node_mapping_input_ids(map, node, id);
        const std::size_t* found = data_dims.get(r->input);
        if (found == nullptr) base::stop("no entry found for key");
        const std::size_t d = *found;
        // Sums over any other axis are copied unchanged.
        if (r->dim != d) return out.add_node_mapping_input_ids(map, node, id);
        if (!r->keepdim)
          return base::error("ReduceSum across data dimension is currently only supported with keepdim=True");

        const Id x = map[r->input];
        const Shape s = out[x].dim;
        const std::size_t n = s.size();
        base::check(d < n, "assertion failed: the data dimension is an axis of the summed tensor");
        const auto bf16 = ActivationPrecision::Bf16;
        // Example: [4, 8] with d = 0 is turned to [8, 4], the [1, 4] row of ones sums it to [8,
        // 1], and the transpose back gives [1, 8]. When d is already last, both transposes swap an
        // axis with itself.
        Shape swapped = *shape_ext::swap_axes(s, d, n - 1);
        const Id t1 = out.add_node(Node{node.name, Transpose{x, d, n - 1, bf16}, swapped, node.meta}, {id});
        Shape summed = shape_ext::set_axis(swapped, n - 1, 1);
        Linear ones{Array::full({1, s[d]}, 1.0f), WeightPrecision::Bf16, std::nullopt, t1};
        const Id l = out.add_node(Node{node.name, std::move(ones), std::move(summed), node.meta}, {id});
        return out.add_node(Node{node.name, Transpose{l, n - 1, d, bf16}, node.dim, node.meta}, {id});
      });
  // An error from any node aborts the rebuild and is passed on.
  if (!rebuilt) return std::unexpected(std::move(rebuilt).error());
  return NNIR{*std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir
