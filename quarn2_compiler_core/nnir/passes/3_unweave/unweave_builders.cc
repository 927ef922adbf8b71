/*
 * Builds, position by position, the vectors that unweave handlers need. It makes TimestepOutput
 * vectors under caller-given tags, lists the inputs of one DynamicLinear row, and makes
 * UnweavedConv1d vectors from window lanes. Nodes are appended through Context::add, so each
 * carries the old node's name and meta and is traced to it. Lengths that do not fit stop through
 * base checks.
 */
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_builders.h"

#include <utility>

namespace quarn2_compiler_core::nnir::unweave {

std::vector<Id> timestep_output_vectors(Context& cx, const OldNode& n, const IdArray& inputs,
                                        std::span<const std::size_t> tags) {
  // `n` must hold a TimestepOutput; std::get throws std::bad_variant_access otherwise.
  const auto& old = std::get<layers::TimestepOutput>(n.node.layer);
  std::vector<Id> out;
  out.reserve(inputs.size());
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    // The old node's own tag is dropped: element k takes tags[k]. A short `tags` stops in
    // base::at, and surplus tags go unused.
    const layers::TimestepOutput layer{inputs.data()[k], base::at(tags, k), old.activation_precision};
    out.push_back(cx.add(n, layer, n.len));
  }
  return out;
}

std::vector<Id> linear_row_inputs(const IdArray& input, std::size_t axis, std::span<const std::size_t> position,
                                  Id row) {
  base::check(axis < input.ndim(), "index out of bounds: the row axis is not an axis of the input");
  nd::Index index(position.begin(), position.end());
  if (index.size() + 1 != input.ndim()) base::index_out_of_bounds(index.size(), input.ndim());
  // `position` lacks the row axis, so a placeholder 0 is inserted there and overwritten for each
  // k. For example, with input [2, 4], axis 1 and position {1}, the index is {1, k} for k = 0..3.
  index.insert(index.begin() + static_cast<std::ptrdiff_t>(axis), 0);
  std::vector<Id> out;
  out.reserve(input.len(axis) + 1);
  for (std::size_t k = 0; k < input.len(axis); ++k) {
    index[axis] = k;
    out.push_back(input.at(index));
  }
  out.push_back(row);
  return out;
}

std::vector<Id> streaming_conv_vectors(Context& cx, const OldNode& n, const layers::StreamingConv1d& conv,
                                       const IdArray& lanes) {
  base::assert_eq(lanes.ndim(), std::size_t{2}, "convolution lanes are [positions, slots]");
  // With a dilation of zero, the slot loop below would never advance.
  base::check(conv.dilation != 0, "assertion failed: step != 0");
  const std::size_t slots = lanes.len(1);
  const std::size_t kernel = conv.weight.shape().at(2);
  std::vector<Id> out;
  out.reserve(lanes.len(0));
  for (std::size_t p = 0; p < lanes.len(0); ++p) {
    std::vector<Id> taps;
    for (std::size_t s = 0; s < slots; s += conv.dilation) taps.push_back(lanes.at({p, s}));
    base::assert_eq(taps.size(), kernel);
    // The window must end exactly on the last tap. Six slots at dilation 2 give taps 0, 2 and 4,
    // which is three taps, but (3 - 1)·2 + 1 = 5, not 6.
    base::assert_eq(slots, (taps.size() - 1) * conv.dilation + 1);
    layers::UnweavedConv1d layer{conv.weight, conv.weight_precision, conv.bias, std::move(taps), conv.groups};
    out.push_back(cx.add(n, std::move(layer), n.len));
  }
  return out;
}

}  // namespace quarn2_compiler_core::nnir::unweave
