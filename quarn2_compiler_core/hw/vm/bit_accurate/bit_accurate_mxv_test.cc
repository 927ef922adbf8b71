#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/ultra_float.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/test_bits.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate {
namespace {

using config::Fabric;
using mxv::AdderTree;
using mxv::DotProductCascade;
using mxv::MxV;
using mxv::WeightView;
using ultra_float::UltraFloat;
using ultra_float::UltraFloatBlock;
using ultra_float::UltraParams;

using test_bits::bits;
using test_bits::from_bits;

// One row times an input on a fabric, start values inner and outer.
float row_sum(Fabric fabric, const std::vector<float>& x, const std::vector<float>& w, float inner = 0.0f,
              float outer = 0.0f) {
  const std::vector<float> in{inner}, out{outer};
  const std::vector<float> r = MxV::eval_unchecked(fabric, x, WeightView{w, 1, w.size()}, in, out);
  EXPECT_EQ(r.size(), 1u);
  return r.at(0);
}

// x[0] * w[0] padded with zeros to `n` elements.
float single_product(Fabric fabric, float x, float w, std::size_t n) {
  std::vector<float> xs(n, 0.0f), ws(n, 0.0f);
  xs[0] = x;
  ws[0] = w;
  return row_sum(fabric, xs, ws);
}

// ---- Agilex and Versal ----------------------------------------------------

TEST(AdderTreeTest, ZerosGivePositiveZero) {
  for (Fabric f : {Fabric::Agilex, Fabric::Versal, Fabric::Ultrascale}) {
    SCOPED_TRACE(config::name(f));
    EXPECT_EQ(bits(row_sum(f, std::vector<float>(16, 0.0f), std::vector<float>(16, 0.0f))), 0u);
  }
}

// The same product on each fabric: Agilex cuts the truncated product to 10
// fraction bits, Versal keeps the rounded single-precision product, and
// Ultrascale keeps it exactly and truncates the sum to bf16.
TEST(AdderTreeTest, ProductsPerFabric) {
  const float v = from_bits(0x3F810000);  // 1.0078125
  EXPECT_EQ(bits(single_product(Fabric::Agilex, v, v, 16)), 0x3F820000u);
  EXPECT_EQ(bits(single_product(Fabric::Versal, v, v, 8)), 0x3F820200u);
  EXPECT_EQ(bits(single_product(Fabric::Ultrascale, v, v, 1)), 0x3F820000u);
  // Agilex keeps fraction bit 13 and drops bit 12.
  EXPECT_EQ(bits(single_product(Fabric::Agilex, from_bits(0x3F802000), 1.0f, 16)), 0x3F802000u);
  EXPECT_EQ(bits(single_product(Fabric::Agilex, from_bits(0x3F801000), 1.0f, 16)), 0x3F800000u);
  EXPECT_EQ(bits(single_product(Fabric::Versal, from_bits(0x3F801000), 1.0f, 8)), 0x3F801000u);
  // Truncation goes toward zero on both signs.
  EXPECT_EQ(bits(single_product(Fabric::Agilex, -v, v, 16)), 0xBF820000u);
}

TEST(AdderTreeTest, SpecialValues) {
  const float big = from_bits(0x7F000000);  // 2^127
  // Agilex: a truncated product that overflows is infinite, not the largest
  // finite value; on Versal the rounded product overflows to infinity too.
  EXPECT_EQ(bits(single_product(Fabric::Agilex, big, 4.0f, 16)), 0x7F800000u);
  EXPECT_EQ(bits(single_product(Fabric::Agilex, -big, 4.0f, 16)), 0xFF800000u);
  EXPECT_EQ(bits(single_product(Fabric::Versal, big, 4.0f, 8)), 0x7F800000u);
  // Subnormal inputs and weights count as zeros of their sign.
  const float sub = from_bits(0x00400000);  // 2^-127
  for (Fabric f : {Fabric::Agilex, Fabric::Versal}) {
    const std::size_t n = f == Fabric::Agilex ? 16 : 8;
    SCOPED_TRACE(config::name(f));
    EXPECT_EQ(bits(single_product(f, sub, 0x1p100f, n)), 0u);
    EXPECT_EQ(bits(single_product(f, 0x1p100f, -sub, n)), 0u);
    // Any NaN gives the canonical NaN.
    EXPECT_EQ(bits(single_product(f, from_bits(0xFFC12345), 1.0f, n)), 0x7FC00000u);
    EXPECT_EQ(bits(single_product(f, std::numeric_limits<float>::infinity(), 0.0f, n)), 0x7FC00000u);
    EXPECT_EQ(bits(row_sum(f, std::vector<float>(n, 1.0f), std::vector<float>(n, 1.0f), 0.0f, from_bits(0x7F812345))),
              0x7FC00000u);
    // A subnormal outer value counts as zero; a subnormal sum flushes to zero.
    EXPECT_EQ(row_sum(f, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), 0x1p-126f, -0x1p-127f), 0x1p-126f);
    EXPECT_EQ(bits(row_sum(f, std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), 0x1.8p-126f, -0x1p-126f)), 0u);
  }
}

