// Axis editing, broadcast tests and index arithmetic over dynamic shapes.
#pragma once

#include <optional>
#include <span>

#include "base/report.h"
#include "ndarray/array.h"

namespace shape_ext {

using nd::Index;
using nd::Shape;

// Removes the axis if its length is 1; other lengths leave the shape as it is.
base::Result<Shape> squeeze_axis(Shape shape, std::size_t axis);
// Removes every axis of length 1.
Shape squeeze_all_axes(const Shape& shape);
// Inserts an axis of length 1 at position `axis` (== rank appends).
base::Result<Shape> unsqueeze_axis(Shape shape, std::size_t axis);
base::Result<Shape> insert_axis_of_length(Shape shape, std::size_t axis, std::size_t length);
// Replaces an axis's length; an axis out of range is an internal error.
Shape set_axis(Shape shape, std::size_t axis, std::size_t length);
base::Result<Shape> swap_axes(Shape shape, std::size_t axis_0, std::size_t axis_1);

// Trailing alignment; only the aligned axes are examined.
bool broadcastable(std::span<const std::size_t> a, std::span<const std::size_t> b);
// One-directional: only the shape's axes of length 1 stretch.
bool broadcastable_to(std::span<const std::size_t> shape, std::span<const std::size_t> target);
std::optional<Shape> broadcast(std::span<const std::size_t> a, std::span<const std::size_t> b);

// Row-major stride of an axis: the product of the lengths after it.
std::size_t stride(std::span<const std::size_t> shape, std::size_t axis);
Index index_from_flat(std::span<const std::size_t> shape, std::size_t flat);
bool is_valid_index_in(std::span<const std::size_t> index, std::span<const std::size_t> shape);
// The index in `to` of the element that `index` addresses in `from`.
Index index_under_reshape(std::span<const std::size_t> index, std::span<const std::size_t> from,
                          std::span<const std::size_t> to);

}  // namespace shape_ext
