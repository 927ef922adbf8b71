#include "custom_float/truncated.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace custom_float {
namespace {

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(TruncatedTest, SelfTestPassesAndLeavesRoundToNearest) {
  const auto result = fpu_truncation_check();
  EXPECT_TRUE(result.has_value()) << result.error().message();
#if defined(__x86_64__)
  // The control bits are the default; the status flags (low six bits) record
  // the ordinary operations of the self-test.
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, 0x1F80u);
#endif
}

#if defined(__x86_64__)
TEST(TruncatedTest, RegisterIsLoadedWithTheDefaultNotRestored) {
  // Even when the thread ran with other settings, the truncated operation
  // leaves the fixed round-to-nearest value behind.
  const unsigned before = _mm_getcsr();
  _mm_setcsr(0x1F80 | 0x2000 /* round down */ | 0x20 /* inexact flag */);
  volatile float a = 0.1f, b = 0.2f;
  const float r = truncated_add(a, b);
  EXPECT_EQ(_mm_getcsr(), 0x1F80u);
  _mm_setcsr(before);
  EXPECT_EQ(bits(r), 0x3E999999u);
}
#endif

struct Case {
  const char* name;
  float a, b;
  std::uint32_t add, mul;
};

TEST(TruncatedTest, KnownResults) {
  const float inf = std::numeric_limits<float>::infinity();
  const float max = std::numeric_limits<float>::max();
  const Case cases[] = {
      {"0.1 and 0.2", 0.1f, 0.2f, 0x3E999999, 0x3CA3D70A},
      // Exact results are unchanged.
      {"1 and 2", 1.0f, 2.0f, 0x40400000, 0x40000000},
      // Toward zero on the negative side too.
      {"-0.1 and -0.2", -0.1f, -0.2f, 0xBE999999, 0x3CA3D70A},
      // A tiny opposite operand pulls the sum below 1.
      {"1 and -2^-100", 1.0f, -0x1p-100f, 0x3F7FFFFF, 0x8D800000},
      // Overflow gives the infinity of the result's sign.
      {"max and max", max, max, 0x7F800000, 0x7F800000},
      {"-max and max", -max, max, 0x00000000, 0xFF800000},
      // Just below the overflow threshold stays finite.
      {"max and 2^103", max, 0x1p103f, 0x7F7FFFFF, 0x7F800000},
      // Subnormal results are kept, cut toward zero.
      {"2^-149 and 0.5", 0x1p-149f, 0.5f, 0x3F000000, 0x00000000},
      {"3*2^-149 and 0.5", 3 * 0x1p-149f, 0.5f, 0x3F000000, 0x00000001},
      {"2^-126 and -2^-149", 0x1p-126f, -0x1p-149f, 0x007FFFFF, 0x80000000},
      // x + (-x) is +0 under rounding toward zero.
      {"1 and -1", 1.0f, -1.0f, 0x00000000, 0xBF800000},
      {"inf and 1", inf, 1.0f, 0x7F800000, 0x7F800000},
      {"inf and -inf", inf, -inf, 0xFFC00000, 0xFF800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(truncated_add(c.a, c.b)), c.add);
    EXPECT_EQ(bits(truncated_mul(c.a, c.b)), c.mul);
    EXPECT_EQ(bits(truncated_add_emulated(c.a, c.b)), c.add);
    EXPECT_EQ(bits(truncated_mul_emulated(c.a, c.b)), c.mul);
  }
}

// Operand pairs drawn to reach every corner: arbitrary patterns (NaNs,
// infinities, subnormals), close exponents (cancellation, carries),
// far-apart exponents (sticky bits), operands near the overflow and underflow
// thresholds, and sparse significands (exact results and boundary cases).
class PairSource {
 public:
  explicit PairSource(std::uint64_t seed) : rng_(seed) {}

  std::pair<float, float> next() {
    switch (pick(7)) {
      case 0:
        return {from_bits(word()), from_bits(word())};
      case 1: {
        const std::uint32_t e = 1 + pick(253);
        return {make(e, frac()), make(near(e, 30), frac())};
      }
      case 2:
        return {make(pick(255), frac()), make(pick(255), frac())};
      case 3: {
        const std::uint32_t e = 240 + pick(15);
        return {make(e, frac()), make(near(e, 3), frac())};
      }
      case 4:
        return {make(pick(3), frac()), make(pick(30), frac())};
      case 5:
        return {make(1 + pick(253), sparse()), make(1 + pick(253), sparse())};
      default: {
        // Halfway cases: b is a quarter, a half or a whole unit in the last
        // place of a, or 1.5 times that, so a + b lands on or beside a
        // midpoint between two floats.
        const std::uint32_t e = 30 + pick(200);
        const std::uint32_t shift = 24 + pick(3) - 1;
        return {make(e, frac()), make(e - shift, pick(2) ? 0 : 0x400000)};
      }
    }
  }
  // Multiplication needs exponents that sum near the thresholds.
  std::pair<float, float> next_product() {
    if (pick(2) == 0) return next();
    const std::uint32_t ea = 1 + pick(253);
    const std::int64_t target = pick(2) == 0 ? 254 + 127 : 127 - 126;
    const std::int64_t eb = std::clamp<std::int64_t>(target - ea + pick(5) - 2, 0, 254);
    return {make(ea, pick(2) ? frac() : sparse()), make(static_cast<std::uint32_t>(eb), frac())};
  }

 private:
  std::uint32_t word() { return static_cast<std::uint32_t>(rng_()); }
  std::uint32_t pick(std::uint32_t n) { return word() % n; }
  std::uint32_t frac() { return word() & 0x7FFFFF; }
  std::uint32_t sparse() { return (1u << pick(23)) | (pick(2) ? 1u << pick(23) : 0u); }
  std::uint32_t near(std::uint32_t e, std::uint32_t spread) {
    const std::int64_t v = static_cast<std::int64_t>(e) + pick(2 * spread + 1) - spread;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 254));
  }
  float make(std::uint32_t e, std::uint32_t f) { return from_bits((word() & 0x80000000u) | e << 23 | f); }

  std::mt19937_64 rng_;
};

TEST(TruncatedTest, EmulationMatchesTheControlRegister) {
  PairSource source(0x7F80);
  for (int i = 0; i < 2'000'000; ++i) {
    auto [a, b] = source.next();
    ASSERT_EQ(bits(truncated_add_emulated(a, b)), bits(truncated_add(a, b)))
        << std::hex << "add " << bits(a) << " " << bits(b);
    std::tie(a, b) = source.next_product();
    ASSERT_EQ(bits(truncated_mul_emulated(a, b)), bits(truncated_mul(a, b)))
        << std::hex << "mul " << bits(a) << " " << bits(b);
  }
}

}  // namespace
}  // namespace custom_float
