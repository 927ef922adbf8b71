/*
 * Builds the lookup tables of the pointwise unit's activation functions and maps each
 * `ActivationFunction` to its table. `build` fills 2048 entries: for each entry it decodes the
 * entry's input with `lut_input`, evaluates the function in single precision and rounds the result
 * to bf16. It then hands the table, the exponent offset, both saturations and the function itself
 * to `PafConfig::with_lut`. `paf_config` keeps one table per function kind, with Gelu split by
 * `approximate_`. `GirActivationFunctions` assigns each distinct function the index it has in the
 * GIR's list.
 */
#include "quarn2_compiler_core/gir/model/activation_functions.h"

#include <cmath>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"

namespace quarn2_compiler_core::gir::activation_functions {

namespace {

using hw::paf::PafConfig;
using hw::paf::PafSaturation;

constexpr unsigned EXP_BITS = 3;
constexpr unsigned MANT_BITS = 7;
// 1 sign bit + 3 exponent bits + 7 mantissa bits give 1 << 11 = 2048 entries.
constexpr std::size_t LUT_LEN = std::size_t{1} << (EXP_BITS + MANT_BITS + 1);

// Each function is evaluated exactly as written, operation by operation in
// single precision; the table entries are those values rounded to bf16.
float tanh_fn(float x) { return std::tanh(x); }
float sigmoid_fn(float x) { return 1.0f / (std::exp(-x) + 1.0f); }
// Above 20 the input itself is returned, so `exp` is never evaluated on large inputs.
float softplus_fn(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }
float gelu_exact_fn(float x) { return (0.5f * x) * (std::erf(x / 1.4142135f) + 1.0f); }
float gelu_approx_fn(float x) {
  return (0.5f * x) * (std::tanh((x + ((x * x) * x) * 0.044715f) * 0.7978845f) + 1.0f);
}
float silu_fn(float x) { return (1.0f / (std::exp(-x) + 1.0f)) * x; }

// `negative` and `positive` say what the config yields past the table on each side. The tests show
// sigmoid giving 0 and 1 there, and silu passing large positive inputs through unchanged.
PafConfig build(float (*fn)(float), std::int8_t exponent_offset, PafSaturation negative, PafSaturation positive) {
  std::vector<float> lut(LUT_LEN);
  for (std::size_t i = 0; i < LUT_LEN; ++i) {
    base::check(i < LUT_LEN, "assertion failed: index < (1 << (EXP_BITS + MANT_BITS + 1))");
    lut[i] = hw::vm::bit_accurate::rounding::round_bf16(fn(lut_input(i, exponent_offset)));
  }
  return PafConfig::with_lut(negative, positive, std::move(lut), exponent_offset, fn);
}

}  // namespace

// Exponent field 0 uses the mantissa without its implicit leading bit and shifts one step higher,
// like a subnormal. Example, index 640 at offset 4: sign 0, e = 5, q = 0, m = 128, n = 5 + 4 - 15
// = -6, x = 128·2⁻⁶ = 2.0. Example, index 64 at offset 3: e = 0, q = 64, m = 64, n = 0 + 3 - 15 +
// 1 = -11, x = 0.03125.
float lut_input(std::size_t index, std::int8_t exponent_offset) {
  const bool negative = (index >> (EXP_BITS + MANT_BITS)) & 1;
  const int e = static_cast<int>((index >> MANT_BITS) & ((1u << EXP_BITS) - 1));
  const int q = static_cast<int>(index & ((1u << MANT_BITS) - 1));
  const int m = e == 0 ? q : (1 << MANT_BITS) + q;
  const int n = e + exponent_offset - 15 + (e == 0 ? 1 : 0);
  const float x = std::ldexp(static_cast<float>(m), n);
  // Negating rather than multiplying keeps the sign of zero, so index 1024 decodes to -0.0.
  return negative ? -x : x;
}

PafConfig tanh_paf_config() { return build(tanh_fn, 3, PafSaturation::Const(-1.0f), PafSaturation::Const(1.0f)); }
PafConfig sigmoid_paf_config() {
  return build(sigmoid_fn, 4, PafSaturation::Const(0.0f), PafSaturation::Const(1.0f));
}
PafConfig softplus_paf_config() {
  return build(softplus_fn, 4, PafSaturation::Const(0.0f), PafSaturation::Identity());
}
PafConfig gelu_exact_paf_config() {
  return build(gelu_exact_fn, 3, PafSaturation::Const(0.0f), PafSaturation::Identity());
}
PafConfig gelu_approx_paf_config() {
  return build(gelu_approx_fn, 3, PafSaturation::Const(0.0f), PafSaturation::Identity());
}
PafConfig silu_paf_config() { return build(silu_fn, 4, PafSaturation::Const(0.0f), PafSaturation::Identity()); }

const PafConfig& ActivationFunction::paf_config() const {
  // Function-local statics: built once, on first use, thread-safely.
  switch (kind_) {
    case Kind::Tanh: {
      static const PafConfig TANH_PAF_CONFIG = tanh_paf_config();
      return TANH_PAF_CONFIG;
    }
    case Kind::Sigmoid: {
      static const PafConfig SIGMOID_PAF_CONFIG = sigmoid_paf_config();
      return SIGMOID_PAF_CONFIG;
    }
    case Kind::Softplus: {
      static const PafConfig SOFTPLUS_PAF_CONFIG = softplus_paf_config();
      return SOFTPLUS_PAF_CONFIG;
    }
    case Kind::Gelu:
      // The two Gelu variants need separate statics because their tables differ.
      if (approximate_) {
        static const PafConfig GELU_APPROX_PAF_CONFIG = gelu_approx_paf_config();
        return GELU_APPROX_PAF_CONFIG;
      } else {
        static const PafConfig GELU_EXACT_PAF_CONFIG = gelu_exact_paf_config();
        return GELU_EXACT_PAF_CONFIG;
      }
    case Kind::Silu: {
      static const PafConfig SILU_PAF_CONFIG = silu_paf_config();
      return SILU_PAF_CONFIG;
    }
  }
  // Reached only if `kind_` holds a value outside the enumerators.
  base::unreachable();
}

std::string ActivationFunction::display() const {
  switch (kind_) {
    case Kind::Tanh: return "Tanh";
    case Kind::Sigmoid: return "Sigmoid";
    case Kind::Softplus: return "Softplus";
    case Kind::Gelu: return approximate_ ? "GeluApprox" : "Gelu";
    case Kind::Silu: return "Silu";
  }
  base::unreachable();
}

std::string ActivationFunction::debug() const {
  if (kind_ == Kind::Gelu) return base::DebugStruct("Gelu").field("approximate", approximate_).finish();
  return display();
}

// The search is linear and uses the defaulted equality, so Gelu with and without `approximate` are
// distinct entries. The new function is appended before the size check, so a list already at
// `max_paf` stops after growing. For example, with 3 entries and `max_paf` 3, adding a fourth
// stops.
std::uint32_t GirActivationFunctions::find_or_add(ActivationFunction f, std::size_t max_paf) {
  for (std::size_t i = 0; i < activation_funcs.size(); ++i)
    if (activation_funcs[i] == f) return static_cast<std::uint32_t>(i);
  activation_funcs.push_back(f);
  base::check(activation_funcs.size() <= max_paf, "assertion failed: self.activation_funcs.len() <= max_paf");
  return static_cast<std::uint32_t>(activation_funcs.size() - 1);
}

std::string GirActivationFunctions::debug() const {
  return base::DebugStruct("GirActivationFunctions").field("activation_funcs", activation_funcs).finish();
}

}  // namespace quarn2_compiler_core::gir::activation_functions