// Weights chosen so that the grouping of the sums shows: 2^24 + 1 rounds back
// to 2^24, while 7 - 2^24 is exact.
std::vector<float> grouping_row(std::size_t len) {
  std::vector<float> w(len, 1.0f);
  w.front() = 0x1p24f;
  w.back() = -0x1p24f;
  return w;
}

TEST(AdderTreeTest, TreeShapeOnVersal) {
  // Two cascades of 8: (2^24 + 1 + ... ) + (1 + ... - 2^24) = 2^24 + (7 - 2^24).
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(16, 1.0f), grouping_row(16)), 7.0f);
  // 24 elements split 16 + 8, the odd chunk on the left: (2^24 + 1) - 2^24
  // loses the 1, where 2^24 + (1 - 2^24) would keep it.
  std::vector<float> w24(24, 0.0f);
  w24[0] = 0x1p24f;
  w24[8] = 1.0f;
  w24[16] = -0x1p24f;
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(24, 1.0f), w24), 0.0f);
  w24[16] = 0.0f;
  w24[15] = -0x1p24f;
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(24, 1.0f), w24), 1.0f);
  // One cascade alone accumulates in order.
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(8, 1.0f), grouping_row(8)), 0.0f);
  // The start value enters the leftmost leaf only; the outer one comes last.
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(16, 1.0f), grouping_row(16), 1.0f), 7.0f);
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(16, 1.0f), grouping_row(16), 0.0f, 1.0f), 8.0f);
}

TEST(AdderTreeTest, SameRowPerFabric) {
  // 2^24 followed by fifteen ones. Versal adds the ones one by one and each is
  // lost to rounding (ties to even), except in its second cascade; Agilex adds
  // them in pairs first, so only the one paired with 2^24 is lost; Ultrascale
  // sums exactly and truncates 2^24 + 15 to bf16.
  std::vector<float> w(16, 1.0f);
  w[0] = 0x1p24f;
  const std::vector<float> x(16, 1.0f);
  EXPECT_EQ(row_sum(Fabric::Versal, x, w), 0x1p24f + 8);
  EXPECT_EQ(row_sum(Fabric::Agilex, x, w), 0x1p24f + 14);
  EXPECT_EQ(row_sum(Fabric::Ultrascale, x, w), 0x1p24f);
}

TEST(AdderTreeTest, AgilexCutsPairSums) {
  // The pair sum 1 - 2^24 = -(2^24 - 1) keeps 10 fraction bits: -(2^24 - 2^13).
  std::vector<float> x(16, 0.0f), w(16, 0.0f);
  x[0] = x[1] = 1.0f;
  w[0] = 1.0f;
  w[1] = -0x1p24f;
  EXPECT_EQ(row_sum(Fabric::Agilex, x, w), -(0x1p24f - 0x1p13f));
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(x.begin(), x.begin() + 8),
                    std::vector<float>(w.begin(), w.begin() + 8)),
            -(0x1p24f - 1));
  // Two cascades of 16: (2^24 + 14) + (14 + cut(1 - 2^24))
  //                   = 2^24 + 14 + 14 - 2^24 + 2^13 = 8220.
  EXPECT_EQ(row_sum(Fabric::Agilex, std::vector<float>(32, 1.0f), grouping_row(32)), 8220.0f);
}

TEST(AdderTreeTest, ShapeAssertions) {
  const std::vector<float> x24(24, 1.0f), w24(24, 1.0f), zero{0.0f};
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Agilex, x24, WeightView{w24, 1, 24}, zero, zero),
              "assertion `left == right` failed\n  left: 8\n right: 0");
  const std::vector<float> x12(12, 1.0f), w12(12, 1.0f);
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Versal, x12, WeightView{w12, 1, 12}, zero, zero),
              "assertion `left == right` failed\n  left: 4\n right: 0");
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Versal, x24, WeightView{w24, 3, 8}, zero, zero),
              "assertion `left == right` failed\n  left: 24\n right: 8");
  // Every row needs an inner and an outer value.
  const std::vector<float> w16(16, 1.0f), x8(8, 1.0f);
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Versal, x8, WeightView{w16, 2, 8}, zero, std::vector<float>{0, 0}),
              "index out of bounds: the len is 1 but the index is 1");
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Versal, x8, WeightView{w16, 2, 8}, std::vector<float>{0, 0}, zero),
              "index out of bounds: the len is 1 but the index is 1");
  EXPECT_STOP(AdderTree::eval_rec(Fabric::Versal, {}, {}, 0.0f), "explicit panic");
  EXPECT_STOP(DotProductCascade::eval(Fabric::Ultrascale, x8, x8, 0.0f), "Ultrascale does not use DotProductCascade");
  EXPECT_STOP(AdderTree::eval_rec(Fabric::Ultrascale, x8, x8, 0.0f), "Ultrascale does not use DotProductCascade");
}

