// Rounding to bf16 and the single-precision and bf16 products of the
// pointwise and LSTM units, on f32 bit patterns.
#pragma once

#include <bit>
#include <cstdint>

#include "quarn2_compiler_core/hw/vm/bit_accurate/primitives.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding {

// Round to nearest, ties to even, at bit 16; the low 16 bits of the result
// are clear. NaNs are not special: a NaN whose low half rounds upward carries
// into exponent and sign, and the 32-bit sum wraps (0x7FFFFFFF gives -0).
inline std::uint32_t round_bf16_bits(std::uint32_t b) {
  return (b + 0x7FFFu + ((b >> 16) & 1u)) & 0xFFFF0000u;
}
inline float round_bf16(float x) { return std::bit_cast<float>(round_bf16_bits(std::bit_cast<std::uint32_t>(x))); }

// The bf16 word of x: a NaN keeps its upper half with the quiet bit set, any
// other value is rounded by round_bf16.
inline std::uint16_t round_bf16_quiet_word(float x) {
  const auto b = std::bit_cast<std::uint32_t>(x);
  if ((b & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<std::uint16_t>((b >> 16) | 0x40u);
  return static_cast<std::uint16_t>(round_bf16_bits(b) >> 16);
}
inline float round_bf16_quiet(float x) {
  return std::bit_cast<float>(std::uint32_t{round_bf16_quiet_word(x)} << 16);
}

// round_bf16 of the f32 whose halves are `high` and `low`, as one word.
inline std::uint16_t round_bf16_pair(std::uint16_t low, std::uint16_t high) {
  const bool round_bit = (low & 0x8000u) != 0;
  const bool up = round_bit && ((low & 0x7FFFu) != 0 || (high & 1u) != 0);
  return static_cast<std::uint16_t>(high + (up ? 1u : 0u));
}

// m1 x m2 with flushed operands, rounded to nearest, NaN made canonical, the
// product flushed.
inline float flushed_mul(float m1, float m2) {
  using primitives::canonical_nan;
  using primitives::flush;
  return flush(canonical_nan(flush(m1) * flush(m2)));
}

// c + m1 x m2 as the Agilex and Versal pointwise unit computes it: each step
// rounded to nearest in single precision with flushed operands, NaNs made
// canonical and the results flushed.
inline float flushed_mul_add(float c, float m1, float m2) {
  using primitives::canonical_nan;
  using primitives::flush;
  const float p = flushed_mul(m1, m2);
  return flush(canonical_nan(flush(c) + p));
}

// The Ultrascale bf16 multiplier: 8-bit significands multiplied as integers,
// the product rounded to 7 fraction bits, nearest, ties to even. Zeros and
// subnormals give +0 whatever the signs; exponent fields of 255 are ordinary
// exponents. Only the top 7 fraction bits of each operand take part.
float ultrascale_mul(float x, float y);

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding
