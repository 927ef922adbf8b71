/*
 * Implements the F32 mode's units in ordinary f32 on 32-bit words: clamp, pointwise, precision
 * conversions, broadcast, matrix-vector and LSTM. A half-precision block holds one f32 per word,
 * and a single-precision block holds a pair of words per value. Most units therefore unpack words
 * to floats, compute, and repack with to_words or pack_single. Half-precision Add, Sub and Mul
 * take an SSE2 path. prepare_weights lays a weight block out in panels once, so mxv_unit can sum
 * rows with vector code chosen at run time; rows whose sum is NaN are summed again in scalar so
 * the NaN bits match on every instruction set.
 */
#include "quarn2_compiler_core/hw/vm/f32_mode.h"

#include <algorithm>
#include <cmath>

#ifdef __SSE2__
#include <immintrin.h>
#endif

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/hw/instr/pointwise_eval.h"

namespace quarn2_compiler_core::hw::vm::mode {

namespace {

using E = F32Mode::E;
using Kind = instr::PointwiseOp::Kind;

// The sign is read from the bit pattern, so -0.0 and negative NaNs count as negative.
bool sign_bit(float v) { return (std::bit_cast<std::uint32_t>(v) >> 31) != 0; }
// Indices of 64 or more read as clear instead of shifting by 64 or more.
bool has_bit(FlagSet set, std::size_t i) { return i < 64 && ((set >> i) & 1) != 0; }

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Add, Sub and Mul on half-precision blocks, the common case: the same
// results and flags as the general path, four elements per instruction where
// the target has the instructions (the vector and scalar operations round
// alike and propagate NaNs alike).
template <Kind K>
void half_arithmetic_loop(const E* a, const E* b, E* w, std::size_t n, FlagSet& equal, FlagSet& sign) {
  // Used by the scalar tail, and for every element when SSE2 is absent; it must match the vector
  // operations below element for element.
  const auto op = [](float x, float y) { return K == Kind::Add ? x + y : K == Kind::Sub ? x - y : x * y; };
  std::size_t i = 0;
#ifdef __SSE2__
  // Takes four words per pass, loaded unaligned and reinterpreted as floats, and the scalar loop
  // finishes the rest: n = 6 takes one pass for elements 0 to 3 and the tail for 4 and 5.
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m128 y = _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m128 r = K == Kind::Add ? _mm_add_ps(x, y) : K == Kind::Sub ? _mm_sub_ps(x, y) : _mm_mul_ps(x, y);
    // movemask gives bit j for lane j, so shifting by i puts lane j at flag i + j; NaN lanes
    // compare unequal, as with == in the tail.
    equal |= FlagSet(static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(x, y)))) << i;
    // The sign mask takes each result's top bit, the same bit the tail reads from w[i].
    sign |= FlagSet(static_cast<unsigned>(_mm_movemask_ps(r))) << i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + i), _mm_castps_si128(r));
  }
#endif
  for (; i < n; ++i) {
    const float x = std::bit_cast<float>(a[i]);
    const float y = std::bit_cast<float>(b[i]);
    w[i] = std::bit_cast<E>(op(x, y));
    equal |= FlagSet{x == y} << i;
    sign |= FlagSet{w[i] >> 31} << i;
  }
}

DynBlockData<E> half_arithmetic(Kind kind, const DynBlockData<E>& left, const DynBlockData<E>& right,
                                FlagSet& equal_flags, FlagSet& sign_flags) {
  // Only half blocks are accepted; a single operand stops here as it would in the general path.
  if (left.kind == BlockKind::Single || right.kind == BlockKind::Single) [[unlikely]]
    base::stop("Pointwise not in single mode received tensor of singles");
  const std::size_t n = left.words.size();
  base::assert_eq(n, right.words.size(), "pointwise operands differ in length");
  DynBlockData<E> out;
  out.kind = BlockKind::Half;
  // The loop writes every word, so the length is set without filling.
  out.words.resize_for_overwrite(n);
  const E* a = left.words.span().data();
  const E* b = right.words.span().data();
  E* w = out.words.span().data();
  FlagSet equal = 0, sign = 0;
  switch (kind) {
    case Kind::Add: half_arithmetic_loop<Kind::Add>(a, b, w, n, equal, sign); break;
    case Kind::Sub: half_arithmetic_loop<Kind::Sub>(a, b, w, n, equal, sign); break;
    // Only Add, Sub and Mul reach this function from pointwise_unit, so the default case serves
    // Mul.
    default: half_arithmetic_loop<Kind::Mul>(a, b, w, n, equal, sign); break;
  }
  // Flags are gathered locally and stored once, replacing any earlier flags rather than adding to
  // them.
  equal_flags = equal;
  sign_flags = sign;
  return out;
}

