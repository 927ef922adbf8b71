/*
 * Tests the bit-accurate number formats against exact bit patterns. They cover checked
 * construction of brain floats of several widths, E4M3 decoding and encoding with its rounding and
 * saturation, the truncating bf16 adder, and the clamp, whose comparisons treat NaN and signed
 * zeros as ordered patterns. Two randomized tests compare the E4M3 encoder with a brute-force
 * nearest-value search and the adder with an aligned, truncated sum computed in double precision.
 * Results are compared through bits, so the sign of a zero and NaN patterns both count.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/testing.h"
#include "bv/bv.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/brain_float.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/clamp.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/pointwise.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/test_bits.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate {
namespace {

using brain_float::BF;
using clamp::Clamp;
using e4m3::E4M3;
using pointwise::brain_add;

using test_bits::bits;
using test_bits::from_bits;
using test_bits::bf16;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// ---- brain floats -------------------------------------------------------

TEST(BrainFloatTest, ConstructionRequiresClearLowBits) {
  // BF<N> keeps the top N bits of a single-precision pattern, and from_bits stops when any of the
  // low 32 - N bits is set. So BF<32> takes any pattern, and BF<20> allows bit 12 but not bit 11.
  EXPECT_EQ(BF<16>::from_f32(1.5f).to_f32(), 1.5f);
  EXPECT_EQ(BF<20>::from_bits(0x3F801000).bits(), 0x3F801000u);
  EXPECT_EQ(BF<32>::from_bits(0x3F800001).bits(), 0x3F800001u);
  EXPECT_STOP(BF<16>::from_bits(0x3F808000), "value is not a 16-bit brain float");
  // The stop message shows, in binary, the given pattern and that pattern with its low bits
  // cleared.
  EXPECT_STOP(BF<16>::from_bits(0x3F800001),
              "left: 0b00111111100000000000000000000001\n right: 0b00111111100000000000000000000000");
  EXPECT_STOP(BF<20>::from_bits(0x3F800800), "value is not a 20-bit brain float");
}

TEST(BrainFloatTest, FromSplitBits) {
  using bv::BV;
  // from_split_bits takes a sign, 8 exponent bits and N - 9 fraction bits. Exponent 127 with the
  // 7-bit fraction 0x40 is 1.5, and with the sign set it is -1.5.
  EXPECT_EQ(BF<16>::from_split_bits(true, BV::from_value(127, 8), BV::from_value(0x40, 7)).bits(),
            0xBFC00000u);  // -1.5
  EXPECT_EQ(BF<32>::from_split_bits(false, BV::from_value(128, 8), BV::from_value(1, 23)).bits(), 0x40000001u);
  // The widths must add up to N. 1 + 8 + 8 = 17 is rejected for BF<16>, and 1 + 8 + 7 = 16 is
  // rejected for BF<32>.
  EXPECT_STOP(BF<16>::from_split_bits(false, BV::from_value(127, 8), BV::from_value(0, 8)), "left: 17\n right: 16");
  EXPECT_STOP(BF<32>::from_split_bits(false, BV::from_value(127, 8), BV::from_value(0, 7)), "left: 16\n right: 32");
}

// ---- E4M3 ---------------------------------------------------------------

TEST(E4M3Test, Decoding) {
  const struct {
    std::uint8_t code;
    float value;
  } cases[] = {
      {0x00, 0.0f},    {0x80, -0.0f},       {0x01, 0x1p-9f}, {0x02, 0x1p-8f},  {0x03, 3 * 0x1p-9f},
      {0x04, 0x1p-7f}, {0x07, 7 * 0x1p-9f}, {0x08, 0x1p-6f}, {0x38, 1.0f},     {0x3A, 1.25f},
      {0x7E, 448.0f},  {0xFE, -448.0f},     {0x77, 240.0f},  {0x81, -0x1p-9f},
  };
  // A code is a sign, four exponent bits with bias 7 and three fraction bits. For example, 0x3A
  // has exponent 7 and fraction 2, so it is 1.25. Exponent 0 holds the subnormals in steps of
  // 2^-9.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const auto r = E4M3(c.code).to_f32();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(bits(*r), bits(c.value));
  }
  // The two NaN codes do not decode to a value; they give an error message instead.
  for (std::uint8_t nan_code : {std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
    const auto r = E4M3(nan_code).to_f32();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "NaN conversion not implemented yet for E4M3 -> BrainFloat");
  }
}

TEST(E4M3Test, Encoding) {
  const struct {
    const char* name;
    float value;
    std::uint8_t code;
  } cases[] = {
      {"448", 448.0f, 0x7E},
      {"1000 saturates", 1000.0f, 0x7E},
      {"-1000 saturates", -1000.0f, 0xFE},
      {"f32 max saturates", std::numeric_limits<float>::max(), 0x7E},
      {"464 ties to even 448", 464.0f, 0x7E},
      {"465 rounds to the NaN pattern and saturates", 465.0f, 0x7E},
      {"2^-10 ties to zero", 0x1p-10f, 0x00},
      {"just above 2^-10", 0x1p-10f * 1.0000001f, 0x01},
      {"-2^-10 keeps its sign", -0x1p-10f, 0x80},
      {"1.0625 ties to 1.0", 1.0625f, 0x38},
      {"1.1875 ties to 1.25", 1.1875f, 0x3A},
      {"-0", -0.0f, 0x80},
      {"f32 subnormal", from_bits(0x00000123), 0x00},
      {"negative f32 subnormal", from_bits(0x80400000), 0x80},
      {"below 2^-10", 0x1p-11f, 0x00},
      {"3 x 2^-10 ties to even 2^-8", 3 * 0x1p-10f, 0x02},
      {"subnormal rounding up into the normal range", 15 * 0x1p-10f, 0x08},
      {"carry out of the significand", 1.9375f, 0x40},
      {"240 exactly", 240.0f, 0x77},
  };
  // 464 lies halfway between 448 (code 0x7E) and the NaN code's magnitude 480, and ties to the
  // even code. 1.9375 lies halfway between 1.875 (code 0x3F) and 2, so it ties up to the even
  // code, and the carry out of the fraction becomes code 0x40.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = E4M3::from_f32(c.value);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bits(), c.code);
  }
  // Infinities and NaN have no encoding here and give an error.
  for (float bad : {inf, -inf, nan}) {
    const auto r = E4M3::from_f32(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "NaN and infinity conversion not implemented yet for BrainFloat -> E4M3");
  }
}

TEST(E4M3Test, EveryNonNaNCodeRoundTrips) {
  for (int code = 0; code < 256; ++code) {
    // The codes whose low seven bits are all set are the NaN patterns, and they have no value to
    // round-trip.
    if ((code & 0x7F) == 0x7F) continue;
    SCOPED_TRACE(code);
    const auto value = E4M3(static_cast<std::uint8_t>(code)).to_f32();
    ASSERT_TRUE(value.has_value());
    // Every E4M3 value is a bf16 value.
    EXPECT_EQ(bits(*value) & 0xFFFF, 0u);
    const auto back = E4M3::from_f32(*value);
    ASSERT_TRUE(back.has_value());
    // Re-encoding the decoded value gives back the same code, including 0x80 for -0.
    EXPECT_EQ(back->bits(), code);
  }
}

// The encoder against the definition: the nearest finite E4M3 value, ties to
// the even code, magnitudes of 464 and above saturating to 448.
TEST(E4M3Test, EncodingIsNearestTiesToEven) {
  // values holds the magnitude of each non-NaN positive code, 0 to 0x7E, in increasing order.
  std::vector<double> values;
  for (int code = 0; code < 0x7F; ++code) values.push_back(*E4M3(static_cast<std::uint8_t>(code)).to_f32());
  auto reference = [&](float x) -> std::uint8_t {
    const double a = std::fabs(static_cast<double>(x));
    const std::uint8_t sign = std::signbit(x) ? 0x80 : 0;
    // Magnitudes of 464 and up saturate before the search, as the encoder's tie at 464 goes to
    // 448.
    if (a >= 464.0) return sign | 0x7E;
    int best = 0;
    for (int c = 1; c < 0x7F; ++c) {
      const double d = std::fabs(values[c] - a), bd = std::fabs(values[best] - a);
      // Scanning upward, a tie replaces best only with an even code, so of two equally near
      // neighbours the even one wins.
      if (d < bd || (d == bd && c % 2 == 0)) best = c;
    }
    return static_cast<std::uint8_t>(sign | best);
  };
  std::mt19937 rng(448);
  for (int i = 0; i < 200000; ++i) {
    // Exponents from far below the subnormals to beyond the largest value.
    const std::uint32_t e = 100 + rng() % 40;
    // Every third value keeps only the top seven fraction bits, which makes exact halfway cases
    // frequent. The others use all 23 bits.
    const std::uint32_t f = (i % 3 == 0) ? (rng() & 0x7F0000) | (rng() % 2 ? 0x10000 : 0) : rng() & 0x7FFFFF;
    const float x = from_bits((rng() & 0x80000000u) | e << 23 | f);
    SCOPED_TRACE(x);
    // The result is dereferenced without a check, which holds because each generated x is finite.
    ASSERT_EQ(E4M3::from_f32(x)->bits(), reference(x));
  }
}

// `holds` is the range in which storing rounds and beyond which it saturates.
TEST(E4M3Test, HoldsValuesUpToTheLargestMagnitude) {
  EXPECT_EQ(bits(*E4M3(0x7E).to_f32()), bits(e4m3::LARGEST));
  const float above = std::nextafter(e4m3::LARGEST, inf);
  const struct {
    const char* name;
    std::vector<float> values;
    bool held;
  } cases[] = {
      {"nothing", {}, true},
      {"the largest magnitudes, zeros and a value below the subnormals", {448.0f, -448.0f, 0.0f, -0.0f, 0x1p-20f}, true},
      {"just above the largest", {1.0f, above}, false},
      {"just below the negative largest", {-above, 1.0f}, false},
      {"464 ties down to 448 but is beyond it", {464.0f}, false},
      {"an infinity", {0.5f, -inf}, false},
      {"a NaN", {nan, 0.5f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // holds is false for a non-finite value or a magnitude above 448, including 464 even though it
    // stores as 448. An empty list holds.
    EXPECT_EQ(e4m3::holds(c.values), c.held);
  }
  // Every finite magnitude beyond it stores as the largest.
  for (float v : {above, 464.0f, 2716.5f, std::numeric_limits<float>::max()}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(E4M3::from_f32(v)->bits(), 0x7E);
    EXPECT_EQ(E4M3::from_f32(-v)->bits(), 0xFE);
  }
}

// ---- truncating bf16 adder ----------------------------------------------

TEST(BrainAddTest, Cases) {
  const struct {
    const char* name;
    float a, b;
    std::uint32_t sum;
  } cases[] = {
      {"1 + -1 is +0", 1.0f, -1.0f, 0x00000000},
      {"-1 + 1 is -0", -1.0f, 1.0f, 0x80000000},
      {"small operand shifted out", 1.0f, 0x1p-8f, 0x3F800000},
      {"small operand kept", 1.0f, 0x1p-7f, 0x3F810000},
      {"aligned operand loses its lowest bit", 2.0f, -1.9921875f, bits(0x1p-6f)},
      {"-3 + 1", -3.0f, 1.0f, 0xC0000000},
      {"larger operand second", 1.0f, -3.0f, 0xC0000000},
      {"carry truncates", 1.0078125f, 1.0f, 0x40000000},
      {"largest finite doubled is a NaN pattern", bf16(0x7F7F), bf16(0x7F7F), 0x7FFF0000},
      {"2^127 doubled is infinity", bf16(0x7F00), bf16(0x7F00), 0x7F800000},
      {"infinite operand gives zero", inf, 1.0f, 0x00000000},
      {"negative infinite operand gives -0", -inf, 1.0f, 0x80000000},
      {"two subnormals flush", bf16(0x0040), bf16(0x0040), 0x00000000},
      {"two largest subnormals flush", bf16(0x007F), bf16(0x007F), 0x00000000},
      {"two smallest normals", 0x1p-126f, 0x1p-126f, bits(0x1p-125f)},
      {"subnormal operand shifted out", 0x1p-126f, bf16(0x8001), bits(0x1p-126f)},
      {"result below the normal range flushes", bf16(0x0081), bf16(0x8080), 0x00000000},
      {"exponent distance beyond 32", 0x1p100f, 0x1p-100f, bits(0x1p100f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A worked case: 1.0 has a last place of 2^-7, so an operand of 2^-8 truncates to zero after
    // alignment and vanishes, while 2^-7 survives as the last bit. An exact cancellation takes the
    // first operand's sign, as in 1 + -1 and -1 + 1.
    EXPECT_EQ(bits(brain_add(c.a, c.b)), c.sum);
  }
}

// Within the normal range, away from overflow, the adder equals the exact sum
// of the two operands with the smaller one's shifted-out bits dropped,
// truncated toward zero to bf16.
TEST(BrainAddTest, AgreesWithTruncatedAlignedSum) {
  std::mt19937 rng(16);
  for (int i = 0; i < 200000; ++i) {
    // These are random normal bf16 patterns: a random sign and fraction, with a biased exponent of
    // 100..149, far from both the subnormals and overflow.
    const std::uint16_t wa = static_cast<std::uint16_t>((rng() & 0x807F) | (100 + rng() % 50) << 7);
    const std::uint16_t wb = static_cast<std::uint16_t>((rng() & 0x807F) | (100 + rng() % 50) << 7);
    const float a = bf16(wa), b = bf16(wb);
    // Without the sign, comparing patterns orders the magnitudes. On a tie, a counts as the
    // larger.
    const bool a_large = (wa & 0x7FFF) >= (wb & 0x7FFF);
    const float large = a_large ? a : b, small = a_large ? b : a;
    // The smaller operand on the larger one's grid of 8 significant bits.
    const int e_large = std::ilogb(large);
    // unit is the last place of the larger operand, with 8 significant bits. The smaller operand
    // is truncated toward zero onto that grid. For example, 1.0 and 3 x 2^-8 give a unit of 2^-7,
    // and the small operand aligns to 2^-7.
    const double unit = std::ldexp(1.0, e_large - 7);
    const double aligned = std::trunc(static_cast<double>(small) / unit) * unit;
    const double exact = static_cast<double>(large) + aligned;
    double expected;
    // An exact cancellation gives a zero with the larger operand's sign.
    if (exact == 0) {
      expected = std::signbit(large) ? -0.0 : 0.0;
    } else {
      const int e = std::ilogb(exact);
      const double step = std::ldexp(1.0, e - 7);
      // The sum is then truncated toward zero to 8 significant bits at its own exponent.
      expected = std::trunc(exact / step) * step;
    }
    SCOPED_TRACE(testing::Message() << std::hex << wa << " + " << wb);
    ASSERT_EQ(bits(brain_add(a, b)), bits(static_cast<float>(expected)));
  }
}

// ---- clamp --------------------------------------------------------------

TEST(ClampComparisonTest, UnitInterval) {
  const Clamp c{0.0f, 1.0f};
  // -0 lies below the minimum +0 and becomes +0. The infinities go to the nearer bound, and the
  // NaN input stays a NaN.
  const std::vector<float> out = c.eval_single(std::vector<float>{-0.0f, -5.0f, 2.0f, 0.5f, nan, 1.0f, inf, -inf});
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(bits(out[0]), bits(0.0f));
  EXPECT_EQ(bits(out[1]), bits(0.0f));
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[3], 0.5f);
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[5], 1.0f);
  EXPECT_EQ(out[6], 1.0f);
  EXPECT_EQ(out[7], 0.0f);
}

TEST(ClampComparisonTest, NegativeInterval) {
  const Clamp c{-2.0f, -1.0f};
  EXPECT_EQ(c.eval(0.0f), -1.0f);
  EXPECT_EQ(c.eval(-1.5f), -1.5f);
  EXPECT_EQ(c.eval(-3.0f), -2.0f);
  // A negative value equal to a bound is that bound.
  EXPECT_EQ(c.eval(-1.0f), -1.0f);
  EXPECT_EQ(c.eval(-2.0f), -2.0f);
}

TEST(ClampComparisonTest, ComparisonOrder) {
  // The max test comes first: with min above max, values above max become
  // max and the rest below min become min.
  const Clamp inverted{1.0f, 0.0f};
  EXPECT_EQ(inverted.eval(0.5f), 0.0f);
  EXPECT_EQ(inverted.eval(2.0f), 0.0f);
  EXPECT_EQ(inverted.eval(-1.0f), 1.0f);
  // -0 is not above the maximum +0 but is below the minimum 1, so it becomes 1.
  EXPECT_EQ(bits(inverted.eval(-0.0f)), bits(1.0f));
  // -0 is below +0.
  const Clamp zero_min{0.0f, 5.0f};
  EXPECT_EQ(bits(zero_min.eval(-0.0f)), bits(0.0f));
  const Clamp neg_zero_max{-1.0f, -0.0f};
  EXPECT_EQ(bits(neg_zero_max.eval(0.0f)), bits(-0.0f));
  // NaN bounds are ordinary patterns: a positive NaN is above every number.
  const Clamp nan_max{0.0f, nan};
  // inf lies below the positive NaN maximum, so it passes unchanged. With a NaN minimum, 0.5 lies
  // below it and the result is that NaN.
  EXPECT_EQ(nan_max.eval(inf), inf);
  EXPECT_TRUE(std::isnan(Clamp{nan, 1.0f}.eval(0.5f)));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::bit_accurate
