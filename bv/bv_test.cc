/*
 * Checks that concat and split undo each other with the first part most significant, including
 * fields that straddle the 128-bit halves of the payload. Also checks that each width check stops
 * with its own message, and covers the signed, unsigned and float views, the extensions and
 * set_msb. Finally it checks that width takes part in equality and hashing.
 */
#include "bv/bv.h"

#include <gtest/gtest.h>

#include <unordered_map>

#include "base/testing.h"

namespace bv {
namespace {

// Shorthand for from_value, so a value that does not fit its width stops here too.
BV b(u128 value, std::uint32_t width) { return BV::from_value(value, width); }

TEST(BvTest, ConcatPutsFirstPartMostSignificantAndSplitUndoesIt) {
  const BV joined = BV::concat({b(0b101, 3), b(0b01, 2)});
  EXPECT_EQ(joined, b(0b10101, 5));
  // The array overload takes N = 2 from the braced widths.
  const auto [hi, lo] = joined.split({3, 2});
  EXPECT_EQ(hi, b(0b101, 3));
  EXPECT_EQ(lo, b(0b01, 2));

  // The vector overload; a zero-width field in the middle comes out as zero(0) and takes no bits.
  const std::vector<std::uint32_t> widths = {1, 0, 4};
  const std::vector<BV> parts = joined.split(widths);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], b(1, 1));
  EXPECT_EQ(parts[1], BV::zero(0));
  EXPECT_EQ(parts[2], b(0b0101, 4));
  // Joining no parts gives the default zero-width vector.
  EXPECT_EQ(BV::concat({}), BV());
}

TEST(BvTest, FieldsCrossTheHalvesOfThePayload) {
  // A 200-bit vector whose fields straddle bit 128.
  const BV top = b(0xABCDEF, 24);
  const BV mid = b((u128{0x0123456789ABCDEFULL} << 64) | 0xFEDCBA9876543210ULL, 128);
  const BV low = b(0x5A5A5A5A5A5AULL, 48);
  const BV all = BV::concat({top, mid, low});
  EXPECT_EQ(all.bit_size(), 200u);
  // hi holds the top 72 bits: top's 24 bits shifted up by 48, below them the upper 48 bits of mid.
  EXPECT_EQ(all.payload().hi, (u128{0xABCDEF} << 48) | 0x0123456789ABULL);
  const auto [t, m, l] = all.split({24, 128, 48});
  EXPECT_EQ(t, top);
  EXPECT_EQ(m, mid);
  EXPECT_EQ(l, low);
  // 256 bits of ones survive a round trip through concat and split.
  const BV ones = b(~u128{0}, 128);
  const auto [x, y] = BV::concat({ones, ones}).split({100, 156});
  EXPECT_EQ(BV::concat({x, y}), BV::concat({ones, ones}));
  // x takes the top 100 of 256 ones, all of which land in lo, leaving its high 128 - 100 = 28 bits
  // zero.
  EXPECT_EQ(x.payload().lo, ~u128{0} >> 28);
}

TEST(BvTest, WidthChecksStop) {
  // Both widths, 3 + 3 = 6 and 3 + 1 = 4, differ from 5; assert_eq reports the two sides.
  EXPECT_STOP(b(0b10101, 5).split({3, 3}), "assertion `left == right` failed");
  EXPECT_STOP(b(0b10101, 5).split({3, 1}), "left: 5\n right: 4");
  const BV wide = BV::concat({BV::zero(128), BV::zero(128)});
  EXPECT_EQ(wide.bit_size(), 256u);
  // 256 + 1 = 257 bits is one too many.
  EXPECT_STOP(BV::concat({wide, BV::from_bool(true)}), "concat result exceeds 256 bits");
  EXPECT_EQ(BV::zero(256).bit_size(), 256u);
  EXPECT_STOP(BV::zero(257), "assertion failed: bit_size <= 256");
  // 4 needs 3 bits, so it does not fit 2.
  EXPECT_STOP(b(4, 2), "assertion failed: value < 1 << bit_size");
}

TEST(BvTest, IndexLeftCountsFromTheMostSignificantBit) {
  EXPECT_TRUE(b(0b1000, 4).index_left(0));
  EXPECT_FALSE(b(0b1000, 4).index_left(3));
  EXPECT_TRUE(b(0b0001, 4).index_left(3));
  EXPECT_STOP(b(0b1000, 4).index_left(4), "assertion failed: index < self.bit_size");
}

TEST(BvTest, SignedViews) {
  EXPECT_EQ(b(0b111, 3).as_i8(), -1);
  EXPECT_EQ(b(0b011, 3).as_i8(), 3);
  EXPECT_EQ(b(0x80, 8).as_i8(), -128);
  EXPECT_EQ(BV::zero(0).as_i8(), 0);
  EXPECT_EQ(b(0b10000, 5).as_i16(), -16);
  EXPECT_EQ(b(0xFFFF, 16).as_i16(), -1);
  EXPECT_EQ(b(0x80000000u, 32).as_i32(), INT32_MIN);
  EXPECT_EQ(b(0x7FFF, 16).as_i32(), 0x7FFF);
  EXPECT_STOP(b(0, 9).as_i8(), "assertion failed: self.bit_size <= i8::BITS");
  // as_i16 and as_i32 fail inside sign_extend, so the message is sign_extend's.
  EXPECT_STOP(b(0, 17).as_i16(), "assertion failed: self.bit_size <= bit_size");
  EXPECT_STOP(b(0, 33).as_i32(), "assertion failed: self.bit_size <= bit_size");
}