TEST(AdderTreeTest, RowsAreIndependent) {
  std::vector<float> w(3 * 8);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 8) * (i < 8 ? 1.0f : i < 16 ? -1.0f : 0.5f);
  const std::vector<float> x(8, 2.0f), inner{1.0f, 2.0f, 3.0f}, outer{10.0f, 20.0f, 30.0f};
  const std::vector<float> r = MxV::eval_unchecked(Fabric::Versal, x, WeightView{w, 3, 8}, inner, outer);
  EXPECT_EQ(r, (std::vector<float>{1 + 56 + 10, 2 - 56 + 20, 3 + 28 + 30}));
}

// ---- many rows at once ------------------------------------------------------

// Values for the batched path: bf16 values (or full f32 values) over the
// whole exponent range, so that products overflow, fall into the subnormal
// range and cancel, and every special value.
class Values {
 public:
  explicit Values(std::uint32_t seed) : rng_(seed) {}

  float next(bool bf16) {
    const std::uint32_t kind = std::uniform_int_distribution<std::uint32_t>(0, 19)(rng_);
    std::uint32_t b;
    if (kind == 0) {
      static constexpr std::uint32_t SPECIAL[] = {0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000,
                                                  0xFFC00000, 0x7F810000, 0x00010000, 0x80010000, 0x00800000,
                                                  0x7F7F0000, 0xFF7F0000, 0x3F800000, 0x43E00000};
      b = SPECIAL[std::uniform_int_distribution<std::size_t>(0, std::size(SPECIAL) - 1)(rng_)];
    } else if (kind <= 3) {
      b = std::uniform_int_distribution<std::uint32_t>()(rng_);  // any pattern
    } else if (kind <= 6) {
      // Near 1 with long significands: sums that round and cancel.
      b = 0x3F000000u | std::uniform_int_distribution<std::uint32_t>(0, 0x01FFFFFF)(rng_);
      b ^= std::uniform_int_distribution<std::uint32_t>(0, 1)(rng_) << 31;
    } else {
      // Sign, exponent and significand drawn apart, the exponent anywhere.
      b = std::uniform_int_distribution<std::uint32_t>(0, 1)(rng_) << 31 |
          std::uniform_int_distribution<std::uint32_t>(0, 255)(rng_) << 23 |
          std::uniform_int_distribution<std::uint32_t>(0, 0x7FFFFF)(rng_);
    }
    return from_bits(bf16 ? b & 0xFFFF0000u : b);
  }

 private:
  std::mt19937 rng_;
};

// The batched path gives the row-by-row results bit for bit on every fabric,
// shape and kind of value, in each copy of its kernel, and the row-by-row
// path's stops where that path refuses the shape.
class PreparedMxVTest : public ::testing::TestWithParam<vectors::VectorPath> {
 protected:
  void SetUp() override { vectors::use_vector_path(GetParam()); }
  void TearDown() override { vectors::use_vector_path(vectors::VectorPath::Widest); }
};

TEST_P(PreparedMxVTest, MatchesRowByRow) {
  struct Case {
    Fabric fabric;
    std::size_t rows, cols;
    bool bf16_weights, bf16_inputs;
  };
  const Case cases[] = {
      {Fabric::Agilex, 32, 32, true, true},    {Fabric::Agilex, 1, 16, true, true},
      {Fabric::Agilex, 9, 48, true, true},     {Fabric::Agilex, 64, 64, true, true},
      {Fabric::Agilex, 13, 32, false, true},   {Fabric::Agilex, 8, 32, true, false},
      {Fabric::Versal, 32, 32, true, true},    {Fabric::Versal, 7, 24, true, true},
      {Fabric::Versal, 64, 64, false, false},  {Fabric::Versal, 17, 8, true, true},
      {Fabric::Ultrascale, 32, 32, true, true}, {Fabric::Ultrascale, 5, 16, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << config::name(c.fabric) << " " << c.rows << "x" << c.cols
                                      << (c.bf16_weights ? " bf16 weights" : " f32 weights")
                                      << (c.bf16_inputs ? " bf16 inputs" : " f32 inputs"));
    Values values(static_cast<std::uint32_t>(c.rows * 131 + c.cols));
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<float> w(c.rows * c.cols), x(c.cols), inner(c.rows), outer(c.rows);
      for (float& v : w) v = values.next(c.bf16_weights);
      for (float& v : x) v = values.next(c.bf16_inputs);
      for (float& v : inner) v = trial % 2 == 0 ? 0.0f : values.next(false);
      for (float& v : outer) v = values.next(false);
      const WeightView view{w, c.rows, c.cols};
      const std::vector<float> want = MxV::eval_unchecked(c.fabric, x, view, inner, outer);
      std::vector<float> got(want.size());
      MxV::eval_prepared(c.fabric, x, mxv::PreparedWeights::from(view), inner, outer, got);
      for (std::size_t r = 0; r < want.size(); ++r)
        ASSERT_EQ(bits(got[r]), bits(want[r])) << "trial " << trial << ", row " << r;
    }
  }
  // A shape the tree refuses is refused the same way.
  const std::vector<float> x24(24, 1.0f), w24(24, 1.0f), zero{0.0f};
  std::vector<float> one(1);
  const WeightView view{w24, 1, 24};
  EXPECT_STOP(MxV::eval_prepared(Fabric::Agilex, x24, mxv::PreparedWeights::from(view), zero, zero, one),
              "assertion `left == right` failed\n  left: 8\n right: 0");
}

