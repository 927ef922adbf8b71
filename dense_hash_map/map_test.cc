/*
 * Tests the slot-list map with Id keys and optional-number keys: inserts grow the list to the
 * key's dense index plus one, repeat inserts replace the value and return the old one, and
 * iteration follows slot order.
 */
#include <gtest/gtest.h>

#include "dense_hash_map/map.h"
#include "ml_graph/id.h"

namespace dense_hash_map::map {
namespace {

using ml_graph::Id;

TEST(DenseHashMap, InsertGrowsAndReplaces) {
  DenseHashMap<Id, int> m;
  EXPECT_FALSE(m.insert(Id{1, 5}, 10).has_value());
  // slot_for resizes the list to index + 1, giving six slots here.
  EXPECT_EQ(m.entries().size(), 6u);
  EXPECT_EQ(m.len(), 1u);
  EXPECT_EQ(m.insert(Id{1, 5}, 11), 10);
  EXPECT_EQ(m.len(), 1u);
  // Another generation with the same index shares the slot.
  EXPECT_EQ(*m.get(Id{9, 5}), 11);
  EXPECT_EQ(m.insert(Id{9, 5}, 12), 11);
  // A lookup past the end gives null and does not grow the list.
  EXPECT_EQ(m.get(Id{1, 99}), nullptr);
  EXPECT_EQ(m.entries().size(), 6u);
}

TEST(DenseHashMap, GetOrInsertWith) {
  DenseHashMap<Id, std::vector<int>> m;
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::vector<int>{1};
  };
  m.get_or_insert_with_mut(Id{1, 2}, make).push_back(2);
  EXPECT_EQ(m.get_or_insert_with_mut(Id{1, 2}, make), (std::vector<int>{1, 2}));
  // make runs only on the first call, when the slot is still empty.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(m.len(), 1u);
}

TEST(DenseHashMap, OptionalKeysAndIteration) {
  DenseHashMap<std::optional<unsigned>, char> m;
  m.insert(3u, 'c');
  m.insert(std::nullopt, 'n');
  m.insert(0u, 'z');
  std::string order;
  m.for_each([&](const std::optional<unsigned>&, char v) { order += v; });
  // Absent takes slot 0, 0u slot 1 and 3u slot 4, so the visits run n, z, c over five slots.
  EXPECT_EQ(order, "nzc");
  EXPECT_EQ(m.entries().size(), 5u);
  DenseHashMap<std::optional<unsigned>, int> small;
  small.insert(std::nullopt, 1);
  EXPECT_EQ(small.debug(), "DenseHashMap { entries: [Some((None, 1))], len: 1 }");
}

}  // namespace
}  // namespace dense_hash_map::map