TEST(BvTest, UnsignedAndFloatViews) {
  EXPECT_EQ(b(0xAB, 8).as_u8(), 0xAB);
  EXPECT_EQ(b(0xABCD, 16).as_u16(), 0xABCD);
  EXPECT_EQ(b(0x12345678, 32).as_u32(), 0x12345678u);
  EXPECT_EQ(b(0x123456789ULL, 64).as_usize(), 0x123456789ULL);
  EXPECT_EQ(b(~u128{0}, 128).as_u128(), ~u128{0});
  EXPECT_EQ(b(0x3F800000, 32).as_f32(), 1.0f);
  EXPECT_TRUE(BV::from_bool(true).as_bool());
  EXPECT_FALSE(BV::from_bool(false).as_bool());
  EXPECT_STOP(b(0, 9).as_u8(), "assertion failed: self.bit_size <= u8::BITS");
  EXPECT_STOP(b(0, 17).as_u16(), "assertion failed: self.bit_size <= u16::BITS");
  EXPECT_STOP(b(0, 33).as_u32(), "assertion failed: self.bit_size <= u32::BITS");
  EXPECT_STOP(b(0, 65).as_usize(), "assertion failed: self.bit_size <= usize::BITS");
  EXPECT_STOP(BV::zero(129).as_u128(), "assertion failed: self.bit_size <= u128::BITS");
  EXPECT_STOP(b(0, 33).as_f32(), "assertion failed: self.bit_size <= u32::BITS");
  EXPECT_STOP(b(0, 2).as_bool(), "left: 2\n right: 1");
}

TEST(BvTest, Extensions) {
  EXPECT_EQ(b(0b1010, 4).sign_extend(8), b(0b11111010, 8));
  EXPECT_EQ(b(0b0010, 4).sign_extend(8), b(0b00000010, 8));
  EXPECT_EQ(BV::zero(0).sign_extend(5), BV::zero(5));
  EXPECT_EQ(b(1, 1).sign_extend(256), BV::concat({b(~u128{0}, 128), b(~u128{0}, 128)}));
  EXPECT_STOP(b(0b1010, 4).sign_extend(3), "assertion failed: self.bit_size <= bit_size");
  // sign_extend's own check passes, and zero(253) passes too; the 257-bit total stops in concat.
  EXPECT_STOP(b(0b1010, 4).sign_extend(257), "concat result exceeds 256 bits");

  EXPECT_EQ(b(0b1011, 4).extend_right(6), b(0b101100, 6));
  EXPECT_EQ(b(0b1011, 4).append_zeros_left(2), b(0b001011, 6));
  EXPECT_STOP(b(0b1011, 4).extend_right(3), "assertion failed: self.bit_size <= new_bit_size");
  EXPECT_STOP(b(0b1011, 4).extend_right(257), "concat result exceeds 256 bits");
  // The 257 zero bits asked of zero stop there before concat runs.
  EXPECT_STOP(b(0b1011, 4).extend_right(261), "assertion failed: bit_size <= 256");
  // 4 + UINT32_MAX wraps to 3, which fails the check before zero is reached.
  EXPECT_STOP(b(0b1011, 4).append_zeros_left(UINT32_MAX), "assertion failed: self.bit_size <= new_bit_size");
  EXPECT_STOP(b(0b1011, 4).append_zeros_left(257), "assertion failed: bit_size <= 256");
  // zero(253) is allowed, but 253 + 4 = 257 stops in concat.
  EXPECT_STOP(b(0b1011, 4).append_zeros_left(253), "concat result exceeds 256 bits");
}

TEST(BvTest, SetMsb) {
  EXPECT_EQ(b(0b1111, 4).set_msb(false), b(0b0111, 4));
  EXPECT_EQ(b(0b0000, 4).set_msb(true), b(0b1000, 4));
  EXPECT_EQ(BV::zero(0).set_msb(true), BV::zero(0));
  // The top bit of 200 bits is bit 199, which is bit 71 of hi.
  EXPECT_EQ(BV::zero(200).set_msb(true).payload().hi, u128{1} << 71);
}

// Equality compares width and the hash mixes it in, so equal zero payloads of widths 4 and 5 are
// distinct keys.
TEST(BvTest, WidthIsPartOfIdentity) {
  EXPECT_NE(BV::zero(4), BV::zero(5));
  std::unordered_map<BV, int> keys;
  keys[BV::zero(4)] = 4;
  keys[BV::zero(5)] = 5;
  keys[b(3, 8)] = 8;
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys.at(BV::zero(4)), 4);
  EXPECT_EQ(keys.at(b(3, 8)), 8);
  // The payload prints through u256::debug in decimal.
  EXPECT_EQ(b(21, 5).debug(), "BV { bit_size: 5, payload: u256 { hi: 0, lo: 21 } }");
}

}  // namespace
}  // namespace bv
