// Matrix products, linear layers and sums: the layers that combine values of
// several positions, or of a whole lane, with weights.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_builders.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;
using normalise_matmul::MxVImpl;

// The part of a constant's full value at a leading index: the last
// (rank - leading.size()) axes whole. Only that part is copied out of the
// stored data.
Array constant_part(const Constant& c, std::span<const std::size_t> leading) {
  // Trailing axes are kept whole, so the selected part is one contiguous run of the row-major data
  // from the computed offset. With expanded_dim {2,3,4}, data {2,1,4} and leading {1}, the strides
  // are {4,4,1}, the offset is 4, and four values are copied as a {1,4} array and broadcast to
  // {3,4}.
  const Shape& full = c.expanded_dim;
  const std::size_t rank = full.size();
  Shape data_shape = c.data.shape();
  base::check(data_shape.size() <= rank, "constant data has more axes than its expanded shape");
  data_shape.insert(data_shape.begin(), rank - data_shape.size(), 1);
  nd::Index at(rank, 0);
  for (std::size_t ax = 0; ax < leading.size(); ++ax) {
    // A leading axis either matches the full length or is broadcast, in which case data index 0
    // stands for every index.
    base::check(data_shape[ax] == 1 || data_shape[ax] == full[ax], "constant data does not broadcast");
    if (leading[ax] >= full[ax]) base::index_out_of_bounds(leading[ax], full[ax]);
    at[ax] = data_shape[ax] == 1 ? 0 : leading[ax];
  }
  const std::vector<std::size_t> strides = nd::strides_of(data_shape);
  std::size_t offset = 0;
  for (std::size_t ax = 0; ax < rank; ++ax) offset += at[ax] * strides[ax];
  const Shape tail(data_shape.begin() + static_cast<std::ptrdiff_t>(leading.size()), data_shape.end());
  const std::size_t count = nd::size_of(tail);
  const auto first = c.data.data().begin() + static_cast<std::ptrdiff_t>(offset);
  const Array part(tail, std::vector<float>(first, first + static_cast<std::ptrdiff_t>(count)));
  return part.broadcast_to(Shape(full.begin() + static_cast<std::ptrdiff_t>(leading.size()), full.end()));
}

// [first r - 2 lengths, 1]: one element per block of the last two axes.
Shape block_grid(const Shape& shape) {
  // For {2,3,4} the grid is {2,1}.
  Shape grid(shape.begin(), shape.end() - 2);
  grid.push_back(1);
  return grid;
}

// The ids of a's block at a block-grid position, row-major.
std::vector<Id> id_block(const IdArray& a, const nd::Index& grid_position) {
  // The block is the last two axes at that grid position, contiguous in row-major order; for a of
  // shape {2,3,4} and position {1,0} it starts at flat index 12 and holds 12 ids.
  nd::Index at(grid_position.begin(), grid_position.end() - 1);
  at.push_back(0);
  at.push_back(0);
  const std::size_t start = a.flat_index(at);
  const std::size_t count = a.len(a.ndim() - 2) * a.len(a.ndim() - 1);
  return std::vector<Id>(a.data().begin() + static_cast<std::ptrdiff_t>(start),
                         a.data().begin() + static_cast<std::ptrdiff_t>(start + count));
}

// Drops the last index: the unit block axis for grid positions, the output feature for linear
// positions.
nd::Index leading_of(const nd::Index& position) { return nd::Index(position.begin(), position.end() - 1); }

void require_bf16_weights(WeightPrecision p) {
  base::assert_eq(std::string(precision::name(p)), std::string("Bf16"),
                  "should be rejected by refuse_fp8_weights_as_activations");
}

// An operand that is not a Constant in the old graph stops the pass with the caller's message.
const Constant& constant_operand(const Context& cx, Id id, const char* message) {
  const auto* c = cx.old_node(id).layer.get_if<Constant>();
  if (c == nullptr) base::stop(message);
  return *c;
}

