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

// The vector helpers below take and return vectors by value; they are
// always inlined, so no call passes a vector in registers of one instruction
// set to code compiled for another.
#pragma GCC diagnostic ignored "-Wpsabi"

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

// ---- many rows at once ----------------------------------------------------
//
// The same operations as the row-by-row functions above, in the same order
// for every row, one row per vector lane (see panels.h), on f32 bit
// patterns. Every lane computes exactly what the scalar code computes for
// its row: each operation is the same IEEE single-precision operation,
// rounded to nearest, and the round-toward-zero steps are derived from
// round-to-nearest ones below.

using panels::PANEL_ROWS;
using panels::Panels;
using vectors::F32x8;
using vectors::I32x8;
using vectors::U32x8;
using vectors::f;
using vectors::u;
using vectors::when;

using vectors::canonical_nan;
using vectors::flush;

[[gnu::always_inline]] inline U32x8 cut_or_nan_v(U32x8 b) {
  return when(vectors::is_nan(b), U32x8{} + primitives::CANONICAL_NAN, b & ~0x1FFFu);
}
// tree_add of two vectors.
[[gnu::always_inline]] inline U32x8 tree_add_v(U32x8 a, U32x8 b) {
  return flush(canonical_nan(u(f(flush(a)) + f(flush(b)))));
}

// a + b rounded toward zero, for a and b without subnormals whose sum does
// not leave the finite range unless an operand is infinite (true of the
// cut products of bf16 values: they carry 11 significant bits). The sum
// rounded to nearest is exact or one step from the exact sum; the error of
// that rounding is exactly representable (Knuth's two-sum) and its sign
// tells whether the rounding went away from zero, in which case the
// truncated sum is the neighbour toward zero. A NaN stays a NaN, an
// infinite sum stays infinite, as in the truncated operation.
[[gnu::always_inline]] inline U32x8 add_toward_zero_v(U32x8 a, U32x8 b) {
  const F32x8 fa = f(a), fb = f(b);
  const F32x8 s = fa + fb;
  const F32x8 bb = s - fa;
  const F32x8 err = (fa - (s - bb)) + (fb - bb);
  const U32x8 sb = u(s);
  const I32x8 finite = (sb & 0x7F800000u) != 0x7F800000u;
  const I32x8 away = (err != 0.0f) & (((u(err) ^ sb) >> 31) != 0u);
  return sb - (std::bit_cast<U32x8>(finite & away) & 1u);
}

// The most leaves a row of the prepared path has, and the most rows and
// columns it takes; larger blocks (which no configuration has) go row by row.
constexpr std::size_t MAX_LEAVES = 8;
constexpr std::size_t MAX_ROWS = 64;
constexpr std::size_t MAX_COLS = 128;

// The order in which the tree of AdderTree::eval_rec adds the sums of its
// leaves [lo, hi): each step adds the sum held at `right` to the one at
// `left`, children before parents, so the whole lands at `lo`.
struct TreeStep {
  std::uint8_t left, right;
};
struct TreeOrder {
  TreeStep steps[MAX_LEAVES];
  std::size_t count = 0;

  void add(std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return;
    const std::size_t mid = lo + (hi - lo + 1) / 2;  // the odd leaf goes left
    add(lo, mid);
    add(mid, hi);
    steps[count++] = {static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(mid)};
  }
};

