// The unweave: every tensor node of a streaming network becomes vector nodes,
// one per position of its axes other than the data dimension, each holding
// that position's lane (its values along the data dimension).
//
// The walk (NNIR::unweave_internal) visits the old nodes in index order and
// hands each node that has a data dimension to the handler of its kind
// (unweave_handlers.h). A handler reads the Id arrays of its inputs, appends
// vector nodes to the new graph and returns the node's own Id array: the
// node's shape with length 1 along the data dimension, holding at every
// position the new node that carries that lane. An Output's Id array is [1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

// The network-level options of one compilation that the unweave driver reads.
struct NnirCompileOptions {
  // Most non-zero weights an MxV realised as a weighted sum may have.
  std::uint64_t max_sparse_entries = 512;
  // Lets constant additions, multiplications and batch norms be folded into
  // linear layers whose weights are not bf16.
  bool allow_mixed_precision_fusion = true;
  // Lets matrix products with two computed operands through.
  bool allow_dynamic_weights = false;
};

}  // namespace quarn2_compiler_core::nnir

namespace quarn2_compiler_core::nnir::unweave {

// New-graph ids laid out over an old node's positions.
using IdArray = nd::Array<Id>;
// Old node id -> its Id array.
using UnweaveMap = dense_hash_map::map::DenseHashMap<Id, IdArray>;

// The old node a handler is unweaving.
struct OldNode {
  Id id;
  const Node& node;
  std::size_t d;    // its data dimension
  std::size_t len;  // its length along d (the vector length D)
};

// Everything one unweave call shares between its handlers.
class Context {
 public:
  Context(const NNIR& old, const DataDimsMap& data_dims, NNIR::Graph& graph) noexcept
      : old(old), data_dims(data_dims), graph(graph) {}

  const NNIR& old;               // read only
  const DataDimsMap& data_dims;  // old id -> data dimension
  NNIR::Graph& graph;            // the new graph, appended to
  UnweaveMap unweave_map;        // filled by the walk; handlers only read it

  // Old TimestepInput tag -> the new tags of its vectors, in creation order.
  std::map<std::size_t, std::vector<std::size_t>> timestep_tags;
  std::size_t next_timestep_tag = 0;
  // Next fresh cell-state tag for the LSTM handlers.
  std::uint64_t next_cell_state_tag = 0;

  // The Id array of an earlier old node; "no entry found for key" if it has none.
  const IdArray& ids_of(Id old_id) const;
  // The data dimension of an old node; "no entry found for key" if it has none.
  std::size_t data_dim_of(Id old_id) const;
  // An old node (the lookup checks the id's generation).
  const Node& old_node(Id old_id) const { return old.graph[old_id]; }

  // Appends a vector node [len] made for `n`: its name and meta, traced to
  // the old node alone.
  Id add(const OldNode& n, Layer layer, std::size_t len);
  // The same with the given trace sources.
  Id add(const OldNode& n, Layer layer, std::size_t len, std::span<const Id> sources);

  nnir::CellStateTag new_cell_state_tag() { return nnir::CellStateTag{next_cell_state_tag++}; }
};

// ---- Id-array helpers shared by the handlers ----

// `shape` with its length along `axis` set to 1 (index out of range stops).
Shape with_unit_axis(Shape shape, std::size_t axis);
// Ids in row-major order arranged into `shape`.
IdArray arrange(std::vector<Id> ids, const Shape& shape);
// The lanes of `a` along `axis`: a [positions, length] array whose row k is
// the run of elements along `axis` at the k-th position of the other axes
// (row-major).
template <class T>
nd::Array<T> lanes_along(const nd::Array<T>& a, std::size_t axis) {
  base::check(axis < a.ndim(), "lane axis out of range");
  std::vector<std::size_t> order;
  for (std::size_t ax = 0; ax < a.ndim(); ++ax)
    if (ax != axis) order.push_back(ax);
  order.push_back(axis);
  const std::size_t length = a.len(axis);
  const std::size_t positions = nd::size_of(with_unit_axis(a.shape(), axis));
  return a.permute(order).reshape({positions, length});
}

// One copy of `layer` per element of `a`, in row-major order, with its first
// input slot replaced by the element's vector; each of shape [n.len]. The
// result has `a`'s shape.
IdArray per_vector_copies(Context& cx, const OldNode& n, const Layer& layer, const IdArray& a);

}  // namespace quarn2_compiler_core::nnir::unweave
