// Test-only shorthands between floats and their bit patterns.
#pragma once

#include <bit>
#include <cstdint>

namespace quarn2_compiler_core::hw::vm::bit_accurate::test_bits {

inline std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
// The brain float whose upper half is `word`.
inline float bf16(std::uint16_t word) { return from_bits(std::uint32_t{word} << 16); }

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::test_bits