// The matrix is constant and the vector dynamic: each vector position becomes a Linear whose
// weights are the matrix block at the same leading indices, and each new node is added with both
// the MxV and the weight node as sources.
IdArray mxv_as_linear(Context& cx, const OldNode& n, const MxV& mxv) {
  const Id m = mxv.inputs[0], v = mxv.inputs[1];
  const Constant& weight = constant_operand(cx, m, "Linear MatMul non-constant M input");
  const Shape& w_shape = weight.expanded_dim;
  base::check(w_shape.size() >= 2, "assertion failed: weight_ndim >= 2");
  const IdArray& a_v = cx.ids_of(v);
  base::assert_eq(a_v.shape(), block_grid(w_shape), "MxV vector and matrix grids differ in shape");
  const Id sources[] = {n.id, m};
  std::vector<Id> out;
  out.reserve(a_v.size());
  a_v.for_each([&](const nd::Index& p, Id vector) {
    Array block = constant_part(weight, leading_of(p));
    // The block's rows give the output values, so its first axis must equal this node's vector
    // length.
    base::assert_eq(block.len(0), n.len);
    out.push_back(
        cx.add(n, Linear{SharedArray(std::move(block)), mxv.weight_precision, std::nullopt, vector}, n.len, sources));
  });
  return arrange(std::move(out), a_v.shape());
}

// The vector is constant and the matrix dynamic: each grid position sums its block's ids, each
// scaled by the matching weight. Weights {0, 2, 0} over ids {a, b, c} give a WeightedSum of 2
// times b alone; all-zero weights give a zero Constant instead.
IdArray mxv_as_weighted_sum(Context& cx, const OldNode& n, const MxV& mxv) {
  const Id m = mxv.inputs[0], v = mxv.inputs[1];
  const Constant& vector = constant_operand(cx, v, "Dynamic MatMul non-constant V input");
  require_bf16_weights(mxv.weight_precision);
  const Shape& u_shape = vector.expanded_dim;
  // A zero-rank vector has no last axis to turn into a unit axis.
  if (u_shape.empty()) base::index_out_of_bounds(0, 0);
  const Shape grid = with_unit_axis(u_shape, u_shape.size() - 1);
  const IdArray& a_m = cx.ids_of(m);
  base::check(a_m.ndim() >= 2, "assertion failed: input_layout.ndim() >= 2");
  base::assert_eq(grid, block_grid(a_m.shape()), "MxV vector and matrix grids differ in shape");
  const Id sources[] = {n.id, v};
  std::vector<Id> out;
  out.reserve(nd::size_of(grid));
  nd::for_each_index(grid, [&](const nd::Index& p) {
    const Array weights = constant_part(vector, leading_of(p));
    const std::vector<Id> columns = id_block(a_m, p);
    base::assert_eq(weights.size(), columns.size(), "weights and columns differ in length");
    std::vector<float> kept_weights;
    std::vector<Id> kept_ids;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      // A zero weight of either sign drops its term; a NaN weight is kept.
      if (weights.data()[k] == 0.0f) continue;
      kept_weights.push_back(weights.data()[k]);
      kept_ids.push_back(columns[k]);
    }
    if (kept_ids.empty())
      out.push_back(cx.add(n, Constant{Array::scalar(0.0f), Shape{n.len}}, n.len, sources));
    else
      out.push_back(cx.add(n, WeightedSum{Array::vector(std::move(kept_weights)), std::nullopt, std::move(kept_ids)},
                           n.len, sources));
  });
  return arrange(std::move(out), grid);
}

// Both operands are dynamic: each vector position feeds its matrix block's ids followed by the
// vector's id into one DynamicLinear. rows is true when the matrix's data dimension is its last
// axis and false when it is the second-last; any other data axis stops.
IdArray mxv_as_dynamic_linear(Context& cx, const OldNode& n, const MxV& mxv) {
  const Id m = mxv.inputs[0], v = mxv.inputs[1];
  require_bf16_weights(mxv.weight_precision);
  const IdArray& a_v = cx.ids_of(v);
  const std::size_t rank = cx.old_node(m).dim.size();
  const std::size_t d_m = cx.data_dim_of(m);
  bool rows = false;
  if (d_m + 1 == rank)
    rows = true;
  else if (d_m + 2 != rank)
    base::stop("unexpected data dim");
  const IdArray& a_m = cx.ids_of(m);
  base::check(a_m.ndim() >= 2, "assertion failed: m_layout.ndim() >= 2");
  base::assert_eq(a_v.shape(), block_grid(a_m.shape()), "MxV vector and matrix grids differ in shape");
  std::vector<Id> out;
  out.reserve(a_v.size());
  a_v.for_each([&](const nd::Index& p, Id vector) {
    std::vector<Id> inputs = id_block(a_m, p);
    inputs.push_back(vector);
    out.push_back(cx.add(n, DynamicLinear{DynamicLinearInputs{std::move(inputs)}, rows, std::nullopt}, n.len));
  });
  return arrange(std::move(out), a_v.shape());
}

