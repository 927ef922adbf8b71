#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace quarn2_compiler_core::hw::vm::bit_accurate::e4m3 {

namespace {
constexpr std::uint8_t MAX_MAGNITUDE = 0x7E;  // LARGEST
}

bool holds(std::span<const float> values) {
  // NaN compares false, so it fails as infinities do.
  return std::ranges::all_of(values, [](float v) { return std::fabs(v) <= LARGEST; });
}

base::Result<E4M3> E4M3::from_f32(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint8_t>((bits >> 31) << 7);
  const std::uint32_t exp = (bits >> 23) & 0xFF;
  const std::uint32_t frac = bits & 0x7FFFFF;
  if (exp == 255) return base::error("NaN and infinity conversion not implemented yet for BrainFloat -> E4M3");
  // Zeros, f32 subnormals and magnitudes below 2^-10 all become signed zero;
  // 2^-10 itself is the tie between zero and the smallest subnormal.
  if (exp < 117) return E4M3(sign);

  int unbiased = static_cast<int>(exp) - 127;
  const std::uint32_t significand = 0x800000u | frac;  // 1.F, 24 bits
  // Below the normal range the significand moves right onto the subnormal
  // scale of exponent -6; at most 4 places (exp >= 117).
  std::uint32_t dropped = 20;  // bits below the 4 kept significant bits
  if (unbiased < -6) {
    dropped += static_cast<std::uint32_t>(-6 - unbiased);
    unbiased = -6;
  }
  std::uint32_t kept = significand >> dropped;
  const bool round_bit = ((significand >> (dropped - 1)) & 1) != 0;
  const bool sticky = (significand & ((1u << (dropped - 1)) - 1)) != 0;
  if (round_bit && (sticky || (kept & 1) != 0)) ++kept;
  if (kept == 16) {  // carry out of the 4 significant bits
    kept = 8;
    ++unbiased;
  }
  const auto mantissa = static_cast<std::uint8_t>(kept & 7);
  if (kept < 8) return E4M3(static_cast<std::uint8_t>(sign | mantissa));  // subnormal
  const int biased = unbiased + 7;
  if (biased > 15 || (biased == 15 && mantissa == 7)) return E4M3(static_cast<std::uint8_t>(sign | MAX_MAGNITUDE));
  return E4M3(static_cast<std::uint8_t>(sign | biased << 3 | mantissa));
}

base::Result<float> E4M3::to_f32() const {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits_ >> 7) << 31;
  const std::uint32_t exp = (bits_ >> 3) & 0xF;
  const std::uint32_t man = bits_ & 7;
  if (exp == 15 && man == 7) return base::error("NaN conversion not implemented yet for E4M3 -> BrainFloat");
  std::uint32_t f_exp, f_frac;
  if (exp != 0) {
    f_exp = exp + 120;
    f_frac = man;
  } else if (man >= 4) {  // m x 2^-9 = (2m / 8) x 2^-7 with the leading one at 4
    f_exp = 120;
    f_frac = (2 * man) % 8;
  } else if (man >= 2) {
    f_exp = 119;
    f_frac = (4 * man) % 8;
  } else if (man == 1) {
    f_exp = 118;
    f_frac = 0;
  } else {
    return std::bit_cast<float>(sign);
  }
  return std::bit_cast<float>(sign | f_exp << 23 | f_frac << 20);
}

std::string E4M3::debug() const { return fmt::format("E4M3({:#04x})", bits_); }

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::e4m3
