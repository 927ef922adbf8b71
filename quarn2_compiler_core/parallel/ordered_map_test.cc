#include "quarn2_compiler_core/parallel/ordered_map.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <thread>

#include "base/stop.h"

namespace quarn2_compiler_core::parallel {
namespace {

// Results land by index whatever the finishing order: later items finish
// first here, because earlier ones spin longer.
TEST(OrderedMap, ResultsInInputOrderWhateverTheFinishingOrder) {
  std::vector<int> items(64);
  std::iota(items.begin(), items.end(), 0);
  for (const std::size_t threads : {1, 8}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto out = ordered_map(items, [](int i) {
      volatile unsigned spin = 0;
      for (int k = 0; k < (64 - i) * 2000; ++k) spin = spin + 1;
      return std::to_string(i * i);
    });
    ASSERT_EQ(out.size(), items.size());
    for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], std::to_string(i * i)) << "threads " << threads;
  }
}

TEST(OrderedMap, NestedMapsAndMoveOnlyResults) {
  const std::vector<int> outer{1, 2, 3, 4};
  const auto out = ordered_map(outer, [](int n) {
    std::vector<int> inner(n);
    std::iota(inner.begin(), inner.end(), 0);
    auto parts = ordered_map(inner, [n](int k) { return std::make_unique<int>(n * 10 + k); });
    int sum = 0;
    for (const auto& p : parts) sum += *p;
    return std::make_unique<int>(sum);
  });
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(*out[0], 10);
  EXPECT_EQ(*out[1], 20 + 21);
  EXPECT_EQ(*out[2], 30 + 31 + 32);
  EXPECT_EQ(*out[3], 40 + 41 + 42 + 43);
}

TEST(OrderedMap, EmptyInputAndStopsReachTheCaller) {
  const std::vector<int> none;
  EXPECT_TRUE(ordered_map(none, [](int i) { return i; }).empty());

  const std::vector<int> items{0, 1, 2, 3};
  try {
    ordered_map(items, [](int i) {
      if (i == 2) base::stop("assertion failed: task 2");
      return i;
    });
    FAIL() << "the stop did not reach the caller";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(), "assertion failed: task 2");
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::parallel