// Every row of a prepared block, one panel at a time: the leaves' sums (the
// cascades, each started from zero but the leftmost, which starts from
// `inner`), their tree, and the start value `outer` added last. `x` is the
// flushed input; `inner`, `outer` and `out` are padded to whole panels.
// Agilex products of bf16 values are exact wherever they are normal, so the
// truncated product is the one rounded to nearest; where a product is not
// normal it is flushed to the zero of its sign before the truncated sum
// either way.
template <bool AGILEX>
[[gnu::always_inline]] inline void panel_rows(const float* x, const Panels& w, const TreeOrder& tree,
                                              const float* inner, const float* outer, float* out) {
  constexpr std::size_t M = AGILEX ? 16 : 8;
  U32x8 sums[MAX_LEAVES];
  for (std::size_t p = 0; p < w.count(); ++p) {
    const float* panel = w.panel(p);
    for (std::size_t k = 0; k * M < w.cols; ++k) {
      U32x8 acc = k == 0 ? u(vectors::load(inner + p * PANEL_ROWS)) : U32x8{};
      for (std::size_t j = k * M; j < (k + 1) * M; j += AGILEX ? 2 : 1) {
        if constexpr (AGILEX) {
          const U32x8 p0 = cut_or_nan_v(u(vectors::load(panel + j * PANEL_ROWS) * x[j]));
          const U32x8 p1 = cut_or_nan_v(u(vectors::load(panel + (j + 1) * PANEL_ROWS) * x[j + 1]));
          acc = tree_add_v(acc, cut_or_nan_v(add_toward_zero_v(flush(p0), flush(p1))));
        } else {
          const U32x8 prod = flush(canonical_nan(u(vectors::load(panel + j * PANEL_ROWS) * x[j])));
          acc = flush(canonical_nan(u(f(flush(acc)) + f(prod))));
        }
      }
      sums[k] = acc;
    }
    for (std::size_t t = 0; t < tree.count; ++t)
      sums[tree.steps[t].left] = tree_add_v(sums[tree.steps[t].left], sums[tree.steps[t].right]);
    vectors::store(out + p * PANEL_ROWS, f(tree_add_v(sums[0], u(vectors::load(outer + p * PANEL_ROWS)))));
  }
}

// panel_rows for weights and inputs in the plain range (MxV::plain_range):
// every flush and NaN step above leaves its value unchanged there, so only
// the products, cuts, truncated pair sums and the sums of the tree remain,
// the same operations in the same order. The tree between the leaves and
// the start value `outer` go through the full adder, as above.
template <bool AGILEX>
[[gnu::always_inline]] inline void plain_panel_rows(const float* x, const Panels& w, const TreeOrder& tree,
                                                    const float* inner, const float* outer, float* out) {
  constexpr std::size_t M = AGILEX ? 16 : 8;
  U32x8 sums[MAX_LEAVES];
  for (std::size_t p = 0; p < w.count(); ++p) {
    const float* panel = w.panel(p);
    for (std::size_t k = 0; k * M < w.cols; ++k) {
      F32x8 acc = k == 0 ? vectors::load(inner + p * PANEL_ROWS) : F32x8{};
      for (std::size_t j = k * M; j < (k + 1) * M; j += AGILEX ? 2 : 1) {
        if constexpr (AGILEX) {
          // The products are exact and normal or zero: truncating them is
          // cutting them. The pair sum rounded toward zero as in
          // add_toward_zero_v, where no sum overflows.
          const F32x8 p0 = f(u(vectors::load(panel + j * PANEL_ROWS) * x[j]) & ~0x1FFFu);
          const F32x8 p1 = f(u(vectors::load(panel + (j + 1) * PANEL_ROWS) * x[j + 1]) & ~0x1FFFu);
          const F32x8 s = p0 + p1;
          const F32x8 bb = s - p0;
          const F32x8 err = (p0 - (s - bb)) + (p1 - bb);
          const I32x8 away = (err != 0.0f) & (std::bit_cast<I32x8>(u(err) ^ u(s)) < 0);
          acc = acc + f((u(s) + std::bit_cast<U32x8>(away)) & ~0x1FFFu);
        } else {
          acc = acc + vectors::load(panel + j * PANEL_ROWS) * x[j];
        }
      }
      sums[k] = u(acc);
    }
    for (std::size_t t = 0; t < tree.count; ++t)
      sums[tree.steps[t].left] = tree_add_v(sums[tree.steps[t].left], sums[tree.steps[t].right]);
    vectors::store(out + p * PANEL_ROWS, f(tree_add_v(sums[0], u(vectors::load(outer + p * PANEL_ROWS)))));
  }
}

