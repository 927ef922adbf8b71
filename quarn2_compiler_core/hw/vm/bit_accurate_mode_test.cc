#include "quarn2_compiler_core/hw/vm/bit_accurate_mode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/lstm_lut.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/vectors.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm::mode {
namespace {

using M = BitAccurateMode;
using W = M::E;
using config::Fabric;
using instr::PointwiseOp;

const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();
constexpr Fabric FABRICS[] = {Fabric::Agilex, Fabric::Versal, Fabric::Ultrascale};
const PointwiseOp EXP2_HIGH = PointwiseOp::Exp2(instr::PointwiseExp2Mode::High);
const PointwiseOp EXP2_LOW = PointwiseOp::Exp2(instr::PointwiseExp2Mode::Low);

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
float bf16(std::uint16_t w) { return M::widen(w); }
// The bf16 word of a value that is one.
W word(float f) {
  EXPECT_EQ(bits(f) & 0xFFFF, 0u) << f;
  return static_cast<W>(bits(f) >> 16);
}

Elems<float> values(std::initializer_list<float> v) { return Elems<float>::from(std::span(v.begin(), v.size())); }
std::vector<W> list(const Elems<W>& e) { return {e.span().begin(), e.span().end()}; }
std::vector<float> list(const Elems<float>& e) { return {e.span().begin(), e.span().end()}; }

DynBlockData<W> half(std::initializer_list<float> v) {
  Elems<W> w;
  for (float f : v) w.push_back(word(f));
  return {BlockKind::Half, w};
}
DynBlockData<W> single(std::initializer_list<float> v) { return {BlockKind::Single, M::pack_single(values(v))}; }

struct Pw {
  explicit Pw(Fabric f = Fabric::Agilex) : fabric(f) {}

  Fabric fabric;
  FlagSet equal = 0;
  FlagSet sign = 0;
  std::vector<paf::PafConfigEntry> tables;