using bit_accurate::vectors::F32x8;
using bit_accurate::panels::PANEL_ROWS;
using bit_accurate::panels::BasicPanels;
using bit_accurate::panels::HalfPanels;
using bit_accurate::panels::Panels;

// The vectors below never cross a call: the helpers are always inlined.
// (The warning about their calling convention is given at the end of the
// file, so it is silenced to the end.)
#pragma GCC diagnostic ignored "-Wpsabi"

// One column of a panel as f32 values.
template <class T>
[[gnu::always_inline]] inline F32x8 column(const T* p) {
  // A 16-bit panel's words are widened into the upper halves of f32 lanes, matching how
  // prepare_weights kept each weight's upper half.
  if constexpr (std::is_same_v<T, float>) return bit_accurate::vectors::load(p);
  else return bit_accurate::vectors::f(bit_accurate::vectors::load_upper_halves(p));
}

// The dot product of every row of a prepared block with `x`, each summed
// from the first column on, one row per lane; four panels at a time, so that
// four chains of additions overlap.
template <class T>
[[gnu::always_inline]] inline void panel_dots(const float* x, const BasicPanels<T>& w, float* dots) {
  const std::size_t cols = w.cols;
  // Panels lie one after another, each stored as cols columns of PANEL_ROWS values, so panel p + k
  // starts k * step values after panel p.
  const std::size_t step = cols * PANEL_ROWS;
  std::size_t p = 0;
  // Each lane still adds its columns in order from column 0, so grouping four panels changes no
  // result, only how many additions are in flight at once.
  for (; p + 4 <= w.count(); p += 4) {
    const T* a = w.panel(p);
    F32x8 d0{}, d1{}, d2{}, d3{};
    for (std::size_t c = 0; c < cols; ++c) {
      const float v = x[c];
      d0 = d0 + column(a + c * PANEL_ROWS) * v;
      d1 = d1 + column(a + step + c * PANEL_ROWS) * v;
      d2 = d2 + column(a + 2 * step + c * PANEL_ROWS) * v;
      d3 = d3 + column(a + 3 * step + c * PANEL_ROWS) * v;
    }
    // A whole panel is stored even when the last one is only partly filled with rows, so dots must
    // have room past the row count.
    bit_accurate::vectors::store(dots + p * PANEL_ROWS, d0);
    bit_accurate::vectors::store(dots + (p + 1) * PANEL_ROWS, d1);
    bit_accurate::vectors::store(dots + (p + 2) * PANEL_ROWS, d2);
    bit_accurate::vectors::store(dots + (p + 3) * PANEL_ROWS, d3);
  }
  // Handles the panels left over when the panel count is not a multiple of four.
  for (; p < w.count(); ++p) {
    const T* a = w.panel(p);
    F32x8 d{};
    for (std::size_t c = 0; c < cols; ++c) d = d + column(a + c * PANEL_ROWS) * x[c];
    bit_accurate::vectors::store(dots + p * PANEL_ROWS, d);
  }
}

// The kernel's copy for each instruction set (see vectors::VectorPath).
template <class T>
void panel_dots_baseline(const float* x, const BasicPanels<T>& w, float* dots) {
  panel_dots(x, w, dots);
}
#if defined(__x86_64__) || defined(__i386__)
// Both copies compile the same inlined kernel; this one is built for AVX2 and runs only when the
// processor reports wide vectors.
template <class T>
[[gnu::target("avx2")]] void panel_dots_wide(const float* x, const BasicPanels<T>& w, float* dots) {
  panel_dots(x, w, dots);
}
#endif
template <class T>
void all_dots(const float* x, const BasicPanels<T>& w, float* dots) {
#if defined(__x86_64__) || defined(__i386__)
  // The copy is chosen at each call; off x86 only the baseline copy exists.
  if (bit_accurate::vectors::wide_vectors()) return panel_dots_wide(x, w, dots);
#endif
  panel_dots_baseline(x, w, dots);
}

