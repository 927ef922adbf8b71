/*
 * Edits shape vectors, tests and computes broadcasts, and maps between flat and multi-axis
 * row-major indices. Edits take the shape by value and return the changed copy. Recoverable range
 * errors come back as errors, while set_axis, stride, index_from_flat and index_under_reshape
 * stop. index_under_reshape goes through a flat offset and then index_from_flat.
 */
#include "shape_ext/shape_ext.h"

#include <algorithm>

namespace shape_ext {

base::Result<Shape> squeeze_axis(Shape shape, std::size_t axis) {
  // The range check comes first even when the length there would be 1; a length other than 1
  // returns the shape unchanged rather than an error.
  if (axis >= shape.size()) return base::error("Axis is out of range");
  if (shape[axis] == 1) shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  return shape;
}

Shape squeeze_all_axes(const Shape& shape) {
  Shape out;
  // A shape of only ones becomes the empty shape.
  std::copy_if(shape.begin(), shape.end(), std::back_inserter(out), [](std::size_t n) { return n != 1; });
  return out;
}

base::Result<Shape> unsqueeze_axis(Shape shape, std::size_t axis) {
  return insert_axis_of_length(std::move(shape), axis, 1);
}

base::Result<Shape> insert_axis_of_length(Shape shape, std::size_t axis, std::size_t length) {
  // axis may equal the rank, which appends: {2, 3} with axis 2 and length 5 becomes {2, 3, 5}.
  if (axis > shape.size()) return base::error("Axis is out of range");
  shape.insert(shape.begin() + static_cast<std::ptrdiff_t>(axis), length);
  return shape;
}

Shape set_axis(Shape shape, std::size_t axis, std::size_t length) {
  if (axis >= shape.size()) base::stop("Axis is out of range");
  shape[axis] = length;
  return shape;
}

base::Result<Shape> swap_axes(Shape shape, std::size_t axis_0, std::size_t axis_1) {
  // axis_0 is checked first, so when both are out of range the message names axis_0.
  if (axis_0 >= shape.size()) return base::error("axis_0 is out of range");
  if (axis_1 >= shape.size()) return base::error("axis_1 is out of range");
  std::swap(shape[axis_0], shape[axis_1]);
  return shape;
}

bool broadcastable(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  auto longer = a.size() > b.size() ? a : b;
  auto shorter = a.size() > b.size() ? b : a;
  // Leading axes of the longer shape have no partner and are not examined; {5, 1} with {3}
  // compares only 1 with 3.
  const std::size_t lead = longer.size() - shorter.size();
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    const std::size_t x = shorter[i], y = longer[lead + i];
    if (x != y && x != 1 && y != 1) return false;
  }
  return true;
}

bool broadcastable_to(std::span<const std::size_t> shape, std::span<const std::size_t> target) {
  // Unlike broadcastable, a length 1 in target never stretches, and target needs at least as many
  // axes.
  if (target.size() < shape.size()) return false;
  const std::size_t lead = target.size() - shape.size();
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != target[lead + i] && shape[i] != 1) return false;
  return true;
}

std::optional<Shape> broadcast(std::span<const std::size_t> a, std::span<const std::size_t> b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (std::size_t k = 0; k < n; ++k) {  // k counts from the last axis
    // Missing leading axes read as 1. For {4, 2} and {3, 4, 1}: k=0 gives 2, k=1 gives 4, k=2
    // compares 1 with 3 and gives 3, so {3, 4, 2}.
    const std::size_t x = k < a.size() ? a[a.size() - 1 - k] : 1;
    const std::size_t y = k < b.size() ? b[b.size() - 1 - k] : 1;
    std::size_t len;
    // Equal lengths, or y of 1, take x; this also covers x and y both 1.
    if (x == y || y == 1) {
      len = x;
    } else if (x == 1) {
      len = y;
    } else {
      return std::nullopt;
    }
    out[n - 1 - k] = len;
  }
  return out;
}

std::size_t stride(std::span<const std::size_t> shape, std::size_t axis) {
  if (axis >= shape.size()) base::stop("`axis` is out of range");
  // For {2, 3, 4} the strides are 12, 4 and 1; for the last axis the empty remainder gives 1.
  return nd::size_of(shape.subspan(axis + 1));
}

Index index_from_flat(std::span<const std::size_t> shape, std::size_t flat) {
  // A shape with a zero length has no valid flat index, so block below is never zero; the empty
  // shape has exactly flat index 0.
  if (flat >= nd::size_of(shape)) base::stop("The given index is not a valid flat index in `self`");
  Index out(shape.size());
  for (std::size_t ax = 0; ax < shape.size(); ++ax) {
    const std::size_t block = nd::size_of(shape.subspan(ax + 1));
    // For {2, 3} and flat 4: block 3 gives 1 with remainder 1, then block 1 gives 1, so {1, 1}.
    out[ax] = flat / block;
    flat %= block;
  }
  return out;
}

bool is_valid_index_in(std::span<const std::size_t> index, std::span<const std::size_t> shape) {
  if (index.size() != shape.size()) return false;
  for (std::size_t ax = 0; ax < index.size(); ++ax)
    if (index[ax] >= shape[ax]) return false;
  return true;
}

Index index_under_reshape(std::span<const std::size_t> index, std::span<const std::size_t> from,
                          std::span<const std::size_t> to) {
  if (!is_valid_index_in(index, from))
    base::stopf("The given index {} is not a valid index in `from` {}", nd::shape_text(index), nd::shape_text(from));
  if (nd::size_of(from) != nd::size_of(to)) base::stop("`from` is not reshapable into `to`");
  std::size_t flat = 0, running = 1;
  // Row-major offset built from the last axis: {1, 0} in {2, 3} gives 0 + 1*3 = 3, which in {3, 2}
  // is {1, 1}.
  for (std::size_t ax = index.size(); ax-- > 0;) {
    flat += index[ax] * running;
    running *= from[ax];
  }
  return index_from_flat(to, flat);
}

}  // namespace shape_ext
