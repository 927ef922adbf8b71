// Brain-float values of N bits held as f32 bit patterns whose low 32 - N bits
// are zero: sign, 8 exponent bits (bias 127) and N - 9 fraction bits.
#pragma once

#include <fmt/format.h>

#include <bit>
#include <cstdint>

#include "base/stop.h"
#include "bv/bv.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::brain_float {

[[noreturn]] void not_a_brain_float(unsigned n, std::uint32_t bits, std::uint32_t expected);

template <unsigned N>
class BF {
  static_assert(N >= 9 && N <= 32);

 public:
  // The bits a BF<N> must have clear.
  static constexpr std::uint32_t LOW_MASK = N == 32 ? 0u : (std::uint32_t{1} << (32 - N)) - 1;

  // Stops unless the low 32 - N bits of the value are zero.
  static BF from_f32(float value) { return from_bits(std::bit_cast<std::uint32_t>(value)); }
  static BF from_bits(std::uint32_t bits) {
    if ((bits & LOW_MASK) != 0) [[unlikely]]
      not_a_brain_float(N, bits, bits & ~LOW_MASK);
    return BF(bits);
  }

  // Assembles sign, exponent and mantissa, most significant first, without
  // rounding: 8 + 7 bits for bf16, 8 + 23 bits for a full f32.
  static BF from_split_bits(bool sign, const bv::BV& exponent, const bv::BV& mantissa) requires(N == 16 || N == 32) {
    const bv::BV joined = bv::BV::concat({bv::BV::from_bool(sign), exponent, mantissa});
    base::assert_eq(joined.bit_size(), std::uint32_t{N}, "sign, exponent and mantissa widths");
    if constexpr (N == 16) return from_f32(joined.extend_right(32).as_f32());
    return from_f32(joined.as_f32());
  }

  float to_f32() const { return std::bit_cast<float>(bits_); }
  std::uint32_t bits() const { return bits_; }

  friend bool operator==(const BF&, const BF&) = default;

 private:
  explicit BF(std::uint32_t bits) : bits_(bits) {}
  std::uint32_t bits_;
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::brain_float
