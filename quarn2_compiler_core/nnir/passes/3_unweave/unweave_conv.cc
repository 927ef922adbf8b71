// Layers that look along time: sequence buffers, their slot reads, and
// one-dimensional convolutions over a buffer's window or over a whole
// sequence axis. A convolution vector lists its kernel taps explicitly, so
// dilation and stride need not travel further down.
#include <utility>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_builders.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_handlers.h"

namespace quarn2_compiler_core::nnir::unweave {

namespace {

using namespace layers;

Shape without_axis(Shape shape, std::size_t axis) {
  base::at(shape, axis);
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  return shape;
}

// One buffer node per position of the input, then the vectors of slot 0 of
// every buffer, those of slot 1, and so on; the Id array gains a slot axis.
IdArray unweave_seq_buffer(Context& cx, const OldNode& n, const SeqBuffer& l) {
  const IdArray& a = cx.ids_of(l.input);
  // The initial value cut into lanes, numbered by the index they were cut from.
  std::optional<Array> lanes;
  std::optional<nd::Array<std::size_t>> lane_of;
  if (l.initial_value) {
    lanes = lanes_along(*l.initial_value, n.d);
    std::size_t k = 0;
    lane_of = nd::Array<std::size_t>::from_fn(with_unit_axis(l.initial_value->shape(), n.d),
                                              [&](const nd::Index&) { return k++; });
  }

  std::vector<Id> buffers;
  buffers.reserve(a.size());
  nd::for_each_index(a.shape(), [&](const nd::Index& p) {
    std::optional<Array> initial;
    if (lanes) initial = lanes->index_axis(0, lane_of->at(p));
    Node buffer{n.node.name, SeqBuffer{a.at(p), l.size, std::move(initial), l.activation_precision},
                Shape{n.len, l.size}, n.node.meta};
    buffers.push_back(cx.graph.add_node(std::move(buffer), {n.id}));
  });

  if (l.size == 0) base::stop("internal arrays should be same size: a sequence buffer needs at least one slot");
  std::vector<std::vector<Id>> slots(l.size);
  for (std::size_t i = 0; i < l.size; ++i)
    for (Id b : buffers) slots[i].push_back(cx.add(n, SeqIndex{b, i, l.activation_precision}, n.len));

  // Stacked along a new last axis: position-major, slot-minor.
  std::vector<Id> ids;
  ids.reserve(buffers.size() * l.size);
  for (std::size_t p = 0; p < buffers.size(); ++p)
    for (std::size_t i = 0; i < l.size; ++i) ids.push_back(slots[i][p]);
  Shape shape = a.shape();
  shape.push_back(l.size);
  return arrange(std::move(ids), shape);
}

// The slot's vectors: nothing new is made.
IdArray unweave_seq_index(Context& cx, const OldNode& n, const SeqIndex& l) {
  const IdArray& w = cx.ids_of(l.input);
  const std::size_t k = n.node.dim.size();
  base::check(l.index < w.len(k), "assertion failed: index < dim");
  return w.index_axis(k, l.index);
}

IdArray unweave_streaming_conv(Context& cx, const OldNode& n, const StreamingConv1d& l) {
  const IdArray& w = cx.ids_of(l.input);
  const std::size_t k = n.node.dim.size();  // the window's slot axis
  const Shape shape = without_axis(w.shape(), k);
  std::vector<Id> ids = streaming_conv_vectors(cx, n, l, lanes_along(w, k));
  if (ids.size() != nd::size_of(shape))
    base::stopf("convs should match provided shape: {} convolutions for {}", ids.size(), nd::shape_text(shape));
  return arrange(std::move(ids), shape);
}

// Output time t of a position reads input times t·stride + j·dilation.
IdArray unweave_non_streaming_conv(Context& cx, const OldNode& n, const NonStreamingConv1d& l) {
  const Shape& s = cx.old_node(l.input).dim;
  const std::size_t r = s.size();
  if (r < 2) base::stop("NonStreamingConv1d input ndim < 2");
  const IdArray& a = cx.ids_of(l.input);
  const std::size_t l_in = s[r - 1];
  Shape expected(s.begin(), s.end() - 2);
  expected.insert(expected.end(), {1, l_in});
  base::assert_eq(a.shape(), expected);

  const std::size_t l_out = n.node.dim.back();
  const std::size_t kernel = l.weight.shape().at(2);
  Shape shape(s.begin(), s.end() - 2);
  shape.insert(shape.end(), {1, l_out});
  const IdArray lanes = lanes_along(a, r - 1);
  base::check(l.dilation != 0, "assertion failed: step != 0");
  std::vector<Id> ids;
  ids.reserve(nd::size_of(shape));
  for (std::size_t p = 0; p < lanes.len(0); ++p)
    for (std::size_t t = 0; t < l_out; ++t) {
      std::vector<Id> taps;
      for (std::size_t j = t * l.stride; j < l_in && taps.size() < kernel; j += l.dilation)
        taps.push_back(lanes.at({p, j}));
      base::assert_eq(taps.size(), kernel);
      ids.push_back(cx.add(n, UnweavedConv1d{l.weight, l.weight_precision, l.bias, std::move(taps), l.groups}, n.len));
    }
  return arrange(std::move(ids), shape);
}

}  // namespace

IdArray unweave_conv(Context& cx, const OldNode& n) {
  const Layer& l = n.node.layer;
  if (const auto* x = l.get_if<SeqBuffer>()) return unweave_seq_buffer(cx, n, *x);
  if (const auto* x = l.get_if<SeqIndex>()) return unweave_seq_index(cx, n, *x);
  if (const auto* x = l.get_if<StreamingConv1d>()) return unweave_streaming_conv(cx, n, *x);
  if (const auto* x = l.get_if<NonStreamingConv1d>()) return unweave_non_streaming_conv(cx, n, *x);
  base::unreachable();
}

}  // namespace quarn2_compiler_core::nnir::unweave
