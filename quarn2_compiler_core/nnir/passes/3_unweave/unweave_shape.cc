// Layers that only move, cut, repeat or regroup values. Whole lanes are
// re-indexed in the Id array and the input's vectors reused; vector nodes are
// made only where a lane itself changes. Id arrays are kept in row-major
// storage throughout.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

// A Slice across an axis other than the data dimension keeps or drops whole lanes, so only the Id
// array is cut and no node is made. A Slice along the data dimension cuts inside every lane, so
// each vector gets its own Slice node.
IdArray unweave_slice(Context& cx, const OldNode& n, const layers::Slice& slice) {
  const IdArray& in = cx.ids_of(slice.input);
  if (slice.axis != n.d) {
    // An Index ix becomes the one-element range [ix, ix + 1), so both kinds reach slice_axis as a
    // half-open range.
    const auto [begin, end] = std::visit(
        [](const auto& s) -> std::pair<std::size_t, std::size_t> {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, SliceIndex::Index>)
            return {s.ix, s.ix + 1};
          else
            return {s.begin, s.end};
        },
        slice.slice.value);
    return in.slice_axis(slice.axis, begin, end);
  }
  layers::Slice lane = slice;
  // Each vector is one-dimensional, so the copied Slice works on its axis 0.
  lane.axis = 0;
  return per_vector_copies(cx, n, lane, in);
}

// Swapping two axes only permutes the Id array: every lane keeps its vector and no node is made.
IdArray unweave_transpose(Context& cx, const Transpose& t) {
  const IdArray& in = cx.ids_of(t.input);
  std::vector<std::size_t> order(in.ndim());
  for (std::size_t ax = 0; ax < order.size(); ++ax) order[ax] = ax;
  // base::at stops when either axis is past the rank.
  std::swap(base::at(order, t.dim_0), base::at(order, t.dim_1));
  return in.permute(order);
}

IdArray unweave_unsqueeze(Context& cx, const Unsqueeze& u) {
  const IdArray& in = cx.ids_of(u.input);
  Shape shape = in.shape();
  // dim may equal the rank, which appends the unit axis at the end, so the bound is rank + 1.
  if (u.dim > shape.size()) base::index_out_of_bounds(u.dim, shape.size() + 1);
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(u.dim), 1);
  return in.reshape(std::move(shape));
}

IdArray unweave_squeeze(Context& cx, const OldNode& n, const Squeeze& s) {
  const IdArray& in = cx.ids_of(s.input);
  // Unit axes are read from the old node's shape rather than from the Id array's shape.
  const Shape& in_dim = cx.old_node(s.input).dim;
  const std::size_t d_in = cx.data_dim_of(s.input);
  std::vector<std::size_t> axes;
  if (s.dim) {
    if (*s.dim >= in.ndim()) base::index_out_of_bounds(*s.dim, in.ndim());
    axes.push_back(*s.dim);
  } else {
    // Without a dim, every axis is tried from last to first, so erasing one leaves the indexes
    // still to come valid.
    for (std::size_t ax = in.ndim(); ax-- > 0;) axes.push_back(ax);
  }
  Shape shape = in.shape();
  for (std::size_t ax : axes) {
    // Axes that are not 1 in the old shape stay in place. A unit data axis stops instead of being
    // removed.
    if (base::at(in_dim, ax) != 1) continue;
    if (ax == d_in) base::stop("unexpected squeeze on data dim");
    shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(ax));
  }
  // The result must have the rank that the old node records.
  base::assert_eq(shape.size(), n.node.dim.size());
  return in.reshape(std::move(shape));
}

IdArray unweave_broadcast(Context& cx, const OldNode& n, const Broadcast& b) {
  const Shape& in_dim = cx.old_node(b.input).dim;
  if (!shape_ext::broadcastable_to(in_dim, b.shape))
    base::stopf("internal compiler error: shape {} cannot be broadcast to shape {}", nd::shape_text(in_dim),
                nd::shape_text(b.shape));
  const IdArray& in = cx.ids_of(b.input);
  const std::size_t in_len = base::at(in_dim, cx.data_dim_of(b.input));
  const std::size_t out_len = base::at(b.shape, n.d);
  IdArray lanes = in;
  // Only a change of lane length needs new nodes, and then each vector is widened to out_len by
  // its own Broadcast.
  if (in_len != out_len) {
    std::vector<Id> widened;
    widened.reserve(in.size());
    for (Id v : in.data()) widened.push_back(cx.add(n, Broadcast{v, Shape{out_len}, b.activation_precision}, out_len));
    lanes = arrange(std::move(widened), in.shape());
  }
  // The Id array then takes the target shape with a unit data axis. For an old [1, 6] broadcast to
  // [5, 6] along data dimension 1, lanes stay 6 long and the one Id is repeated five times.
  const Shape target = with_unit_axis(b.shape, n.d);
  if (!shape_ext::broadcastable_to(lanes.shape(), target)) base::stop("called `Option::unwrap()` on a `None` value");
  return lanes.broadcast_to(target);
}

