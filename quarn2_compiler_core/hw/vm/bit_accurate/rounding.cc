/*
 * Implements the Ultrascale bf16 product out of line, from the exponent fields and the top 7
 * fraction bits of each operand.
 */
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding {

float ultrascale_mul(float x, float y) {
  const auto bx = std::bit_cast<std::uint32_t>(x);
  const auto by = std::bit_cast<std::uint32_t>(y);
  const std::int32_t ex = static_cast<std::int32_t>((bx >> 23) & 0xFF);
  const std::int32_t ey = static_cast<std::int32_t>((by >> 23) & 0xFF);
  if (ex == 0 || ey == 0) return 0.0f;
  const std::uint32_t sign = (bx ^ by) & 0x80000000u;
  // Two 8-bit significands, each 128 to 255, give a 15- or 16-bit product: 1.5 x 1.5 gives 192 x
  // 192 = 36864.
  const std::uint32_t p = (128 + ((bx >> 16) & 0x7F)) * (128 + ((by >> 16) & 0x7F));
  // m: the 15 fraction bits below the product's leading one.
  std::uint32_t m;
  std::int32_t e;
  // A 16-bit product has its leading one a place higher, so the exponent gains one: 36864 leaves m
  // = 4096 and e = 128, that is 2.25.
  if (p >= 0x8000) {
    m = p % 0x8000;
    e = ex + ey - 126;
  } else {
    m = (2 * p) % 0x8000;
    e = ex + ey - 127;
  }
  if (e > 254) return std::bit_cast<float>(sign | 0x7F800000u);
  if (e <= 0) return std::bit_cast<float>(sign);
  std::uint32_t frac = m >> 8;
  const std::uint32_t dropped = m & 0xFF;
  // More than half of the last kept place rounds up; exactly half rounds up only from an odd
  // fraction.
  if (dropped > 0x80 || (dropped == 0x80 && (frac & 1) != 0)) ++frac;
  if (frac == 128) {  // the carry moves into the exponent, up to infinity
    frac = 0;
    ++e;
  }
  return std::bit_cast<float>(sign | static_cast<std::uint32_t>(e) << 23 | frac << 16);
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::rounding
