/*
 * Tests PafConfig lookups on tables whose entry i holds i, so each result names the index that was
 * read, along with the saturation results, NaN passthrough and the bounds stop on a short table.
 * Other tests pin hash_lut_content to reference values and show that it depends only on the bf16
 * halves and on entry order. They also show which fields same_table compares, that eval prefers
 * the exact function, and that copying a PafConfigEntry keeps a borrowed table a reference while
 * an owned table is copied.
 */
#include "quarn2_compiler_core/hw/paf/paf_config.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::paf {
namespace {

// A table whose entry i holds i, so a lookup shows the index it read.
PafConfig index_table(std::int8_t exp_offset, PafSaturation below, PafSaturation above) {
  std::vector<float> lut(2048);
  for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<float>(i);
  return PafConfig::with_lut(below, above, std::move(lut), exp_offset);
}

TEST(PafConfig, EvalTruncateReadsTheExpectedEntry) {
  // Offset 4 puts 1.0 at e = 123, which is segment 4, entry 512. 16.0 is the first magnitude
  // beyond segment 7 and takes the Const saturations: 9 above and -7 below.
  const PafConfig t = index_table(4, PafSaturation::Const(-7.0f), PafSaturation::Const(9.0f));
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    float expected;
  } cases[] = {
      {1.0f, 512},    {-1.0f, 1536}, {0.0f, 0},       {-0.0f, 1024},  {0.0625f, 64},
      {3.0f, 704},    {15.9f, 1022}, {16.0f, 9.0f},   {inf, 9.0f},    {-16.0f, -7.0f},
      {-inf, -7.0f},
      // Far below the table's range: the entry of 0 of the sign.
      {1e-30f, 0},    {-1e-30f, 1024},
      // Largest segment-0 magnitude rounds up into segment 1, entry 0.
      {std::bit_cast<float>(0x3DFF0000u), 128},
      // Segment 0 halves the magnitude with halves rounding up.
      {std::bit_cast<float>(0x3D810000u), 65},
  };
  // A worked case: 15.9 has biased exponent 130, so e = 126 and it falls in segment 7. Its top
  // fraction bits are 126, so the index is 7*128 + 126 = 1022.
  for (const auto& c : cases) EXPECT_EQ(t.eval_truncate(c.x), c.expected) << c.x;
}

TEST(PafConfig, EvalTruncateSaturationAndNaN) {
  const PafConfig t = index_table(4, PafSaturation::Identity(), PafSaturation::Identity());
  // With Identity saturations, a value beyond the table returns with its low 16 bits cleared:
  // 1000.1 becomes the bf16 value 1000.
  EXPECT_EQ(t.eval_truncate(1000.1f), 1000.0f);
  EXPECT_EQ(t.eval_truncate(-1000.1f), -1000.0f);
  // A NaN with a payload, compared bit for bit, shows the input passes through untouched.
  const float nan = std::bit_cast<float>(0x7FC01234u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(t.eval_truncate(nan)), 0x7FC01234u);

  // Another offset moves the range: with offset 0, 1.0 is beyond the table.
  const PafConfig t0 = index_table(0, PafSaturation::Const(0.0f), PafSaturation::Const(2.0f));
  // With offset 0, 1.0 gives e = 127, segment 8, which is beyond the table. 0.5 gives e = 126,
  // segment 7, offset 0, so entry 896.
  EXPECT_EQ(t0.eval_truncate(1.0f), 2.0f);
  EXPECT_EQ(t0.eval_truncate(0.5f), 7 * 128);
}

TEST(PafConfig, ShortTableStopsOnOutOfRangeIndex) {
  // A one-entry table: 0.0 reads entry 0, but 1.0 with offset 4 reads entry 512, and base::at
  // stops.
  const PafConfig t = PafConfig::with_lut(PafSaturation::Identity(), PafSaturation::Identity(), {1.0f}, 4);
  EXPECT_EQ(t.eval_truncate(0.0f), 1.0f);
  EXPECT_STOP(t.eval_truncate(1.0f), "index out of bounds");
}

TEST(HashLutContent, MatchesSipHash13WithZeroKey) {
  // Reference values computed independently from the SipHash-1-3 definition.
  const struct {
    std::vector<float> lut;
    std::uint64_t expected;
  } cases[] = {
      {{}, 0xd1fba762150c532cULL},
      {{1.0f}, 0xd6eb661ecf31cc88ULL},
      {{1.0f, -2.5f, 0.0f}, 0x8d8f681ae9cc4ed3ULL},
      {{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f}, 0x5e4efc8e81728bc4ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_lut_content(c.lut), c.expected) << c.lut.size();
}

TEST(HashLutContent, OnlyTheBf16HalfCounts) {
  const float a = 1.5f;
  // b differs from a only in its low 16 bits, which the hash drops. Swapping the two entries
  // changes the hash, because bytes are hashed in order.
  const float b = std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | 0x1234u);
  EXPECT_EQ(hash_lut_content(std::vector{a, 2.0f}), hash_lut_content(std::vector{b, 2.0f}));
  EXPECT_NE(hash_lut_content(std::vector{a, 2.0f}), hash_lut_content(std::vector{2.0f, a}));
}

TEST(PafConfig, TableIdentity) {
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  PafConfig base = index_table(4, PafSaturation::Const(-1.0f), PafSaturation::Identity());
  // Gaining an exact function leaves the table the same, since same_table ignores function.
  PafConfig with_fn = base;
  with_fn.function = [](float x) { return std::tanh(x); };
  EXPECT_TRUE(same_table(base, with_fn));

  PafConfig other_offset = base;
  other_offset.exp_offset = 5;
  PafConfig other_below = base;
  other_below.below = PafSaturation::Const(-2.0f);
  PafConfig identity_below = base;
  identity_below.below = PafSaturation::Identity();
  PafConfig other_hash = base;
  // One flipped bit of the stored hash makes the tables differ, even though their entries are
  // identical.
  other_hash.lut_hash ^= 1;
  for (const PafConfig* t : {&other_offset, &other_below, &identity_below, &other_hash})
    EXPECT_FALSE(same_table(base, *t));

  PafConfig nan_const = base;
  nan_const.below = PafSaturation::Const(nan);
  // same_as compares the constants as floats, and NaN != NaN.
  EXPECT_FALSE(same_table(nan_const, nan_const));
}

TEST(PafConfig, EvalPrefersTheExactFunction) {
  PafConfig t = index_table(4, PafSaturation::Identity(), PafSaturation::Identity());
  EXPECT_EQ(t.eval(1.0f), 512.0f);
  t.function = [](float x) { return x * 3.0f; };
  EXPECT_EQ(t.eval(1.0f), 3.0f);
}

TEST(PafConfigEntry, BorrowedStaysAReference) {
  // static keeps the standard table alive as long as the borrowed entries that point at it.
  static const PafConfig standard = index_table(4, PafSaturation::Identity(), PafSaturation::Identity());
  const PafConfigEntry b = PafConfigEntry::borrowed(standard);
  const PafConfigEntry copy = b;
  EXPECT_TRUE(copy.is_borrowed());
  EXPECT_EQ(&copy.get(), &standard);
  // owned holds its own copy of standard, and copying that entry copies the table again. The
  // addresses differ while the content hashes agree.
  const PafConfigEntry o = PafConfigEntry::owned(standard);
  const PafConfigEntry ocopy = o;
  EXPECT_FALSE(ocopy.is_borrowed());
  EXPECT_NE(&ocopy.get(), &o.get());
  EXPECT_EQ(ocopy->lut_hash, standard.lut_hash);
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::paf
