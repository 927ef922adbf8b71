#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "base/stop.h"
#include "custom_float/truncated.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/pointwise.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/primitives.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/ultra_float.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::mxv {

namespace {

using primitives::canonical_nan;
using primitives::cut;
using primitives::flush;
using ultra_float::UltraFloatBlock;

bool is_nan(float x) { return (primitives::f32_bits(x) & 0x7FFFFFFFu) > 0x7F800000u; }

// The adders between leaves and after the tree: flushed operands, round to
// nearest, NaNs made canonical, the sum flushed.
float tree_add(float a, float b) { return flush(canonical_nan(flush(a) + flush(b))); }

// Truncated results carry 10 fraction bits: a NaN becomes canonical, any
// other value is cut.
float cut_or_nan(float x) { return is_nan(x) ? std::bit_cast<float>(primitives::CANONICAL_NAN) : cut(x); }

float versal_cascade(std::span<const float> x, std::span<const float> w, float acc) {
  for (std::size_t i = 0; i < 8; ++i) {
    const float p = flush(canonical_nan(flush(x[i]) * flush(w[i])));
    acc = flush(canonical_nan(flush(acc) + p));
  }
  return acc;
}

float agilex_cascade(std::span<const float> x, std::span<const float> w, float acc) {
  // The round-toward-zero operations are the software ones, held equal to the
  // control-register operations by the tests; the guard still proves the
  // processor's rounding mode once per process, as before any truncated result.
  primitives::CUSTOM_FLOAT.force();
  for (std::size_t j = 0; j < 16; j += 2) {
    const float p0 = cut_or_nan(custom_float::truncated_mul_emulated(flush(x[j]), flush(w[j])));
    const float p1 = cut_or_nan(custom_float::truncated_mul_emulated(flush(x[j + 1]), flush(w[j + 1])));
    const float s = cut_or_nan(custom_float::truncated_add_emulated(flush(p0), flush(p1)));
    acc = tree_add(acc, s);
  }
  return acc;
}

std::vector<float> eval_ultrascale(std::span<const float> input, WeightView weights, std::span<const float> inner,
                                   std::span<const float> outer) {
  const UltraFloatBlock x = UltraFloatBlock::from_bf16(input);
  UltraFloatBlock sums{{}, {}};
  sums.values.reserve(weights.rows);
  for (std::size_t r = 0; r < weights.rows; ++r) {
    UltraFloatBlock p = UltraFloatBlock::ultra_mult(x, UltraFloatBlock::from_bf16(weights.row(r)));
    // A product of two 8-bit significands needs one integer bit less than the
    // sum of the operands' fields.
    p.params.mant_int -= 1;
    p = p.shift_exp(3);
    const auto [sum, params] = UltraFloatBlock::adder_tree_rec(std::move(p.values), p.params);
    sums.values.push_back(sum);
    if (r == 0) sums.params = params;
  }
  if (sums.values.empty()) base::index_out_of_bounds(0, 0);

  UltraFloatBlock start = UltraFloatBlock::from_f32(inner).shift_exp(3).round_mantissa(21);
  const UltraFloatBlock total = UltraFloatBlock::ultra_add(sums, start).deshift_exp(3);
  const auto k = static_cast<std::uint32_t>(std::countr_zero(input.size()));
  const std::vector<std::uint64_t> words = total.to_brainfloat_bits(32 + k);

  const std::size_t n = std::min({weights.rows, inner.size(), outer.size()});
  std::vector<float> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto row = static_cast<std::uint32_t>(words[r] >> 48) << 16;
    const std::uint32_t acc = std::bit_cast<std::uint32_t>(outer[r]) & 0xFFFF0000u;
    out[r] = pointwise::brain_add(std::bit_cast<float>(row), std::bit_cast<float>(acc));
  }
  return out;
}

}  // namespace

std::size_t cascade_length(Fabric fabric) {
  switch (fabric) {
    case Fabric::Agilex:
      return 16;
    case Fabric::Versal:
      return 8;
    case Fabric::Ultrascale:
      return 1;
  }
  base::unreachable();
}

float DotProductCascade::eval(Fabric fabric, std::span<const float> x, std::span<const float> w, float acc) {
  switch (fabric) {
    case Fabric::Agilex:
      return agilex_cascade(x, w, acc);
    case Fabric::Versal:
      return versal_cascade(x, w, acc);
    case Fabric::Ultrascale:
      base::stop("Ultrascale does not use DotProductCascade");
  }
  base::unreachable();
}

float AdderTree::eval_rec(Fabric fabric, std::span<const float> x, std::span<const float> w, float start) {
  const std::size_t len = x.size();
  if (len == 0) base::stop("explicit panic");
  const std::size_t m = cascade_length(fabric);
  if (len == m) return DotProductCascade::eval(fabric, x, w.first(m), start);
  const std::size_t chunks = len / m;
  const std::size_t left_len = m * ((chunks + 1) / 2);
  const float left = eval_rec(fabric, x.first(left_len), w.first(left_len), start);
  const float right = eval_rec(fabric, x.subspan(left_len), w.subspan(left_len), 0.0f);
  return tree_add(left, right);
}

std::vector<float> MxV::eval_unchecked(Fabric fabric, std::span<const float> input, WeightView weights,
                                       std::span<const float> inner, std::span<const float> outer) {
  if (fabric == Fabric::Ultrascale) return eval_ultrascale(input, weights, inner, outer);
  const std::size_t mask = cascade_length(fabric) - 1;
  std::vector<float> out;
  out.reserve(weights.rows);
  for (std::size_t r = 0; r < weights.rows; ++r) {
    const float start = base::at(inner, r);
    const std::span<const float> row = weights.row(r);
    base::assert_eq(input.size(), row.size());
    base::assert_eq(row.size() & mask, std::size_t{0});
    const float sum = AdderTree::eval_rec(fabric, input, row, start);
    out.push_back(tree_add(sum, base::at(outer, r)));
  }
  return out;
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::mxv
