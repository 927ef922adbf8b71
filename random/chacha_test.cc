#include "random/chacha.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rng {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ChaChaKey counting_key() {  // key bytes 00 01 02 ... 1f
  ChaChaKey key;
  for (int i = 0; i < 8; ++i) {
    const auto b = static_cast<std::uint32_t>(4 * i);
    key[i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  return key;
}

// The 20-round block of the standard block-function test vector: the counting
// key, block count 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00 (in this
// generator's layout: word 13, the high counter word, is 0x09000000 and the
// stream number is 0x4a000000).
const ChaChaState kBlockVector = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                  0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                  0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
constexpr std::uint64_t kVectorCounter = 0x0900000000000001;
constexpr std::uint64_t kVectorStream = 0x4a000000;

TEST(ChaChaBlock, TwentyRoundsMatchTheStandardVector) {
  const ChaChaState input = chacha_input(counting_key(), kVectorCounter, kVectorStream);
  EXPECT_EQ(input[12], 1u);
  EXPECT_EQ(input[13], 0x09000000u);
  EXPECT_EQ(input[14], 0x4a000000u);
  EXPECT_EQ(input[15], 0u);
  EXPECT_EQ(chacha_block<20>(input), kBlockVector);

  // The generator reads the same block word by word.
  ChaCha20 g(counting_key(), kVectorStream, kVectorCounter);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(g.next_u32(), kBlockVector[i]) << i;
}

// The all-zero key and nonce keystream, blocks 0 and 1, as bytes: the
// generator's words serialised little-endian, across a block boundary.
TEST(ChaChaBlock, ZeroKeyKeystreamOfTwoBlocks) {
  const std::string expected =
      "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
      "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
      "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
      "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f";
  ChaCha20 g(ChaChaKey{});
  std::string got;
  for (int i = 0; i < 32; ++i) {
    const std::uint32_t w = g.next_u32();
    for (int b = 0; b < 4; ++b) {
      got += "0123456789abcdef"[(w >> (8 * b + 4)) & 15];
      got += "0123456789abcdef"[(w >> (8 * b)) & 15];
    }
  }
  EXPECT_EQ(got, expected);
}

// Golden values of the seeding: the PCG32-expanded keys and the first words
// of the 12-round streams, computed by an independent implementation.
TEST(ChaCha12Seeding, KeysAndStreamsArePinned) {
  const struct {
    std::uint64_t seed;
    ChaChaKey key;
    std::uint32_t first_u32;
    std::uint64_t next_u64s[2];
    std::uint64_t across_blocks;  // words 15 and 16
  } cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7},
       0xcd2c6f7f,
       {0x8e27697bbb2a3fb2, 0xcf310a16c6017c94},
       0x9e0d7faccb30ce1a},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4},
       0x222724a2,
       {0x3fad517d86cc7763, 0xde5134d18af00a13},
       0xa11c835ed9688d9b},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(seed_key_from_u64(c.seed), c.key) << c.seed;
    ChaCha12 g = ChaCha12::seed_from_u64(c.seed);
    EXPECT_EQ(g.next_u32(), c.first_u32) << c.seed;
    // After one 32-bit word the 64-bit values straddle word pairs: low
    // word first.
    EXPECT_EQ(g.next_u64(), c.next_u64s[0]) << c.seed;
    EXPECT_EQ(g.next_u64(), c.next_u64s[1]) << c.seed;
    for (int i = 0; i < 5; ++i) g.next_u64();  // words 5 to 14
    EXPECT_EQ(g.next_u64(), c.across_blocks) << c.seed;
  }
}

TEST(ChaCha12Seeding, SameSeedSameStreamOtherSeedOtherStream) {
  ChaCha12 a = ChaCha12::seed_from_u64(7), b = ChaCha12::seed_from_u64(7), c = ChaCha12::seed_from_u64(8);
  int differing = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t x = a.next_u64();
    ASSERT_EQ(x, b.next_u64()) << i;
    differing += x != c.next_u64();
  }
  EXPECT_GT(differing, 990);
}

