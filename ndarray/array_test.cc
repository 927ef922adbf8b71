/*
 * Tests nd::Array: scalars and element access, overflow-checked element counts, reshaping and axis
 * operations, concatenation, broadcasting, reductions, element-wise maps and the matrix product.
 * Most expected values are built with iota, so each element equals its row-major flat offset and
 * the results can be checked by hand.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "ndarray/array.h"

namespace nd {
namespace {

// Each element equals its flat offset. In shape {2, 3}, index {1, 2} holds 1·3+2 = 5.
Array<int> iota(Shape s) {
  std::vector<int> v(size_of(s));
  std::iota(v.begin(), v.end(), 0);
  return Array<int>(std::move(s), std::move(v));
}

TEST(Array, RankZeroAndAccess) {
  // A rank-0 array has one element, reached with the empty index.
  Array<float> s = Array<float>::scalar(2.5f);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at({}), 2.5f);
  Array<int> a = iota({2, 3});
  EXPECT_EQ(a.at({1, 2}), 5);
  EXPECT_STOP(a.at({2, 0}), "index out of bounds");
  EXPECT_STOP(Array<int>({2}, {1, 2, 3}), "array data does not match its shape");
}

// kMax has every bit set. {3, 0, kMax} counts 0 because 3·0 = 0 and 0·kMax cannot wrap. kMax is a
// multiple of 3, so 3·(kMax/3) is exactly kMax, while 3·(kMax/3+1) is kMax+3, which wraps.
TEST(Array, ElementCountsThatWrapAreRefused) {
  constexpr std::size_t kMax = ~std::size_t{0};
  struct Case {
    Shape shape;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {{}, 1},
      {{3, 0, kMax}, 0},
      {{kMax}, kMax},
      {{3, kMax / 3}, kMax},
      {{3, kMax / 3 + 1}, std::nullopt},  // wraps to 2
      {{std::size_t{1} << 32, std::size_t{1} << 32}, std::nullopt},  // wraps to 0
      {{std::size_t{1} << 63, 2, 0}, std::nullopt},  // wraps before the 0
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_size_of(c.shape), c.count) << shape_text(c.shape);
    if (c.count) {
      EXPECT_EQ(size_of(c.shape), *c.count);
    } else {
      EXPECT_STOP(size_of(c.shape), "overflows");
    }
  }
  // An array is never built over a wrapped count.
  EXPECT_STOP(Array<float>::full({3, kMax / 3 + 1}, 1.0f), "the number of elements of shape");
}

TEST(Array, ReshapePermuteSlice) {
  Array<int> a = iota({2, 3});
  EXPECT_EQ(a.reshape({3, 2}).shape(), (Shape{3, 2}));
  EXPECT_STOP(a.reshape({4}), "reshape must keep the number of elements");
  Array<int> t = a.transpose();
  EXPECT_EQ(t.shape(), (Shape{3, 2}));
  // Transposing [[0,1,2],[3,4,5]] reads the columns in turn: 0, 3, 1, 4, 2, 5.
  EXPECT_EQ(std::vector<int>(t.data().begin(), t.data().end()), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  Array<int> b = iota({2, 3, 4}).permute({2, 0, 1});
  EXPECT_EQ(b.shape(), (Shape{4, 2, 3}));
  // Result axis i is source axis axes[i], so result index {3, 1, 2} reads source index {1, 2, 3}.
  EXPECT_EQ(b.at({3, 1, 2}), iota({2, 3, 4}).at({1, 2, 3}));
  // Columns 0 and 2 from each row, with 3 as the exclusive end and a step of 2.
  Array<int> s = a.slice_axis(1, 0, 3, 2);
  EXPECT_EQ(s, Array<int>({2, 2}, {0, 2, 3, 5}));
  EXPECT_EQ(a.index_axis(0, 1), Array<int>({3}, {3, 4, 5}));
}

TEST(Array, ConcatBroadcastReduce) {
  Array<int> a = iota({2, 2});
  Array<int> parts[] = {a, Array<int>({2, 1}, {9, 8})};
  // Concatenating along axis 1 joins row by row: 0, 1, 9 and then 2, 3, 8.
  EXPECT_EQ(Array<int>::concat(1, parts), Array<int>({2, 3}, {0, 1, 9, 2, 3, 8}));
  Array<int> col({2, 1}, {1, 2});
  EXPECT_EQ(col.broadcast_to({3, 2, 2}).shape(), (Shape{3, 2, 2}));
  // The length-1 axis repeats each row's element across the row.
  EXPECT_EQ(col.broadcast_to({2, 2}), Array<int>({2, 2}, {1, 1, 2, 2}));
  // 3 neither equals 2 nor is 1, so the broadcast stops.
  EXPECT_STOP(Array<int>({3}, {1, 2, 3}).broadcast_to({2}), "cannot broadcast shape [3] to [2]");
  // Summing axis 0 adds the rows: 0+3, 1+4, 2+5. Summing axis 1 gives 0+1+2 and 3+4+5.
  EXPECT_EQ(iota({2, 3}).sum_axis(0), Array<int>({3}, {3, 5, 7}));
  EXPECT_EQ(iota({2, 3}).sum_axis(1), Array<int>({2}, {3, 12}));
}

TEST(Array, MapZipMatmul) {
  Array<int> a = iota({2, 2});
  EXPECT_EQ(a.map([](int x) { return x * 1.5; }).at({1, 1}), 4.5);
  EXPECT_EQ(a.zip(a, [](int x, int y) { return x * y; }), Array<int>({2, 2}, {0, 1, 4, 9}));
  // Multiplying by a column of ones gives the row sums 0+1 and 2+3.
  EXPECT_EQ(matmul(a, Array<int>({2, 1}, {1, 1})), Array<int>({2, 1}, {1, 5}));
  std::vector<Index> seen;
  for_each_index(Shape{2, 2}, [&](const Index& i) { seen.push_back(i); });
  // The last axis changes fastest.
  EXPECT_EQ(seen, (std::vector<Index>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
}

}  // namespace
}  // namespace nd