// bf16 values whose exponent fields lie in [least, greatest], both ends
// present in every run, with zeros of both signs, subnormals (which count
// as zeros) and cancelling signs: the
// products of two runs reach the smallest and largest magnitudes the plain
// range allows (or just beyond it).
std::vector<float> exponent_window(std::mt19937& rng, std::size_t n, std::uint32_t least, std::uint32_t greatest) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t kind = std::uniform_int_distribution<std::uint32_t>(0, 9)(rng);
    const std::uint32_t sign = std::uniform_int_distribution<std::uint32_t>(0, 1)(rng) << 31;
    std::uint32_t field = std::uniform_int_distribution<std::uint32_t>(least, greatest)(rng);
    std::uint32_t significand = std::uniform_int_distribution<std::uint32_t>(0, 127)(rng) << 16;
    if (kind == 0) field = significand = 0;  // +-0
    if (kind == 1) significand = 0x7F0000;    // the longest significand
    if (kind == 2) field = 0;                 // subnormal or +-0: flushed
    out[i] = from_bits(sign | field << 23 | significand);
  }
  out[0] = from_bits(least << 23);
  out[n - 1] = from_bits(0x80000000u | greatest << 23 | 0x7F0000u);
  return out;
}

// Where no flush or NaN step can change a value, the batched path skips them:
// it still gives the row-by-row results bit for bit at the edges of that
// range, and beyond them (where it must not skip them) as well. Sums land on
// the least normal value and next to the largest finite one.
TEST_P(PreparedMxVTest, PlainRangeMatchesRowByRow) {
  struct Case {
    Fabric fabric;
    std::size_t rows, cols;
    std::uint32_t w_least, w_greatest, x_least, x_greatest;
    bool plain;
    float special = 0.0f;  // put into one input when nonzero
    float inner = 0.0f;    // every inner start value, its sign alternating
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {Fabric::Agilex, 32, 32, 100, 130, 110, 127, true},
      {Fabric::Versal, 32, 32, 100, 130, 110, 127, true},
      // Products and their sums down to multiples of the least normal value.
      {Fabric::Agilex, 16, 32, 71, 74, 71, 73, true},
      {Fabric::Versal, 16, 32, 71, 74, 71, 73, true},
      {Fabric::Agilex, 16, 32, 70, 74, 71, 73, false},
      {Fabric::Versal, 16, 32, 70, 74, 71, 73, false},
      // Sums of 128 products up to 2^127, and past it.
      {Fabric::Agilex, 8, 128, 184, 186, 184, 186, true},
      {Fabric::Versal, 8, 128, 184, 186, 184, 186, true},
      {Fabric::Agilex, 8, 128, 184, 187, 184, 186, false},
      {Fabric::Versal, 8, 128, 184, 187, 184, 186, false},
      // Rows that do not fill a panel.
      {Fabric::Agilex, 13, 48, 120, 130, 120, 130, true},
      {Fabric::Versal, 5, 24, 120, 130, 120, 130, true},
      // An infinite or NaN input.
      {Fabric::Agilex, 32, 32, 100, 130, 110, 127, false, inf},
      {Fabric::Versal, 32, 32, 100, 130, 110, 127, false, -inf},
      {Fabric::Agilex, 32, 32, 100, 130, 110, 127, false, std::numeric_limits<float>::quiet_NaN()},
      // Inner start values other than zeros are flushed and summed in full.
      {Fabric::Agilex, 16, 32, 71, 74, 71, 73, true, 0.0f, from_bits(0x00400000)},
      {Fabric::Versal, 16, 32, 71, 74, 71, 73, true, 0.0f, from_bits(0x00400000)},
      {Fabric::Agilex, 16, 32, 100, 130, 110, 127, true, 0.0f, std::numeric_limits<float>::quiet_NaN()},
  };
  std::mt19937 rng(44);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << config::name(c.fabric) << " " << c.rows << "x" << c.cols << " weights ["
                                      << c.w_least << ", " << c.w_greatest << "] inputs [" << c.x_least << ", "
                                      << c.x_greatest << "]");
    for (int trial = 0; trial < 40; ++trial) {
      const std::vector<float> w = exponent_window(rng, c.rows * c.cols, c.w_least, c.w_greatest);
      std::vector<float> x = exponent_window(rng, c.cols, c.x_least, c.x_greatest);
      if (c.special != 0.0f) x[c.cols / 2] = c.special;
      // Any start value outside, which the plain range leaves to the full
      // adder.
      std::vector<float> inner(c.rows), outer(c.rows);
      for (std::size_t r = 0; r < c.rows; ++r) inner[r] = r % 3 == 0 ? -c.inner : c.inner;
      Values values(static_cast<std::uint32_t>(trial));
      for (float& v : outer) v = trial % 2 == 0 ? 0.0f : values.next(false);
      const WeightView view{w, c.rows, c.cols};
      const mxv::PreparedWeights prepared = mxv::PreparedWeights::from(view);
      ASSERT_EQ(MxV::plain_range(prepared.exponents, mxv::ExponentSpan::of(x)), c.plain);
      const std::vector<float> want = MxV::eval_unchecked(c.fabric, x, view, inner, outer);
      std::vector<float> got(want.size());
      MxV::eval_prepared(c.fabric, x, prepared, inner, outer, got);
      for (std::size_t r = 0; r < want.size(); ++r)
        ASSERT_EQ(bits(got[r]), bits(want[r])) << "trial " << trial << ", row " << r;
    }
  }
}

