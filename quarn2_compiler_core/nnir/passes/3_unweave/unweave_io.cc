// Model inputs and outputs, constants and timestep states. A model input or
// output becomes one flat vector: positions in row-major order over the axes
// other than the data dimension, each position's lane in order.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_builders.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"
#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

// Registers one flat Input of the whole node size as the graph input, then cuts it into one Slice
// per position. With dim {2,2} and data axis 1, the position shape is {2,1}, so two slices of
// length 2 are made over [0,2) and [2,4) of the flat vector.
IdArray unweave_input(Context& cx, const OldNode& n, const Input& input) {
  const std::size_t total = nd::size_of(n.node.dim);
  const Id flat = cx.add(n, input, total);
  cx.graph.set_input(flat);
  const Shape shape = with_unit_axis(n.node.dim, n.d);
  // One position is the whole input; an empty data dimension still has its
  // positions, each an empty run.
  const std::size_t positions = nd::size_of(shape);
  // A single position takes the flat input itself, with no Slice node in between.
  if (positions == 1) return arrange({flat}, shape);
  std::vector<Id> runs;
  runs.reserve(positions);
  for (std::size_t k = 0; k < positions; ++k) {
    // Positions are laid out back to back, so position k owns values k * n.len up to (k + 1) *
    // n.len.
    const SliceIndex cut{SliceIndex::Slice{k * n.len, (k + 1) * n.len}};
    runs.push_back(cx.add(n, layers::Slice{flat, cut, 0, input.activation_precision}, n.len));
  }
  return arrange(std::move(runs), shape);
}

// Every input's vectors are gathered, joined along the old concat axis, and then listed in
// row-major order of the joined array, so the single Output layer can take them with concat_dim 0;
// its length is the size of the whole node.
IdArray unweave_output(Context& cx, const OldNode& n, const Output& output) {
  std::vector<IdArray> parts;
  parts.reserve(output.inputs.size());
  for (Id in : output.inputs) parts.push_back(cx.ids_of(in));
  const IdArray joined = IdArray::concat(output.concat_dim, parts);
  std::vector<Id> vectors(joined.data().begin(), joined.data().end());
  const Output layer{output.model_output_index, std::move(vectors), 0, output.activation_precision};
  return arrange({cx.add(n, layer, nd::size_of(n.node.dim))}, {1});
}

// The stored data may have fewer axes than expanded_dim and may be broadcast along some, so
// vectors are made only per lane of the stored data and the id array is broadcast afterwards. For
// data {3} expanded to {2,3} with data axis 1, the view is {1,3}, one vector is made, and both
// positions share its id.
IdArray unweave_constant(Context& cx, const OldNode& n, const Constant& constant) {
  Shape view_shape = constant.data.shape();
  const std::size_t rank = constant.expanded_dim.size();
  base::check(view_shape.size() <= rank, "constant data has more axes than its expanded shape");
  // Leading unit axes line the data up with the expanded rank, as broadcasting does.
  view_shape.insert(view_shape.begin(), rank - view_shape.size(), 1);
  const Array view = constant.data.reshape(view_shape);
  const Array lanes = lanes_along(view, n.d);
  std::vector<Id> vectors;
  vectors.reserve(lanes.len(0));
  for (std::size_t p = 0; p < lanes.len(0); ++p) {
    Array lane = lanes.index_axis(0, p);
    // A lane may hold fewer values than n.len when the data axis itself is broadcast; its expanded
    // shape still says n.len.
    vectors.push_back(cx.add(n, Constant{std::move(lane), Shape{n.len}}, n.len));
  }
  const IdArray compact = arrange(std::move(vectors), with_unit_axis(view_shape, n.d));
  base::assert_eq(nd::shape_text(n.node.dim), nd::shape_text(constant.expanded_dim));
  const Shape target = with_unit_axis(n.node.dim, n.d);
  if (!shape_ext::broadcastable_to(compact.shape(), target)) base::stop("called `Option::unwrap()` on a `None` value");
  return compact.broadcast_to(target);
}

// Each lane of the initial state gets its own tag from the counter in cx, and the old tag is
// mapped to the consecutive range [start, next) of new ones, which the matching TimestepOutput
// reads. A {2,4} state with data axis 1 and the counter at 5 takes tags 5 and 6.
IdArray unweave_timestep_input(Context& cx, const OldNode& n, const TimestepInput& state) {
  const std::size_t start = cx.next_timestep_tag;
  const Array lanes = lanes_along(state.initial_state, n.d);
  std::vector<Id> vectors;
  vectors.reserve(lanes.len(0));
  for (std::size_t p = 0; p < lanes.len(0); ++p) {
    const TimestepInput layer{cx.next_timestep_tag++, lanes.index_axis(0, p), state.activation_precision};
    vectors.push_back(cx.add(n, layer, n.len));
  }
  std::vector<std::size_t> tags;
  for (std::size_t t = start; t < cx.next_timestep_tag; ++t) tags.push_back(t);
  // A second TimestepInput with the same old tag replaces the earlier list rather than adding to
  // it.
  cx.timestep_tags.insert_or_assign(state.timestep_tag, std::move(tags));
  return arrange(std::move(vectors), with_unit_axis(state.initial_state.shape(), n.d));
}

IdArray unweave_timestep_output(Context& cx, const OldNode& n, const TimestepOutput& state) {
  auto tags = cx.timestep_tags.find(state.timestep_tag);
  // The TimestepInput with this tag must have been unweaved earlier, otherwise there is no list to
  // read and the pass stops.
  if (tags == cx.timestep_tags.end()) base::stop("no entry found for key");
  const IdArray& inputs = cx.ids_of(state.input);
  // The result keeps the layout of the input it writes back.
  return arrange(timestep_output_vectors(cx, n, inputs, tags->second), inputs.shape());
}

}  // namespace

// Only these five layer kinds are handled here; any other kind reaching this function ends in
// unreachable.
IdArray unweave_io(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (const auto* x = l.get_if<Input>()) return unweave_input(cx, n, *x);
  if (const auto* x = l.get_if<Output>()) return unweave_output(cx, n, *x);
  if (const auto* x = l.get_if<Constant>()) return unweave_constant(cx, n, *x);
  if (const auto* x = l.get_if<TimestepInput>()) return unweave_timestep_input(cx, n, *x);
  if (const auto* x = l.get_if<TimestepOutput>()) return unweave_timestep_output(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
