#include "custom_float/truncated.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#if !defined(__x86_64__)
#include <cfenv>
#endif

namespace custom_float {

using detail::overflow_to_infinity;

#if defined(__x86_64__)

namespace {
// MXCSR images: all exceptions masked, status flags clear, denormals honoured;
// rounding toward zero and the round-to-nearest default.
constexpr std::uint32_t MXCSR_TOWARD_ZERO = 0x7F80;
constexpr std::uint32_t MXCSR_NEAREST = 0x1F80;
constexpr std::uint32_t MXCSR_OVERFLOW_FLAG = 1u << 3;
}  // namespace

// The mode switch, the operation, the flag read and the restore are one asm
// statement, so the compiler can neither move other arithmetic into the
// round-toward-zero window nor fold the operation at compile time.
float truncated_add(float a, float b) {
  std::uint32_t status;
  const std::uint32_t toward_zero = MXCSR_TOWARD_ZERO, nearest = MXCSR_NEAREST;
  asm volatile(
      "ldmxcsr %[tz]\n\t"
      "addss %[b], %[a]\n\t"
      "stmxcsr %[st]\n\t"
      "ldmxcsr %[rn]"
      : [a] "+x"(a), [st] "=m"(status)
      : [b] "x"(b), [tz] "m"(toward_zero), [rn] "m"(nearest));
  return (status & MXCSR_OVERFLOW_FLAG) ? overflow_to_infinity(a) : a;
}

float truncated_mul(float a, float b) {
  std::uint32_t status;
  const std::uint32_t toward_zero = MXCSR_TOWARD_ZERO, nearest = MXCSR_NEAREST;
  asm volatile(
      "ldmxcsr %[tz]\n\t"
      "mulss %[b], %[a]\n\t"
      "stmxcsr %[st]\n\t"
      "ldmxcsr %[rn]"
      : [a] "+x"(a), [st] "=m"(status)
      : [b] "x"(b), [tz] "m"(toward_zero), [rn] "m"(nearest));
  return (status & MXCSR_OVERFLOW_FLAG) ? overflow_to_infinity(a) : a;
}

#else

// Other processors go through <cfenv>; this file is built with
// -frounding-math so the operation is neither folded nor moved across the
// mode changes, and the operands are volatile for the same reason.
namespace {
template <class Op>
float with_toward_zero(float a, float b, Op op) {
  volatile float va = a, vb = b;
  std::feclearexcept(FE_ALL_EXCEPT);
  std::fesetround(FE_TOWARDZERO);
  volatile float r = op(va, vb);
  const bool overflow = std::fetestexcept(FE_OVERFLOW) != 0;
  std::fesetround(FE_TONEAREST);
  std::feclearexcept(FE_ALL_EXCEPT);
  return overflow ? overflow_to_infinity(r) : r;
}
}  // namespace

float truncated_add(float a, float b) {
  return with_toward_zero(a, b, [](float x, float y) { return x + y; });
}
float truncated_mul(float a, float b) {
  return with_toward_zero(a, b, [](float x, float y) { return x * y; });
}

#endif

base::Result<void> fpu_truncation_check() {
  // Volatile operands keep the ordinary operations at run time, after the
  // truncated ones, where they show whether rounding to nearest is back.
  volatile float one_tenth = 0.1f, two_tenths = 0.2f;

  const float sum = truncated_add(one_tenth, two_tenths);
  if (std::bit_cast<std::uint32_t>(sum) != 0x3E999999)
    return base::errorf("truncated_add: {} != 0.29999998, truncation mode failed", sum);
  const float plain_sum = one_tenth + two_tenths;
  if (std::bit_cast<std::uint32_t>(plain_sum) != 0x3E99999A)
    return base::error("add(0.1, 0.2) != 0.3, rounding mode not set back");

  const float product = truncated_mul(one_tenth, two_tenths);
  if (std::bit_cast<std::uint32_t>(product) != 0x3CA3D70A)
    return base::errorf("truncated_mul: {} != 0.02, truncation mode failed", product);
  const float plain_product = one_tenth * two_tenths;
  if (std::bit_cast<std::uint32_t>(plain_product) != 0x3CA3D70B)
    return base::error("mul(0.1, 0.2) != 0.020000001, rounding mode not set back");
  return {};
}

}  // namespace custom_float
