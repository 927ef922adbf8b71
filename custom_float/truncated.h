// Single-precision addition and multiplication rounded toward zero, as the
// accelerator's matrix-vector adder tree computes them, and the self-test that
// proves the processor honours the rounding mode before any result is used.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/report.h"

namespace custom_float {

// a + b and a * b rounded toward zero. The calling thread's floating-point
// control register is switched to round-toward-zero for this one operation and
// then loaded with the round-to-nearest default (not with its previous value).
// An overflow gives the infinity of the result's sign instead of the largest
// finite value that rounding toward zero would leave.
float truncated_add(float a, float b);
float truncated_mul(float a, float b);

// Checks truncated_add and truncated_mul against known results, and that the
// ordinary operations round to nearest again afterwards.
base::Result<void> fpu_truncation_check();

// The same results as truncated_add and truncated_mul, bit for bit, computed
// in software under the default rounding: exact in double precision, then cut
// toward zero. Subnormal operands and results are honoured, NaNs propagate as
// the processor's own operations propagate them. Switching the control
// register costs more than this, so the adder tree uses these; the tests hold
// them equal to the control-register operations.
float truncated_add_emulated(float a, float b);
float truncated_mul_emulated(float a, float b);

namespace detail {

inline constexpr double TWO_POW_128 = 0x1p128;

inline float overflow_to_infinity(float r) { return std::copysign(std::numeric_limits<float>::infinity(), r); }

// A finite double of magnitude below 2^128 cut toward zero to single precision.
inline float cut_to_float(double d) {
  const auto bits = std::bit_cast<std::uint64_t>(d);
  const std::uint32_t sign = static_cast<std::uint32_t>(bits >> 63) << 31;
  const auto exp = static_cast<std::int32_t>((bits >> 52) & 0x7FF);
  if (exp >= 1023 - 126) {
    // Normal single-precision range: keep the top 23 fraction bits.
    const auto f_exp = static_cast<std::uint32_t>(exp - 1023 + 127);
    const auto frac = static_cast<std::uint32_t>((bits >> 29) & 0x7FFFFF);
    return std::bit_cast<float>(sign | f_exp << 23 | frac);
  }
  // Subnormal range: whole multiples of 2^-149, the scaling being exact.
  const auto m = static_cast<std::uint32_t>(std::fabs(d) * 0x1p149);
  return std::bit_cast<float>(sign | m);
}

// The single-precision number next to a non-zero one, toward zero.
inline float step_toward_zero(float f) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(f) - 1); }

inline float quiet(float nan) { return std::bit_cast<float>(std::bit_cast<std::uint32_t>(nan) | 0x400000u); }

// The processor's rule for NaN operands: the first NaN operand, made quiet.
// (A NaN made from ordinary operands, such as infinity minus infinity, is the
// default NaN, which the double-precision operation produces as well.)
inline bool nan_operand(float a, float b, float& result) {
  if (std::isnan(a)) {
    result = quiet(a);
    return true;
  }
  if (std::isnan(b)) {
    result = quiet(b);
    return true;
  }
  return false;
}

}  // namespace detail

inline float truncated_mul_emulated(float a, float b) {
  if (float r; detail::nan_operand(a, b, r)) return r;
  // 24 x 24 significand bits fit a double exactly, and so does every exponent
  // of a product of two floats: the product below is the exact one.
  const double p = static_cast<double>(a) * static_cast<double>(b);
  if (!std::isfinite(p)) return static_cast<float>(p);  // infinite operand
  if (std::fabs(p) >= detail::TWO_POW_128) return detail::overflow_to_infinity(static_cast<float>(p));
  return detail::cut_to_float(p);
}

inline float truncated_add_emulated(float a, float b) {
  if (float r; detail::nan_operand(a, b, r)) return r;
  const double x = a, y = b;
  const double s = x + y;
  if (!std::isfinite(s)) return static_cast<float>(s);  // infinite operand
  // Every float sum below 2^128 rounds to a double below 2^128, so this test
  // sees exactly the sums that overflow.
  if (std::fabs(s) >= detail::TWO_POW_128) return detail::overflow_to_infinity(static_cast<float>(s));
  // The exact sum is s + err (two-sum).
  const double yy = s - x;
  const double err = (x - (s - yy)) + (y - yy);
  const float cut = detail::cut_to_float(s);
  // No float lies strictly between the exact sum and s, so cutting s cuts the
  // exact sum, except when s is itself a float and the exact sum is smaller
  // in magnitude: then the result is the float below s.
  if (static_cast<double>(cut) == s && err != 0.0 && std::signbit(err) != std::signbit(s))
    return detail::step_toward_zero(cut);
  return cut;
}

}  // namespace custom_float