// mxv_impl must be chosen before unweaving; a missing choice stops the pass.
IdArray unweave_mxv(Context& cx, const OldNode& n, const MxV& mxv) {
  if (!mxv.mxv_impl) base::stop("resolve mxv_impl first");
  switch (*mxv.mxv_impl) {
    case MxVImpl::Linear:
      return mxv_as_linear(cx, n, mxv);
    case MxVImpl::WeightedSum:
      return mxv_as_weighted_sum(cx, n, mxv);
    case MxVImpl::DynamicLinear:
      return mxv_as_dynamic_linear(cx, n, mxv);
  }
  base::unreachable();
}

IdArray unweave_linear(Context& cx, const OldNode& n, const Linear& linear) {
  const std::size_t d_in = cx.data_dim_of(linear.input);
  const IdArray& a = cx.ids_of(linear.input);
  // When the input's data dimension is its last axis, each vector already holds whole feature rows
  // and the layer is applied per vector; the ndim check keeps ndim() - 1 from wrapping for a
  // zero-rank array.
  if (a.ndim() > 0 && d_in == a.ndim() - 1) return per_vector_copies(cx, n, linear, a);

  // Each input vector holds one input feature of every lane: per position, the
  // weight row of its output feature becomes a constant vector, and a dynamic
  // linear layer multiplies the position's input vectors by it.
  require_bf16_weights(linear.weight_precision);
  const Array& weight = *linear.weight;
  const Shape shape = with_unit_axis(n.node.dim, n.d);
  std::vector<Id> out;
  out.reserve(nd::size_of(shape));
  nd::for_each_index(shape, [&](const nd::Index& p) {
    // The last index of the output position is the output feature j, so both the weight row and
    // the bias entry are chosen by it.
    const std::size_t j = p.back();
    if (j >= weight.len(0)) base::index_out_of_bounds(j, weight.len(0));
    Array row = weight.index_axis(0, j);
    const std::size_t k = row.size();
    // A new row constant is added for every position, even when several positions share the same
    // j.
    const Id row_id = cx.add(n, Constant{std::move(row), Shape{k}}, k);
    std::vector<Id> inputs = linear_row_inputs(a, a.ndim() - 1, leading_of(p), row_id);
    std::optional<float> bias;
    if (linear.bias) {
      if (j >= linear.bias->size()) base::index_out_of_bounds(j, linear.bias->size());
      bias = linear.bias->data()[j];
    }
    // rows is false here, and the bias enters as one scalar per position.
    out.push_back(cx.add(n, DynamicLinear{DynamicLinearInputs{std::move(inputs)}, false, bias}, n.len));
  });
  return arrange(std::move(out), shape);
}

// Summing along the data dimension stays inside each vector and must keep the axis; summing along
// another axis adds the vectors of each lane with weights of one. For ids of shape {3,4} summed
// over axis 0, four sums of three vectors are made, arranged as {1,4} with keepdim and {4}
// without.
IdArray unweave_reduce_sum(Context& cx, const OldNode& n, const ReduceSum& r) {
  const std::size_t d_in = cx.data_dim_of(r.input);
  const IdArray& a = cx.ids_of(r.input);
  if (r.dim == d_in) {
    if (!r.keepdim) base::stop("should be rejected by data dimension inference pass");
    ReduceSum along = r;
    // Inside one vector the summed axis is its only axis, 0.
    along.dim = 0;
    return per_vector_copies(cx, n, along, a);
  }
  if (r.dim >= a.ndim()) base::index_out_of_bounds(r.dim, a.ndim());
  const IdArray lanes = lanes_along(a, r.dim);
  const std::size_t len = lanes.len(1);
  std::vector<Id> out;
  out.reserve(lanes.len(0));
  for (std::size_t p = 0; p < lanes.len(0); ++p) {
    const IdArray lane = lanes.index_axis(0, p);
    std::vector<Id> inputs(lane.data().begin(), lane.data().end());
    out.push_back(cx.add(n, WeightedSum{Array::full({len}, 1.0f), std::nullopt, std::move(inputs)}, n.len));
  }
  Shape shape = a.shape();
  if (r.keepdim)
    shape[r.dim] = 1;
  else
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(r.dim));
  return arrange(std::move(out), shape);
}

}  // namespace

// Any layer other than these three reaching this function ends in unreachable.
IdArray unweave_matrix(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (const auto* x = l.get_if<MxV>()) return unweave_mxv(cx, n, *x);
  if (const auto* x = l.get_if<Linear>()) return unweave_linear(cx, n, *x);
  if (const auto* x = l.get_if<ReduceSum>()) return unweave_reduce_sum(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
