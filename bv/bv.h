// Fixed-width hardware bit fields of up to 256 bits. Fields are split and
// joined most significant first, so a packed word reads left to right in the
// order its fields are declared. Every operation checks widths and stops on a
// violation instead of silently truncating.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace bv {

using u128 = unsigned __int128;

// An unsigned 256-bit integer as two 128-bit halves.
struct u256 {
  u128 hi = 0;  // bits 255..128
  u128 lo = 0;  // bits 127..0

  friend bool operator==(const u256&, const u256&) = default;

  u256 operator|(const u256& o) const { return {hi | o.hi, lo | o.lo}; }
  u256 operator&(const u256& o) const { return {hi & o.hi, lo & o.lo}; }
  u256 operator~() const { return {~hi, ~lo}; }
  // Shifts by 256 or more give zero.
  u256 shl(std::uint32_t n) const;
  u256 shr(std::uint32_t n) const;
  // The value with only its low n bits kept (n <= 256).
  u256 low_bits(std::uint32_t n) const;
  // The value 2^n - 1 (n <= 256).
  static u256 ones(std::uint32_t n);

  std::string debug() const;
};

class BV {
 public:
  static constexpr std::uint32_t MAX_BITS = 256;

  // A zero-width vector.
  BV() = default;

  // n zero bits.
  static BV zero(std::uint32_t bit_size);
  // One bit.
  static BV from_bool(bool b);
  // An unsigned value as a field of `bit_size` bits; the value must fit.
  static BV from_value(u128 value, std::uint32_t bit_size);
  // Joins the parts, the first one most significant.
  static BV concat(std::span<const BV> parts);
  static BV concat(std::initializer_list<BV> parts) { return concat(std::span<const BV>(parts.begin(), parts.size())); }

  std::uint32_t bit_size() const { return bit_size_; }
  const u256& payload() const { return payload_; }

  // Cuts the vector into fields of the given widths, most significant first.
  // The widths must add up to the vector's width.
  std::vector<BV> split(std::span<const std::uint32_t> widths) const;
  template <std::size_t N>
  std::array<BV, N> split(const std::uint32_t (&widths)[N]) const {
    check_split_widths(std::span<const std::uint32_t>(widths, N));
    std::array<BV, N> out;
    std::uint32_t rest = bit_size_;
    for (std::size_t i = 0; i < N; ++i) out[i] = take_field(rest, widths[i]);
    return out;
  }

  // Zeros appended at the least significant end up to `new_bit_size` bits.
  BV extend_right(std::uint32_t new_bit_size) const;
  // `count` zeros added at the most significant end.
  BV append_zeros_left(std::uint32_t count) const;
  // Widened to `new_bit_size` bits by repeating the most significant bit.
  BV sign_extend(std::uint32_t new_bit_size) const;
  // The most significant bit replaced; a zero-width vector is unchanged.
  BV set_msb(bool b) const;
  // Bit `bit_size - 1 - index`: index 0 is the most significant bit.
  bool index_left(std::uint32_t index) const;

  // Typed views; each checks that the width fits its type.
  bool as_bool() const;
  std::uint8_t as_u8() const;
  std::uint16_t as_u16() const;
  std::uint32_t as_u32() const;
  u128 as_u128() const;
  std::uint64_t as_usize() const;
  std::int8_t as_i8() const;
  std::int16_t as_i16() const;
  std::int32_t as_i32() const;
  float as_f32() const;

  friend bool operator==(const BV&, const BV&) = default;

  std::string debug() const;

 private:
  BV(std::uint32_t bit_size, u256 payload) : bit_size_(bit_size), payload_(payload) {}
  void check_split_widths(std::span<const std::uint32_t> widths) const;
  // The field of width w below the `rest` most significant bits already taken.
  BV take_field(std::uint32_t& rest, std::uint32_t w) const;

  std::uint32_t bit_size_ = 0;
  u256 payload_;
};

}  // namespace bv

template <>
struct std::hash<bv::BV> {
  std::size_t operator()(const bv::BV& v) const noexcept;
};