// The kernel's copy for each instruction set (see vectors::VectorPath); the
// baseline copies are not inlined into the callers choosing between them.
template <bool AGILEX>
[[gnu::noinline]] void panel_rows_baseline(const float* x, const Panels& w, const TreeOrder& tree, const float* inner,
                         const float* outer, float* out) {
  panel_rows<AGILEX>(x, w, tree, inner, outer, out);
}
#if defined(__x86_64__) || defined(__i386__)
template <bool AGILEX>
[[gnu::target("avx2")]] void panel_rows_wide(const float* x, const Panels& w, const TreeOrder& tree,
                                             const float* inner, const float* outer, float* out) {
  panel_rows<AGILEX>(x, w, tree, inner, outer, out);
}
#endif
// The input flushed into x (cols a multiple of eight), the OR of its
// words, and the exponents of the flushed values.
struct InputScan {
  std::uint32_t words = 0;
  ExponentSpan exponents;
};
[[gnu::always_inline]] inline InputScan scan_input(const float* input, std::size_t cols, float* x) {
  U32x8 words{}, greatest{};
  I32x8 least = I32x8{} + 255;
  for (std::size_t c = 0; c < cols; c += PANEL_ROWS) {
    const U32x8 b = u(vectors::load(input + c));
    words |= b;
    const U32x8 v = flush(b);
    vectors::store(x + c, f(v));
    const I32x8 field = std::bit_cast<I32x8>((v >> 23) & 0xFFu);
    const I32x8 nonzero = field == 0 ? I32x8{} + 255 : field;
    least = nonzero < least ? nonzero : least;
    greatest = std::bit_cast<U32x8>(field) > greatest ? std::bit_cast<U32x8>(field) : greatest;
  }
  InputScan out;
  for (std::size_t l = 0; l < PANEL_ROWS; ++l) {
    out.words |= words[l];
    out.exponents.least = std::min(out.exponents.least, static_cast<std::uint32_t>(least[l]));
    out.exponents.greatest = std::max(out.exponents.greatest, greatest[l]);
  }
  out.exponents.special = out.exponents.greatest == 255;
  return out;
}
[[gnu::noinline]] InputScan scan_input_baseline(const float* input, std::size_t cols, float* x) { return scan_input(input, cols, x); }
#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx2")]] InputScan scan_input_wide(const float* input, std::size_t cols, float* x) {
  return scan_input(input, cols, x);
}
#endif
InputScan scan_input_any(const float* input, std::size_t cols, float* x) {
#if defined(__x86_64__) || defined(__i386__)
  if (vectors::wide_vectors()) return scan_input_wide(input, cols, x);
#endif
  return scan_input_baseline(input, cols, x);
}

template <bool AGILEX>
[[gnu::noinline]] void plain_panel_rows_baseline(const float* x, const Panels& w, const TreeOrder& tree, const float* inner,
                               const float* outer, float* out) {
  plain_panel_rows<AGILEX>(x, w, tree, inner, outer, out);
}
#if defined(__x86_64__) || defined(__i386__)
template <bool AGILEX>
[[gnu::target("avx2")]] void plain_panel_rows_wide(const float* x, const Panels& w, const TreeOrder& tree,
                                                   const float* inner, const float* outer, float* out) {
  plain_panel_rows<AGILEX>(x, w, tree, inner, outer, out);
}
#endif
template <bool AGILEX>
void all_rows(bool plain, const float* x, const Panels& w, const TreeOrder& tree, const float* inner,
              const float* outer, float* out) {
#if defined(__x86_64__) || defined(__i386__)
  if (vectors::wide_vectors()) {
    if (plain) return plain_panel_rows_wide<AGILEX>(x, w, tree, inner, outer, out);
    return panel_rows_wide<AGILEX>(x, w, tree, inner, outer, out);
  }
#endif
  if (plain) return plain_panel_rows_baseline<AGILEX>(x, w, tree, inner, outer, out);
  panel_rows_baseline<AGILEX>(x, w, tree, inner, outer, out);
}

