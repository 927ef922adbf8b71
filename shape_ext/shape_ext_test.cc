/*
 * Checks axis edits and their out-of-range results, and the broadcast rules in both argument
 * orders. Also checks stride, flat-index and reshape-index arithmetic, including the messages of
 * the calls that stop.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "shape_ext/shape_ext.h"

namespace shape_ext {
namespace {

TEST(ShapeExt, AxisEdits) {
  // A length other than 1 is left in place rather than reported.
  EXPECT_EQ(squeeze_axis({2, 3}, 0).value(), (Shape{2, 3}));
  EXPECT_EQ(squeeze_axis({1, 3}, 0).value(), (Shape{3}));
  EXPECT_EQ(squeeze_axis({2, 3}, 2).error().message(), "Axis is out of range");
  EXPECT_EQ(squeeze_all_axes({1, 1}), Shape{});
  EXPECT_EQ(squeeze_all_axes({1, 4, 1, 2}), (Shape{4, 2}));
  EXPECT_EQ(insert_axis_of_length({2, 3}, 2, 5).value(), (Shape{2, 3, 5}));
  EXPECT_EQ(insert_axis_of_length({2, 3}, 0, 5).value(), (Shape{5, 2, 3}));
  EXPECT_EQ(insert_axis_of_length({2, 3}, 3, 5).error().message(), "Axis is out of range");
  // Inserting into the empty shape at position 0 is allowed, since axis may equal the rank.
  EXPECT_EQ(unsqueeze_axis({}, 0).value(), (Shape{1}));
  EXPECT_EQ(set_axis({2, 3}, 1, 7), (Shape{2, 7}));
  EXPECT_STOP(set_axis({2, 3}, 2, 7), "Axis is out of range");
  EXPECT_EQ(swap_axes({2, 3, 4}, 0, 2).value(), (Shape{4, 3, 2}));
  // Both axes are out of range; the message names axis_0, the one checked first.
  EXPECT_EQ(swap_axes({2, 3}, 5, 7).error().message(), "axis_0 is out of range");
  EXPECT_EQ(swap_axes({2, 3}, 1, 7).error().message(), "axis_1 is out of range");
}

TEST(ShapeExt, BroadcastRules) {
  struct Case {
    Shape a, b;
    bool together;
    std::optional<Shape> common;
  };
  // Each pair is also broadcast with its arguments swapped, and both orders must give the same
  // common shape.
  const Case cases[] = {
      {{5, 1}, {3}, true, Shape{5, 3}},
      {{3, 1}, {4}, true, Shape{3, 4}},
      {{2, 3}, {3, 2}, false, std::nullopt},
      {{}, {2, 7}, true, Shape{2, 7}},
      {{1}, {1}, true, Shape{1}},
      {{4, 2}, {3, 4, 1}, true, Shape{3, 4, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nd::shape_text(c.a) + " with " + nd::shape_text(c.b));
    EXPECT_EQ(broadcastable(c.a, c.b), c.together);
    EXPECT_EQ(broadcast(c.a, c.b), c.common);
    EXPECT_EQ(broadcast(c.b, c.a), c.common);
  }
  EXPECT_FALSE(broadcastable_to(Shape{5, 1}, Shape{3}));  // target has fewer axes
  EXPECT_FALSE(broadcastable_to(Shape{3}, Shape{2, 1}));  // the target's 1 does not stretch
  // The missing leading axis and the length 1 both stretch to the target.
  EXPECT_TRUE(broadcastable_to(Shape{1, 3}, Shape{2, 4, 3}));
  EXPECT_TRUE(broadcastable_to(Shape{}, Shape{2}));
}

TEST(ShapeExt, IndexArithmetic) {
  EXPECT_EQ(stride(Shape{2, 3, 4}, 0), 12u);
  EXPECT_EQ(stride(Shape{2, 3, 4}, 1), 4u);
  EXPECT_EQ(stride(Shape{2, 3, 4}, 2), 1u);
  EXPECT_STOP(stride(Shape{2}, 1), "`axis` is out of range");
  // Flat 4 in {2, 3} is row 1, column 1.
  EXPECT_EQ(index_from_flat(Shape{2, 3}, 4), (Index{1, 1}));
  // The empty shape has one element, at flat index 0, with the empty index.
  EXPECT_EQ(index_from_flat(Shape{}, 0), Index{});
  EXPECT_STOP(index_from_flat(Shape{}, 1), "The given index is not a valid flat index in `self`");
  EXPECT_FALSE(is_valid_index_in(Index{0, 3}, Shape{2, 3}));
  // A rank mismatch is invalid even when every given coordinate is in range.
  EXPECT_FALSE(is_valid_index_in(Index{0, 0}, Shape{2, 3, 1}));
  EXPECT_TRUE(is_valid_index_in(Index{1, 2}, Shape{2, 3}));
  // Both indices address element 3 in row-major order of their shapes.
  EXPECT_EQ(index_under_reshape(Index{1, 0}, Shape{2, 3}, Shape{3, 2}), (Index{1, 1}));
  EXPECT_STOP(index_under_reshape(Index{2, 0}, Shape{2, 3}, Shape{3, 2}), "is not a valid index in `from`");
  EXPECT_STOP(index_under_reshape(Index{1, 0}, Shape{2, 3}, Shape{5}), "`from` is not reshapable into `to`");
}

}  // namespace
}  // namespace shape_ext