// a op b where a or b may be a NaN: the first NaN operand, made quiet (the
// processor's own rule for an operation whose first operand is a); r, the
// operation's result, otherwise. Which NaN an operation passes on is not
// fixed by the arithmetic, so the row of a NaN result is summed again with
// this rule, and the same NaN comes out on every instruction set.
float nan_first(float a, float b, float r) {
  // Setting the quiet bit keeps the NaN's sign and payload. a is tested first, so its NaN wins
  // when both operands are NaN.
  if (std::isnan(a)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(a) | 0x400000u);
  if (std::isnan(b)) return std::bit_cast<float>(std::bit_cast<std::uint32_t>(b) | 0x400000u);
  return r;
}

}  // namespace

// Each value becomes one pair of words, in element order: b = 0x3F801234 gives 0x12340000 and then
// 0x3F800000.
Elems<E> F32Mode::pack_single(const Elems<float>& values) {
  Elems<E> out;
  out.resize(2 * values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto b = std::bit_cast<std::uint32_t>(values[k]);
    out[2 * k] = b << 16;
    out[2 * k + 1] = b & 0xFFFF0000u;
  }
  return out;
}

Elems<float> F32Mode::unpack_single(const Elems<E>& words) {
  Elems<float> out;
  out.resize(words.size() / 2);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const E low = words[2 * k];
    const E high = words[2 * k + 1];
    // The check and its message are reached only for a failing pair, which keeps them out of the
    // common loop.
    if (((low | high) & 0xFFFFu) != 0) [[unlikely]]
      base::assert_eq((low | high) & 0xFFFFu, 0u, "the low 16 bits of a single-precision word");
    // Reverses pack_single: the low word shifted down fills the cleared low half, so 0x3F800000 |
    // (0x12340000 >> 16) = 0x3F801234.
    out[k] = std::bit_cast<float>(high | low >> 16);
  }
  return out;
}

void F32Mode::clamp_unit(config::Fabric, const core::ClampConfig& clamp, DynBlockData<E>& block, bool single) {
  // The block's layout must match the precision the clamp runs in.
  if (!single && block.kind == BlockKind::Single) [[unlikely]]
    base::stop("clamp unit in half mode received single precision tensor");
  if (single && block.kind == BlockKind::Half) [[unlikely]]
    base::stop("clamp unit in single mode received half precision tensor");
  // The test is negated so that a NaN bound, which fails every comparison, also stops.
  if (!(clamp.min <= clamp.max)) [[unlikely]]
    base::stopf("min > max, or either was NaN. min = {}, max = {}", base::dbg(clamp.min), base::dbg(clamp.max));
  // The clamp to (-inf, +inf) changes no half-precision word.
  if (!single && clamp.min == -std::numeric_limits<float>::infinity() &&
      clamp.max == std::numeric_limits<float>::infinity())
    return;
  // A NaN element fails both comparisons below and passes through unchanged.
  Elems<float> values = single ? unpack_single(block.words) : to_values(block.words);
  for (float& v : values.span()) {
    if (v < clamp.min) v = clamp.min;
    else if (v > clamp.max) v = clamp.max;
  }
  block.words = single ? pack_single(values) : to_words(values);
}

StaticData<float> F32Mode::static_data(const program::Program<>& program) { return program.cores; }

std::vector<E> F32Mode::initial_data(const program::Program<>& program) {
  std::vector<E> out;
  out.reserve(program.initial_data.size());
  for (const auto& e : program.initial_data) {
    // A half element's bits become the word unchanged; any other element's word is shifted into
    // the upper 16 bits.
    if (e.kind() == program::InitialDataMemoryElem::Kind::Half) out.push_back(std::bit_cast<E>(e.half()));
    else out.push_back(E{e.word()} << 16);
  }
  return out;
}

core::WeightBlock<float> F32Mode::identity_block(std::size_t n) {
  // The array is row-major n by n, so row i's diagonal element sits at i * n + i.
  auto a = nd::Array<float>::zeros({n, n});
  auto d = a.data_mut();
  for (std::size_t i = 0; i < n; ++i) d[i * n + i] = 1.0f;
  return core::WeightBlock<float>(std::move(a));
}

