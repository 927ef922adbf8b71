// The unweave walk: old nodes in index order, each with a data dimension
// handed to the handler of its kind; the new graph's outputs in ascending old
// id order. Nothing here iterates a hash map, so the result depends only on
// the old network.
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir {

namespace unweave {

const IdArray& Context::ids_of(Id old_id) const {
  const IdArray* ids = unweave_map.get(old_id);
  if (ids == nullptr) base::stop("no entry found for key");
  return *ids;
}

std::size_t Context::data_dim_of(Id old_id) const {
  const std::size_t* d = data_dims.get(old_id);
  if (d == nullptr) base::stop("no entry found for key");
  return *d;
}

Id Context::add(const OldNode& n, Layer layer, std::size_t len) {
  return graph.add_node(Node{n.node.name, std::move(layer), Shape{len}, n.node.meta}, {n.id});
}

Id Context::add(const OldNode& n, Layer layer, std::size_t len, std::span<const Id> sources) {
  return graph.add_node(Node{n.node.name, std::move(layer), Shape{len}, n.node.meta}, sources);
}

Shape with_unit_axis(Shape shape, std::size_t axis) {
  base::at(shape, axis) = 1;
  return shape;
}

IdArray arrange(std::vector<Id> ids, const Shape& shape) { return IdArray(shape, std::move(ids)); }

IdArray per_vector_copies(Context& cx, const OldNode& n, const Layer& layer, const IdArray& a) {
  std::vector<Id> out;
  out.reserve(a.size());
  for (Id v : a.data()) {
    Layer copy = layer;
    base::at(copy.input_ids_mut(), 0) = v;
    out.push_back(cx.add(n, std::move(copy), n.len));
  }
  return arrange(std::move(out), a.shape());
}

namespace {

using namespace layers;

// Kinds the unweave makes itself, or that earlier passes must have removed.
[[noreturn]] void refuse(const Layer& layer) {
  if (layer.is<DynamicLinear>())
    base::stop("DynamicLinear shouldn't be unweaved - it is introduced by the unweaving transform");
  if (layer.is<UnweavedConv1d>())
    base::stop("UnweavedConv1d shouldn't be unweaved - it is introduced by the unweaving transform");
  if (layer.is<MatMul>()) base::stop("MatMuls should be transformed to MxVs before unweave");
  if (layer.is<MaxPool1d>())
    base::stop("MaxPool1d encountered in unweave - should be lowered by the handle_maxpool1d pass first");
  base::stop("non-streaming node encountered - should be rejected by validate_streaming_nnir pass");
}

IdArray dispatch(Context& cx, const OldNode& n) {
  return std::visit(
      [&]<class K>(const K&) -> IdArray {
        if constexpr (std::is_same_v<K, Input> || std::is_same_v<K, Output> || std::is_same_v<K, Constant> ||
                      std::is_same_v<K, TimestepInput> || std::is_same_v<K, TimestepOutput>)
          return unweave_io(cx, n);
        else if constexpr (std::is_same_v<K, Slice> || std::is_same_v<K, Transpose> || std::is_same_v<K, Squeeze> ||
                           std::is_same_v<K, Unsqueeze> || std::is_same_v<K, Broadcast> || std::is_same_v<K, Reshape>)
          return unweave_shape(cx, n);
        else if constexpr (std::is_same_v<K, MxV> || std::is_same_v<K, Linear> || std::is_same_v<K, ReduceSum>)
          return unweave_matrix(cx, n);
        else if constexpr (std::is_same_v<K, Pointwise> || std::is_same_v<K, WhereCmp> ||
                           std::is_same_v<K, WeightedSum> || std::is_same_v<K, Clamp> || std::is_same_v<K, BatchNorm> ||
                           std::is_same_v<K, Concat>)
          return unweave_elementwise(cx, n);
        else if constexpr (std::is_same_v<K, StreamingConv1d> || std::is_same_v<K, NonStreamingConv1d> ||
                           std::is_same_v<K, SeqBuffer> || std::is_same_v<K, SeqIndex>)
          return unweave_conv(cx, n);
        else if constexpr (std::is_same_v<K, Lstm> || std::is_same_v<K, StreamingLstm> || std::is_same_v<K, LstmCell>)
          return unweave_lstm(cx, n);
        else if constexpr (std::is_same_v<K, LayerNorm> || std::is_same_v<K, RMSNorm>)
          return unweave_norm(cx, n);
        else
          refuse(n.node.layer);
      },
      n.node.layer.variant());
}

}  // namespace
}  // namespace unweave

NNIR NNIR::unweave_internal(DataDimsMap data_dims) const {
  // The trace is copied before the generation is taken, as every rebuild does.
  Graph out(0, graph.node_trace);
  out.generation = ml_graph::new_generation();
  // Most nodes become one vector per position: reserving that many up front
  // saves moving the (large) nodes as the list grows.
  std::size_t positions = 0;
  for (auto [id, node] : graph.iter())
    if (const std::size_t* d = data_dims.get(id); d != nullptr && *d < node.dim.size() && node.dim[*d] != 0)
      positions += nd::size_of(node.dim) / node.dim[*d];
  out.nodes.reserve(positions);
  {
    unweave::Context cx(*this, data_dims, out);
    for (auto [id, node] : graph.iter()) {
      const std::size_t* d = data_dims.get(id);
      if (d == nullptr) continue;
      const unweave::OldNode n{id, node, *d, base::at(node.dim, *d)};
      unweave::IdArray ids = unweave::dispatch(cx, n);
      cx.unweave_map.insert(id, std::move(ids));
    }
    // std::set keeps the old outputs in ascending id order.
    for (Id old_out : graph.outputs)
      for (Id v : cx.ids_of(old_out).data()) out.insert_output(v);
  }
  return NNIR{std::move(out), inputs_metadata, outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir
