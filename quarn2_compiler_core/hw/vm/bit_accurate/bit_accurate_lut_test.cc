/*
 * Tests the LSTM activation tables of the bit-accurate model. They check that the tables' lazy,
 * process-wide construction yields one table even when first reached from several threads, their
 * shapes and saturations, that each entry follows its function at its sample point, the exp2
 * helper tables, and that lookups invert the index layout. sample_point rebuilds the input an
 * index stands for, so a lookup can be checked to read its own entry. The last test checks that
 * identity saturations return the input only when it fits the table's brain-float width, and that
 * short tables stop on out-of-range indices.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/lstm_lut.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/primitives.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/test_bits.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut {
namespace {

using test_bits::bits;
using test_bits::from_bits;

// The sample point of a table index for offset o.
float sample_point(int index, int o) {
  // In the index layout, bit 10 is the sign, bits 7..9 the segment k and bits 0..6 the offset m.
  // Segment 0 steps from zero by 2^(o-14); segment k ≥ 1 covers [2^(k+o-8), 2^(k+o-7)) in steps of
  // 2^(k+o-15). For example, with o = 5, index 128 gives k = 1, m = 0 and x = 128 x 2^-9 = 0.25.
  const int m = index % 128;
  const int k = (index / 128) % 8;
  const float x = k == 0 ? std::ldexp(static_cast<float>(m), o - 14) : std::ldexp(128.0f + m, k + o - 15);
  // Indices from 1024 up are the negated points, so index 1024 is -0.
  return index >= 1024 ? -x : x;
}

TEST(ActivationLutTest, FirstAccessFromManyThreadsBuildsOneTable) {
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t)
    threads.emplace_back([&seen, t] {
      seen[t] = &SIGMOID_LUT.get();
      primitives::CUSTOM_FLOAT.force();
    });
  for (auto& th : threads) th.join();
  for (const void* p : seen) EXPECT_EQ(p, &SIGMOID_LUT.get());
  EXPECT_EQ(SIGMOID_LUT->table.size(), 2048u);
}

TEST(ActivationLutTest, TableShapes) {
  EXPECT_EQ(SIGMOID_LUT->exp_offset, 5);
  EXPECT_EQ(SIGMOID_LUT_HI->exp_offset, 5);
  EXPECT_EQ(TANH_LUT->exp_offset, 3);
  EXPECT_EQ(SIGMOID_LUT_HI->table.size(), 2048u);
  // tanh stores only the non-negative half, 1024 entries, and gets negative inputs from odd
  // symmetry.
  EXPECT_EQ(TANH_LUT->table.size(), 1024u);
  EXPECT_TRUE(std::holds_alternative<OddSymmetric>(TANH_LUT->below));
  EXPECT_EQ(std::get<Const>(SIGMOID_LUT->below).value, 0.0f);
  EXPECT_EQ(std::get<Const>(SIGMOID_LUT->above).value, 1.0f);
  EXPECT_EQ(std::get<Const>(TANH_LUT->above).value, 1.0f);
}

// Every entry is the function at its sample point, rounded to the table's
// fraction bits: within half a unit of the exact value (plus the single-
// precision evaluation's error), with the bits below cleared.
TEST(ActivationLutTest, EntriesFollowTheirFunctions) {
  struct Check {
    const char* name;
    const std::vector<float>& table;
    int offset, fraction_bits;
    double (*f)(double);
  };
  const Check checks[] = {
      {"sigmoid", SIGMOID_LUT->table, 5, 11, [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"sigmoid hi", SIGMOID_LUT_HI->table, 5, 16, [](double x) { return 1 / (1 + std::exp(-x)); }},
      {"tanh", TANH_LUT->table, 3, 11, [](double x) { return std::tanh(x); }},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    // low masks the bits beyond the table's precision. With 11 fraction bits, 12 low bits must be
    // zero.
    const std::uint32_t low = (1u << (23 - c.fraction_bits)) - 1;
    for (std::size_t i = 0; i < c.table.size(); ++i) {
      const float entry = c.table[i];
      ASSERT_EQ(bits(entry) & low, 0u) << i;
      const double exact = c.f(sample_point(static_cast<int>(i), c.offset));
      // ulp is one last place of the exact value at the table's precision. An exact zero uses
      // 1e-30 because ilogb of zero gives no exponent.
      const double ulp = std::ldexp(1.0, std::ilogb(exact == 0 ? 1e-30 : exact) - c.fraction_bits);
      ASSERT_LE(std::fabs(entry - exact), ulp * 0.5 + std::fabs(exact) * 0x1p-22) << i;
    }
  }
  // Pinned entries.
  EXPECT_EQ(SIGMOID_LUT->table[0], 0.5f);
  EXPECT_EQ(SIGMOID_LUT->table[1024], 0.5f);
  // A worked case: 0.25 is index 128 for offset 5, and sigmoid(0.25) x 4096 = 2302.7. That rounds
  // to 2303 in steps of 2^-12, which are 11 fraction bits at exponent -1.
  EXPECT_EQ(SIGMOID_LUT->table[128], 2303.0f / 4096);  // sigmoid(0.25) = 0.56218
  EXPECT_EQ(TANH_LUT->table[0], 0.0f);
  EXPECT_EQ(TANH_LUT->table[640], 3119.0f / 4096);  // tanh(1) = 0.76159
}

TEST(ActivationLutTest, Exp2Tables) {
  EXPECT_EQ((*EXP2_HIGH_LUT)[0], 0u);
  EXPECT_EQ((*EXP2_HIGH_LUT)[128], 434334u);  // round((sqrt 2 - 1) x 2^20)
  EXPECT_EQ((*EXP2_LOW_LUT)[0], 0u);
  for (std::size_t i = 0; i < 256; ++i) {
    const double high = std::exp2(static_cast<double>(i) / 256) - 1;
    // The high table holds 2^(i/256) - 1 in 20 fraction bits, rounded to nearest.
    EXPECT_LE(std::fabs((*EXP2_HIGH_LUT)[i] - high * 0x1p20), 0.5) << i;
    // The low table is the fraction field of the single-precision result.
    const double low = std::exp2(static_cast<double>(i) / 65536) - 1;
    // The tolerance of one unit allows for single-precision rounding.
    EXPECT_LE(std::fabs((*EXP2_LOW_LUT)[i] - low * 0x1p23), 1.0) << i;
    EXPECT_LT((*EXP2_LOW_LUT)[i], 1u << 23);
  }
}

// Looking up a sample point reads its own entry: the lookup inverts the index
// layout for every index of every table.
TEST(ActivationLutTest, SamplePointsReadTheirOwnEntries) {
  for (int i = 0; i < 2048; ++i) {
    const float x = sample_point(i, 5);
    ASSERT_EQ(bits(SIGMOID_LUT->eval(x)), bits(SIGMOID_LUT->table[i == 1024 ? 1024 : i])) << i;
    ASSERT_EQ(bits(lookup_sigmoid_hi(x)), bits(SIGMOID_LUT_HI->table[i])) << i;
  }
  for (int i = 1; i < 1024; ++i) {
    const float x = sample_point(i, 3);
    ASSERT_EQ(bits(TANH_LUT->eval(x)), bits(TANH_LUT->table[i])) << i;
    // A negative input reads the entry of its magnitude, negated.
    ASSERT_EQ(bits(TANH_LUT->eval(-x)), bits(-TANH_LUT->table[i])) << i;
  }
}

TEST(ActivationLutTest, SigmoidLookups) {
  const auto& lut = *SIGMOID_LUT;
  const struct {
    const char* name;
    float x;
    float expected;
  } cases[] = {
      {"zero", 0.0f, lut.table[0]},
      {"0.25 is segment 1, m 0", 0.25f, lut.table[128]},
      {"just below 0.25 rounds into index 128", 255 * 0x1p-10f, lut.table[128]},
      {"half a step rounds up", 0x1p-10f, lut.table[1]},
      {"below half a step", 0x1p-11f, lut.table[0]},
      {"1.5 steps round up to 2", 1.5f * 0x1p-9f, lut.table[2]},
      {"tiny", 1e-30f, lut.table[0]},
      {"negative reads the sign half", -0.25f, lut.table[1024 + 128]},
      {"top of the table", 31.99f, lut.table[1023]},
      {"32", 32.0f, 1.0f},
      {"1e30", 1e30f, 1.0f},
      {"infinity", std::numeric_limits<float>::infinity(), 1.0f},
      {"-32", -32.0f, 0.0f},
      {"-1e30", -1e30f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With offset 5, segment 0 steps by 2^-9. So 1.5 steps rounds up to entry 2, half a step
    // (2^-10) rounds up to entry 1, and a quarter step reads entry 0. 31.99 is the top of segment
    // 7, just below 32, which is the first magnitude beyond the table.
    EXPECT_EQ(bits(lut.eval(c.x)), bits(c.expected));
  }
  EXPECT_EQ(lut.eval(0.0f), 0.5f);
  EXPECT_EQ(lookup_sigmoid_hi(0.0f), 0.5f);
  EXPECT_EQ(lookup_sigmoid_hi(40.0f), 1.0f);
  const float nan = from_bits(0x7FC01234);
  // A NaN with a payload returns bit for bit.
  EXPECT_EQ(bits(lut.eval(nan)), 0x7FC01234u);
}

TEST(ActivationLutTest, TanhLookups) {
  const auto& lut = *TANH_LUT;
  EXPECT_EQ(bits(lut.eval(-1.0f)), bits(-lut.table[640]));
  EXPECT_EQ(bits(lut.eval(1.0f)), bits(lut.table[640]));
  EXPECT_EQ(lut.eval(8.0f), 1.0f);
  // -8 lies beyond the table, and odd symmetry negates the above saturation 1.
  EXPECT_EQ(lut.eval(-8.0f), -1.0f);
  EXPECT_EQ(lut.eval(-100.0f), -1.0f);
  EXPECT_EQ(bits(lut.eval(-0.0f)), bits(-0.0f));
  // With offset 3, segment 0 steps by 2^-11, so 2^-11 reads entry 1.
  EXPECT_EQ(bits(lut.eval(0x1p-11f)), bits(lut.table[1]));
  EXPECT_EQ(bits(lut.eval(from_bits(0xFFC00001))), 0xFFC00001u);
}

TEST(ActivationLutTest, IdentityResultsAreCheckedBrainFloats) {
  // Identity returns the input itself, but only if it is a 20-bit brain float. 0x42C81000 has its
  // low 12 bits clear; 0x42C80800 does not, and it stops.
  const ActivationLut through{Identity{}, Identity{}, std::vector<float>(2048, 0.25f), 3};
  EXPECT_EQ(through.eval(100.0f), 100.0f);
  EXPECT_EQ(through.eval(-100.0f), -100.0f);
  EXPECT_EQ(through.eval(1.0f), 0.25f);
  EXPECT_EQ(through.eval(from_bits(0x42C81000)), from_bits(0x42C81000));  // 11 fraction bits
  EXPECT_STOP(through.eval(from_bits(0x42C80800)), "value is not a 20-bit brain float");
  EXPECT_STOP(through.eval(from_bits(0xC2C80001)), "value is not a 20-bit brain float");

  // A negative input inside the range negates its entry, while -100 lies beyond the table and
  // comes back through the Identity saturation.
  const ActivationLut odd{Identity{}, OddSymmetric{}, std::vector<float>(1024, 0.25f), 3};
  EXPECT_EQ(odd.eval(-100.0f), -100.0f);
  EXPECT_EQ(odd.eval(-1.0f), -0.25f);

  // The high-precision table checks 16 fraction bits instead, so only the low 7 bits must be
  // clear.
  const HighPrecisionLut hi{Identity{}, Const{-7.0f}, std::vector<float>(2048, 0.0f), 3};
  EXPECT_EQ(hi.eval(from_bits(0x42C80080)), from_bits(0x42C80080));  // 16 fraction bits
  EXPECT_EQ(hi.eval(-100.0f), -7.0f);

  const ActivationLut short_table{Const{1.0f}, Const{0.0f}, std::vector<float>(100, 0.0f), 3};
  // With offset 3, 1.0 is segment 5, offset 0, so it reads index 640, past the 100 entries.
  EXPECT_STOP(short_table.eval(1.0f), "index out of bounds: the len is 100 but the index is 640");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut
