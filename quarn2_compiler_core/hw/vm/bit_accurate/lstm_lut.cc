#include "quarn2_compiler_core/hw/vm/bit_accurate/lstm_lut.h"

#include <cmath>
#include <limits>

namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut {

namespace {

// The tables are defined by the platform's math library. Calling through
// volatile pointers (and building this file without builtins) keeps the
// compiler from substituting its own, differently rounded, evaluations.
float (*volatile const platform_expf)(float) = ::expf;
float (*volatile const platform_tanhf)(float) = ::tanhf;
float (*volatile const platform_exp2f)(float) = ::exp2f;
double (*volatile const platform_exp2)(double) = ::exp2;

// Round to nearest, ties to even, keeping `fraction_bits` fraction bits.
float round_fraction(float y, int fraction_bits) {
  const int drop = 23 - fraction_bits;
  const auto bits = std::bit_cast<std::uint32_t>(y);
  const std::uint32_t half = (std::uint32_t{1} << (drop - 1)) - 1;
  const std::uint32_t odd = (bits >> drop) & 1;
  return std::bit_cast<float>((bits + half + odd) & ~((std::uint32_t{1} << drop) - 1));
}

std::vector<float> sigmoid_entries(int fraction_bits) {
  std::vector<float> table(2048);
  for (int i = 0; i < 2048; ++i) {
    const int m = i % 128;
    const int k = (i / 128) % 8;
    const float scale = k >= 1 ? std::ldexp(1.0f, k - 10) : 0x1p-9f;
    int a = k >= 1 ? 128 + m : m;
    if (i >= 1024) a = -a;
    const float x = scale * static_cast<float>(a);
    const float y = 1.0f / (platform_expf(-x) + 1.0f);
    table[static_cast<std::size_t>(i)] = round_fraction(y, fraction_bits);
  }
  return table;
}

// Rust-style float-to-integer conversion: truncation, NaN and negatives give
// 0, values beyond the range give the largest value.
template <class F>
std::uint32_t saturating_u32(F v) {
  if (!(v > 0)) return 0;
  if (v >= static_cast<F>(4294967296.0)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

namespace detail {

ActivationLut build_sigmoid_lut() { return {Const{1.0f}, Const{0.0f}, sigmoid_entries(11), 5}; }

HighPrecisionLut build_sigmoid_lut_hi() { return {Const{1.0f}, Const{0.0f}, sigmoid_entries(16), 5}; }

ActivationLut build_tanh_lut() {
  std::vector<float> table(1024);
  for (int i = 0; i < 1024; ++i) {
    const int m = i % 128;
    const int k = i / 128;
    const int a = k >= 1 ? 128 + m : m;
    const float x = std::ldexp(1.0f, k + (k == 0 ? 1 : 0) - 12) * static_cast<float>(a);
    table[static_cast<std::size_t>(i)] = round_fraction(platform_tanhf(x), 11);
  }
  return {Const{1.0f}, OddSymmetric{}, std::move(table), 3};
}

std::array<std::uint32_t, 256> build_exp2_high_lut() {
  std::array<std::uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const double y = platform_exp2(static_cast<double>(i) * 0x1p-8);
    table[static_cast<std::size_t>(i)] = saturating_u32(std::round((y - std::trunc(y)) * 0x1p20));
  }
  return table;
}

std::array<std::uint32_t, 256> build_exp2_low_lut() {
  std::array<std::uint32_t, 256> table{};
  for (int i = 0; i < 256; ++i) {
    const float y = platform_exp2f(static_cast<float>(i) * 0x1p-16f);
    table[static_cast<std::size_t>(i)] = saturating_u32((y - std::trunc(y)) * 0x1p23f);
  }
  return table;
}

}  // namespace detail

float lookup_sigmoid_hi(float x) { return SIGMOID_LUT_HI->eval(x); }

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::lstm::lut
