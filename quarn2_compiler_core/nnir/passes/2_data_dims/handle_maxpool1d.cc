// Max-pooling lowered to what the rest of the compiler supports: one strided
// slice of the input per kernel tap, combined by element-wise Max. A strided
// slice is a contiguous slice reshaped to (windows, stride) of which the first
// column is kept.
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

namespace {

using namespace layers;

Shape with_tail(const Shape& prefix, std::initializer_list<std::size_t> tail) {
  Shape s = prefix;
  s.insert(s.end(), tail);
  return s;
}

Id lower_maxpool1d(NNIR::Graph& g, Id x, const MaxPool1d& l, const Node& node, Id source) {
  const std::size_t k = l.kernel_size, s = l.stride, d = l.dilation;
  const ActivationPrecision p = l.activation_precision;
  const Shape in = g[x].dim;
  base::check(!in.empty(), "internal compiler error: MaxPool1d input has no axes");
  base::check(s >= 1, "internal compiler error: MaxPool1d stride must be at least 1");
  const std::size_t n = in.size(), len = in.back();
  const Shape prefix(in.begin(), in.end() - 1);
  if (k == 0) base::stop("kernel_size >= 1 guarantees at least one window");
  const std::size_t span = (k - 1) * d + 1;
  if (len < span) base::stop("internal compiler error: MaxPool1d input is shorter than one window");
  const std::size_t windows = (len - span) / s + 1;
  const std::size_t needed = (k - 1) * d + s * windows;

  auto add = [&](Layer layer, Shape dim) {
    return g.add_node(Node{node.name, std::move(layer), std::move(dim), node.meta}, {source});
  };

  // Pad so that every tap's slice is whole; no window reads the padding.
  if (needed > len) {
    const Shape pad = with_tail(prefix, {needed - len});
    const Id zeros = add(Constant{Array::scalar(0.0f), pad}, pad);
    x = add(Concat{{x, zeros}, n - 1, p}, with_tail(prefix, {needed}));
  }

  std::optional<Id> result;
  for (std::size_t j = 0; j < k; ++j) {
    const Id slice = add(Slice{x, SliceIndex{SliceIndex::Slice{j * d, j * d + s * windows}}, n - 1, p},
                         with_tail(prefix, {s * windows}));
    const Id grid = add(Reshape{slice, with_tail(prefix, {windows, s}), p}, with_tail(prefix, {windows, s}));
    const Id first = add(Slice{grid, SliceIndex{SliceIndex::Index{0}}, n, p}, with_tail(prefix, {windows, 1}));
    const Id tap = add(Squeeze{first, n, p}, with_tail(prefix, {windows}));
    result = result ? add(Pointwise{tir::PointwiseOp::max(p), {*result, tap}}, with_tail(prefix, {windows})) : tap;
  }
  return *result;
}

}  // namespace

void NNIR::handle_maxpool1d() {
  graph.rewrite_in_place([](Graph& g, const ml_graph::RewriteIdMap& map, Id id, Node&& node) -> std::optional<Id> {
    const auto* l = node.layer.get_if<MaxPool1d>();
    if (l == nullptr) return g.add_node_mapping_input_ids(map, std::move(node), id);
    return lower_maxpool1d(g, map[l->input], *l, node, id);
  });
}

}  // namespace quarn2_compiler_core::nnir