DynBlockData<E> F32Mode::pointwise_unit(config::Fabric, instr::PointwiseOp op, const DynBlockData<E>& left,
                                        const DynBlockData<E>& right, FlagSet& equal_flags, FlagSet& sign_flags,
                                        bool single, std::span<const paf::PafConfigEntry> tables) {
  const std::size_t n = left.words.size();
  // Half-precision Add, Sub and Mul take the vector path, which yields the same values and flags
  // as the general path.
  if (!single && (op.kind() == Kind::Add || op.kind() == Kind::Sub || op.kind() == Kind::Mul)) {
    return half_arithmetic(op.kind(), left, right, equal_flags, sign_flags);
  }
  // Operands, left first. In single precision both are extended by half the
  // left operand's word count, so that a block computes as many elements as
  // it has words.
  Elems<float> x, y;
  auto operand = [&](const DynBlockData<E>& b, Elems<float>& out) {
    if (single) {
      if (b.kind == BlockKind::Half) [[unlikely]]
        base::stop("Pointwise in single mode received tensor of halfs");
      out = unpack_single(b.words);
      // n / 2 zeros follow the n / 2 unpacked values: an 8-word block unpacks to 4 values and
      // grows to 8 elements.
      out.resize(out.size() + n / 2, 0.0f);
    } else {
      if (b.kind == BlockKind::Single) [[unlikely]]
        base::stop("Pointwise not in single mode received tensor of singles");
      out = to_values(b.words);
    }
  };
  operand(left, x);
  operand(right, y);
  base::assert_eq(x.size(), y.size(), "pointwise operands differ in length");
  const std::size_t len = x.size();

  Elems<float> r;
  r.resize(len);
  // Select computes no new flags. It reads those left by an earlier operation, taking x where the
  // equal bit is set, y where only the sign bit is set, and x otherwise.
  if (op.kind() == Kind::Select) {
    for (std::size_t i = 0; i < len; ++i)
      r[i] = has_bit(equal_flags, i) ? x[i] : has_bit(sign_flags, i) ? y[i] : x[i];
  } else {
    FlagSet equal = 0;
    // Equal flags are stored before the disallowed-op check and before any result is computed; in
    // single mode the zero padding compares equal, so those upper bits are set.
    for (std::size_t i = 0; i < len; ++i) equal |= FlagSet{x[i] == y[i]} << i;
    equal_flags = equal;
    if (single && (op.kind() == Kind::Recip || op.kind() == Kind::RecipSqrt || op.kind() == Kind::Paf)) [[unlikely]]
      base::stopf("single mode enabled on disallowed op {}", op.debug());
    const auto each = [&](auto f) {
      for (std::size_t i = 0; i < len; ++i) r[i] = f(x[i], y[i]);
    };
    switch (op.kind()) {
      case Kind::Add: each([](float a, float b) { return a + b; }); break;
      case Kind::Sub: each([](float a, float b) { return a - b; }); break;
      case Kind::Mul: each([](float a, float b) { return a * b; }); break;
      // Other binary kinds go through the shared evaluator. Unary kinds check their operands and
      // compute from x alone, and Paf evaluates the table the op selects.
      default:
        for (std::size_t i = 0; i < len; ++i) {
          if (!op.is_unary()) {
            r[i] = instr::detail::eval_binary(op, x[i], y[i]);
          } else {
            instr::detail::check_unary_operands(x[i], y[i]);
            r[i] = op.kind() == Kind::Paf ? base::at(tables, op.paf_index()).get().eval(x[i])
                                          : instr::detail::eval_unary(op, x[i]);
          }
        }
    }
    FlagSet sign = 0;
    // Sign flags come from each result's bit pattern, including the padding in single mode.
    for (std::size_t i = 0; i < len; ++i) sign |= FlagSet{sign_bit(r[i])} << i;
    sign_flags = sign;
    if (!single && op == instr::PointwiseOp::Exp2(instr::PointwiseExp2Mode::Low)) [[unlikely]]
      base::stopf("half mode enabled on disallowed op {}", op.debug());
  }

  // Half mode keeps one word per element.
  if (!single) return {BlockKind::Half, to_words(r)};
  r.resize(n / 2);  // the zero extension is dropped
  // pack_single doubles the n / 2 values back to n words.
  return {BlockKind::Single, pack_single(r)};
}

Elems<E> F32Mode::half_to_single_unit(config::Fabric, bool upper, Elems<E> data) {
  // upper selects the second half of the words, and with an odd count that half gets the extra
  // word. Each word, a whole f32, becomes a pair encoding the same value, so 8 words with upper
  // set convert words 4 to 7 into 8 words.
  const std::size_t h = data.size() / 2;
  const std::size_t from = upper ? h : 0;
  const std::size_t to = upper ? data.size() : h;
  Elems<E> out;
  for (std::size_t k = from; k < to; ++k) {
    out.push_back(data[k] << 16);
    out.push_back(data[k] & 0xFFFF0000u);
  }
  return out;
}

