#include "ndarray/matmul.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "ndarray/array.h"

namespace nd {
namespace {

// The plain loop the tiled product must reproduce bit for bit.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, std::size_t n, std::size_t k,
                             std::size_t m) {
  std::vector<float> out(n * m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      float acc = 0.0f;
      for (std::size_t p = 0; p < k; ++p) acc = acc + a[i * k + p] * b[p * m + j];
      out[i * m + j] = acc;
    }
  return out;
}

// Values over many magnitudes and both signs, some exact zeros of either
// sign: sums whose rounding depends on the order of their terms.
std::vector<float> draw(std::mt19937& rng, std::size_t count) {
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20), pick(0, 15);
  std::vector<float> v(count);
  for (float& x : v) {
    const int p = pick(rng);
    x = p == 0 ? 0.0f : p == 1 ? -0.0f : std::ldexp(mantissa(rng), exponent(rng));
  }
  return v;
}

std::vector<std::uint32_t> bits(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

struct Shape3 {
  std::size_t n, k, m;
};

// Shapes on and across the edges of the register tiles (4 x 8) and of the
// inner-index and column blocks (256 each), and empty ones.
TEST(Matmul, EqualsThePlainLoopBitForBit) {
  const Shape3 shapes[] = {{1, 1, 1},   {3, 5, 7},     {4, 256, 8},   {5, 257, 9},  {13, 300, 17},
                           {9, 513, 263}, {8, 1, 520}, {2, 0, 3},     {0, 4, 4},    {6, 3, 0}};
  std::mt19937 rng(7);
  for (const auto& [n, k, m] : shapes) {
    const auto a = draw(rng, n * k), b = draw(rng, k * m);
    const auto got = matmul(Array<float>({n, k}, a), Array<float>({k, m}, b));
    EXPECT_EQ(got.shape(), (Shape{n, m}));
    EXPECT_EQ(bits({got.data().begin(), got.data().end()}), bits(reference(a, b, n, k, m)))
        << n << " x " << k << " x " << m;
  }
}

TEST(Matmul, NonFiniteValuesSpreadAsInThePlainLoop) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const std::size_t n = 5, k = 6, m = 9;
  std::mt19937 rng(3);
  auto a = draw(rng, n * k), b = draw(rng, k * m);
  a[2] = inf;
  a[k + 1] = std::nanf("");
  b[3 * m + 4] = -inf;
  b[5] = 0.0f;
  const auto product = matmul(Array<float>({n, k}, a), Array<float>({k, m}, b));
  const auto got = product.data();
  const auto want = reference(a, b, n, k, m);
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << i;
    if (!std::isnan(want[i])) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i])) << i;
    }
  }
}

TEST(Matmul, RowsAreWrittenOnlyInTheirRange) {
  const std::size_t n = 11, k = 7, m = 10;
  std::mt19937 rng(5);
  const auto a = draw(rng, n * k), b = draw(rng, k * m);
  std::vector<float> out(n * m, 42.0f);
  matmul_rows(a, b, out, n, k, m, 3, 9);
  const auto want = reference(a, b, n, k, m);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      const float expected = i >= 3 && i < 9 ? want[i * m + j] : 42.0f;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i * m + j]), std::bit_cast<std::uint32_t>(expected)) << i << "," << j;
    }
}

}  // namespace
}  // namespace nd
