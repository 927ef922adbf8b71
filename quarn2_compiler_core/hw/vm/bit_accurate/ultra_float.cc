#include "quarn2_compiler_core/hw/vm/bit_accurate/ultra_float.h"

#include <algorithm>
#include <bit>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::ultra_float {

namespace {

// Shifts on 64-bit significands. Shifting by 64 or more is undefined in C++,
// so those amounts are handled explicitly: everything is shifted out.
std::int64_t shl(std::int64_t v, std::uint64_t n) {
  return n >= 64 ? 0 : static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << n);
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// Leading bits equal to the sign bit over the 64-bit word: 64 for 0 and -1.
std::uint32_t leading_sign_bits(std::int64_t v) {
  const auto x = static_cast<std::uint64_t>(v ^ (v >> 63));
  return static_cast<std::uint32_t>(std::countl_zero(x));
}

// The element operations are forced inline into the loops over blocks and
// the tree, where the Ultrascale matrix-vector product spends its time.
[[gnu::always_inline]] inline UltraFloat mult(const UltraFloat& a, const UltraFloat& b, std::uint32_t exp_shift) {
  const std::int32_t bias_step = std::int32_t{1} << (7 - exp_shift);
  const std::int32_t limit = std::int32_t{1} << (8 - exp_shift);
  const std::int32_t g = static_cast<std::int32_t>(a.exp + b.exp + 1) - bias_step;
  UltraFloat r;
  r.mant =
      g >= 0 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(a.mant) * static_cast<std::uint64_t>(b.mant)) : 0;
  r.exp = g > 0 ? static_cast<std::uint32_t>(g) & static_cast<std::uint32_t>(limit - 1) : 0;
  r.special = g >= limit || a.special || b.special;
  return r;
}

UltraParams add_params(const UltraParams& a, const UltraParams& b) {
  return {a.exp_shift, std::max(a.mant_int, b.mant_int) + 1, std::max(a.mant_frac, b.mant_frac)};
}

[[gnu::always_inline]] inline UltraFloat add(const UltraFloat& a, const UltraParams& pa, const UltraFloat& b,
                                             const UltraParams& pb) {
  const std::uint32_t mi = std::max(pa.mant_int, pb.mant_int);
  const std::uint32_t mf = std::max(pa.mant_frac, pb.mant_frac);
  const std::int64_t ma = shl(a.mant, mf - pa.mant_frac);
  const std::int64_t mb = shl(b.mant, mf - pb.mant_frac);
  // The operand with the smaller exponent is aligned to the other; b on a tie.
  const bool shift_b = a.exp >= b.exp;
  const std::int64_t moved = shift_b ? mb : ma;
  const std::int64_t kept = shift_b ? ma : mb;
  const std::uint64_t distance = shift_b ? a.exp - b.exp : b.exp - a.exp;
  const std::uint64_t o = distance << pa.exp_shift;

  std::int64_t contribution = 0;
  std::int64_t correction = 0;
  if (o < 64) {
    contribution = moved >> o;
    // Negative contributions round to nearest, ties upward: add back the
    // highest bit shifted out. Beyond the field that bit is a sign bit.
    if (moved < 0 && o >= 1) correction = o <= mi + mf + 2 ? (moved >> (o - 1)) & 1 : 1;
  }
  return {wrapping_add(wrapping_add(kept, correction), contribution), std::max(a.exp, b.exp), a.special || b.special};
}

[[gnu::always_inline]] inline void resignificant_one(UltraFloat& v, const UltraParams& p, std::uint32_t limit) {
  // Whole exponent steps of headroom inside the field (unsigned arithmetic).
  std::uint32_t h = (p.mant_int + p.mant_frac + leading_sign_bits(v.mant) - 65) / (std::uint32_t{1} << p.exp_shift);
  h = std::min({h, limit, v.exp});
  v.mant = shl(v.mant, static_cast<std::uint64_t>(h) << p.exp_shift);
  v.exp -= h;
}

