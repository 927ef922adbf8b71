/*
 * Tests F32Mode, the mode whose blocks hold real float values, by feeding hand-picked and random
 * inputs to its units and comparing raw bit patterns where exactness matters. The units covered
 * are the word layouts of half- and single-precision blocks, the pointwise unit's arithmetic and
 * flag updates, clamping, half/single conversions, matrix-vector sums, the LSTM cell step and
 * per-core static data. The helpers build blocks from float lists and read results back as floats
 * or words. `Pw` keeps the flag sets and activation tables across calls, so one operation's flags
 * can drive the next, as Select needs. The matrix-vector fixture switches the vector path for each
 * parameter and sets it back to Widest afterwards.
 */
#include "quarn2_compiler_core/hw/vm/f32_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm::mode {
namespace {

using M = F32Mode;
using W = M::E;
using instr::PointwiseOp;
using config::Fabric;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();
// Tests compare these patterns rather than floats, because float equality treats -0 and +0 as
// equal and never matches a NaN, so sign bits and NaN payloads would go unchecked.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

Elems<float> values(std::initializer_list<float> v) { return Elems<float>::from(std::span(v.begin(), v.size())); }
std::vector<float> list(const Elems<float>& e) { return {e.span().begin(), e.span().end()}; }
// The word overload lets EXPECT_EQ check exact tensor-RAM words, such as the single-precision
// layout below.
std::vector<std::uint32_t> list(const Elems<W>& e) { return {e.span().begin(), e.span().end()}; }

// One word per value; `single` instead packs each value into two words, so {1.5f} gives a one-word
// half block but a two-word single block.
DynBlockData<W> half(std::initializer_list<float> v) { return {BlockKind::Half, M::to_words(values(v))}; }
DynBlockData<W> single(std::initializer_list<float> v) { return {BlockKind::Single, M::pack_single(values(v))}; }

// `equal` and `sign` are handed to the unit by reference, so after a call they hold the flags it
// wrote; `tables` is what Paf(i) indexes.
struct Pw {
  FlagSet equal = 0;
  FlagSet sign = 0;
  std::vector<paf::PafConfigEntry> tables;

