/*
 * Rewrites a layer graph so that no layer relies on implicit broadcasting, then folds shape layers
 * applied directly to constants. resolve_broadcasting runs whole-graph rewrites in order. A MatMul
 * with a one-axis operand becomes an MxV. Then Pointwise, WhereCmp, WeightedSum, MxV and MatMul
 * operands get explicit Broadcast nodes to the full or batch-broadcast shape. Broadcasts to their
 * input's existing shape are then dropped, and replace_reshaped_constants turns a Broadcast,
 * Transpose, Squeeze or Unsqueeze of a Constant into a new Constant. Each per-node function reads
 * old inputs through a RewriteIdMap to their new ids in the output graph, and prune follows each
 * later step.
 */
#include "quarn2_compiler_core/nnir/passes/1_pre_unweave/resolve_broadcasting.h"

#include <numeric>
#include <utility>

#include "quarn2_compiler_core/nnir/passes/2_data_dims/matmul_as_mxv.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir {

namespace resolve_broadcasting {

namespace {

using namespace layers;
using nd::shape_text;

// The batch axes of a shape: {4, 2, 3} with two axes dropped gives {4}.
Shape leading(const Shape& s, std::size_t drop_last) {
  base::check(s.size() >= drop_last, "internal compiler error: shape has too few axes");
  return Shape(s.begin(), s.end() - static_cast<std::ptrdiff_t>(drop_last));
}

Shape concat(Shape a, std::initializer_list<std::size_t> tail) {
  a.insert(a.end(), tail);
  return a;
}

Id copy(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node) {
  return out.add_node_mapping_input_ids(map, node, id);
}

// A Broadcast of `input` (an id of `out`) carrying the input node's name and
// metadata.
Id add_broadcast(NNIR::Graph& out, Id input, Shape target, ActivationPrecision precision,
                 std::initializer_list<Id> sources) {
  const Node& in = out[input];
  Node node{in.name, Broadcast{input, target, precision}, target, in.meta};
  return out.add_node(std::move(node), sources);
}

// Wraps every operand in a Broadcast to the node's own shape, even one that already has it; the
// drop step removes those later. For example, a {3} operand of a {2, 3} Pointwise becomes a
// Broadcast to {2, 3}.
Id elementwise(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node, ActivationPrecision precision) {
  Node clone = node;
  for (Id& slot : clone.input_ids_mut()) {
    const Id input = map[slot];
    const Shape& shape = out[input].dim;
    if (!shape_ext::broadcastable_to(shape, node.dim))
      base::stopf("internal compiler error: shape {} cannot be broadcast to shape {}", shape_text(shape),
                  shape_text(node.dim));
    // The slot is overwritten, so the clone reads the Broadcast instead of the operand.
    slot = add_broadcast(out, input, node.dim, precision, {id, input});
  }
  return out.add_node(std::move(clone), {id});
}

// The matrix's batch is every axis but the last two and the vector's every axis but the last. For
// example, matrix {5, 4, 3} and vector {2, 1, 3} give batch {2, 5}, so the matrix becomes {2, 5,
// 4, 3}, the vector {2, 5, 3}, and the output {2, 5, 4}.
Id matrix_vector(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node, const MxV& l) {
  const Id a = map[l.inputs[0]], b = map[l.inputs[1]];
  const Shape sa = out[a].dim, sb = out[b].dim;
  base::check(sa.size() >= 2 && !sb.empty(),
              "internal compiler error: MxV needs a matrix of at least two axes and a vector of at least one");
  const Shape batch_a = leading(sa, 2), batch_b = leading(sb, 1);
  std::optional<Shape> batch = shape_ext::broadcast(batch_a, batch_b);
  if (!batch)
    base::stopf(
        "internal compiler error: MxV batch dimensions {} and {} are not broadcastable - this should be caught caught "
        "when adding the layer",
        shape_text(batch_a), shape_text(batch_b));
  const std::size_t rows = sa[sa.size() - 2], cols = sa.back();
  const Id ba = add_broadcast(out, a, concat(*batch, {rows, cols}), ActivationPrecision::Bf16, {id, a, b});
  const Id bb = add_broadcast(out, b, concat(*batch, {sb.back()}), ActivationPrecision::Bf16, {id, a, b});
  Shape dim = concat(*batch, {rows});
  // The shape built here must match the shape recorded on the node.
  base::assert_eq(dim, node.dim);
  return out.add_node(Node{node.name, MxV{{ba, bb}, l.mxv_impl, l.weight_precision}, std::move(dim), node.meta}, {id});
}

Id matrix_matrix(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node, const MatMul& l) {
  const Id a = map[l.inputs[0]], b = map[l.inputs[1]];
  const Shape sa = out[a].dim, sb = out[b].dim;
  const std::size_t ra = sa.size(), rb = sb.size();
  if (ra == 0 || rb == 0)
    base::stop("internal compiler error: found MatMul with 0D input - this should be caught when adding the layer");
  if (ra == 1 && rb == 1)
    base::stop(
        "internal compiler error: found MatMul with two 1D inputs - this should be caught when adding the layer");
  // Two two-axis operands have no batch to broadcast.
  if (ra == 2 && rb == 2) return copy(out, map, id, node);
  // One-axis operands were already turned into MxV by matmul_simple_to_mxv in the first step.
  if (ra == 1 || rb == 1) base::stop("should be handled by matmul_simple_to_mxv");
  const Shape batch_a = leading(sa, 2), batch_b = leading(sb, 2);
  std::optional<Shape> batch = shape_ext::broadcast(batch_a, batch_b);
  if (!batch)
    base::stopf(
        "internal compiler error: MatMul batch dimensions {} and {} are not broadcastable - this should be caught "
        "caught when adding the layer",
        shape_text(batch_a), shape_text(batch_b));
  const Id ba = add_broadcast(out, a, concat(*batch, {sa[ra - 2], sa[ra - 1]}), ActivationPrecision::Bf16, {id, a, b});
  const Id bb = add_broadcast(out, b, concat(*batch, {sb[rb - 2], sb[rb - 1]}), ActivationPrecision::Bf16, {id, a, b});
  // The output takes the rows of the first operand and the columns of the second.
  Shape dim = concat(*batch, {sa[ra - 2], sb[rb - 1]});
  base::assert_eq(dim, node.dim);
  return out.add_node(Node{node.name, MatMul{{ba, bb}, l.weight_precision}, std::move(dim), node.meta}, {id});
}

// Drops a Broadcast to the shape its input already has.
Id drop_identity_broadcast(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node) {
  if (const auto* b = node.layer.get_if<Broadcast>()) {
    const Id input = map[b->input];
    // Returning the input makes later nodes read it in place of the Broadcast.
    if (b->shape == out[input].dim) return input;
  }
  return copy(out, map, id, node);
}

// The shape of stored constant data with leading axes of length 1 added up to
// `rank` axes.
Shape padded(const Shape& data_shape, std::size_t rank) {
  // For example, data {3} padded to rank 3 gives {1, 1, 3}.
  base::check(data_shape.size() <= rank, "internal compiler error: constant data has more axes than its shape");
  Shape out(rank - data_shape.size(), 1);
  out.insert(out.end(), data_shape.begin(), data_shape.end());
  return out;
}

Shape unwrap_shape(base::Result<Shape> r) {
  if (!r) base::stopf("internal compiler error: {}", r.error().message());
  return *std::move(r);
}

// The constant a shape layer of a constant becomes, or nothing for other
// layers: its data, full shape and whether it takes the constant's metadata.
struct Folded {
  Array data;
  Shape expanded_dim;
  bool meta_of_constant = false;
};

std::optional<Folded> fold_shape_layer(const Layer& layer, const Constant& c) {
  const Array& d = c.data;
  const Shape& e = c.expanded_dim;
  if (const auto* l = layer.get_if<Broadcast>()) {
    if (!shape_ext::broadcastable_to(e, l->shape))
      base::stopf("internal compiler error: constant has shape {}, which cannot be broadcast to shape {}",
                  shape_text(e), shape_text(l->shape));
    // A Broadcast leaves the stored data as it is and only widens the full shape.
    return Folded{d, l->shape};
  }
  if (const auto* l = layer.get_if<Transpose>()) {
    Shape swapped = unwrap_shape(shape_ext::swap_axes(e, l->dim_0, l->dim_1));
    std::vector<std::size_t> axes(e.size());
    std::iota(axes.begin(), axes.end(), 0);
    std::swap(axes[l->dim_0], axes[l->dim_1]);
    // Data is broadcast to the full shape before permuting so that every axis exists. For example,
    // full shape {2, 3} with axes 0 and 1 swapped becomes {3, 2}, and it keeps the constant's
    // metadata.
    return Folded{d.broadcast_to(e).permute(axes), std::move(swapped), true};
  }
  if (const auto* l = layer.get_if<Squeeze>()) {
    const Shape pd = padded(d.shape(), e.size());
    if (l->dim) {
      Shape new_e = unwrap_shape(shape_ext::squeeze_axis(e, *l->dim));
      Shape new_d = pd;
      // The data loses the same axis only when the full shape has length 1 there. For example,
      // full {1, 4} with data {4} pads to {1, 4} and becomes {4}.
      if (e[*l->dim] == 1) new_d.erase(new_d.begin() + static_cast<std::ptrdiff_t>(*l->dim));
      return Folded{d.reshape(std::move(new_d)), std::move(new_e)};
    }
    Shape new_d;
    for (std::size_t ax = 0; ax < e.size(); ++ax)
      if (e[ax] != 1) new_d.push_back(pd[ax]);
    return Folded{d.reshape(std::move(new_d)), shape_ext::squeeze_all_axes(e)};
  }
  if (const auto* l = layer.get_if<Unsqueeze>()) {
    Shape new_e = unwrap_shape(shape_ext::unsqueeze_axis(e, l->dim));
    // The new axis is inserted at the same position in the padded data shape.
    Shape new_d = unwrap_shape(shape_ext::unsqueeze_axis(padded(d.shape(), e.size()), l->dim));
    return Folded{d.reshape(std::move(new_d)), std::move(new_e)};
  }
  return std::nullopt;
}

// The input is looked up in out after its own rewrite, so a chain of shape layers over one
// constant folds in a single pass.
Id replace_reshaped_constant(NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node) {
  const bool shape_layer = node.layer.is<Broadcast>() || node.layer.is<Transpose>() || node.layer.is<Squeeze>() ||
                           node.layer.is<Unsqueeze>();
  if (!shape_layer) return copy(out, map, id, node);
  const Id input = map[node.input_ids()[0]];
  const Node& in = out[input];
  const auto* c = in.layer.get_if<Constant>();
  if (!c) return copy(out, map, id, node);
  // fold_shape_layer returns a value for each of the four kinds checked above.
  Folded f = *fold_shape_layer(node.layer, *c);
  Node folded{in.name, Constant{std::move(f.data), f.expanded_dim}, f.expanded_dim,
              f.meta_of_constant ? in.meta : node.meta};
  return out.add_node(std::move(folded), {id, input});
}

NNIR with_graph(NNIR::Graph graph, const NNIR& from) {
  return NNIR{std::move(graph), from.inputs_metadata, from.outputs_metadata};
}

}  // namespace

// Uses the old graph's ranks to find which operand is the vector. For example, matrix {5, 4} times
// vector {4} contracts matrix axis 1 and keeps axis 0, while vector {4} times matrix {4, 6}
// contracts axis 0 and keeps axis 1.
Id matmul_simple_to_mxv(const NNIR::Graph& old, NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node) {
  const auto* l = node.layer.get_if<MatMul>();
  if (!l) return copy(out, map, id, node);
  const std::size_t ra = old[l->inputs[0]].dim.size(), rb = old[l->inputs[1]].dim.size();
  if (ra == 1 && rb == 1) base::stop("MatMul invalid inputs");
  if (ra != 1 && rb != 1) return copy(out, map, id, node);
  const bool vector_on_right = rb == 1;
  const Id matrix = map[l->inputs[vector_on_right ? 0 : 1]], vector = map[l->inputs[vector_on_right ? 1 : 0]];
  const std::size_t m = vector_on_right ? ra : rb;
  base::check(m >= 2, "internal compiler error: found MatMul with 0D input - this should be caught when adding the layer");
  normalise_matmul::MatMulAsMxV d;
  d.matrix = matrix;
  d.vector = vector;
  d.matrix_contracted_axis = vector_on_right ? m - 1 : m - 2;
  d.matrix_free_axis = vector_on_right ? m - 2 : m - 1;
  d.vector_contracted_axis = 0;
  d.weight_precision = l->weight_precision;
  return normalise_matmul::insert_mxv_from_matmul(out, d, node.name, id, node.meta, node.dim);
}

Id add_broadcast_layers(const NNIR::Graph&, NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node) {
  if (const auto* l = node.layer.get_if<Pointwise>())
    return elementwise(out, map, id, node, l->op.activation_precision().value_or(ActivationPrecision::Bf16));
  if (const auto* l = node.layer.get_if<WhereCmp>())
    return elementwise(out, map, id, node, l->op.activation_precision().value_or(ActivationPrecision::Bf16));
  if (node.layer.is<WeightedSum>()) return elementwise(out, map, id, node, ActivationPrecision::Bf16);
  if (const auto* l = node.layer.get_if<MxV>()) return matrix_vector(out, map, id, node, *l);
  if (const auto* l = node.layer.get_if<MatMul>()) return matrix_matrix(out, map, id, node, *l);
  return copy(out, map, id, node);
}

}  // namespace resolve_broadcasting

NNIR NNIR::resolve_broadcasting() const {
  namespace rb = resolve_broadcasting;
  // Turns a per-node function into a whole-graph rewrite that can also see the graph being
  // rewritten.
  auto step = [](auto per_node) {
    return [per_node](const Graph& old) {
      return old.rewrite([&](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
        return per_node(old, out, map, id, node);
      });
    };
  };
  Graph g = step(rb::matmul_simple_to_mxv)(graph);
  g = step(rb::add_broadcast_layers)(g);
  g.prune();
  g = step([](const Graph&, Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    return rb::drop_identity_broadcast(out, map, id, node);
  })(g);
  g.prune();
  // Folding runs last, so Broadcasts added to constants above are also folded into constants.
  return rb::with_graph(std::move(g), *this).replace_reshaped_constants();
}

NNIR NNIR::replace_reshaped_constants() const {
  Graph g = graph.rewrite([](Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    return resolve_broadcasting::replace_reshaped_constant(out, map, id, node);
  });
  g.prune();
  return resolve_broadcasting::with_graph(std::move(g), *this);
}

}  // namespace quarn2_compiler_core::nnir
