// Single-precision steps of the hardware arithmetic on f32 bit patterns, and
// the process-wide guard that proves round-toward-zero works before any
// truncated result is used.
#pragma once

#include <bit>
#include <cstdint>

namespace quarn2_compiler_core::hw::vm::bit_accurate::primitives {

inline std::uint32_t f32_bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// A subnormal value becomes the zero of its sign; any other value is unchanged.
inline float flush(float x) {
  const std::uint32_t b = f32_bits(x);
  return (b & 0x7F800000u) == 0 ? std::bit_cast<float>(b & 0x80000000u) : x;
}

inline constexpr std::uint32_t CANONICAL_NAN = 0x7FC00000u;

// Any NaN becomes the canonical NaN 0x7FC00000.
inline float canonical_nan(float x) {
  return (f32_bits(x) & 0x7FFFFFFFu) > 0x7F800000u ? std::bit_cast<float>(CANONICAL_NAN) : x;
}

// Clears the low 13 bits, leaving 10 fraction bits.
inline float cut(float x) { return std::bit_cast<float>(f32_bits(x) & ~0x1FFFu); }

// The truncation self-test, run once per process on the first force. A
// failing self-test stops the forcing operation, and every later one.
struct CustomFloat {
  void force() const;
};

inline constexpr CustomFloat CUSTOM_FLOAT{};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::primitives