// One step outside the plain range: two products whose sum is 2^-127 (a
// subnormal, flushed to zero) before a third product of 2^-113 is added.
// Kept, the subnormal would survive in the result.
TEST_P(PreparedMxVTest, SubnormalSumJustOutsideThePlainRangeIsFlushed) {
  const float x0 = std::ldexp(1.0f + 0x1p-7f, -56), x1 = std::ldexp(1.0f, -56);
  const std::vector<float> x{x0, x1, x1, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> w{std::ldexp(1.0f + 0x1p-7f, -57), -std::ldexp(1.0f + 0x1p-6f, -57), std::ldexp(1.0f, -57),
                             0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  const WeightView view{w, 1, 8};
  const mxv::PreparedWeights prepared = mxv::PreparedWeights::from(view);
  ASSERT_FALSE(MxV::plain_range(prepared.exponents, mxv::ExponentSpan::of(x)));
  const std::vector<float> zero{0.0f};
  std::vector<float> got(1);
  MxV::eval_prepared(Fabric::Versal, x, prepared, zero, zero, got);
  EXPECT_EQ(bits(got[0]), bits(std::ldexp(1.0f, -113)));
  EXPECT_EQ(bits(got[0]), bits(MxV::eval_unchecked(Fabric::Versal, x, view, zero, zero).at(0)));
}

INSTANTIATE_TEST_SUITE_P(Paths, PreparedMxVTest,
                         ::testing::Values(vectors::VectorPath::Widest, vectors::VectorPath::Baseline),
                         [](const auto& info) {
                           return info.param == vectors::VectorPath::Widest ? "Widest" : "Baseline";
                         });

// ---- Ultrascale -----------------------------------------------------------

TEST(UltrascaleTest, OneElement) {
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.0f}, {1.0f}), 1.0f);
  // The steps on the way.
  const std::vector<float> one{1.0f};
  UltraFloatBlock p = UltraFloatBlock::ultra_mult(UltraFloatBlock::from_bf16(one), UltraFloatBlock::from_bf16(one));
  p.params.mant_int -= 1;
  p = p.shift_exp(3);
  EXPECT_EQ(p.values.at(0), (UltraFloat{1 << 21, 15, false}));
  EXPECT_EQ(p.params, (UltraParams{3, 3, 21}));
  const UltraFloatBlock start = UltraFloatBlock::from_f32(std::vector<float>{0.0f}).shift_exp(3).round_mantissa(21);
  EXPECT_EQ(start.params, (UltraParams{3, 3, 21}));
  const UltraFloatBlock t = UltraFloatBlock::ultra_add(p, start).deshift_exp(3);
  EXPECT_EQ(t.values.at(0), (UltraFloat{1 << 23, 125, false}));
  EXPECT_EQ(t.params, (UltraParams{0, 4, 21}));
  EXPECT_EQ(t.to_brainfloat_bits(32), std::vector<std::uint64_t>{0x3F80000000000000ULL});
}

TEST(UltrascaleTest, SumsTruncateToBf16) {
  // 1 + 2^-8 has 9 significant bits: truncated to 1.
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.0f, 1.0f}, {1.0f, 0x1p-8f}), 1.0f);
  EXPECT_EQ(row_sum(Fabric::Versal, std::vector<float>(8, 1.0f), {1.0f, 0x1p-8f, 0, 0, 0, 0, 0, 0}), 1.00390625f);
  // 1 - 2^-8 is exactly a bf16 value.
  EXPECT_EQ(bits(row_sum(Fabric::Ultrascale, {1.0f, 1.0f}, {1.0f, -0x1p-8f})), 0x3F7F0000u);
  // Negative sums truncate toward zero as well.
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {-1.0f, 1.0f}, {1.0f, -0x1p-8f}), -1.0f);
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.5f, 2.0f}, {2.0f, -0.25f}, 0.0f, 0.5f), 3.0f);
  // The inner value joins the wide sum; the outer one is cut to bf16 and added
  // by the truncating adder.
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.0f, 1.0f}, {1.0f, 0x1p-8f}, 0x1p-8f), 1.0078125f);
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.0f}, {1.0f}, 0.0f, from_bits(0x3F80FFFF)), 2.0f);
  EXPECT_EQ(row_sum(Fabric::Ultrascale, {1.0f}, {1.0f}, 0.0f, 0x1p-8f), 1.0f);
  // Only the first n weights of a longer row take part.
  const std::vector<float> w{1.0f, 2.0f, 100.0f, 100.0f}, x{1.0f, 1.0f}, zero{0.0f};
  EXPECT_EQ(MxV::eval_unchecked(Fabric::Ultrascale, x, WeightView{w, 1, 4}, zero, zero), std::vector<float>{3.0f});
  // A zero product with a negative sign still sums to +0.
  EXPECT_EQ(bits(row_sum(Fabric::Ultrascale, {-0.0f, 0.0f}, {1.0f, 1.0f})), 0u);
  // Subnormal inputs have no hidden bit; they vanish against the bf16 cut.
  EXPECT_EQ(bits(row_sum(Fabric::Ultrascale, {from_bits(0x00400000), 0.0f}, {1.0f, 1.0f})), 0u);
}

