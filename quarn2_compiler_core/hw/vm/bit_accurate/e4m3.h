// The 8-bit float of fp8 weights: sign, 4 exponent bits (bias 7), 3 mantissa
// bits, no infinities; 0x7F and 0xFF are the only NaN patterns and 448 is the
// largest magnitude.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/report.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::e4m3 {

// The largest magnitude E4M3 holds; larger magnitudes saturate to it.
inline constexpr float LARGEST = 448.0f;

// Whether E4M3 stores every value without saturating: each is finite and of
// magnitude at most LARGEST, so storing it only rounds it.
bool holds(std::span<const float> values);

class E4M3 {
 public:
  constexpr explicit E4M3(std::uint8_t bits) : bits_(bits) {}

  // The nearest E4M3 value: ties to even, gradual underflow, saturation at
  // +-448. Infinities and NaNs fail.
  static base::Result<E4M3> from_f32(float value);
  // The exact value; the NaN patterns fail.
  base::Result<float> to_f32() const;

  std::uint8_t bits() const { return bits_; }
  friend bool operator==(const E4M3&, const E4M3&) = default;
  std::string debug() const;

 private:
  std::uint8_t bits_;
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::e4m3
