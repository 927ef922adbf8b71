/*
 * Splits each large linear layer whose weight holds a square diagonal block into cheaper parts.
 * Dense Linear nodes cover the rows before and after the block; the block rows become a Mul of the
 * input by a constant, plus an Add of their bias slice, all joined along the last axis by a
 * Concat. run drives a graph rewrite that copies other nodes with remapped inputs, and
 * find_diagonal_block picks the first offset through is_block_at. Each add_* builder adds one node
 * carrying the replaced layer's name and meta, traced to it.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/decompose_diagonal_linear.h"

#include <algorithm>
#include <vector>

namespace quarn2_compiler_core::nnir::decompose_diagonal_linear {

namespace {

using namespace layers;
using tir::PointwiseOp;
const auto kBf16 = ActivationPrecision::Bf16;

// Weights are row-major, so entry (k+j, i) sits at (k+j)*cols+i. !(x == 0.0f) rejects a NaN and
// accepts -0.0, and diagonal entries are never read. The caller keeps k+cols <= rows.
bool is_block_at(std::span<const float> w, std::size_t cols, std::size_t k) {
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < cols; ++i)
      if (i != j && !(w[(k + j) * cols + i] == 0.0f)) return false;
  return true;
}

// Copying name and meta keeps the core partition of the replaced layer on every part, and passing
// `source` traces the part to it.
Id add_part(NNIR::Graph& out, Id source, const Node& linear, Layer layer, Shape shape) {
  return out.add_node(Node{linear.name, std::move(layer), std::move(shape), linear.meta}, {source});
}

}  // namespace

std::optional<std::size_t> find_diagonal_block(const Array& weight) {
  const std::size_t rows = weight.len(0), cols = weight.len(1);
  // A block needs cols rows, so a weight with fewer rows than columns cannot hold one.
  if (rows < cols) return std::nullopt;
  // Offsets are tried upward so the first block wins; for 8 rows and 4 columns, k runs 0..4.
  for (std::size_t k = 0; k + cols <= rows; ++k)
    if (is_block_at(weight.data(), cols, k)) return k;
  return std::nullopt;
}

Id add_dense_linear(NNIR::Graph& out, Id source, const Node& linear, Id input, const Array& weight,
                    const std::optional<Array>& bias, std::size_t a, std::size_t b, const Shape& shape,
                    WeightPrecision precision) {
  std::optional<Array> part_bias;
  // The bias is sliced over the same rows as the weight, so each part adds only its own outputs'
  // bias.
  if (bias) part_bias = bias->slice_axis(0, a, b);
  Shape dim = shape;
  // For example, rows 0..128 of a 256-row layer give a last axis of 128.
  dim.back() = b - a;
  return add_part(out, source, linear, Linear{weight.slice_axis(0, a, b), precision, std::move(part_bias), input},
                  std::move(dim));
}

Id add_broadcast_const(NNIR::Graph& out, Id source, const Node& linear, std::span<const float> values,
                       const Shape& shape) {
  // Empty values give false. A NaN never equals itself, so any NaN keeps the full vector. The
  // single element relies on the Constant's expanded shape to cover every position.
  const bool all_equal =
      !values.empty() && std::all_of(values.begin(), values.end(), [&](float v) { return v == values[0]; });
  Array data = all_equal ? Array::vector({values[0]}) : Array::vector(std::vector<float>(values.begin(), values.end()));
  return add_part(out, source, linear, Constant{std::move(data), shape}, shape);
}

Id add_pointwise(NNIR::Graph& out, Id source, const Node& linear, PointwiseOp op, Id a, Id b, const Shape& shape) {
  return add_part(out, source, linear, Pointwise{op, {a, b}}, shape);
}

NNIR run(const NNIR& net, std::size_t block_size) {
  NNIR::Graph rebuilt = net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id,
                                              const Node& node) {
    const auto* l = node.layer.get_if<Linear>();
    if (!l) return out.add_node_mapping_input_ids(map, node, id);
    const Array& w = *l->weight;
    const std::size_t rows = w.len(0), cols = w.len(1);
    const Id x = map[l->input];
    const Shape s = out[x].dim;  // a copy: adding nodes moves the node list
    // With block_size 32 a layer needs at least 128 inputs, so a 127-input layer is kept whole.
    // The input's last axis must match the weight's columns, because the block multiplies the
    // input element by element.
    if (cols < 4 * block_size || rows < cols || s.empty() || s.back() != cols)
      return out.add_node_mapping_input_ids(map, node, id);
    const std::optional<std::size_t> found = find_diagonal_block(w);
    if (!found) return out.add_node_mapping_input_ids(map, node, id);
    const std::size_t k = *found;

    std::vector<Id> parts;
    // Rows before the block exist only when k > 0.
    if (k > 0) parts.push_back(add_dense_linear(out, id, node, x, w, l->bias, 0, k, node.dim, l->weight_precision));
    std::vector<float> diagonal(cols);
    // diagonal[i] is w[k+i][i]: the factor that turns input element i into output row k+i.
    for (std::size_t i = 0; i < cols; ++i) diagonal[i] = w.at({k + i, i});
    Id current = x;
    // An all-ones diagonal passes x through unchanged, so no constant or Mul is added.
    if (!std::all_of(diagonal.begin(), diagonal.end(), [](float v) { return v == 1.0f; })) {
      const Id c = add_broadcast_const(out, id, node, diagonal, s);
      current = add_pointwise(out, id, node, PointwiseOp::mul(kBf16), x, c, s);
    }
    if (l->bias) {
      // Bias elements k..k+cols-1 belong to the block rows. An all-zero slice, -0.0 included, adds
      // nothing.
      const auto b = l->bias->data().subspan(k, cols);
      if (!std::all_of(b.begin(), b.end(), [](float v) { return v == 0.0f; })) {
        const Id c = add_broadcast_const(out, id, node, b, s);
        current = add_pointwise(out, id, node, PointwiseOp::add(kBf16), current, c, s);
      }
    }
    parts.push_back(current);
    // Rows after the block exist only when the block ends before the last row.
    if (k + cols < rows)
      parts.push_back(add_dense_linear(out, id, node, x, w, l->bias, k + cols, rows, node.dim, l->weight_precision));
    // A square layer whose block starts at 0 leaves one part, which replaces the layer directly.
    // With an identity diagonal and zero bias that part is x itself, so the layer vanishes.
    if (parts.size() == 1) return parts[0];
    // Parts are concatenated before, block, after, which is row order, along the input's last
    // axis.
    return out.add_node(Node{node.name, Concat{std::move(parts), s.size() - 1, kBf16}, node.dim, node.meta}, {id});
  });
  rebuilt.prune();
  return NNIR{std::move(rebuilt), net.inputs_metadata, net.outputs_metadata};
}

}  // namespace quarn2_compiler_core::nnir::decompose_diagonal_linear