TEST(UltrascaleTest, SpecialOperands) {
  // An infinite or NaN operand makes the row special: exponent field 255,
  // which the truncating adder turns into zero.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(bits(row_sum(Fabric::Ultrascale, {inf, 1.0f}, {1.0f, 1.0f})), 0u);
  // An exponent overflow is special too.
  EXPECT_EQ(bits(row_sum(Fabric::Ultrascale, {0x1p127f, 0.0f}, {0x1p127f, 0.0f})), 0u);
}

TEST(UltrascaleTest, ShapeAssertions) {
  const std::vector<float> x3(3, 1.0f), w3(3, 1.0f), zero{0.0f};
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Ultrascale, x3, WeightView{w3, 1, 3}, zero, zero),
              "assertion failed: values.len().is_power_of_two()");
  // A row shorter than the input fails the output-width check.
  const std::vector<float> x4(4, 1.0f), w2(2, 1.0f);
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Ultrascale, x4, WeightView{w2, 1, 2}, zero, zero),
              "assertion `left == right` failed: brain float width\n  left: 34\n right: 33");
  EXPECT_STOP(MxV::eval_unchecked(Fabric::Ultrascale, x4, WeightView{{}, 0, 4}, zero, zero),
              "index out of bounds: the len is 0 but the index is 0");
}

// Over rows of 32 products of moderate range the result is the exact sum,
// truncated to bf16, give or take the bits the alignment drops.
TEST(UltrascaleTest, CloseToTheExactSum) {
  std::mt19937 rng(32);
  auto bf16 = [&](int lo, int hi) {
    const std::uint32_t e = static_cast<std::uint32_t>(127 + lo + static_cast<int>(rng() % (hi - lo + 1)));
    return from_bits(((rng() & 0x807F) | e << 7) << 16);
  };
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<float> x(32), w(32);
    double exact = 0, scale = 0;
    for (int i = 0; i < 32; ++i) {
      x[i] = bf16(-4, 4);
      w[i] = bf16(-4, 4);
      exact += static_cast<double>(x[i]) * w[i];
      scale += std::fabs(static_cast<double>(x[i]) * w[i]);
    }
    const float r = row_sum(Fabric::Ultrascale, x, w);
    ASSERT_LE(std::fabs(r - exact), std::ldexp(std::fabs(exact), -7) + scale * 0x1p-16) << trial;
    ASSERT_LE(std::fabs(r), std::fabs(exact) + scale * 0x1p-16) << trial;  // toward zero
  }
}

// ---- wide floating-point block operations --------------------------------

UltraFloatBlock block(std::vector<UltraFloat> values, UltraParams params) { return {std::move(values), params}; }

TEST(UltraFloatTest, Multiply) {
  const std::vector<float> one{1.0f};
  const UltraFloatBlock p =
      UltraFloatBlock::ultra_mult(UltraFloatBlock::from_bf16(one), UltraFloatBlock::from_bf16(one));
  EXPECT_EQ(p.values, (std::vector<UltraFloat>{{16384, 127, false}}));
  EXPECT_EQ(p.params, (UltraParams{0, 4, 14}));
  // Products below the exponent range are zero; beyond it, special.
  const UltraFloatBlock a = block({{128, 10, false}, {128, 200, false}, {-128, 127, true}}, {0, 2, 7});
  const UltraFloatBlock b = block({{128, 100, false}, {128, 200, false}, {128, 127, false}}, {0, 2, 7});
  const UltraFloatBlock q = UltraFloatBlock::ultra_mult(a, b);
  EXPECT_EQ(q.values, (std::vector<UltraFloat>{{0, 0, false}, {16384, (401 - 128) & 0xFF, true}, {-16384, 127, true}}));
  EXPECT_STOP(UltraFloatBlock::ultra_mult(a, block({}, {3, 2, 7})), "ultra_mult needs equal exp_shift");
  // The shorter block decides the length.
  EXPECT_EQ(UltraFloatBlock::ultra_mult(a, block({{128, 127, false}}, {0, 2, 7})).values.size(), 1u);
}

