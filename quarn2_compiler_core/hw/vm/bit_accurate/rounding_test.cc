#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "quarn2_compiler_core/hw/vm/bit_accurate/test_bits.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding {
namespace {

using test_bits::bits;
using test_bits::from_bits;
using test_bits::bf16;

const float inf = std::numeric_limits<float>::infinity();

TEST(RoundBf16, NearestEvenAndQuietNaNs) {
  const struct {
    std::uint32_t in;
    std::uint16_t quiet;
  } cases[] = {
      {0x3F800000, 0x3F80},  // 1.0
      {0x3F808000, 0x3F80},  // tie, kept even
      {0x3F818000, 0x3F82},  // tie, rounded up to even
      {0x3F808001, 0x3F81},  // above the tie
      {0x7F800001, 0x7FC0},  // signalling NaN made quiet
      {0xFFC12345, 0xFFC1},  // NaN keeps its upper half
      {0x80000000, 0x8000},  // -0
      {0x7F7FFFFF, 0x7F80},  // the largest finite f32 rounds to infinity
  };
  for (const auto& c : cases) EXPECT_EQ(round_bf16_quiet_word(from_bits(c.in)), c.quiet) << std::hex << c.in;
  // Without the NaN rule the carry runs through exponent and sign.
  EXPECT_EQ(bits(round_bf16(from_bits(0x7FFFFFFF))), 0x80000000u);
  EXPECT_EQ(bits(round_bf16(from_bits(0xFFFFFFFF))), 0x00000000u);
  EXPECT_EQ(bits(round_bf16_quiet(from_bits(0x7FFFFFFF))), 0x7FFF0000u);
}

TEST(RoundBf16, PairIsTheRoundingOfTheJoinedWords) {
  EXPECT_EQ(round_bf16_pair(0x8000, 0x3F80), 0x3F80);  // 1.00390625: tie to even
  EXPECT_EQ(round_bf16_pair(0x8000, 0x3F81), 0x3F82);
  EXPECT_EQ(round_bf16_pair(0x8001, 0x3F80), 0x3F81);
  EXPECT_EQ(round_bf16_pair(0x7FFF, 0x3F80), 0x3F80);
  EXPECT_EQ(round_bf16_pair(0xFFFF, 0xFFFF), 0x0000);  // wraps like round_bf16
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; ++k) {
    const std::uint32_t b = rng();
    EXPECT_EQ(std::uint32_t{round_bf16_pair(static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(b >> 16))} << 16,
              bits(round_bf16(from_bits(b))))
        << std::hex << b;
  }
}

TEST(UltrascaleMul, IntegerSignificandProduct) {
  const struct {
    float x, y;
    std::uint32_t expected;
  } cases[] = {
      {1.5f, 1.5f, bits(2.25f)},
      {-1.0f, 0.0f, bits(0.0f)},                      // zeros give +0 whatever the signs
      {-1.0f, from_bits(0x00400000), bits(0.0f)},     // so do subnormals
      {bf16(0x3F81), 1.5f, bits(1.515625f)},          // tie rounded up to even
      {bf16(0x3F82), 1.25f, bits(1.265625f)},         // tie kept even
      {bf16(0x3FB5), bf16(0x3FB5), bits(2.0f)},       // rounding carries into the exponent
      {-0x1p127f, 2.0f, bits(-inf)},                  // overflow
      {0x1p-126f, -0.5f, 0x80000000u},                // underflow to a signed zero
      {inf, 1.0f, bits(inf)},                         // 255 is an ordinary exponent
      {inf, 0x1p-126f, bits(4.0f)},
      {from_bits(0x3F80FFFF), 1.0f, bits(1.0f)},      // only the top 7 fraction bits count
  };
  for (const auto& c : cases)
    EXPECT_EQ(bits(ultrascale_mul(c.x, c.y)), c.expected) << c.x << " * " << c.y;
}

TEST(FlushedMulAdd, FlushesAndCanonicalNaNs) {
  EXPECT_EQ(bits(flushed_mul_add(0.0f, 0.0f, -1.0f)), bits(0.0f));  // -0 product plus +0
  EXPECT_EQ(bits(flushed_mul_add(1.0f, from_bits(0x00000001), 1e30f)), bits(1.0f));  // subnormal operand
  EXPECT_EQ(bits(flushed_mul_add(0.0f, 0x1p-70f, 0x1p-70f)), bits(0.0f));           // subnormal product
  EXPECT_EQ(bits(flushed_mul_add(from_bits(0xFFC00001), 1.0f, 1.0f)), 0x7FC00000u);
  EXPECT_EQ(bits(flushed_mul_add(inf, -1.0f, inf)), 0x7FC00000u);
  EXPECT_EQ(bits(flushed_mul_add(1.0f, 3 * 0x1p-9f, 1.0f)), 0x3F80C000u);
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding
