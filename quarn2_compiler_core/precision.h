// Number formats of activations and stored weights. Memory elements of the
// accelerator are 16 bits wide: a bf16 value fills one, an f32 value two.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/stop.h"

namespace quarn2_compiler_core::precision {

// The underlying value is the number of bits a value count is shifted left by
// to count memory elements (0 for bf16, 1 for f32).
enum class ActivationPrecision : std::uint8_t { Bf16 = 0, F32 = 1 };

enum class WeightPrecision : std::uint8_t { Bf16 = 0, E4M3 = 1 };

// Variant names; these are both the debug and the JSON texts.
constexpr std::string_view name(ActivationPrecision p) {
  return p == ActivationPrecision::Bf16 ? "Bf16" : "F32";
}
constexpr std::string_view name(WeightPrecision p) {
  return p == WeightPrecision::Bf16 ? "Bf16" : "E4M3";
}

// Exact (case-sensitive) variant name to value.
constexpr std::optional<ActivationPrecision> parse_activation_precision(std::string_view s) {
  if (s == "Bf16") return ActivationPrecision::Bf16;
  if (s == "F32") return ActivationPrecision::F32;
  return std::nullopt;
}

// Values to 16-bit memory elements: n for bf16, 2n for f32.
constexpr std::size_t num_elements_to_num_memory_elements(ActivationPrecision p, std::size_t n) {
  return n << static_cast<unsigned>(p);
}

// Memory elements to values: the count for bf16, half of it for f32, where an
// odd count is a broken invariant.
inline std::size_t num_memory_elements_to_num_elements(ActivationPrecision p, std::size_t count) {
  if (p == ActivationPrecision::Bf16) return count;
  base::assert_eq(count % 2, std::size_t{0});
  return count / 2;
}

}  // namespace quarn2_compiler_core::precision

template <>
struct fmt::formatter<quarn2_compiler_core::precision::ActivationPrecision>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn2_compiler_core::precision::ActivationPrecision p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn2_compiler_core::precision::name(p), ctx);
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::precision::WeightPrecision>
    : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quarn2_compiler_core::precision::WeightPrecision p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn2_compiler_core::precision::name(p), ctx);
  }
};
