#include "base/small_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

struct Pair {
  int a = 0;
  int b = 0;
  friend bool operator==(const Pair&, const Pair&) = default;
};

TEST(SmallVector, StaysInsideUpToItsCapacityThenMovesToTheHeap) {
  SmallVector<Pair, 2> v;
  EXPECT_TRUE(v.empty());
  v.push_back({1, 2});
  v.push_back({3, 4});
  EXPECT_EQ(v.heap_bytes(), 0u);
  v.push_back({5, 6});
  EXPECT_EQ(v.size(), 3u);
  EXPECT_GE(v.heap_bytes(), 3 * sizeof(Pair));
  EXPECT_EQ(v, (std::vector<Pair>{{1, 2}, {3, 4}, {5, 6}}));

  // Copies are deep, moves take the storage and leave an empty vector.
  SmallVector<Pair, 2> copy = v;
  copy[0].a = 9;
  EXPECT_EQ(v[0].a, 1);
  SmallVector<Pair, 2> moved = std::move(v);
  EXPECT_EQ(moved.size(), 3u);
  EXPECT_TRUE(v.empty());  // NOLINT(bugprone-use-after-move): a moved-from vector is empty
  moved.erase_front(2);
  EXPECT_EQ(moved, (std::vector<Pair>{{5, 6}}));

  // Inline contents move and copy too.
  SmallVector<Pair, 2> small = {{7, 8}};
  SmallVector<Pair, 2> small_moved = std::move(small);
  EXPECT_EQ(small_moved, (std::vector<Pair>{{7, 8}}));
  small_moved = copy;
  EXPECT_EQ(small_moved.size(), 3u);
  EXPECT_EQ(small_moved[0], (Pair{9, 2}));
  small_moved = {{1, 1}};
  EXPECT_EQ(small_moved, (std::vector<Pair>{{1, 1}}));
  small_moved.clear();
  EXPECT_TRUE(small_moved.empty());
  EXPECT_NE(small_moved, copy);
}

}  // namespace
}  // namespace base