Elems<E> F32Mode::single_to_half_unit(config::Fabric, bool second, Elems<E>& pending, Elems<E> data) {
  // The pairs are unpacked to values and each becomes one half-precision word;
  // join_converted_halves then takes these along with pending and second.
  return join_converted_halves(second, pending, to_words(unpack_single(data)));
}

Elems<E> F32Mode::broadcast_first_elem(Elems<E> data, bool single, std::size_t block_size) {
  // at checks bounds, so an empty block stops instead of reading unwritten storage.
  if (!single) return Elems<E>::filled(block_size, data.at(0));
  base::check(block_size % 2 == 0, "assertion failed: block_size.is_multiple_of(2)");
  const E first = data.at(0);
  // The first value's pair is repeated, so block_size words hold block_size / 2 copies.
  return repeat_pair(first, data.at(1), block_size / 2);
}

F32Mode::PreparedWeights F32Mode::prepare_weights(core::BlockValues<float> weights) {
  base::assert_eq(weights.ndim(), std::size_t{2}, "a weight block has two dimensions");
  const auto values = weights.data();
  // Weights are kept as 16-bit words only when every weight has its low 16 bits clear, so shifting
  // back by 16 in at() recovers each weight exactly; an empty block counts as half.
  const bool half = std::all_of(values.begin(), values.end(),
                                [](float w) { return (std::bit_cast<std::uint32_t>(w) & 0xFFFFu) == 0; });
  PreparedWeights p;
  p.half = half;
  const auto upper = [](float w) { return static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(w) >> 16); };
  if (half)
    p.halves = HalfPanels::from_rows(values, weights.len(0), weights.len(1), upper);
  else
    p.panels = Panels::from_rows(values, weights.len(0), weights.len(1), [](float w) { return w; });
  return p;
}

Elems<float> F32Mode::mxv_unit(config::Fabric, const PreparedWeights& weights, Elems<float> start,
                               Elems<float>& destination, const Elems<float>& input) {
  const std::size_t rows = weights.rows();
  const std::size_t cols = weights.cols();
  if (start.size() != rows || input.size() != cols) [[unlikely]]
    base::stopf("matrix of shape [{}, {}] cannot take {} starting sums and {} inputs", rows, cols, start.size(),
                input.size());
  if (destination.size() != rows) [[unlikely]]
    base::stopf("destination slice length {} does not match source slice length {}", destination.size(), rows);
  // Rows are at most a block's words (the starting sums are one block).
  float dots[MAX_BLOCK_WORDS + PANEL_ROWS];
  if (weights.half) all_dots(input.span().data(), weights.halves, dots);
  else all_dots(input.span().data(), weights.panels, dots);
  Elems<float> sums;
  sums.resize_for_overwrite(rows);
  bool nan = false;
  for (std::size_t r = 0; r < rows; ++r) {
    // dots may hold padding past rows from a partly filled last panel; only the first rows values
    // are read.
    sums[r] = dots[r] + start[r];
    nan |= std::isnan(sums[r]);
  }
  // Only rows whose sum is NaN are recomputed; all other rows keep the vector result.
  if (nan) [[unlikely]] {
    for (std::size_t r = 0; r < rows; ++r) {
      if (!std::isnan(sums[r])) continue;
      float dot = 0.0f;
      // Keeps the vector sum's order: each product, then the running dot from column 0, then the
      // starting sum, with nan_first fixing which NaN each step passes on.
      for (std::size_t c = 0; c < cols; ++c) {
        const float w = weights.at(r, c);
        const float p = nan_first(w, input[c], w * input[c]);
        dot = nan_first(dot, p, dot + p);
      }
      sums[r] = nan_first(dot, start[r], dot + start[r]);
    }
  }
  // The destination and the return value receive the same sums.
  destination = sums;
  return sums;
}

float F32Mode::lstm_unit(config::Fabric, bool load_cell_state, float& cell, float i, float f, float o, float g) {
  // With load_cell_state the cell takes i directly and f and g go unused; the output always reads
  // the updated cell.
  cell = load_cell_state ? i : sigmoid(f) * cell + sigmoid(i) * std::tanh(g);
  return sigmoid(o) * std::tanh(cell);
}

}  // namespace quarn2_compiler_core::hw::vm::mode
