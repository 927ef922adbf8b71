/*
 * Combines, normalises and lowers node clamps. compose_clamps first handles the two cases where
 * the inner range lies wholly beside the outer one, then intersects the bounds. canonical_clamp
 * drops NaN bounds and collapses crossed bounds onto the upper one. clamp_setting turns a clamp
 * into the hardware clamp-store setting: it fills absent bounds with infinities, then either
 * rounds them to bf16 or, for single precision, flags whether bf16 could hold them.
 */
#include "quarn2_compiler_core/gir/model/clamp.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

namespace quarn2_compiler_core::gir {

NodeClamp compose_clamps(const NodeClamp& outer, const NodeClamp& inner) {
  // Everything inner lets through lies below outer's range: all of it is
  // raised to outer's minimum.
  if (outer.min && inner.max && *outer.min > *inner.max) return {outer.min, outer.min};
  // ... or above it: all of it is lowered to outer's maximum.
  if (outer.max && inner.min && *inner.min > *outer.max) return {outer.max, outer.max};
  NodeClamp out;
  if (outer.min && inner.min) {
    // With both minimums set, the larger one wins. For example, outer 2 and inner 0 give 2, and a
    // NaN outer.min compares false, so inner's bound is kept.
    out.min = *outer.min > *inner.min ? outer.min : inner.min;
  } else {
    out.min = outer.min ? outer.min : inner.min;
  }
  if (outer.max && inner.max) {
    // Mirror of the minimum case, so the smaller maximum wins: outer 10 and inner 12 give 10.
    out.max = *outer.max < *inner.max ? outer.max : inner.max;
  } else {
    out.max = outer.max ? outer.max : inner.max;
  }
  return out;
}

NodeClamp canonical_clamp(std::optional<float> min, std::optional<float> max) {
  if (min && std::isnan(*min)) min.reset();
  if (max && std::isnan(*max)) max.reset();
  if (min && max && *min > *max) min = max;
  return {min, max};
}

hw::core::ClampConfig clamp_setting(const NodeClamp& clamp, precision::ActivationPrecision precision) {
  using hw::vm::bit_accurate::rounding::round_bf16_quiet;
  hw::core::ClampConfig c;
  // Absent bounds become infinities, so the setting always holds two floats.
  c.min = clamp.min.value_or(-std::numeric_limits<float>::infinity());
  c.max = clamp.max.value_or(std::numeric_limits<float>::infinity());
  if (precision == precision::ActivationPrecision::F32) {
    auto not_bf16 = [&](float v) {
      // Compares bit patterns, not values, so a bound counts as bf16 only when rounding leaves
      // every bit unchanged.
      return std::bit_cast<std::uint32_t>(round_bf16_quiet(v)) != std::bit_cast<std::uint32_t>(v);
    };
    c.f32_bounds = not_bf16(c.min) || not_bf16(c.max);
  } else {
    c.min = round_bf16_quiet(c.min);
    c.max = round_bf16_quiet(c.max);
  }
  return c;
}

}  // namespace quarn2_compiler_core::gir