template <int FRACTION_BITS>
UltraFloatBlock convert(std::span<const float> values) {
  UltraFloatBlock block{{}, {0, 2, FRACTION_BITS}};
  block.values.reserve(values.size());
  for (float x : values) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const std::uint32_t e = (bits >> 23) & 0xFF;
    const std::uint32_t fraction = (bits & 0x7FFFFF) >> (23 - FRACTION_BITS);
    std::int64_t mant = (e != 0 ? std::int64_t{1} << FRACTION_BITS : 0) + fraction;
    if (bits >> 31) mant = -mant;
    block.values.push_back({mant, e, e == 255});
  }
  return block;
}

}  // namespace

std::string UltraParams::debug() const {
  return base::DebugStruct("UltraParams")
      .field("exp_shift", exp_shift)
      .field("mant_int", mant_int)
      .field("mant_frac", mant_frac)
      .finish();
}

std::string UltraFloat::debug() const {
  return base::DebugStruct("UltraFloat").field("mant", mant).field("exp", exp).field("special", special).finish();
}

std::string UltraFloatBlock::debug() const {
  return base::DebugStruct("UltraFloatBlock").field("values", values).field("params", params).finish();
}

UltraFloatBlock UltraFloatBlock::from_bf16(std::span<const float> values) { return convert<7>(values); }

UltraFloatBlock UltraFloatBlock::from_f32(std::span<const float> values) { return convert<23>(values); }

UltraFloatBlock UltraFloatBlock::ultra_mult(const UltraFloatBlock& a, const UltraFloatBlock& b) {
  base::assert_eq(a.params.exp_shift, b.params.exp_shift, "ultra_mult needs equal exp_shift");
  const std::size_t n = std::min(a.values.size(), b.values.size());
  UltraFloatBlock out{
      {}, {a.params.exp_shift, a.params.mant_int + b.params.mant_int, a.params.mant_frac + b.params.mant_frac}};
  out.values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.values.push_back(mult(a.values[i], b.values[i], a.params.exp_shift));
  return out;
}

UltraFloatBlock UltraFloatBlock::ultra_add(const UltraFloatBlock& a, const UltraFloatBlock& b) {
  const std::size_t n = std::min(a.values.size(), b.values.size());
  UltraFloatBlock out{{}, add_params(a.params, b.params)};
  out.values.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.values.push_back(add(a.values[i], a.params, b.values[i], b.params));
  return out;
}

UltraFloatBlock UltraFloatBlock::shift_exp(std::uint32_t k) const {
  const std::uint32_t e = params.exp_shift;
  UltraFloatBlock out{values, {e + k, params.mant_int, params.mant_frac + (1u << (e + k)) - (1u << e)}};
  for (UltraFloat& v : out.values) {
    // The exponent bits that leave the coarser field move into the significand.
    const std::uint32_t low = v.exp & ((1u << k) - 1);
    v.mant = shl(v.mant, (static_cast<std::uint64_t>(low) << e) % 64);
    v.exp >>= k;
  }
  return out;
}

UltraFloatBlock UltraFloatBlock::resignificant(std::uint32_t limit) const {
  UltraFloatBlock out = *this;
  for (UltraFloat& v : out.values) resignificant_one(v, params, limit);
  return out;
}

UltraFloatBlock UltraFloatBlock::deshift_exp(std::uint32_t a) const {
  base::check(a <= params.exp_shift, "assertion failed: a <= self.params.exp_shift");
  const std::uint32_t e = params.exp_shift;
  const std::uint32_t width = params.mant_int + params.mant_frac;
  UltraFloatBlock out = resignificant(width >> e);
  out.params.exp_shift = e - a;
  const std::uint32_t to_field_top = (65 - width) % 64;
  for (UltraFloat& v : out.values) {
    // Redundant sign bits inside the field, in finer exponent steps.
    const auto x = (static_cast<std::uint64_t>(v.mant) << to_field_top) ^ static_cast<std::uint64_t>(v.mant >> 63);
    const auto r = static_cast<std::uint32_t>(std::countl_zero(x));
    const std::uint32_t o = std::min(r >> (e - a), 1u << a) % (1u << a);
    v.exp = (v.exp + 1) * (1u << a) - o - 1;
    v.mant = shl(v.mant, static_cast<std::uint64_t>(o) << (e - a));
  }
  return out;
}