TEST(UltraFloatTest, Add) {
  const UltraParams p{0, 2, 7};
  auto sum = [&](UltraFloat x, UltraFloat y) {
    return UltraFloatBlock::ultra_add(block({x}, p), block({y}, p)).values.at(0);
  };
  EXPECT_EQ(sum({128, 127, false}, {-128, 127, false}), (UltraFloat{0, 127, false}));
  // A negative operand 2^70 times smaller contributes nothing.
  EXPECT_EQ(sum({128, 197, false}, {-128, 127, false}), (UltraFloat{128, 197, false}));
  EXPECT_EQ(sum({-128, 127, false}, {128, 197, true}), (UltraFloat{128, 197, true}));
  // Positive contributions truncate; negative ones round to nearest, ties up.
  EXPECT_EQ(sum({0, 10, false}, {3, 9, false}).mant, 1);
  EXPECT_EQ(sum({0, 10, false}, {-3, 9, false}).mant, -1);
  EXPECT_EQ(sum({0, 10, false}, {-5, 9, false}).mant, -2);
  EXPECT_EQ(sum({0, 10, false}, {-7, 9, false}).mant, -3);
  EXPECT_EQ(sum({0, 10, false}, {-6, 8, false}).mant, -1);
  EXPECT_EQ(sum({0, 10, false}, {-5, 8, false}).mant, -1);
  // Beyond the field (o > mant_int + mant_frac + 2) a negative operand rounds to 0.
  EXPECT_EQ(sum({0, 20, false}, {-3, 0, false}).mant, 0);
  // Widths: the larger fields plus one integer bit, fraction bits aligned.
  const UltraFloatBlock wide =
      UltraFloatBlock::ultra_add(block({{128, 127, false}}, {0, 2, 7}), block({{1 << 23, 127, false}}, {0, 3, 23}));
  EXPECT_EQ(wide.params, (UltraParams{0, 4, 23}));
  EXPECT_EQ(wide.values.at(0).mant, (std::int64_t{1} << 24));
  // Coarse exponent steps shift by 2^E bits per step.
  const UltraFloatBlock coarse =
      UltraFloatBlock::ultra_add(block({{1 << 20, 16, false}}, {3, 3, 21}), block({{1 << 20, 15, false}}, {3, 3, 21}));
  EXPECT_EQ(coarse.values.at(0), (UltraFloat{(1 << 20) + (1 << 12), 16, false}));
}

TEST(UltraFloatTest, ShiftExp) {
  const UltraFloatBlock b = block({{5, 130, false}, {-5, 7, false}}, {0, 2, 7}).shift_exp(3);
  EXPECT_EQ(b.values, (std::vector<UltraFloat>{{20, 16, false}, {-5 << 7, 0, false}}));
  EXPECT_EQ(b.params, (UltraParams{3, 2, 14}));
}

TEST(UltraFloatTest, Resignificant) {
  const UltraParams p{3, 3, 21};
  const UltraFloatBlock b =
      block({{1, 5, false}, {1, 1, false}, {1 << 20, 5, false}, {0, 9, false}, {-1, 4, false}}, p);
  const UltraFloatBlock r = b.resignificant(1);
  EXPECT_EQ(r.values,
            (std::vector<UltraFloat>{
                {1 << 8, 4, false}, {1 << 8, 0, false}, {1 << 20, 5, false}, {0, 8, false}, {-(1 << 8), 3, false}}));
  // Headroom of the 24-bit field limits the shift: 1 has 22 bits, two steps.
  EXPECT_EQ(b.resignificant(10).values.at(0), (UltraFloat{1 << 16, 3, false}));
}

TEST(UltraFloatTest, RoundMantissa) {
  const UltraParams p{3, 2, 30};
  const std::int64_t tie = 0x100;
  const UltraFloatBlock b = block({{(3 << 9) | tie, 0, false},
                                   {(2 << 9) | tie, 0, false},
                                   {(2 << 9) | 0x101, 0, false},
                                   {-((2 << 9) | tie), 0, false},
                                   {-((3 << 9) | tie), 0, false},
                                   {(2 << 9) | 0xFF, 0, false}},
                                  p);
  const UltraFloatBlock r = b.round_mantissa(21);
  EXPECT_EQ(r.params, (UltraParams{3, 3, 21}));
  std::vector<std::int64_t> mants;
  for (const UltraFloat& v : r.values) mants.push_back(v.mant);
  EXPECT_EQ(mants, (std::vector<std::int64_t>{4, 2, 3, -2, -4, 2}));
  EXPECT_STOP(b.round_mantissa(31), "assertion failed: mant_frac <= self.params.mant_frac");
}