// Every output lane gathers runs of consecutive elements of input lanes: a
// run that is a whole input lane is that lane's vector, a shorter one a Slice
// of it, and a lane of several runs a Concat of the pieces.
IdArray unweave_reshape(Context& cx, const OldNode& n, const Reshape& r) {
  const IdArray& in = cx.ids_of(r.input);
  const Shape& s_in = cx.old_node(r.input).dim;
  const std::size_t d_in = cx.data_dim_of(r.input);
  const Shape& s_out = r.shape;
  const Shape result_shape = with_unit_axis(s_out, n.d);
  const std::size_t lane_len = base::at(s_in, d_in);

  // q follows prev when it is one step further along the input's data axis and equal on every
  // other axis, that is, when it is the next element of the same input lane.
  auto follows = [&](const nd::Index& prev, const nd::Index& q) {
    for (std::size_t ax = 0; ax < q.size(); ++ax)
      if (ax == d_in ? q[ax] != prev[ax] + 1 : q[ax] != prev[ax]) return false;
    return true;
  };
  // This turns the run from s to e, both inclusive, into an Id: the whole lane's vector when the
  // run covers all lane_len elements, an Index for a single element, and otherwise a Slice [s, e +
  // 1).
  auto piece = [&](const nd::Index& s, const nd::Index& e) -> Id {
    for (std::size_t ax = 0; ax < s.size(); ++ax)
      if (ax != d_in)
        base::assert_eq(s[ax], e[ax],
                        "internal compiler error: `start` and `end` should be along the same unweave band");
    if (e[d_in] < s[d_in])
      base::stop("internal compiler error: `end` should be further along the unweave band than `start`");
    nd::Index at = s;
    // The Id array holds one entry per lane, found with the data axis at 0.
    at[d_in] = 0;
    const Id v = in.at(at);
    const std::size_t len = e[d_in] - s[d_in] + 1;
    if (len == lane_len) return v;
    const SliceIndex cut =
        len == 1 ? SliceIndex{SliceIndex::Index{s[d_in]}} : SliceIndex{SliceIndex::Slice{s[d_in], e[d_in] + 1}};
    return cx.add(n, layers::Slice{v, cut, 0, r.activation_precision}, len);
  };

  std::vector<Id> lanes;
  lanes.reserve(nd::size_of(result_shape));
  // For [5, 6] reshaped to [3, 10] with data dimension 1 on both sides, output lane 0 reads
  // elements 0 to 9. That is all of input lane 0, then elements 0 to 3 of lane 1, which gives lane
  // 0's vector and a Slice {0, 4}, joined by a Concat of 10.
  nd::for_each_index(result_shape, [&](const nd::Index& p) {
    std::vector<Id> pieces;
    nd::Index element = p, start, prev;
    for (std::size_t i = 0; i < n.len; ++i) {
      element[n.d] = i;
      nd::Index q = shape_ext::index_under_reshape(element, s_out, s_in);
      if (i > 0 && !follows(prev, q)) {
        pieces.push_back(piece(start, prev));
        start = q;
      }
      if (i == 0) start = q;
      prev = std::move(q);
    }
    // start and prev are set only once the lane has an element, so the last run is closed only in
    // that case.
    if (n.len > 0) pieces.push_back(piece(start, prev));
    // A lane made of a single run needs no Concat.
    if (pieces.size() == 1)
      lanes.push_back(pieces[0]);
    else
      lanes.push_back(cx.add(n, Concat{std::move(pieces), 0, r.activation_precision}, n.len));
  });
  return arrange(std::move(lanes), result_shape);
}

}  // namespace

// Only these six kinds are handled here; any other layer is treated as unreachable.
IdArray unweave_shape(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (const auto* x = l.get_if<layers::Slice>()) return unweave_slice(cx, n, *x);
  if (const auto* x = l.get_if<Transpose>()) return unweave_transpose(cx, *x);
  if (const auto* x = l.get_if<Squeeze>()) return unweave_squeeze(cx, n, *x);
  if (const auto* x = l.get_if<Unsqueeze>()) return unweave_unsqueeze(cx, *x);
  if (const auto* x = l.get_if<Broadcast>()) return unweave_broadcast(cx, n, *x);
  if (const auto* x = l.get_if<Reshape>()) return unweave_reshape(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