UltraFloatBlock UltraFloatBlock::round_mantissa(std::uint32_t mant_frac) const {
  base::check(mant_frac <= params.mant_frac, "assertion failed: mant_frac <= self.params.mant_frac");
  const std::uint32_t d = params.mant_frac - mant_frac;
  UltraFloatBlock out{values, {params.exp_shift, params.mant_int + 1, mant_frac}};
  if (d == 0) return out;
  for (UltraFloat& v : out.values) {
    if (d >= 64) {
      v.mant = 0;
      continue;
    }
    // Round to nearest; on a tie the kept part (bit d) decides: odd rounds up.
    const std::int64_t half = std::int64_t{1} << (d - 1);
    const std::int64_t bias = ((v.mant >> d) & 1) ? half : half - 1;
    v.mant = wrapping_add(v.mant, bias) >> d;
  }
  return out;
}

std::vector<std::uint64_t> UltraFloatBlock::to_brainfloat_bits(std::uint32_t total_width) const {
  base::check(params.mant_int >= 2, "assertion failed: self.params.mant_int >= 2");
  base::assert_eq(total_width, params.mant_int + params.mant_frac + 7, "brain float width");
  const std::uint32_t wd = params.mant_int + params.mant_frac;
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (const UltraFloat& v : values) {
    const std::uint64_t mag = v.mant < 0 ? 0 - static_cast<std::uint64_t>(v.mant) : static_cast<std::uint64_t>(v.mant);
    const std::uint64_t top = wd - 1 >= 64 ? 0 : mag >> (wd - 1);
    const std::uint64_t hidden = wd - 2 >= 64 ? 0 : (mag >> (wd - 2)) & 1;
    const std::uint64_t g = v.exp + params.mant_int - 2 + top;
    std::uint64_t exp_field = 0;
    if (top != 0 || hidden != 0) exp_field = (v.special || g >= 256) ? 255 : g;
    std::uint64_t fraction = 0;
    if (hidden != 0 && g != 0) {
      const std::uint64_t below_hidden = mag & ((std::uint64_t{1} << (wd - 2)) - 1);
      // Place the bits below the hidden bit so that they start at bit 54.
      fraction = total_width <= 64 ? below_hidden << (64 - total_width) : below_hidden >> (total_width - 64);
    }
    const std::uint64_t sign = v.mant < 0 ? std::uint64_t{1} << 63 : 0;
    out.push_back(sign | exp_field << 55 | fraction);
  }
  return out;
}

std::pair<UltraFloat, UltraParams> UltraFloatBlock::adder_tree_rec(std::vector<UltraFloat> values, UltraParams params) {
  base::check(std::has_single_bit(values.size()), "assertion failed: values.len().is_power_of_two()");
  // The balanced tree bottom-up, in place: level j sums pairs of the sums of
  // 2^(j-1) elements, and even levels (trailing zeros of the subtree size)
  // are normalised by one step.
  std::size_t n = values.size();
  for (unsigned level = 1; n > 1; ++level, n /= 2) {
    const UltraParams summed = add_params(params, params);
    for (std::size_t i = 0; i < n / 2; ++i) {
      values[i] = add(values[2 * i], params, values[2 * i + 1], params);
      if (level % 2 == 0) resignificant_one(values[i], summed, 1);
    }
    params = summed;
  }
  return {values[0], params};
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::ultra_float
