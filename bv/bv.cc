/*
 * Implements the 256-bit integer helpers and the width-checked bit vector built on them. A BV
 * keeps its bits in the low bit_size_ bits of a u256 payload, with every higher bit zero; zero,
 * from_value and concat set that up, and split, sign_extend and the typed views rely on it. concat
 * shifts each part left by the total width of the parts after it, and split works the other way,
 * taking fields off the top with take_field. Width violations go to base::check or
 * base::assert_eq, which stop.
 */
#include "bv/bv.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "base/stop.h"

namespace bv {

namespace {

// Writes decimal digits backwards from the end of a 40-byte buffer, which holds the 39 digits of
// 2^128 - 1. For example, 305 writes '5', '0' and '3' from the right, and the string runs from p
// to the end.
std::string u128_text(u128 v) {
  // Zero needs its own case because the loop below would write no digit.
  if (v == 0) return "0";
  char buf[40];
  char* p = buf + sizeof buf;
  while (v != 0) {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(p, buf + sizeof buf);
}

}  // namespace

u256 u256::shl(std::uint32_t n) const {
  if (n >= 256) return {};
  if (n >= 128) return {lo << (n - 128), 0};
  // n == 0 returns early because the general case would shift lo right by 128 - 0 = 128, which is
  // undefined for a 128-bit operand.
  if (n == 0) return *this;
  // For n = 4, the top 4 bits of lo move into the bottom of hi.
  return {(hi << n) | (lo >> (128 - n)), lo << n};
}

u256 u256::shr(std::uint32_t n) const {
  if (n >= 256) return {};
  if (n >= 128) return {0, hi >> (n - 128)};
  // As in shl, n == 0 keeps hi << (128 - n) from shifting by 128.
  if (n == 0) return *this;
  return {hi >> n, (lo >> n) | (hi << (128 - n))};
}

u256 u256::ones(std::uint32_t n) {
  const u128 all = ~u128{0};
  if (n >= 256) return {all, all};
  // n == 128 and n == 0 are special-cased because all >> 128 would be undefined. For n = 200, hi =
  // all >> 56 gives 72 ones, which together with the 128 ones of lo makes 200.
  if (n >= 128) return {n == 128 ? 0 : all >> (256 - n), all};
  return {0, n == 0 ? 0 : all >> (128 - n)};
}

u256 u256::low_bits(std::uint32_t n) const { return *this & ones(n); }

std::string u256::debug() const { return fmt::format("u256 {{ hi: {}, lo: {} }}", u128_text(hi), u128_text(lo)); }

BV BV::zero(std::uint32_t bit_size) {
  base::check(bit_size <= MAX_BITS, "assertion failed: bit_size <= 256");
  return BV(bit_size, {});
}

BV BV::from_bool(bool b) { return BV(1, {0, b ? 1u : 0u}); }

BV BV::from_value(u128 value, std::uint32_t bit_size) {
  BV v = zero(bit_size);
  // For 128 bits or more any u128 fits, and a shift by 128 would be undefined, so the test runs
  // only below 128. For example, value 4 in 2 bits gives 4 >> 2 = 1, which stops. hi stays zero,
  // so from_value never sets bits above 127.
  base::check(bit_size >= 128 || (value >> bit_size) == 0, "assertion failed: value < 1 << bit_size");
  v.payload_.lo = value;
  return v;
}

BV BV::concat(std::span<const BV> parts) {
  // Widths are summed in 64 bits so that no list of parts can wrap the total.
  std::uint64_t total = 0;
  for (const BV& p : parts) total += p.bit_size_;
  base::check(total <= MAX_BITS, "concat result exceeds 256 bits");
  u256 out;
  std::uint32_t shift = 0;
  // The last part goes in at shift 0 and each earlier part sits above the ones after it. For {101
  // (3 bits), 01 (2 bits)}, 01 lands at shift 0 and 101 at shift 2, giving 10101.
  for (std::size_t i = parts.size(); i-- > 0;) {
    out = out | parts[i].payload_.shl(shift);
    shift += parts[i].bit_size_;
  }
  // shift ends equal to the checked total, so it fits in 32 bits.
  return BV(shift, out);
}

void BV::check_split_widths(std::span<const std::uint32_t> widths) const {
  std::uint64_t sum = 0;
  for (std::uint32_t w : widths) sum += w;
  // A mismatch stops before any field is cut, so the subtractions in take_field never go below
  // zero.
  base::assert_eq(static_cast<std::uint64_t>(bit_size_), sum, "split widths must add up to bit_size");
}

BV BV::take_field(std::uint32_t& rest, std::uint32_t w) const {
  // rest counts the bits below the fields already taken. For width 5 and fields {3, 2}, the first
  // call leaves rest = 2, shifts right 2 and keeps 3 bits; the second leaves rest = 0.
  rest -= w;
  return BV(w, payload_.shr(rest).low_bits(w));
}

std::vector<BV> BV::split(std::span<const std::uint32_t> widths) const {
  check_split_widths(widths);
  std::vector<BV> out;
  out.reserve(widths.size());
  std::uint32_t rest = bit_size_;
  for (std::uint32_t w : widths) out.push_back(take_field(rest, w));
  return out;
}

BV BV::extend_right(std::uint32_t new_bit_size) const {
  base::check(bit_size_ <= new_bit_size, "assertion failed: self.bit_size <= new_bit_size");
  // zero checks that the added width is at most 256, and concat checks that the sum is at most
  // 256.
  return concat({*this, zero(new_bit_size - bit_size_)});
}

BV BV::append_zeros_left(std::uint32_t count) const {
  const std::uint32_t new_bit_size = bit_size_ + count;  // may wrap; checked next
  // A wrapped sum is smaller than bit_size_. For example, a count of UINT32_MAX on a 4-bit vector
  // wraps to 3, and the check stops.
  base::check(bit_size_ <= new_bit_size, "assertion failed: self.bit_size <= new_bit_size");
  return concat({zero(count), *this});
}

BV BV::sign_extend(std::uint32_t new_bit_size) const {
  base::check(bit_size_ <= new_bit_size, "assertion failed: self.bit_size <= bit_size");
  const std::uint32_t extra = new_bit_size - bit_size_;
  BV fill = zero(extra);
  // The fill becomes all ones only when the most significant bit is set; a zero-width source
  // extends with zeros.
  if (bit_size_ > 0 && index_left(0)) fill.payload_ = u256::ones(extra);
  return concat({fill, *this});
}

BV BV::set_msb(bool b) const {
  if (bit_size_ == 0) return *this;
  const u256 bit = u256{0, 1}.shl(bit_size_ - 1);
  BV out = *this;
  out.payload_ = b ? (payload_ | bit) : (payload_ & ~bit);
  return out;
}

bool BV::index_left(std::uint32_t index) const {
  base::check(index < bit_size_, "assertion failed: index < self.bit_size");
  return (payload_.shr(bit_size_ - 1 - index).lo & 1) != 0;
}

bool BV::as_bool() const {
  base::assert_eq(bit_size_, std::uint32_t{1}, "a bool view needs exactly one bit");
  return payload_.lo != 0;
}

std::uint8_t BV::as_u8() const {
  base::check(bit_size_ <= 8, "assertion failed: self.bit_size <= u8::BITS");
  return static_cast<std::uint8_t>(payload_.lo);
}

std::uint16_t BV::as_u16() const {
  base::check(bit_size_ <= 16, "assertion failed: self.bit_size <= u16::BITS");
  return static_cast<std::uint16_t>(payload_.lo);
}

std::uint32_t BV::as_u32() const {
  base::check(bit_size_ <= 32, "assertion failed: self.bit_size <= u32::BITS");
  return static_cast<std::uint32_t>(payload_.lo);
}

u128 BV::as_u128() const {
  base::check(bit_size_ <= 128, "assertion failed: self.bit_size <= u128::BITS");
  return payload_.lo;
}

std::uint64_t BV::as_usize() const {
  base::check(bit_size_ <= 64, "assertion failed: self.bit_size <= usize::BITS");
  return static_cast<std::uint64_t>(payload_.lo);
}

std::int8_t BV::as_i8() const {
  base::check(bit_size_ <= 8, "assertion failed: self.bit_size <= i8::BITS");
  auto v = static_cast<std::int32_t>(payload_.lo);
  // Subtracting 2^bit_size reads the field as two's complement of its own width. For example,
  // 0b111 in 3 bits gives 7 - 8 = -1, and a zero-width vector gives 0.
  if (bit_size_ > 0 && index_left(0)) v -= std::int32_t{1} << bit_size_;
  return static_cast<std::int8_t>(v);
}

// A width above 16 stops inside sign_extend, with sign_extend's message.
std::int16_t BV::as_i16() const { return static_cast<std::int16_t>(sign_extend(16).as_u16()); }

std::int32_t BV::as_i32() const { return static_cast<std::int32_t>(sign_extend(32).as_u32()); }

float BV::as_f32() const {
  base::check(bit_size_ <= 32, "assertion failed: self.bit_size <= u32::BITS");
  return std::bit_cast<float>(static_cast<std::uint32_t>(payload_.lo));
}

std::string BV::debug() const {
  return base::DebugStruct("BV").field("bit_size", bit_size_).field("payload", payload_).finish();
}

}  // namespace bv

std::size_t std::hash<bv::BV>::operator()(const bv::BV& v) const noexcept {
  // Width first, then the high and the low half, so equal payloads of different
  // widths land on different keys.
  auto mix = [](std::size_t h, std::uint64_t x) {
    return h ^ (std::hash<std::uint64_t>{}(x) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  };
  std::size_t h = std::hash<std::uint32_t>{}(v.bit_size());
  const bv::u256& p = v.payload();
  // Each 128-bit half goes in as its high and then its low 64 bits, so all 256 payload bits reach
  // the hash.
  for (bv::u128 half : {p.hi, p.lo}) {
    h = mix(h, static_cast<std::uint64_t>(half >> 64));
    h = mix(h, static_cast<std::uint64_t>(half));
  }
  return h;
}
