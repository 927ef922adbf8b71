#include "quarn2_compiler_core/hw/vm/bit_accurate/clamp.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/debug.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::clamp {

namespace {

constexpr std::uint32_t SIGN = 0x80000000u;

// x > y as the comparator sees it: different signs order by sign; equal signs
// compare magnitudes strictly, the outcome inverted when both are negative.
bool above(std::uint32_t x, std::uint32_t y) {
  if ((x ^ y) & SIGN) return (x & SIGN) == 0;
  const bool greater = (x & ~SIGN) > (y & ~SIGN);
  return (x & SIGN) ? !greater : greater;
}

bool below(std::uint32_t x, std::uint32_t y) {
  if ((x ^ y) & SIGN) return (x & SIGN) != 0;
  const bool less = (x & ~SIGN) < (y & ~SIGN);
  return (x & SIGN) ? !less : less;
}

}  // namespace

float Clamp::eval(float x) const {
  if (std::isnan(x)) return x;
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if (above(bits, std::bit_cast<std::uint32_t>(max))) return max;
  if (below(bits, std::bit_cast<std::uint32_t>(min))) return min;
  return x;
}

std::vector<float> Clamp::eval_single(std::span<const float> values) const {
  std::vector<float> out;
  out.reserve(values.size());
  for (float x : values) out.push_back(eval(x));
  return out;
}

std::string Clamp::debug() const { return base::DebugStruct("Clamp").field("min", min).field("max", max).finish(); }

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::clamp
