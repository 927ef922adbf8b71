/*
 * Checks that ordered_map returns results by input index whatever order the tasks finish in and on
 * any number of threads, that maps nest inside tasks and may return move-only values, that an
 * empty input gives an empty result, and that a stop thrown by a task reaches the caller. The last
 * test also checks that a stop neither cuts short a sibling's nested map nor lets timing decide
 * which stop the caller sees.
 */
#include "quarn2_compiler_core/parallel/ordered_map.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <atomic>
#include <chrono>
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
    // The limit holds only for this iteration: with one thread the tasks run one after another,
    // and with eight they can finish out of order.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const auto out = ordered_map(items, [](int i) {
      volatile unsigned spin = 0;
      // Item 0 spins 128000 steps and item 63 only 2000, so on several threads the high indices
      // are done well before the low ones.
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
    // The inner map runs inside an outer task in the same pool, and its unique_ptr results show
    // that results are moved out of their slots, never copied.
    auto parts = ordered_map(inner, [n](int k) { return std::make_unique<int>(n * 10 + k); });
    int sum = 0;
    for (const auto& p : parts) sum += *p;
    return std::make_unique<int>(sum);
  });
  ASSERT_EQ(out.size(), 4u);
  // For n = 1 the inner list is {0}, so its only part is 1 * 10 + 0 = 10.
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

// A stop in one task must not cut short a map nested in a sibling task: the
// nested map still delivers every result, and of several stops the caller
// sees the one of the lowest index, whichever was thrown first.
TEST(OrderedMap, AStopNeitherCancelsSiblingsNorDependsOnTiming) {
  std::atomic<int> inner_done{0};
  const std::vector<int> outer{0, 1, 2, 3};
  for (int round = 0; round < 20; ++round) {
    // Reset each round, so the count checked at its end is that round's alone.
    inner_done = 0;
    try {
      ordered_map(outer, [&](int n) {
        if (n == 1) {
          // Task 1 sleeps before stopping, so task 3's stop is usually thrown first, yet the
          // caller must still see task 1's message because its index is lower.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          base::stop("assertion failed: task 1");
        }
        if (n == 3) base::stop("assertion failed: task 3");
        std::vector<int> inner(32);
        std::iota(inner.begin(), inner.end(), 0);
        const auto parts = ordered_map(inner, [&](int k) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          ++inner_done;
          return std::make_unique<int>(k);
        });
        if (parts.size() != inner.size() || *parts.back() != 31) base::stop("a nested map lost results");
        return n;
      });
      FAIL() << "the stops did not reach the caller";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), "assertion failed: task 1");
    }
    // Tasks 0 and 2 each run all 32 inner items, so 64 shows that neither nested map was cut short
    // by the stops of tasks 1 and 3; twenty rounds give the timing many chances to differ.
    EXPECT_EQ(inner_done.load(), 2 * 32) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::parallel