bool all_bf16(std::span<const float> values) {
  std::uint32_t low = 0;
  for (float v : values) low |= primitives::f32_bits(v);
  return (low & 0xFFFFu) == 0;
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

PreparedWeights PreparedWeights::from(WeightView weights) {
  PreparedWeights p;
  p.source = weights;
  p.flushed = Panels::from_rows(weights.data, weights.rows, weights.cols, [](float w) { return flush(w); });
  p.bf16 = all_bf16(weights.data.first(std::min(weights.data.size(), weights.rows * weights.cols)));
  p.exponents = ExponentSpan::of(p.flushed.data);
  return p;
}

ExponentSpan ExponentSpan::of(std::span<const float> values) {
  ExponentSpan e;
  for (float v : values) {
    const std::uint32_t field = (primitives::f32_bits(v) >> 23) & 0xFF;
    if (field == 0) continue;
    e.least = std::min(e.least, field);
    e.greatest = std::max(e.greatest, field);
  }
  e.special = e.greatest == 255;
  return e;
}

bool MxV::plain_range(const ExponentSpan& weights, const ExponentSpan& input) {
  // A bf16 value of exponent field e is a multiple of 2^(e - 134) below
  // 2^(e - 126): products are multiples of 2^(ew + ex - 268), the least
  // normal value being 2^-126, and below 2^(ew + ex - 252), 128 of them
  // below 2^(ew + ex - 245), which may reach 2^127 and no further.
  return !weights.special && !input.special && weights.least + input.least >= 142 &&
         weights.greatest + input.greatest <= 372;
}

void MxV::eval_prepared(Fabric fabric, std::span<const float> input, const PreparedWeights& prepared,
                        std::span<const float> inner, std::span<const float> outer, std::span<float> out) {
  const WeightView& weights = prepared.source;
  const std::size_t rows = weights.rows;
  const std::size_t cols = weights.cols;
  const std::size_t m = cascade_length(fabric);
  const bool shaped = fabric != Fabric::Ultrascale && rows > 0 && rows <= MAX_ROWS && cols <= MAX_COLS &&
                      input.size() == cols && cols % m == 0 && cols / m >= 1 && cols / m <= MAX_LEAVES &&
                      inner.size() >= rows && outer.size() >= rows && out.size() == rows;
  // The input flushed, and what the choice of path needs to know of it.
  float x[MAX_COLS];
  std::uint32_t inner_bits = 0;
  InputScan scan;
  if (shaped) {
    scan = scan_input_any(input.data(), cols, x);
    for (std::size_t r = 0; r < rows; ++r) inner_bits |= primitives::f32_bits(inner[r]);
  }
  const bool bf16 = prepared.bf16 && (scan.words & 0xFFFFu) == 0;
  if (!shaped || (fabric == Fabric::Agilex && !bf16)) {
    const std::vector<float> r = eval_unchecked(fabric, input, weights, inner, outer);
    base::assert_eq(out.size(), r.size(), "one result per row");
    std::copy(r.begin(), r.end(), out.begin());
    return;
  }
  if (fabric == Fabric::Agilex) primitives::CUSTOM_FLOAT.force();
  const bool plain =
      bf16 && (inner_bits & 0x7FFFFFFFu) == 0 && plain_range(prepared.exponents, scan.exponents);
  // Start values and results in whole panels: read and written in place
  // when the rows fill them, through padded copies otherwise.
  const float* in = inner.data();
  const float* start = outer.data();
  float* sums = out.data();
  constexpr std::size_t PADDED = MAX_ROWS + PANEL_ROWS;
  float in_padded[PADDED], start_padded[PADDED], sums_padded[PADDED];
  if (rows % PANEL_ROWS != 0) {
    const std::size_t whole = (rows + PANEL_ROWS - 1) / PANEL_ROWS * PANEL_ROWS;
    std::fill(std::copy_n(inner.begin(), rows, in_padded), in_padded + whole, 0.0f);
    std::fill(std::copy_n(outer.begin(), rows, start_padded), start_padded + whole, 0.0f);
    in = in_padded;
    start = start_padded;
    sums = sums_padded;
  }
  TreeOrder tree;
  tree.add(0, cols / m);
  if (fabric == Fabric::Agilex) all_rows<true>(plain, x, prepared.flushed, tree, in, start, sums);
  else all_rows<false>(plain, x, prepared.flushed, tree, in, start, sums);
  if (sums != out.data()) std::copy_n(sums, rows, out.begin());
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
