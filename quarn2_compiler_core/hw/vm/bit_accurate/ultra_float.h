// Wide floating-point blocks: the number format in which one FPGA family sums
// matrix-vector products. Products stay exact and sums widen instead of
// rounding; the exponent moves in coarse steps of 2^exp_shift binary orders so
// that significands can be aligned by whole steps.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quarn2_compiler_core::hw::vm::bit_accurate::ultra_float {

struct UltraParams {
  // E: one exponent step is 2^E binary orders; the exponent field has 8 - E
  // bits and the bias 2^(7 - E) - 1.
  std::uint32_t exp_shift;
  // Integer bits of the significand field, sign included.
  std::uint32_t mant_int;
  // Fraction bits of the significand field.
  std::uint32_t mant_frac;

  friend bool operator==(const UltraParams&, const UltraParams&) = default;
  std::string debug() const;
};

// mant x 2^-mant_frac x 2^(2^E x (exp - bias)) unless special.
struct UltraFloat {
  std::int64_t mant;
  std::uint32_t exp;
  // Infinite or not a number, or the exponent overflowed.
  bool special;

  friend bool operator==(const UltraFloat&, const UltraFloat&) = default;
  std::string debug() const;
};

struct UltraFloatBlock {
  std::vector<UltraFloat> values;
  UltraParams params;

  // bf16 values (f32 patterns): 7 fraction bits, params (0, 2, 7).
  static UltraFloatBlock from_bf16(std::span<const float> values);
  // Full f32 values: 23 fraction bits, params (0, 2, 23).
  static UltraFloatBlock from_f32(std::span<const float> values);

  // Element-wise operations on two blocks cover the shorter one.
  // Exact products; params (E, mant_int a + b, mant_frac a + b).
  static UltraFloatBlock ultra_mult(const UltraFloatBlock& a, const UltraFloatBlock& b);
  // Sums aligned at the larger exponent; params (E of a, max mant_int + 1,
  // max mant_frac).
  static UltraFloatBlock ultra_add(const UltraFloatBlock& a, const UltraFloatBlock& b);
  // Exponent steps 2^k times coarser; params (E + k, mant_int,
  // mant_frac + 2^(E + k) - 2^E).
  UltraFloatBlock shift_exp(std::uint32_t k) const;
  // Exponent steps 2^a times finer; params (E - a, mant_int, mant_frac).
  UltraFloatBlock deshift_exp(std::uint32_t a) const;
  // Normalises leftwards by at most `limit` whole exponent steps.
  UltraFloatBlock resignificant(std::uint32_t limit) const;
  // Keeps `mant_frac` fraction bits, round to nearest, ties to even; params
  // (E, mant_int + 1, mant_frac).
  UltraFloatBlock round_mantissa(std::uint32_t mant_frac) const;
  // Each element as a float of 1 sign, 8 exponent and 55 fraction bits, whose
  // top 16 bits are the value truncated to bf16. `total_width` must be
  // mant_int + mant_frac + 7; for blocks with E = 0.
  std::vector<std::uint64_t> to_brainfloat_bits(std::uint32_t total_width) const;

  // The sum of a power-of-two number of elements as a balanced tree of
  // ultra_add, normalised by one step after every second level.
  static std::pair<UltraFloat, UltraParams> adder_tree_rec(std::vector<UltraFloat> values, UltraParams params);

  std::string debug() const;
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::ultra_float