  DynBlockData<W> operator()(PointwiseOp op, DynBlockData<W> a, const DynBlockData<W>& b, bool single = false) {
    return M::pointwise_unit(fabric, op, std::move(a), b, equal, sign, single, tables);
  }
  // One half-precision element.
  W half1(PointwiseOp op, float x, float y) { return (*this)(op, half({x}), half({y})).words.at(0); }
  // One single-precision element.
  std::uint32_t single1(PointwiseOp op, float x, float y) {
    return bits(M::unpack_single((*this)(op, single({x}), single({y}), true).words).at(0));
  }
};

TEST(BitAccuratePointwise, HalfPrecisionByFabric) {
  struct Case {
    PointwiseOp op;
    float x, y;
    W agilex, ultrascale;  // Versal computes as Agilex
  } cases[] = {
      {PointwiseOp::Add, 1.0f, 3 * 0x1p-9f, 0x3F81, 0x3F80},  // f32 sum 0x3F80C000 rounded up / shifted out
      {PointwiseOp::Add, 1.0f, -1.0f, 0x0000, 0x0000},
      {PointwiseOp::Add, -1.0f, 1.0f, 0x0000, 0x8000},         // the truncating adder keeps a's sign
      {PointwiseOp::Sub, 2.0f, bf16(0x3FFF), 0x3C00, 0x3C80},  // 2 - 1.9921875: 2^-7 exactly, 2^-6 truncated
      {PointwiseOp::Mul, -1.0f, 0.0f, 0x0000, 0x0000},
      {PointwiseOp::Mul, 1.5f, 1.5f, 0x4010, 0x4010},
      {PointwiseOp::Mul, bf16(0x3FB5), bf16(0x3FB5), 0x4000, 0x4000},
      {PointwiseOp::Mul, bf16(0x3F81), 1.5f, 0x3FC2, 0x3FC2},
      {PointwiseOp::Add, bf16(0x0040), 1.0f, 0x3F80, 0x3F80},  // subnormals flush / count as zero
      {PointwiseOp::Max, -0.0f, 0.0f, 0x0000, 0x0000},
      {PointwiseOp::Min, 0.0f, -0.0f, 0x8000, 0x8000},
      {PointwiseOp::Max, bf16(0x7FC1), inf, 0x7FC1, 0x7FC1},   // a positive NaN is above +inf
      {PointwiseOp::Min, bf16(0xFFC1), -inf, 0xFFC1, 0xFFC1},  // a negative one below -inf
      {PointwiseOp::Recip, 4.0f, 4.0f, 0x3E80, 0x3E80},
      {PointwiseOp::Recip, 3.0f, 3.0f, 0x3EAB, 0x3EAB},
      {PointwiseOp::Recip, -0.0f, -0.0f, 0xFF80, 0xFF80},
      {PointwiseOp::Recip, bf16(0x8040), 0.0f, 0xFF80, 0xFF80},  // subnormal
      {PointwiseOp::Recip, 0x1p127f, 0.0f, 0x0000, 0x0000},      // a subnormal quotient flushes
      {PointwiseOp::Recip, bf16(0x7FC1), 0.0f, 0x7FC1, 0x7FC1},
      {PointwiseOp::RecipSqrt, 4.0f, 4.0f, 0x3F00, 0x3F00},
      {PointwiseOp::RecipSqrt, 2.0f, 2.0f, 0x3F35, 0x3F35},
      {PointwiseOp::RecipSqrt, -4.0f, -4.0f, 0x7FC0, 0x7FC0},
      {PointwiseOp::RecipSqrt, -0.0f, -0.0f, 0xFF80, 0xFF80},
      {PointwiseOp::RecipSqrt, inf, inf, 0x0000, 0x0000},
      {EXP2_HIGH, 1.0f, 1.0f, 0x4000, 0x4000},
      {EXP2_HIGH, 0.5f, 0.5f, 0x3FB5, 0x3FB5},  // 0x3FB504F0 before rounding
      {EXP2_HIGH, -1.0f, -1.0f, 0x3F00, 0x3F00},
      {EXP2_HIGH, -0.0f, -0.0f, 0x3F80, 0x3F80},
      {EXP2_HIGH, 200.0f, 200.0f, 0x7F80, 0x7F80},
      {EXP2_HIGH, -200.0f, -200.0f, 0x0000, 0x0000},
      {EXP2_HIGH, -inf, -inf, 0x0000, 0x0000},
      {EXP2_HIGH, 127.5f, 127.5f, 0x7F35, 0x7F35},
      {EXP2_HIGH, bf16(0xFFC1), 0.0f, 0xFFC1, 0xFFC1},
  };
  for (const auto& c : cases)
    for (Fabric f : FABRICS) {
      Pw pw{f};
      EXPECT_EQ(pw.half1(c.op, c.x, c.y), f == Fabric::Ultrascale ? c.ultrascale : c.agilex)
          << c.op.debug() << "(" << c.x << ", " << c.y << ") on " << config::name(f);
    }
}

TEST(BitAccuratePointwise, SinglePrecisionValues) {
  Pw pw;
  EXPECT_EQ(pw.single1(PointwiseOp::Add, 1.0f, 0x1p-20f), bits(1.0f + 0x1p-20f));  // not rounded to bf16
  EXPECT_EQ(pw.single1(PointwiseOp::Mul, -3.0f, 0.0f), 0u);
  EXPECT_EQ(pw.single1(EXP2_HIGH, 0.5f, 0.5f), 0x3FB504F0u);
  EXPECT_EQ(pw.single1(EXP2_HIGH, -1.0f, -1.0f), bits(0.5f));
  EXPECT_EQ(pw.single1(EXP2_HIGH, from_bits(0x7FC00007), 0.0f), 0x7FC00000u);
  EXPECT_EQ(pw.single1(EXP2_LOW, from_bits(0x7FC00007), 0.0f), 0x7FC00007u);
  // Low: 2^(k / 65536) for the bits of weight 2^-9 to 2^-16; High x Low of
  // the same input approximates 2^x.
  EXPECT_EQ(pw.single1(EXP2_LOW, 0.0f, 0.0f), bits(1.0f));
  EXPECT_EQ(pw.single1(EXP2_LOW, 0x1p-9f, 0x1p-9f), bits(std::exp2f(0x1p-9f)));
  const float x = 0.30103f;
  const float approx = from_bits(pw.single1(EXP2_HIGH, x, x)) * from_bits(pw.single1(EXP2_LOW, x, x));
  EXPECT_NEAR(approx, std::exp2(x), 2e-5);
  const float y = -2.7f;
  EXPECT_NEAR(from_bits(pw.single1(EXP2_HIGH, y, y)) * from_bits(pw.single1(EXP2_LOW, y, y)), std::exp2(y), 2e-5);
  // Ultrascale computes Max in single precision, but not Add, Sub or Mul.
  Pw ultra{Fabric::Ultrascale};
  EXPECT_EQ(ultra.single1(PointwiseOp::Max, 1.0f + 0x1p-20f, 1.0f), bits(1.0f + 0x1p-20f));
  EXPECT_STOP(ultra.single1(PointwiseOp::Sub, 1.0f, 1.0f), "Ultrascale doesn't support single-precision arithmetic");
}

TEST(BitAccuratePointwise, Flags) {
  Pw pw;
  // Equal: both exponent fields 0 or identical patterns; sign: the result's.
  pw(PointwiseOp::Sub, half({2.0f, bf16(0x0001), bf16(0x7FC1), 1.0f, bf16(0x7FC1)}),
     half({2.0f, -0.0f, bf16(0x7FC1), 3.0f, bf16(0x7FC2)}));
  EXPECT_EQ(pw.equal, 0b00111u);
  EXPECT_EQ(pw.sign, 0b01000u);
  // Select: the left operand when equal or not negative, else the right; it
  // and the unary operations keep both flag sets.
  const auto r = pw(PointwiseOp::Select, half({10, 11, 12, 13, 14}), half({20, 21, 22, 23, 24}));
  EXPECT_EQ(list(r.words), (std::vector<W>{word(10), word(11), word(12), word(23), word(14)}));
  pw(PointwiseOp::Recip, half({1, 1, 1}), half({1, 1, 1}));
  EXPECT_EQ(pw.equal, 0b111u);  // replaced by as many bits as elements
  EXPECT_EQ(pw.sign, 0b000u);
  // Single precision: 8 words compute 4 values and 8 flags, the last 4 from
  // the zero extension.
  Pw s;
  const auto out = s(PointwiseOp::Sub, single({1.0f, 5.0f, -1.0f, 0x1p-20f}), single({1.0f, 7.0f, 2.0f, 0x1p-20f}), true);
  EXPECT_EQ(out.kind, BlockKind::Single);
  EXPECT_EQ(out.words.size(), 8u);
  EXPECT_EQ(list(M::unpack_single(out.words)), (std::vector<float>{0.0f, -2.0f, -3.0f, 0.0f}));
  EXPECT_EQ(s.equal, 0b11111001u);
  EXPECT_EQ(s.sign, 0b00000110u);
}

paf::PafConfig doubling_table() {
  // Entry (s, k, m) holds twice its sample point: m 2^(o-14) for k = 0, (128
  // + m) 2^(k+o-15) above, negated for s; o = 3.
  std::vector<float> lut(2048);
  for (int i = 0; i < 2048; ++i) {
    const int m = i % 128;
    const int k = (i / 128) % 8;
    const float sample = k == 0 ? std::ldexp(static_cast<float>(m), 3 - 14) : std::ldexp(128.0f + m, k + 3 - 15);
    lut[i] = (i >= 1024 ? -2 : 2) * sample;
  }
  return paf::PafConfig::with_lut(paf::PafSaturation::Const(-5.0f), paf::PafSaturation::Identity(), std::move(lut), 3);
}

TEST(BitAccuratePointwise, ActivationTable) {
  Pw pw;
  pw.tables.push_back(paf::PafConfigEntry::owned(doubling_table()));
  const struct {
    float x;
    W expected;
  } cases[] = {
      {1.0f, word(2.0f)},
      {-1.0f, word(-2.0f)},
      {1.5f * 0x1p-11f, word(0x1p-9f)},  // the nearest sample of the linear segment, halves up
      {255 * 0x1p-12f, word(0x1p-3f)},   // rounds into the first sample of segment 1
      {3 * 0x1p-14f, 0x0000},            // below the first sample
      {100.0f, word(100.0f)},            // beyond the table: Identity above
      {-100.0f, word(-5.0f)},            // and a constant below
      {bf16(0x7FC1), 0x7FC1},
  };
  for (const auto& c : cases) EXPECT_EQ(pw.half1(PointwiseOp::Paf(0), c.x, c.x), c.expected) << c.x;
  EXPECT_STOP(pw.half1(PointwiseOp::Paf(1), 1.0f, 1.0f), "assertion failed: index < paf_configs.len()");
}

TEST(BitAccuratePointwise, Refusals) {
  Pw pw;
  EXPECT_STOP(pw(PointwiseOp::Add, single({1.0f}), half({1.0f})), "Pointwise not in single mode received tensor of singles");
  EXPECT_STOP(pw(PointwiseOp::Add, single({1.0f}), half({1.0f}), true), "Pointwise in single mode received tensor of halfs");
  EXPECT_STOP(pw(EXP2_LOW, half({1.0f}), half({1.0f})), "eval_half not implemented for op Exp2(Low)");
  EXPECT_STOP(pw(PointwiseOp::Recip, single({1.0f}), single({1.0f}), true), "eval_single not implemented for op Recip");
  EXPECT_STOP(pw(PointwiseOp::Paf(0), single({1.0f}), single({1.0f}), true), "eval_single not implemented for op Paf(0)");
  EXPECT_STOP(pw(PointwiseOp::Add, {BlockKind::Single, Elems<W>::filled(3, 0)}, single({1.0f}), true),
              "assertion failed: input_len % 2 == 0");
  EXPECT_STOP(pw.single1(EXP2_HIGH, from_bits(0x42FFFFFF), 0.0f), "exp2hi: illegal exponent adjustment");
  // The refusals inside the element loop need an element.
  const DynBlockData<W> empty{BlockKind::Single, {}};
  EXPECT_EQ(pw(PointwiseOp::Recip, empty, empty, true).words.size(), 0u);
  Pw ultra{Fabric::Ultrascale};
  EXPECT_EQ(ultra(PointwiseOp::Add, empty, empty, true).kind, BlockKind::Single);
  // Zero blocks are accepted in both precisions.
  EXPECT_EQ(list(pw(PointwiseOp::Add, DynBlockData<W>::zeros(4), DynBlockData<W>::zeros(4), true).words),
            (std::vector<W>{0, 0, 0, 0}));
}

// Whole half-precision blocks of random words (every pattern a word can
// hold: zeros, subnormals, infinities, NaNs) through the operations that go
// eight elements at a time, on each copy of their kernel and block lengths
// that are and are not whole groups of lanes: every result word and every
// flag bit as the element rules give them one element at a time.
class BitAccurateHalfBlocks : public ::testing::TestWithParam<bit_accurate::vectors::VectorPath> {
 protected:
  void SetUp() override { bit_accurate::vectors::use_vector_path(GetParam()); }
  void TearDown() override { bit_accurate::vectors::use_vector_path(bit_accurate::vectors::VectorPath::Widest); }
};

TEST_P(BitAccurateHalfBlocks, MatchElementRules) {
  using bit_accurate::rounding::flushed_mul_add;
  using bit_accurate::rounding::round_bf16;
  const auto key = [](float v) { return (bits(v) >> 31) == 0 ? bits(v) | 0x80000000u : ~bits(v); };
  const auto neg = [](float v) { return from_bits(bits(v) ^ 0x80000000u); };
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::uint32_t> any;
  const auto random_word = [&]() -> W {
    // Now and then a word with exponent field 0 or 255, else any word.
    const std::uint32_t w = any(rng);
    if (w % 8 == 0) return static_cast<W>((w >> 16) & 0x807F);
    if (w % 8 == 1) return static_cast<W>(((w >> 16) & 0x807F) | 0x7F80);
    return static_cast<W>(w >> 16);
  };
  const PointwiseOp ops[] = {PointwiseOp::Add, PointwiseOp::Sub, PointwiseOp::Mul, PointwiseOp::Max,
                             PointwiseOp::Min, PointwiseOp::Select};
  for (Fabric fabric : FABRICS) {
    for (const PointwiseOp op : ops) {
      if (fabric == Fabric::Ultrascale && op != PointwiseOp::Max && op != PointwiseOp::Min && op != PointwiseOp::Select)
        continue;  // its own adder and multiplier, element by element
      for (std::size_t n : {32u, 16u, 64u, 7u, 33u, 1u}) {
        for (int trial = 0; trial < 20; ++trial) {
          SCOPED_TRACE(::testing::Message() << config::name(fabric) << " " << op.debug() << " n=" << n << " trial "
                                            << trial);
          DynBlockData<W> a{BlockKind::Half, {}}, b{BlockKind::Half, {}};
          for (std::size_t i = 0; i < n; ++i) {
            a.words.push_back(random_word());
            b.words.push_back(trial % 4 == 0 ? a.words[i] : random_word());
          }
          Pw pw(fabric);
          pw.equal = (FlagSet{any(rng)} << 32) | any(rng);
          pw.sign = (FlagSet{any(rng)} << 32) | any(rng);
          const FlagSet e_in = pw.equal, s_in = pw.sign;
          const auto got = pw(op, a, b);
          ASSERT_EQ(got.kind, BlockKind::Half);
          ASSERT_EQ(got.words.size(), n);
          FlagSet equal = 0, sign = 0;
          for (std::size_t i = 0; i < n; ++i) {
            const float x = bf16(a.words[i]), y = bf16(b.words[i]);
            float r;
            if (op == PointwiseOp::Add) r = round_bf16(flushed_mul_add(x, y, 1.0f));
            else if (op == PointwiseOp::Sub) r = round_bf16(flushed_mul_add(x, neg(y), 1.0f));
            else if (op == PointwiseOp::Mul) r = round_bf16(flushed_mul_add(0.0f, y, x));
            else if (op == PointwiseOp::Max) r = key(x) > key(y) ? x : y;
            else if (op == PointwiseOp::Min) r = key(x) < key(y) ? x : y;
            else r = ((e_in >> i) & 1) != 0 || ((s_in >> i) & 1) == 0 ? x : y;
            ASSERT_EQ(got.words[i], bits(r) >> 16) << "element " << i;
            if (op == PointwiseOp::Select) {
              equal |= e_in & (FlagSet{1} << i);
              sign |= s_in & (FlagSet{1} << i);
            } else {
              const bool both_zero_exponent = ((bits(x) | bits(y)) & 0x7F800000u) == 0;
              equal |= FlagSet{both_zero_exponent || bits(x) == bits(y)} << i;
              sign |= FlagSet{bits(r) >> 31} << i;
            }
          }
          EXPECT_EQ(pw.equal, equal);
          EXPECT_EQ(pw.sign, sign);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BitAccurateHalfBlocks,
                         ::testing::Values(bit_accurate::vectors::VectorPath::Widest,
                                           bit_accurate::vectors::VectorPath::Baseline),
                         [](const auto& info) {
                           return info.param == bit_accurate::vectors::VectorPath::Widest ? "Widest" : "Baseline";
                         });

TEST(BitAccurateClamp, HalfAndSingle) {
  const auto clamp = [](core::ClampConfig c, DynBlockData<W> b, bool single) {
    M::clamp_unit(Fabric::Agilex, c, b, single);
    return b.words;
  };
  EXPECT_EQ(list(clamp({0.0f, 1.0f, false}, half({-0.0f, -5.0f, 2.0f, 0.5f, bf16(0xFFC1)}), false)),
            (std::vector<W>{0x0000, 0x0000, word(1.0f), word(0.5f), 0xFFC1}));
  EXPECT_EQ(list(M::unpack_single(clamp({-2.0f, -1.0f, true}, single({0.0f, -1.2345678f, -3.0f}), true))),
            (std::vector<float>{-1.0f, -1.2345678f, -2.0f}));
  EXPECT_EQ(list(clamp({0.0f, 1.0f, false}, DynBlockData<W>::zeros(2), true)), (std::vector<W>{0, 0}));
  // A bound that is not a bf16 value stops the half-precision clamp when it
  // is selected.
  EXPECT_EQ(list(clamp({0.0f, 0.3f, true}, half({0.25f}), false)), (std::vector<W>{word(0.25f)}));
  EXPECT_STOP(clamp({0.0f, 0.3f, true}, half({0.5f}), false), "value is not a 16-bit brain float");
  EXPECT_STOP(clamp({0.0f, 1.0f, false}, single({1.0f}), false), "clamp unit in half mode received single precision tensor");
  EXPECT_STOP(clamp({0.0f, 1.0f, false}, half({1.0f}), true), "clamp unit in single mode received half precision tensor");
}

TEST(BitAccurateConversions, WordsAndHalves) {
  const auto s = M::single_precision_io_to_tensor_data(values({from_bits(0x3F801234)}));
  EXPECT_EQ(list(s), (std::vector<W>{0x1234, 0x3F80}));
  EXPECT_EQ(bits(M::tensor_data_to_single_precision_io(s)[0]), 0x3F801234u);
  EXPECT_EQ(list(M::compute_elements_to_half_precision_tensor_data(values({1.0f, -2.0f}))),
            (std::vector<W>{0x3F80, 0xC000}));

  // Single to half rounds each pair to nearest even; two blocks make one.
  Elems<W> pending = Elems<W>::filled(2, 0);
  const Elems<W> pairs = Elems<W>::from(std::vector<W>{0x8000, 0x3F80, 0x8000, 0x3F81, 0x7777});
  EXPECT_EQ(list(M::single_to_half_unit(Fabric::Agilex, false, pending, pairs)),
            (std::vector<W>{0x3F80, 0x3F82, 0, 0}));
  EXPECT_EQ(list(pending), (std::vector<W>{0x3F80, 0x3F82}));
  EXPECT_EQ(list(M::single_to_half_unit(Fabric::Agilex, true, pending, M::pack_single(values({3.0f, 4.0f})))),
            (std::vector<W>{0x3F80, 0x3F82, 0x4040, 0x4080}));
  EXPECT_EQ(list(pending), (std::vector<W>{0x3F80, 0x3F82}));

  const Elems<W> quad = Elems<W>::from(std::vector<W>{0x3F80, 0x4000, 0x4040, 0x4080});
  EXPECT_EQ(list(M::half_to_single_unit(Fabric::Agilex, false, quad)), (std::vector<W>{0, 0x3F80, 0, 0x4000}));
  EXPECT_EQ(list(M::half_to_single_unit(Fabric::Agilex, true, quad)), (std::vector<W>{0, 0x4040, 0, 0x4080}));

  EXPECT_EQ(list(M::broadcast_first_elem(quad, false, 3)), (std::vector<W>{0x3F80, 0x3F80, 0x3F80}));
  EXPECT_EQ(list(M::broadcast_first_elem(quad, true, 5)), (std::vector<W>{0x3F80, 0x4000, 0x3F80, 0x4000}));
  EXPECT_STOP(M::broadcast_first_elem(Elems<W>::filled(1, 0), true, 4), "index out of bounds");
}

TEST(BitAccurateMatrixVector, RawSumsAndRoundedResults) {
  // Row 0: 1 + 2^-8 + 2^-9, exact in f32 (Agilex, Versal) and truncated to
  // bf16 by the wide path (Ultrascale); row 1: -1.25 plus a start of 0.25.
  std::vector<float> w(2 * 16, 0.0f);
  w[0] = 1.0f;
  w[1] = 0x1p-8f;
  w[2] = 0x1p-9f;
  w[16] = 0.5f;
  w[17] = 0.25f;
  w[18] = -2.0f;
  const nd::Array<float> weights({2, 16}, w);
  Elems<float> input = Elems<float>::filled(16, 0.0f);
  input[0] = input[1] = input[2] = 1.0f;
  for (Fabric f : FABRICS) {
    Elems<float> dest = Elems<float>::filled(2, nan);
    const auto r = M::mxv_unit(f, weights, values({0.0f, 0.25f}), dest, input);
    const bool ultra = f == Fabric::Ultrascale;
    EXPECT_EQ(list(dest), (std::vector<float>{ultra ? 1.0f : 1.005859375f, -1.0f})) << config::name(f);
    EXPECT_EQ(list(r), (std::vector<float>{ultra ? 1.0f : 1.0078125f, -1.0f})) << config::name(f);
  }
  Elems<float> short_dest = Elems<float>::filled(1, 0.0f);
  EXPECT_STOP(M::mxv_unit(Fabric::Versal, weights, values({0, 0}), short_dest, input), "destination slice length");
}

// The unit's outputs on random blocks of every fabric, in each copy of the
// kernels and with row counts that do and do not fill groups of eight: the
// destination receives the raw sums of the row-by-row adder tree (started
// from zeros inside, from `start` last), and each result is its sum rounded
// to bf16, a sum of exponent field zero the zero of its sign. Weights and
// inputs take every kind of bf16 word; start values any f32 pattern, and
// ties where a row's sum is zero.
class BitAccurateMatrixVectorPaths : public ::testing::TestWithParam<bit_accurate::vectors::VectorPath> {
 protected:
  void SetUp() override { bit_accurate::vectors::use_vector_path(GetParam()); }
  void TearDown() override { bit_accurate::vectors::use_vector_path(bit_accurate::vectors::VectorPath::Widest); }
};

TEST_P(BitAccurateMatrixVectorPaths, ResultsAreTheRoundedRowSums) {
  std::mt19937 rng(44);
  std::uniform_int_distribution<std::uint32_t> any;
  const auto bf16_value = [&]() {
    // Now and then exponent field 0 or 255, else any bf16 word; a third of
    // the values small, so that sums cancel and land near zero.
    const std::uint32_t w = any(rng);
    std::uint32_t b = w & 0xFFFF0000u;
    if (w % 8 == 0) b &= 0x807F0000u;
    if (w % 8 == 1) b |= 0x7F800000u;
    if (w % 3 == 0) b = (b & 0x807F0000u) | ((w % 16) + 1) << 23;
    return from_bits(b);
  };
  for (Fabric fabric : FABRICS) {
    for (std::size_t rows : {32u, 5u, 64u, 8u, 13u}) {
      for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(::testing::Message() << config::name(fabric) << " rows=" << rows << " trial " << trial);
        const std::size_t cols = 32;
        std::vector<float> w(rows * cols), zeros(rows, 0.0f), start(rows);
        for (float& v : w) v = bf16_value();
        Elems<float> input;
        for (std::size_t c = 0; c < cols; ++c) input.push_back(bf16_value());
        for (float& v : start) v = from_bits(any(rng) % 4 == 0 ? any(rng) & 0x80FFFFFFu : any(rng));
        // Every fourth row sums to zero, its start value half way between
        // two bf16 values: the tie goes to the even one.
        for (std::size_t r = 3; r < rows; r += 4) {
          std::fill(w.begin() + static_cast<std::ptrdiff_t>(r * cols),
                    w.begin() + static_cast<std::ptrdiff_t>((r + 1) * cols), 0.0f);
          start[r] = from_bits((any(rng) & 0x3FFF0000u) | 0x00008000u);
        }
        const nd::Array<float> weights({rows, cols}, w);
        const std::vector<float> want = bit_accurate::mxv::MxV::eval_unchecked(
            fabric, input.span(), bit_accurate::mxv::WeightView{w, rows, cols}, zeros, start);
        Elems<float> dest = Elems<float>::filled(rows, nan);
        const Elems<float> got =
            M::mxv_unit(fabric, weights, Elems<float>::from(std::span<const float>(start)), dest, input);
        ASSERT_EQ(got.size(), rows);
        ASSERT_EQ(dest.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
          ASSERT_EQ(bits(dest[r]), bits(want[r])) << "row " << r;
          const std::uint32_t raw = bits(want[r]);
          const std::uint32_t result =
              (raw & 0x7F800000u) == 0 ? raw & 0x80000000u : bit_accurate::rounding::round_bf16_bits(raw);
          ASSERT_EQ(bits(got[r]), result) << "row " << r;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BitAccurateMatrixVectorPaths,
                         ::testing::Values(bit_accurate::vectors::VectorPath::Widest,
                                           bit_accurate::vectors::VectorPath::Baseline),
                         [](const auto& info) {
                           return info.param == bit_accurate::vectors::VectorPath::Widest ? "Widest" : "Baseline";
                         });

TEST(BitAccurateLstm, CellStepByFabric) {
  struct Case {
    const char* name;
    bool load;
    float c, i, f, o, g;
    float agilex_cell, ultrascale_cell;
    W agilex_h, ultrascale_h;
  } cases[] = {
      // si = 0.5, tg = tanh table at 0.5 = 3786 x 2^-13 (11 fraction bits):
      // Agilex keeps the product 0.2310791015625; the Ultrascale multiplier
      // sees 7 fraction bits of tg and gives 0.23046875. so = 1.0 (o beyond
      // the table), so h is the bf16 rounding of the tanh table at the
      // rounded cell: 3726 x 2^-14 and 3711 x 2^-14.
      {"reset cell", false, 0.0f, 0.0f, 0.0f, 32.0f, 0.5f, 0.2310791015625f, 0.23046875f, 0x3E69, 0x3E68},
      // sf = 0.5, tg = 0: the cell halves; h = round(0.5 x tanh(0.5)).
      {"forget half", false, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0x3E6D, 0x3E6D},
      // Loading takes i; tanh(1) = 3119 x 2^-12 rounds to 0.76171875.
      {"load", true, nan, 1.0f, 9.0f, 32.0f, 9.0f, 1.0f, 1.0f, 0x3F43, 0x3F43},
      // so = 0 and tc < 0: the Agilex product is -0, Ultrascale gives +0.
      {"zero gate", true, 0.0f, -1.0f, 0.0f, -32.0f, 0.0f, -1.0f, -1.0f, 0x8000, 0x0000},
  };
  for (const auto& c : cases)
    for (Fabric fab : FABRICS) {
      const bool ultra = fab == Fabric::Ultrascale;
      float cell = c.c;
      const float h = M::lstm_unit(fab, c.load, cell, c.i, c.f, c.o, c.g);
      EXPECT_EQ(bits(cell), bits(ultra ? c.ultrascale_cell : c.agilex_cell)) << c.name << " on " << config::name(fab);
      EXPECT_EQ(bits(h), std::uint32_t{ultra ? c.ultrascale_h : c.agilex_h} << 16) << c.name << " on " << config::name(fab);
    }
  float cell = 0.0f;
  EXPECT_STOP(M::lstm_unit(Fabric::Agilex, false, cell, 0.1f, 0.0f, 0.0f, 0.0f), "value is not a 16-bit brain float");
}

// On Ultrascale h = so x tc is rounded at 11 fraction bits and then again to
// bf16; Agilex rounds the exact product once. Find table entries where the
// two differ and check both.
TEST(BitAccurateLstm, UltrascaleRoundsHTwice) {
  namespace lut = bit_accurate::lstm::lut;
  const auto round_at = [](double v, int fraction_bits) {
    int e;
    const double m = std::frexp(v, &e);  // v = m 2^e, m in [0.5, 1)
    const double scale = std::ldexp(1.0, fraction_bits + 1);
    return std::ldexp(std::nearbyint(m * scale) / scale, e);
  };
  int found = 0;
  for (int a = 0; a < 128 && found < 3; ++a)
    for (int b = 0; b < 128 && found < 3; ++b) {
      const float o = bf16(static_cast<W>(0x3F80 + a));  // 1 + a/128
      const float i = bf16(static_cast<W>(0x3F00 + b));  // 0.5 + b/256
      const double exact = static_cast<double>(lut::SIGMOID_LUT->eval(o)) * lut::TANH_LUT->eval(i);
      const double twice = round_at(round_at(exact, 11), 7);
      const double once = round_at(exact, 7);
      if (twice == once) continue;
      ++found;
      float c1 = 0.0f;
      float c2 = 0.0f;
      EXPECT_EQ(M::lstm_unit(Fabric::Ultrascale, true, c1, i, 0.0f, o, 0.0f), static_cast<float>(twice)) << o << " " << i;
      EXPECT_EQ(M::lstm_unit(Fabric::Agilex, true, c2, i, 0.0f, o, 0.0f), static_cast<float>(once)) << o << " " << i;
    }
  EXPECT_EQ(found, 3);
}

TEST(BitAccurateStaticData, WeightStoreClampsAndInitialWords) {
  const auto hw = testing::small_config(1);
  testing::ProgramBuilder b(hw);
  b.weights(0, nd::Array<float>({1, 3}, {0.1f, from_bits(0x7F800001), 1.0f}));
  b.fp8_weights(0, nd::Array<float>({1, 4}, {1.0625f, 1000.0f, -0.3f, 0x1p-10f}),
                nd::Array<float>({1, 4}, {1.1875f, -1000.0f, -0.0f, 465.0f}));
  b.clamp(0, {0.3f, 0.7f, false}).clamp(0, {0.3f, 0.7f, true});
  b.accumulator(0, {0.1f, 0.2f});
  auto p = b.build();
  p.initial_data = {program::InitialDataMemoryElem::Half(1.0f), program::InitialDataMemoryElem::Half(from_bits(0x3F808000)),
                    program::InitialDataMemoryElem::Half(from_bits(0x3F818000)),
                    program::InitialDataMemoryElem::Half(from_bits(0x7F800001)), program::InitialDataMemoryElem::Half(-0.0f),
                    program::InitialDataMemoryElem::Word(0x1234), program::InitialDataMemoryElem::SingleLower(0xABCD),
                    program::InitialDataMemoryElem::SingleUpper(0x3F80)};
  EXPECT_EQ(M::initial_data(p), (std::vector<W>{0x3F80, 0x3F80, 0x3F82, 0x7FC0, 0x8000, 0x1234, 0xABCD, 0x3F80}));

  const auto s = M::static_data(p);
  ASSERT_EQ(s.size(), 1u);
  const auto data = [](const core::WeightBlock<float>& w) {
    std::vector<std::uint32_t> out;
    for (float v : w.get().data()) out.push_back(bits(v));
    return out;
  };
  EXPECT_EQ(data(s[0].weight_blocks[0].bf16()->block), (std::vector<std::uint32_t>{0x3DCD0000, 0x7FC00000, 0x3F800000}));
  const auto* fp8 = s[0].weight_blocks[1].e4m3();
  ASSERT_NE(fp8, nullptr);
  EXPECT_EQ(data(fp8->first), (std::vector<std::uint32_t>{bits(1.0f), bits(448.0f), bits(-0.3125f), 0u}));
  EXPECT_EQ(data(fp8->second), (std::vector<std::uint32_t>{bits(1.25f), bits(-448.0f), bits(-0.0f), bits(448.0f)}));
  EXPECT_EQ(s[0].clamps[0], (core::ClampConfig{bf16(0x3E9A), bf16(0x3F33), false}));
  EXPECT_EQ(s[0].clamps[1], (core::ClampConfig{0.3f, 0.7f, true}));
  EXPECT_EQ(s[0].accum_blocks, p.cores[0].accum_blocks);

  for (float bad : {inf, nan}) {
    auto q = p;
    auto& entry = std::get<core::WeightBlockType<float>::E4M3>(q.cores[0].weight_blocks[1].block);
    entry.second.make_mut().data_mut()[2] = bad;
    EXPECT_STOP(M::static_data(q),
                "fp8 should not be NaN: NaN and infinity conversion not implemented yet for BrainFloat -> E4M3");
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::mode
