#include "quarn2_compiler_core/hw/vm/bit_accurate/pointwise.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quarn2_compiler_core::hw::vm::bit_accurate::pointwise {

float brain_add(float a, float b) {
  const std::uint32_t ha = std::bit_cast<std::uint32_t>(a) >> 16;
  const std::uint32_t hb = std::bit_cast<std::uint32_t>(b) >> 16;
  // The larger operand by (exponent, fraction), a on a tie: the low 15 bits
  // order exactly like that pair.
  const bool b_larger = (hb & 0x7FFF) > (ha & 0x7FFF);
  const std::uint32_t large = b_larger ? hb : ha;
  const std::uint32_t small = b_larger ? ha : hb;

  const std::uint32_t sign = large & 0x8000;
  const std::uint32_t e_large = (large >> 7) & 0xFF;
  const std::uint32_t e_small = (small >> 7) & 0xFF;
  // 8-bit significands; a subnormal keeps exponent 0 for the alignment.
  const std::uint32_t m_large = (e_large != 0 ? 128u : 0u) + (large & 0x7F);
  const std::uint32_t m_small = (e_small != 0 ? 128u : 0u) + (small & 0x7F);
  const std::uint32_t distance = e_large - e_small;
  const std::uint32_t aligned = distance >= 32 ? 0 : m_small >> distance;

  const std::uint32_t sum = ((large ^ small) & 0x8000) != 0 ? m_large - aligned : m_large + aligned;
  if (sum == 0) return std::bit_cast<float>(sign << 16);

  const std::uint32_t leading_zeros = 9 - static_cast<std::uint32_t>(std::bit_width(sum));
  const std::uint32_t shift = std::min(leading_zeros, (e_large + 1) % 256);
  const std::uint32_t exp = (e_large + 1 - shift) % 256;
  // Flushes results below the normal range, and infinite or NaN operands
  // (whose exponent + 1 wraps to 0), to zero.
  if (exp == 0) return std::bit_cast<float>(sign << 16);
  const std::uint32_t frac = ((sum << shift) >> 1) % 128;
  return std::bit_cast<float>((sign | exp << 7 | frac) << 16);
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::pointwise
