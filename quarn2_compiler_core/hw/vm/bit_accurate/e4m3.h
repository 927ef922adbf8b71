// The 8-bit float of fp8 weights: sign, 4 exponent bits (bias 7), 3 mantissa
// bits, no infinities; 0x7F and 0xFF are the only NaN patterns and 448 is the
// largest magnitude.
#pragma once

#include <cstdint>
#include <string>

#include "base/report.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::e4m3 {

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
