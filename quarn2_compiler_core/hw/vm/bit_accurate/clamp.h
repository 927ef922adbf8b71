// The clamp unit's comparison on f32 bit patterns.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace quarn2_compiler_core::hw::vm::bit_accurate::clamp {

struct Clamp {
  float min;
  float max;

  // One value: a NaN passes; above max gives max; otherwise below min gives
  // min; otherwise the value. Above and below compare sign and magnitude of
  // the bit patterns, so -0 is below +0 and NaN bounds are ordinary patterns.
  float eval(float x) const;
  // Every value of a single-precision block, in order.
  std::vector<float> eval_single(std::span<const float> values) const;

  std::string debug() const;
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::clamp
