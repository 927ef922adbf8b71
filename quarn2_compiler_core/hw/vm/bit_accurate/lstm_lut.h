// The lookup tables of the LSTM unit (sigmoid and tanh) and of the pointwise
// unit's exp2, each built once per process on first use.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/brain_float.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut {

// A constant result for inputs beyond the table.
struct Const {
  float value;
};
// The input itself (its magnitude on the positive side).
struct Identity {};
// The table covers magnitudes only; a negative input gives the negated result
// of its magnitude.
struct OddSymmetric {};

using Above = std::variant<Const, Identity>;
using Below = std::variant<Const, Identity, OddSymmetric>;

// An activation table over an 11-bit index (sign, exponent segment k, mantissa
// index m; no sign bit in odd-symmetric tables). The sample point of (k, m) is
// m x 2^(o-14) for k = 0 and (128 + m) x 2^(k+o-15) otherwise, so the table
// covers magnitudes below 2^o for the offset o. Results beyond it that pass
// the input through must be brain floats of OUT_BITS bits.
template <int EXP_BITS, int MANT_BITS, int OUT_BITS>
struct Lut {
  // The index arithmetic of eval is that of 8 segments of 128 samples.
  static_assert(EXP_BITS == 3 && MANT_BITS == 7);

  Above above;
  Below below;
  std::vector<float> table;
  std::int8_t exp_offset;

  float eval(float x) const;
};

using ActivationLut = Lut<3, 7, 20>;
using HighPrecisionLut = Lut<3, 7, 25>;

namespace detail {
ActivationLut build_sigmoid_lut();
HighPrecisionLut build_sigmoid_lut_hi();
ActivationLut build_tanh_lut();
std::array<std::uint32_t, 256> build_exp2_high_lut();
std::array<std::uint32_t, 256> build_exp2_low_lut();
}  // namespace detail

// A process-wide table built by `Build` on first access; threads arriving
// during the build wait for it.
template <class T, T (*Build)()>
struct Lazy {
  const T& get() const {
    static const T value = Build();
    return value;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
};

// Sigmoid with results rounded to 11 fraction bits; offset 5.
inline constexpr Lazy<ActivationLut, detail::build_sigmoid_lut> SIGMOID_LUT{};
// Sigmoid with results rounded to 16 fraction bits; offset 5.
inline constexpr Lazy<HighPrecisionLut, detail::build_sigmoid_lut_hi> SIGMOID_LUT_HI{};
// Tanh over magnitudes, odd-symmetric, rounded to 11 fraction bits; offset 3.
inline constexpr Lazy<ActivationLut, detail::build_tanh_lut> TANH_LUT{};
// The 20-bit fraction of 2^(i/256).
inline constexpr Lazy<std::array<std::uint32_t, 256>, detail::build_exp2_high_lut> EXP2_HIGH_LUT{};
// The 23-bit fraction of 2^(i/65536).
inline constexpr Lazy<std::array<std::uint32_t, 256>, detail::build_exp2_low_lut> EXP2_LOW_LUT{};

// SIGMOID_LUT_HI's lookup.
float lookup_sigmoid_hi(float x);

template <int EXP_BITS, int MANT_BITS, int OUT_BITS>
float Lut<EXP_BITS, MANT_BITS, OUT_BITS>::eval(float x) const {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return x;  // NaN
  const bool negative = (bits >> 31) != 0;
  const bool odd = std::holds_alternative<OddSymmetric>(below);
  const auto negate = [](float v) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) ^ 0x80000000u); };

  // Position of x on the table's scale: c is its exponent relative to the
  // offset, d twice its position within the linear first segment (or twice
  // the mantissa index above it).
  const int c = static_cast<int>((bits >> 23) & 0xFF) - exp_offset;
  const int f7 = static_cast<int>((bits >> 16) & 0x7F);
  int d;
  if (c < 112)
    d = 0;
  else if (c >= 120)
    d = 2 * f7;
  else
    d = (128 + f7) >> (119 - c);
  // Halves round up; a first-segment position that rounds to 128 is sample 0
  // of segment 1.
  const int k = c < 119 ? 0 : ((c - 119) * 256 + d + 1) / 256;
  const int m = ((d + 1) / 2) % 128;

  if (k > 7) {
    if (negative && !odd) {
      if (const auto* v = std::get_if<Const>(&below)) return v->value;
      return brain_float::BF<OUT_BITS>::from_f32(x).to_f32();
    }
    float r;
    if (const auto* v = std::get_if<Const>(&above))
      r = v->value;
    else
      r = brain_float::BF<OUT_BITS>::from_f32(std::bit_cast<float>(bits & 0x7FFFFFFFu)).to_f32();
    return negative && odd ? negate(r) : r;
  }
  const std::size_t index =
      odd ? static_cast<std::size_t>(k * 128 + m) : static_cast<std::size_t>((negative ? 1024 : 0) + k * 128 + m);
  const float entry = base::at(table, index);
  return negative && odd ? negate(entry) : entry;
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut
