#include "quarn2_compiler_core/parallel/interruptible_matmul.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <random>

#include "quarn2_compiler_core/interrupt.h"

namespace quarn2_compiler_core::parallel {
namespace {

nd::Array<float> random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(rows * cols);
  for (float& x : v) x = d(rng);
  return nd::Array<float>({rows, cols}, std::move(v));
}

// Enough rows, columns and inner indices for several pieces of work of
// either kind (packing and products): the pieces meet without gaps or
// overlaps on any number of threads, the ragged last panel and rows too.
TEST(InterruptibleMatmul, SameBitsAsTheSerialProductOnAnyNumberOfThreads) {
  struct Case {
    std::size_t n, k, m;
  };
  const Case cases[] = {{43, 2048, 1030}, {130, 32768, 70}, {7, 3, 5}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const nd::Array<float> a = random_matrix(rng, c.n, c.k), b = random_matrix(rng, c.k, c.m);
    const nd::Array<float> want = nd::matmul(a, b);
    for (const std::size_t threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const auto got = interruptible_matmul(a, b);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want) << c.n << " x " << c.k << " x " << c.m << " on " << threads << " threads";
    }
  }
}

TEST(InterruptibleMatmul, NothingOnceTheFlagIsSet) {
  std::mt19937 rng(12);
  const nd::Array<float> a = random_matrix(rng, 8, 8), b = random_matrix(rng, 8, 8);
  INTERRUPT_FLAG.store(true);
  const auto got = interruptible_matmul(a, b);
  INTERRUPT_FLAG.store(false);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(interruptible_matmul(a, b).has_value());
}

}  // namespace
}  // namespace quarn2_compiler_core::parallel