// Every one-step outcome of the 8-bit form of the bounded draw: for every
// bound, each result is produced by the same number of words, and exactly
// 256 mod n words are rejected.
TEST(BoundedDraw, EveryResultEquallyLikelyExhaustively) {
  for (unsigned n = 1; n < 256; ++n) {
    std::vector<int> hits(n, 0);
    int rejected = 0;
    for (unsigned x = 0; x < 256; ++x) {
      const auto r =
          bounded_attempt<std::uint8_t>(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(n));
      if (!r) {
        ++rejected;
        continue;
      }
      ASSERT_LT(*r, n);
      ++hits[*r];
    }
    EXPECT_EQ(rejected, static_cast<int>(256 % n)) << n;
    for (unsigned v = 0; v < n; ++v) ASSERT_EQ(hits[v], static_cast<int>(256 / n)) << n << " " << v;
  }
}

TEST(BoundedDraw, SixtyFourBitCases) {
  const struct {
    std::uint64_t x, n;
    std::optional<std::uint64_t> result;
  } cases[] = {
      // Bound 2^64 - 1: the product of x = 1 has all low bits set, the only
      // rejected word.
      {1, kMax, std::nullopt},
      {0, kMax, 0},
      {2, kMax, 1},
      {kMax, kMax, kMax - 1},  // the largest result; the bound is excluded
      // Bound 3: 2^64 mod 3 = 1, so only the word giving low bits all ones.
      {0x5555555555555555, 3, std::nullopt},
      {0x5555555555555556, 3, 1},
      {kMax, 3, 2},
      {kMax, 1, 0},
      {kMax, std::uint64_t{1} << 40, (std::uint64_t{1} << 40) - 1},  // powers of two never reject
  };
  for (const auto &c : cases)
    EXPECT_EQ(bounded_attempt<std::uint64_t>(c.x, c.n), c.result) << c.x << " " << c.n;
}

struct Script {
  std::vector<std::uint64_t> words;
  std::size_t used = 0;
  std::uint64_t next_u64() { return words.at(used++); }
};

TEST(BoundedDraw, RejectedWordsAreDrawnAgain) {
  Script s{{1, 1, 5}};
  EXPECT_EQ(uniform_below(s, kMax), 4u);
  EXPECT_EQ(s.used, 3u);
  Script t{{0x5555555555555555, kMax}};
  EXPECT_EQ(uniform_in(t, 10, 13), 12u);
  EXPECT_EQ(t.used, 2u);
}

TEST(BoundedDraw, SeededDrawsStayInRangeAndCoverIt) {
  ChaCha12 g = ChaCha12::seed_from_u64(3);
  std::vector<int> hits(7, 0);
  for (int i = 0; i < 7000; ++i) {
    const std::uint64_t v = uniform_in(g, 10, 17);
    ASSERT_GE(v, 10u);
    ASSERT_LT(v, 17u);
    ++hits[v - 10];
  }
  for (int h : hits) {  // 1000 expected each; 10 standard deviations apart
    EXPECT_GT(h, 700);
    EXPECT_LT(h, 1300);
  }
}

// Moments and the one-sigma mass of 200000 samples of a fixed seed; the
// bounds are several standard errors wide, and the seed fixes the outcome.
TEST(StandardNormal, MomentsAndShape) {
  ChaCha12 g = ChaCha12::seed_from_u64(12345);
  constexpr int n = 200000;
  double sum = 0, sum_sq = 0;
  int within_one = 0;
  for (int i = 0; i < n; ++i) {
    const double x = standard_normal(g);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum_sq += x * x;
    within_one += std::fabs(x) < 1.0;
  }
  const double mean = sum / n;
  const double variance = sum_sq / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.012);      // standard error 0.0022
  EXPECT_NEAR(variance, 1.0, 0.016);  // standard error 0.0032
  EXPECT_NEAR(static_cast<double>(within_one) / n, 0.682689,
              0.005);  // standard error 0.001

  // Reproducible: the same seed gives the same samples.
  ChaCha12 a = ChaCha12::seed_from_u64(99), b = ChaCha12::seed_from_u64(99);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(standard_normal(a), standard_normal(b));
}

}  // namespace
}  // namespace rng