  // The fabric is fixed at Agilex; `single` must match the kind of both blocks or the unit stops,
  // as the refusals below show.
  DynBlockData<W> operator()(PointwiseOp op, DynBlockData<W> a, const DynBlockData<W>& b, bool single = false) {
    return M::pointwise_unit(Fabric::Agilex, op, std::move(a), b, equal, sign, single, tables);
  }
};

// Also checks that the unit kept the half kind, so a wrong kind fails here rather than as a value
// mismatch.
std::vector<float> half_values(const DynBlockData<W>& b) {
  EXPECT_EQ(b.kind, BlockKind::Half);
  return list(M::to_values(b.words));
}

TEST(F32Layout, WordsOfBothPrecisions) {
  // A half-precision word is the whole pattern, NaN payloads included.
  const auto w = M::half_precision_io_to_tensor_data(values({from_bits(0x7FA00001), -0.0f, 1.5f}));
  // 0x7FA00001 is a NaN with a payload and -0.0f has only its sign bit set; both come through
  // unchanged.
  EXPECT_EQ(list(w), (std::vector<std::uint32_t>{0x7FA00001, 0x80000000, 0x3FC00000}));
  EXPECT_EQ(bits(M::tensor_data_to_half_precision_io(w)[0]), 0x7FA00001u);
  EXPECT_EQ(bits(M::half_precision_tensor_data_to_compute_elements(w)[0]), 0x7FA00001u);
  // A single-precision value: its low half in the first word's upper half,
  // then its high half in place.
  const auto s = M::single_precision_io_to_tensor_data(values({1.5f, from_bits(0x3F800001)}));
  // Worked case: 1.5f is 0x3FC00000, whose low half 0x0000 becomes word 0 and whose high half
  // stays as word 1; 0x3F800001 gives 0x00010000 then 0x3F800000.
  EXPECT_EQ(list(s), (std::vector<std::uint32_t>{0x00000000, 0x3FC00000, 0x00010000, 0x3F800000}));
  EXPECT_EQ(list(M::tensor_data_to_single_precision_io(s)), (std::vector<float>{1.5f, from_bits(0x3F800001)}));
  // A last unpaired word is ignored; a word with low bits set is refused.
  auto odd = s;
  odd.push_back(0);
  // Five words hold two whole pairs, so the count is 5 / 2 rounded down.
  EXPECT_EQ(M::single_precision_tensor_data_to_half_block_compute(odd).size(), 2u);
  auto bad = s;
  // Word 1 becomes 0x3FC00001, a high-half word whose low 16 bits should be clear.
  bad[1] |= 1;
  EXPECT_STOP(M::tensor_data_to_single_precision_io(bad), "the low 16 bits of a single-precision word");
}

TEST(F32Pointwise, ComparisonFlags) {
  Pw pw;
  // Sub of equal values: equal flag, +0 without sign flag; a NaN never
  // matches; -0 sets the sign flag.
  const auto r = M::to_values(pw(PointwiseOp::Sub, half({2.0f, nan, -0.0f, 1.0f}), half({2.0f, 1.0f, 0.0f, 3.0f})).words);
  EXPECT_EQ(bits(r[0]), 0u);
  EXPECT_EQ(bits(r[2]), 0x80000000u);
  EXPECT_EQ(pw.equal, 0b0101u);
  EXPECT_EQ(pw.sign, 0b1100u);
  // Each call replaces both sets; with one element only bit 0 can be set, and the sign flag
  // follows the NaN's sign bit, not any ordering.
  pw(PointwiseOp::Add, half({-nan}), half({1.0f}));
  EXPECT_EQ(pw.sign, 0b1u);  // a NaN with its sign bit set
  // Flags land at their element's position beyond the first four elements,
  // for every arithmetic operation.
  for (const auto op : {PointwiseOp::Add, PointwiseOp::Sub, PointwiseOp::Mul}) {
    // The operands agree at elements 1, 5 and 6, giving equal; elements 0 and 4 pair a negative
    // value with a positive one, so Add, Sub and Mul all give a negative result there. The two
    // sets are the same for each of the three operations.
    pw(op, half({-4.0f, 1.0f, 2.0f, 3.0f, -9.0f, 5.0f, 6.0f}), half({1.0f, 1.0f, 0.5f, 0.25f, 2.0f, 5.0f, 6.0f}));
    EXPECT_EQ(pw.equal, 0b1100010u) << op.debug();
    EXPECT_EQ(pw.sign, 0b0010001u) << op.debug();
  }
}

TEST(F32Pointwise, SelectFollowsTheFlags) {
  Pw pw;
  // The flags left here are equal at 0, sign at 1 and neither at 2.
  pw(PointwiseOp::Sub, half({2.0f, 1.0f, 5.0f}), half({2.0f, 3.0f, 4.0f}));  // equal, less, greater
  const FlagSet equal = pw.equal;
  const FlagSet sign = pw.sign;
  // Only element 1, whose sign flag is set, takes the right operand's value (21); the equal and
  // the unflagged elements keep the left's.
  EXPECT_EQ(half_values(pw(PointwiseOp::Select, half({10, 11, 12}), half({20, 21, 22}))),
            (std::vector<float>{10, 21, 12}));
  EXPECT_EQ(pw.equal, equal);  // Select leaves both sets
  EXPECT_EQ(pw.sign, sign);
  Pw empty;
  // With both sets clear, every element keeps the left operand.
  EXPECT_EQ(half_values(empty(PointwiseOp::Select, half({1, 2}), half({3, 4}))), (std::vector<float>{1, 2}));
}

TEST(F32Pointwise, ArithmeticInFullPrecision) {
  Pw pw;
  // 1 + 3·2^-9 needs nine fraction bits, more than the seven a word's upper half carries, so an
  // exact match shows the sum is not rounded to that width.
  EXPECT_EQ(half_values(pw(PointwiseOp::Add, half({1.0f, 0.1f}), half({3 * 0x1p-9f, 0.2f}))),
            (std::vector<float>{1.0f + 3 * 0x1p-9f, 0.1f + 0.2f}));
  // A NaN on one side yields the other operand.
  EXPECT_EQ(half_values(pw(PointwiseOp::Max, half({nan, 1.0f}), half({2.0f, -1.0f}))), (std::vector<float>{2.0f, 1.0f}));
  // Recip is unary: the unit requires identical inputs, as the last check shows.
  EXPECT_EQ(half_values(pw(PointwiseOp::Recip, half({4.0f}), half({4.0f}))), (std::vector<float>{0.25f}));
  EXPECT_EQ(half_values(pw(PointwiseOp::Exp2(instr::PointwiseExp2Mode::High), half({3.0f}), half({3.0f}))),
            (std::vector<float>{8.0f}));
  EXPECT_STOP(pw(PointwiseOp::Recip, half({1.0f}), half({2.0f})),
              "Unary pointwise operations should have both inputs the same");
}

TEST(F32Pointwise, SinglePrecisionExtendsByZeros) {
  Pw pw;
  // 8 words hold 4 values; the 4 zero-extension positions compare equal and
  // give +0.
  auto r = pw(PointwiseOp::Add, single({1.0f, -2.0f, 3.0f, 0x1p-20f}), single({1.0f, 1.0f, 3.0f, 1.0f}), true);
  EXPECT_EQ(r.kind, BlockKind::Single);
  EXPECT_EQ(list(M::unpack_single(r.words)), (std::vector<float>{2.0f, -1.0f, 6.0f, 1.0f + 0x1p-20f}));
  // Values 0 and 2 match (1 == 1, 3 == 3), and the four zero-extension positions 4–7 always
  // compare equal.
  EXPECT_EQ(pw.equal, 0b11110101u);
  EXPECT_EQ(pw.sign, 0b00000010u);
}

TEST(F32Pointwise, PafThroughTheTable) {
  Pw pw;
  // Only one table is installed, so Paf(0) is the only valid index.
  pw.tables.push_back(paf::PafConfigEntry::owned(paf::PafConfig::with_lut(
      paf::PafSaturation::Identity(), paf::PafSaturation::Identity(), std::vector<float>(2048, 0.0f), 3,
      [](float x) { return 2 * x; })));
  EXPECT_EQ(half_values(pw(PointwiseOp::Paf(0), half({1.25f}), half({1.25f}))), (std::vector<float>{2.5f}));
  EXPECT_STOP(pw(PointwiseOp::Paf(1), half({1.25f}), half({1.25f})), "index out of bounds");
}

TEST(F32Pointwise, RefusedOperations) {
  {
    Pw pw;
    // Single mode is refused for Recip.
    EXPECT_STOP(pw(PointwiseOp::Recip, single({1.0f}), single({1.0f}), true), "single mode enabled on disallowed op Recip");
  }
  {
    // The equal flags are replaced before the refusal.
    Pw pw;
    try {
      pw(PointwiseOp::Paf(2), single({1.0f}), single({1.0f}), true);
      ADD_FAILURE() << "no stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(std::string(s.what()), "single mode enabled on disallowed op Paf(2)");
    }
    // Bit 0 is the value (1 == 1) and bit 1 its zero-extension position, both written before the
    // stop.
    EXPECT_EQ(pw.equal, 0b11u);
  }
  {
    // Exp2(Low) in half precision stops after both flag updates.
    Pw pw;
    try {
      pw(PointwiseOp::Exp2(instr::PointwiseExp2Mode::Low), half({-1.0f}), half({-1.0f}));
      ADD_FAILURE() << "no stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(std::string(s.what()), "half mode enabled on disallowed op Exp2(Low)");
    }
    EXPECT_EQ(pw.equal, 0b1u);
    EXPECT_EQ(pw.sign, 0b0u);  // Exp2(Low) gives 1.0
  }
  Pw pw;
  // The kind check applies to both operands: a single operand in half mode stops with the same
  // message whichever side it is on.
  EXPECT_STOP(pw(PointwiseOp::Add, single({1.0f}), single({1.0f})), "Pointwise not in single mode received tensor of singles");
  EXPECT_STOP(pw(PointwiseOp::Add, half({1.0f}), half({1.0f}), true), "Pointwise in single mode received tensor of halfs");
  EXPECT_STOP(pw(PointwiseOp::Add, half({1.0f}), single({1.0f})), "Pointwise not in single mode received tensor of singles");
  // Max on Ultrascale is no concern of this mode; zero blocks pass either way.
  EXPECT_EQ(pw(PointwiseOp::Max, DynBlockData<W>::zeros(4), DynBlockData<W>::zeros(4), true).kind, BlockKind::Single);
}

// The clamp unit works in place; the clamped words.
Elems<W> clamp(const core::ClampConfig& c, DynBlockData<W> block, bool single) {
  // `block` is a by-value copy, so the in-place clamp leaves the caller's block alone and the
  // helper returns the clamped words.
  M::clamp_unit(Fabric::Agilex, c, block, single);
  return block.words;
}

TEST(F32Clamp, BoundsAndLayouts) {
  // Bounds -1.0 and 0.5; values outside go to the nearer bound, values inside are kept.
  const core::ClampConfig c{-1.0f, 0.5f, false};
  EXPECT_EQ(list(M::to_values(clamp(c, half({-3.0f, 0.25f, 2.0f, -0.0f}), false))),
            (std::vector<float>{-1.0f, 0.25f, 0.5f, -0.0f}));
  const auto s = clamp(c, single({-3.0f, 0.75f}), true);
  EXPECT_EQ(list(M::unpack_single(s)), (std::vector<float>{-1.0f, 0.5f}));
  // Equal bounds zero every ordinary value, but a NaN passes through.
  const auto zeroed = M::to_values(clamp({0.0f, 0.0f, false}, half({-7.0f, 3.0f, nan}), false));
  EXPECT_EQ(zeroed[0], 0.0f);
  EXPECT_EQ(zeroed[1], 0.0f);
  EXPECT_TRUE(std::isnan(zeroed[2]));
  // A zero block has no kind to mismatch, so single mode accepts it and keeps its four words.
  EXPECT_EQ(clamp(c, DynBlockData<W>::zeros(4), true).size(), 4u);

  EXPECT_STOP(clamp(c, single({1.0f}), false), "clamp unit in half mode received single precision tensor");
  EXPECT_STOP(clamp(c, half({1.0f}), true), "clamp unit in single mode received half precision tensor");
  // The message prints both bounds; a NaN bound fails the same check.
  EXPECT_STOP(clamp({1.0f, 0.0f, false}, half({1.0f}), false),
              "min > max, or either was NaN. min = 1.0, max = 0.0");
  EXPECT_STOP(clamp({nan, 0.0f, false}, half({1.0f}), false), "min > max, or either was NaN");
}

TEST(F32Conversions, HalvesOfABlock) {
  // 1.0 and 2.0 in single precision, then 3.0 and 4.0: two blocks make one.
  Elems<W> pending = Elems<W>::filled(2, 0);
  // The first half goes out padded with zeros to four words and is kept in `pending`.
  auto first = M::single_to_half_unit(Fabric::Agilex, false, pending, M::pack_single(values({1.0f, 2.0f})));
  EXPECT_EQ(list(M::to_values(first)), (std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f}));
  EXPECT_EQ(list(M::to_values(pending)), (std::vector<float>{1.0f, 2.0f}));
  // The second half goes out behind the kept first one, and `pending` is left as it was.
  auto second = M::single_to_half_unit(Fabric::Agilex, true, pending, M::pack_single(values({3.0f, 4.0f})));
  EXPECT_EQ(list(M::to_values(second)), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(list(M::to_values(pending)), (std::vector<float>{1.0f, 2.0f}));

  const auto words = M::to_words(values({1.0f, 2.0f, from_bits(0x3F800001), 4.0f}));
  // `false` converts the first two words and `true` the last two; 0x3F800001 comes out intact, so
  // all 32 bits of each word are carried.
  EXPECT_EQ(list(M::unpack_single(M::half_to_single_unit(Fabric::Agilex, false, words))), (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(list(M::unpack_single(M::half_to_single_unit(Fabric::Agilex, true, words))),
            (std::vector<float>{from_bits(0x3F800001), 4.0f}));

  // In half mode, word 0 is repeated block_size times.
  EXPECT_EQ(list(M::broadcast_first_elem(words, false, 3)), (std::vector<std::uint32_t>{0x3F800000, 0x3F800000, 0x3F800000}));
  const auto pair = M::pack_single(values({from_bits(0x3F800001)}));
  // In single mode, the first value's two words are repeated block_size / 2 times.
  EXPECT_EQ(list(M::broadcast_first_elem(pair, true, 4)),
            (std::vector<std::uint32_t>{0x00010000, 0x3F800000, 0x00010000, 0x3F800000}));
  EXPECT_STOP(M::broadcast_first_elem(pair, true, 5), "assertion failed: block_size.is_multiple_of(2)");
  // A one-word block has no second word to read for a single-precision value.
  EXPECT_STOP(M::broadcast_first_elem(Elems<W>::filled(1, 0), true, 4), "index out of bounds");
  EXPECT_STOP(M::broadcast_first_elem(Elems<W>{}, false, 4), "index out of bounds");
}

TEST(F32MatrixVector, StartPlusDotProduct) {
  // Row-major 2×3: row 0 is {1, 2, 3} and row 1 is {-1, 0.5, 0.25}.
  const auto w = nd::Array<float>({2, 3}, {1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f});
  Elems<float> dest = Elems<float>::filled(2, nan);
  // Row 0 gives 1 + 2 + 3·2^-20, plus its start of 0.5; row 1 gives -1 + 0.5 + 0.25·2^-20, plus
  // its start of 1.0. The result is also written into `dest`.
  const auto r = M::mxv_unit(Fabric::Agilex, w, values({0.5f, 1.0f}), dest, values({1.0f, 1.0f, 0x1p-20f}));
  EXPECT_EQ(list(r), (std::vector<float>{0.5f + 3.0f + 3 * 0x1p-20f, 0.5f + 0.25f * 0x1p-20f}));
  EXPECT_EQ(list(dest), list(r));
  // A NaN start (an accumulator never initialised) gives a NaN sum.
  EXPECT_TRUE(std::isnan(M::mxv_unit(Fabric::Agilex, w, values({nan, 0.0f}), dest, values({1, 1, 1}))[0]));
  // The start has one value, but the matrix has two rows.
  EXPECT_STOP(M::mxv_unit(Fabric::Agilex, w, values({0.0f}), dest, values({1, 1, 1})), "matrix of shape [2, 3]");
  Elems<float> short_dest = Elems<float>::filled(1, 0.0f);
  EXPECT_STOP(M::mxv_unit(Fabric::Agilex, w, values({0, 0}), short_dest, values({1, 1, 1})), "destination slice length");
}

// Every row summed in order from the first column, on each copy of the
// kernel and every shape a block takes, bit for bit; where NaNs meet, the
// first NaN operand of each operation (the weight before the input, the sum
// before the product, the dot product before the start value) comes out.
class F32MatrixVectorPaths : public ::testing::TestWithParam<bit_accurate::vectors::VectorPath> {
 protected:
  // The path choice outlives the test, so TearDown resets it to Widest for whatever runs next.
  void SetUp() override { bit_accurate::vectors::use_vector_path(GetParam()); }
  void TearDown() override { bit_accurate::vectors::use_vector_path(bit_accurate::vectors::VectorPath::Widest); }
};

TEST_P(F32MatrixVectorPaths, SumsRowsInOrder) {
  // This is the reference NaN rule: the first NaN operand wins, made quiet by setting bit 22;
  // otherwise the computed result is used.
  const auto first_nan = [](float a, float b, float r) {
    if (std::isnan(a)) return from_bits(bits(a) | 0x400000u);
    if (std::isnan(b)) return from_bits(bits(b) | 0x400000u);
    return r;
  };
  // A fixed seed makes every failing trial reproducible.
  std::mt19937 rng(5);
  std::uniform_int_distribution<std::uint32_t> any;
  std::normal_distribution<float> normal;
  // Ordinary values mostly; now and then a NaN of any sign and payload, any
  // bit pattern (infinities, subnormals) and values far apart in magnitude.
  const auto value = [&] {
    // One draw in 16 is any bit pattern, one a value scaled by 2^-40 to 2^39, one a NaN, and the
    // other thirteen plain normal values.
    const std::uint32_t k = any(rng) % 16;
    if (k == 0) return from_bits(any(rng));
    if (k == 1) return std::ldexp(normal(rng), static_cast<int>(any(rng) % 80) - 40);
    // OR-ing with 0x7F800001 sets every exponent bit and at least one fraction bit, so the result
    // is always a NaN, with either sign.
    if (k == 2) return from_bits(0x7F800001u | any(rng));
    return normal(rng);
  };
  // Blocks whose weights are all bf16 values, as stored weights are, are
  // laid out apart from others; both kinds are summed alike.
  for (const bool bf16_weights : {false, true}) {
    // Square shapes of 32 and 64 sit beside ragged ones (1×5, 33×7) that do not divide evenly.
    for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{32, 32}, {64, 64}, {1, 5}, {9, 16},
                                     {33, 7}, {8, 32}}) {
      for (int trial = 0; trial < 30; ++trial) {
        std::vector<float> w(rows * cols);
        // Clearing the low 16 bits leaves a value whose low half is all zero bits.
        for (float& v : w) v = bf16_weights ? from_bits(bits(value()) & 0xFFFF0000u) : value();
        Elems<float> start, input;
        for (std::size_t r = 0; r < rows; ++r) start.push_back(value());
        for (std::size_t c = 0; c < cols; ++c) input.push_back(value());
        Elems<float> dest = Elems<float>::filled(rows, 0.0f);
        const auto got = M::mxv_unit(Fabric::Agilex, nd::Array<float>({rows, cols}, w), start, dest, input);
        ASSERT_EQ(got.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
          float dot = 0.0f;
          for (std::size_t c = 0; c < cols; ++c) {
            // The reference forms each product, sums the products from column 0 onward and adds
            // the start last, the order the unit must match bit for bit.
            const float p = first_nan(w[r * cols + c], input[c], w[r * cols + c] * input[c]);
            dot = first_nan(dot, p, dot + p);
          }
          const float want = first_nan(dot, start[r], dot + start[r]);
          // The result and `dest` must both match exactly; the message names the shape, weight
          // kind, trial and row.
          ASSERT_EQ(bits(got[r]), bits(want))
              << rows << "x" << cols << (bf16_weights ? " bf16" : "") << ", trial " << trial << ", row " << r;
          ASSERT_EQ(bits(dest[r]), bits(want));
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, F32MatrixVectorPaths,
                         ::testing::Values(bit_accurate::vectors::VectorPath::Widest,
                                           bit_accurate::vectors::VectorPath::Baseline),
                         [](const auto& info) {
                           return info.param == bit_accurate::vectors::VectorPath::Widest ? "Widest" : "Baseline";
                         });

TEST(F32Lstm, CellStep) {
  const auto sigmoid = [](double x) { return 1 / (1 + std::exp(-x)); };
  float c = 0.75f;
  // The gates are used as follows: σ(-1) scales the old state 0.75, σ(0.5) scales tanh(0.25), and
  // σ(2) scales tanh of the new state to give h.
  const float h = M::lstm_unit(Fabric::Agilex, false, c, 0.5f, -1.0f, 2.0f, 0.25f);
  const double c_ref = sigmoid(-1.0) * 0.75 + sigmoid(0.5) * std::tanh(0.25);
  EXPECT_NEAR(c, c_ref, 1e-6);
  EXPECT_NEAR(h, sigmoid(2.0) * std::tanh(c_ref), 1e-6);
  // Loading takes the first gate as the cell state.
  float loaded = nan;
  // With loading on, the first gate (0.5) becomes the state; h = σ(1)·tanh(0.5) shows the second
  // and fourth gates (both 9.0) play no part here.
  const float h2 = M::lstm_unit(Fabric::Agilex, true, loaded, 0.5f, 9.0f, 1.0f, 9.0f);
  EXPECT_EQ(loaded, 0.5f);
  EXPECT_NEAR(h2, sigmoid(1.0) * std::tanh(0.5), 1e-6);
}

TEST(F32StaticData, CopiesAndInitialWords) {
  const auto hw = testing::small_config(1);
  testing::ProgramBuilder b(hw);
  // The NaN weight must come through, since the block is checked to share storage with the
  // program's below.
  b.weights(0, nd::Array<float>({1, 2}, {0.1f, nan}));
  b.clamp(0, {0.3f, 0.7f, false});
  b.accumulator(0, {0.1f, 0.2f});
  auto p = b.build();
  // Each entry holds 16 bits; Half holds a whole float.
  p.initial_data = {program::InitialDataMemoryElem::Half(0.1f), program::InitialDataMemoryElem::Word(0x3F80),
                    program::InitialDataMemoryElem::SingleLower(0x1234), program::InitialDataMemoryElem::SingleUpper(0x3F80)};
  const auto s = M::static_data(p);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].weight_blocks[0].first_block().shares_with(p.cores[0].weight_blocks[0].first_block()));
  EXPECT_EQ(s[0].clamps[0], (core::ClampConfig{0.3f, 0.7f, false}));
  EXPECT_EQ(s[0].accum_blocks, p.cores[0].accum_blocks);
  // Every 16-bit entry lands in the upper half of its word (0x3F80 becomes 0x3F800000, 0x1234
  // becomes 0x12340000), while Half keeps all of 0.1f's bits.
  EXPECT_EQ(M::initial_data(p), (std::vector<std::uint32_t>{bits(0.1f), 0x3F800000, 0x12340000, 0x3F800000}));
  // A 3×3 weight block with ones on the diagonal, read back row-major.
  const auto identity = M::identity_block(3);
  const auto id = identity.get();
  EXPECT_EQ(std::vector<float>(id.data().begin(), id.data().end()), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::mode
