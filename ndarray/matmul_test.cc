#include "ndarray/matmul.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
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

// Every width this processor can run the product at.
std::vector<MatmulVectors> widths() {
  std::vector<MatmulVectors> out;
  for (const MatmulVectors v : {MatmulVectors::Bits128, MatmulVectors::Bits256})
    if (has_matmul_vectors(v)) out.push_back(v);
  return out;
}

int width_bits(MatmulVectors v) { return v == MatmulVectors::Bits256 ? 256 : 128; }

// All rows of a · b at one width, through a packed b.
std::vector<float> product_at(MatmulVectors v, const std::vector<float>& a, const std::vector<float>& b,
                              std::size_t n, std::size_t k, std::size_t m) {
  std::vector<float> out(n * m, 42.0f);
  matmul_rows(a, PackedRight(b, k, m), out, n, 0, n, v);
  return out;
}

// Shapes on and across the edges of the register tiles (4 and 6 rows, 8 and
// 16 columns), of the panels (16 columns), of the inner-index and panel
// blocks (256 each), and empty ones; then random shapes, mostly ragged.
TEST(Matmul, EqualsThePlainLoopBitForBit) {
  std::vector<Shape3> shapes = {{1, 1, 1},     {3, 5, 7},    {4, 256, 8},  {5, 257, 9},  {13, 300, 17},
                                {9, 513, 263}, {8, 1, 520},  {6, 256, 16}, {7, 255, 15}, {12, 2, 24},
                                {11, 3, 33},   {25, 40, 257}, {2, 0, 3},   {0, 4, 4},    {6, 3, 0}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> rows(1, 20), depth(1, 600), cols(1, 300);
  for (int i = 0; i < 30; ++i) shapes.push_back({rows(rng), depth(rng), cols(rng)});
  for (const auto& [n, k, m] : shapes) {
    const auto a = draw(rng, n * k), b = draw(rng, k * m);
    const auto want = bits(reference(a, b, n, k, m));
    const auto got = matmul(Array<float>({n, k}, a), Array<float>({k, m}, b));
    EXPECT_EQ(got.shape(), (Shape{n, m}));
    EXPECT_EQ(bits({got.data().begin(), got.data().end()}), want) << n << " x " << k << " x " << m;
    for (const MatmulVectors v : widths())
      EXPECT_EQ(bits(product_at(v, a, b, n, k, m)), want)
          << n << " x " << k << " x " << m << " at " << width_bits(v) << " bits";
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
  const auto want = reference(a, b, n, k, m);
  const auto product = matmul(Array<float>({n, k}, a), Array<float>({k, m}, b));
  std::vector<std::vector<float>> results = {{product.data().begin(), product.data().end()}};
  for (const MatmulVectors v : widths()) results.push_back(product_at(v, a, b, n, k, m));
  for (const auto& got : results)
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

// Blocks of rows by panels of one b packed a few panels at a time: row
// ranges that start and end inside a register tile of either width, one row,
// none, and all, by panel ranges of one, none, the ragged last, and all.
// Each writes its block and only that.
TEST(Matmul, BlocksOfOneRightPackedInPieces) {
  const std::size_t n = 29, k = 300, m = 37;
  std::mt19937 rng(9);
  const auto a = draw(rng, n * k), b = draw(rng, k * m);
  const auto want = reference(a, b, n, k, m);
  PackedRight packed(k, m);
  ASSERT_EQ(packed.panels(), 3u);
  packed.pack(b, 2, 3);
  packed.pack(b, 0, 2);
  const std::pair<std::size_t, std::size_t> rows[] = {{0, n}, {3, 9}, {5, 6}, {7, 7}, {1, 26}, {12, 24}, {23, 29}};
  const std::pair<std::size_t, std::size_t> panels[] = {{0, 3}, {1, 2}, {2, 3}, {1, 1}, {0, 2}};
  for (const MatmulVectors v : widths())
    for (const auto& [begin, end] : rows)
      for (const auto& [first, last] : panels) {
        std::vector<float> out(n * m, 42.0f);
        matmul_block(a, packed, out, n, begin, end, first, last, v);
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < m; ++j) {
            const bool inside = i >= begin && i < end && j >= first * PackedRight::kPanelCols &&
                                j < last * PackedRight::kPanelCols;
            const float expected = inside ? want[i * m + j] : 42.0f;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i * m + j]), std::bit_cast<std::uint32_t>(expected))
                << "rows " << begin << ".." << end << ", panels " << first << ".." << last << " at "
                << width_bits(v) << " bits: " << i << "," << j;
          }
      }
}

}  // namespace
}  // namespace nd