TEST(UltraFloatTest, ToBrainfloatBits) {
  const UltraParams p{0, 4, 21};
  const UltraFloatBlock b = block({{0, 125, false},
                                   {-(1 << 23), 125, false},
                                   {(1 << 23) | 0x12345, 125, true},
                                   {1 << 23, 254, false},
                                   {1 << 22, 125, false},
                                   {-(1 << 24), 125, false}},
                                  p);
  const std::vector<std::uint64_t> words = b.to_brainfloat_bits(32);
  EXPECT_EQ(words, (std::vector<std::uint64_t>{
                       0,                                         // zero
                       0xBF80000000000000ULL,                     // -1.0
                       0x7F80000000000000ULL | 0x12345ULL << 32,  // special, exponent 255
                       0x7F80000000000000ULL,                     // exponent 254 + 2 >= 256
                       0,                                         // unnormalised: zero
                       0xC000000000000000ULL,                     // -2: the top bit alone
                   }));
  EXPECT_STOP(b.to_brainfloat_bits(33), "assertion `left == right` failed: brain float width\n  left: 33\n right: 32");
  EXPECT_STOP(block({}, {0, 1, 21}).to_brainfloat_bits(29), "assertion failed: self.params.mant_int >= 2");
}

TEST(UltraFloatTest, AdderTreeRec) {
  const UltraParams p{3, 3, 21};
  std::vector<UltraFloat> v(4, UltraFloat{1 << 20, 15, false});
  const auto [sum, params] = UltraFloatBlock::adder_tree_rec(v, p);
  EXPECT_EQ(params, (UltraParams{3, 5, 21}));
  // Four halves make 2: no headroom step is available in the 26-bit field, so
  // the exponent stays.
  EXPECT_EQ(sum, (UltraFloat{1 << 22, 15, false}));
  const auto [one, one_params] = UltraFloatBlock::adder_tree_rec(std::vector<UltraFloat>{{7, 1, true}}, p);
  EXPECT_EQ(one, (UltraFloat{7, 1, true}));
  EXPECT_EQ(one_params, p);
  // After the second level a small sum is normalised by one step.
  std::vector<UltraFloat> small(4, UltraFloat{1, 2, false});
  EXPECT_EQ(UltraFloatBlock::adder_tree_rec(small, p).first, (UltraFloat{4 << 8, 1, false}));
  EXPECT_STOP(UltraFloatBlock::adder_tree_rec({}, p), "assertion failed: values.len().is_power_of_two()");
  EXPECT_STOP(UltraFloatBlock::adder_tree_rec(std::vector<UltraFloat>(6), p),
              "assertion failed: values.len().is_power_of_two()");
}

// The tree as first defined: halves summed recursively, each sum wrapped as a
// one-element block, combined by ultra_add, then resignificant(1) when the
// subtree size has an even number of trailing zero bits.
UltraFloatBlock recursive_tree(const std::vector<UltraFloat>& v, UltraParams p) {
  if (v.size() == 1) return block(v, p);
  const std::size_t half = v.size() / 2;
  const UltraFloatBlock left = recursive_tree({v.begin(), v.begin() + half}, p);
  const UltraFloatBlock right = recursive_tree({v.begin() + half, v.end()}, p);
  UltraFloatBlock sum = UltraFloatBlock::ultra_add(left, right);
  if (std::countr_zero(v.size()) % 2 == 0) sum = sum.resignificant(1);
  return sum;
}

TEST(UltraFloatTest, AdderTreeMatchesItsRecursiveDefinition) {
  std::mt19937_64 rng(64);
  for (int trial = 0; trial < 500; ++trial) {
    const std::size_t n = std::size_t{1} << (trial % 7);
    std::vector<UltraFloat> v(n);
    for (UltraFloat& x : v) {
      // Significands of (3, 3, 21) fields over a spread of coarse exponents.
      x.mant = static_cast<std::int64_t>(rng() % (1 << 23)) - (1 << 22);
      x.exp = static_cast<std::uint32_t>(10 + rng() % 8);
      x.special = rng() % 50 == 0;
    }
    const UltraParams p{3, 3, 21};
    const auto [sum, params] = UltraFloatBlock::adder_tree_rec(v, p);
    const UltraFloatBlock expected = recursive_tree(v, p);
    ASSERT_EQ(params, expected.params);
    ASSERT_EQ(sum, expected.values.at(0)) << trial;
  }
}

TEST(UltraFloatTest, DeshiftExp) {
  const UltraFloatBlock t = block({{1 << 21, 15, false}, {0, 3, false}, {-(1 << 21), 15, false}}, {3, 4, 21});
  const UltraFloatBlock d = t.deshift_exp(3);
  EXPECT_EQ(d.params, (UltraParams{0, 4, 21}));
  EXPECT_EQ(d.values.at(0), (UltraFloat{1 << 23, 125, false}));
  // Zero first sinks to exponent 0, then sits at the top of that step.
  EXPECT_EQ(d.values.at(1), (UltraFloat{0, 7, false}));
  // A negative power of two has one more redundant sign bit: -2^24 at 124 is
  // the same -1.0, read through the top bit by to_brainfloat_bits.
  EXPECT_EQ(d.values.at(2), (UltraFloat{-(1 << 24), 124, false}));
  EXPECT_EQ(d.to_brainfloat_bits(32).at(2), 0xBF80000000000000ULL);
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::bit_accurate
