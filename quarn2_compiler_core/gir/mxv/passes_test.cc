/*
 * Exercises both product rewrites on small graphs built with GirFixture. Each case either runs
 * fuse_mxvs_step until it reports no change or runs simplify_standard_mxvs once. It then checks
 * meaning against the untouched fixture graph where it can and inspects the products left in node
 * order: their count, modes, weight precisions, stored values, biases and carried node fields.
 */
#include "quarn2_compiler_core/gir/mxv/passes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::mxv {
namespace {

using precision::WeightPrecision;
using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using K = MxVMode::Kind;

// Returns products in node order, so index 0 is the earlier product in every test.
std::vector<const Node*> mxvs(const Gir& g) {
  std::vector<const Node*> out;
  for (const Node& n : g.graph.nodes)
    if (n.layer.get_if<layers::MxV>()) out.push_back(&n);
  return out;
}
const layers::MxV& mxv_of(const Node* n) { return *n->layer.get_if<layers::MxV>(); }

// Fuses to the fixed point, as the pipeline does; checks the meaning.
Gir fused(const GirFixture& f, float tolerance = 1e-4f, bool allow_mixed_precision_fusion = true) {
  // Works on a copy, so the fixture's graph stays the reference for the meaning check.
  Gir g = f.gir;
  while (fuse_mxvs_step(g, f.block_size(), allow_mixed_precision_fusion)) {
  }
  test_support::expect_same_meaning(f.gir, g, f.config(), 3, tolerance);
  return g;
}

// Small weights keep the sums of long products well inside f32 rounding.
nd::Array<float> small(RandomValues& v, std::size_t rows, std::size_t cols) {
  // Each random entry is divided by 16.
  return v.matrix(rows, cols).map([](float x) { return x / 16.0f; });
}

TEST(FuseMxVs, PairsFuseOnlyWhenNeitherStoreNorBlockProductsGrow) {
  // At block size 32, m's weights take mid/32·in/32 blocks and n's take out/32·mid/32, against
  // out/32·in/32 for the product. So 2 + 2 against 4 fuses, 4 + 4 against 1 fuses, and 4 + 4
  // against 16 stays.
  const struct {
    std::size_t in, mid, out;
    bool fuses;
    K mode;
  } cases[] = {
      {64, 32, 64, true, K::Standard},
      {32, 128, 32, true, K::RepeatWeightOverDiagonal},
      {128, 32, 128, false, K::Standard},
  };
  for (const auto& c : cases) {
    GirFixture f(32);
    RandomValues v;
    const Id x = f.input(c.in);
    const Id m = f.mxv(x, small(v, c.mid, c.in), f.bias(v.vector(c.mid)));
    const Id n = f.mxv(m, small(v, c.out, c.mid), f.bias(v.vector(c.out)));
    f.output({n}, c.out);
    const Gir g = fused(f);
    const auto left = mxvs(g);
    ASSERT_EQ(left.size(), c.fuses ? 1u : 2u) << c.in << "->" << c.mid << "->" << c.out;
    if (c.fuses) {
      // The 32 by 32 product of the second case is expected in repeat-over-diagonal mode; the
      // first case stays Standard.
      EXPECT_EQ(mxv_of(left[0]).mode.kind(), c.mode);
      // Both products had biases, so the fused product carries bn + Sn·bm.
      EXPECT_TRUE(mxv_of(left[0]).bias.has_value());
    }
  }
}

TEST(FuseMxVs, CompactModesFuseInEveryOrder) {
  // diagonal repeat, block diagonal, row repeat, as first and second product.
  const auto build = [](GirFixture& f, RandomValues& v, Id x, K kind) {
    // At block size 4, the repeat modes take one 4 by 4 block and block diagonal takes an 8 by 4
    // matrix. The last add argument is the output size: 8, except 4 for row repeat.
    const std::size_t b = f.block_size();
    switch (kind) {
      case K::RepeatWeightOverDiagonal:
        return f.add(layers::MxV{MxVMode::repeat_weight_over_diagonal(x), f.weight(small(v, b, b)), {}, f.act()}, 8);
      case K::BlockDiagonal:
        return f.add(layers::MxV{MxVMode::block_diagonal(x), f.weight(small(v, 8, b)), {}, f.act()}, 8);
      case K::RepeatWeightOverRow:
        return f.add(layers::MxV{MxVMode::repeat_weight_over_row(x), f.weight(small(v, b, b)), {}, f.act()}, b);
      default: return f.mxv(x, small(v, 8, 8));
    }
  };
  const K kinds[] = {K::RepeatWeightOverDiagonal, K::BlockDiagonal, K::RepeatWeightOverRow};
  for (K first : kinds) {
    for (K second : kinds) {
      if (first == K::RepeatWeightOverRow) continue;  // one block out: nothing 8 long to read
      GirFixture f(4);
      RandomValues v;
      const Id x = f.input(8);
      const Id n = build(f, v, build(f, v, x, first), second);
      // The output size follows the second product: 4 for row repeat, 8 otherwise.
      f.output({n}, second == K::RepeatWeightOverRow ? 4 : 8);
      const Gir g = fused(f);
      // Every allowed pair of these compact modes on 8 inputs fuses into one product.
      EXPECT_EQ(mxvs(g).size(), 1u) << static_cast<int>(first) << " then " << static_cast<int>(second);
    }
  }
}

TEST(FuseMxVs, FirstProductFusesIntoAllUsersOrNone) {
  // m: 128 -> 32. n1: 32 -> 32 could take it; n2: 32 -> 128 would need 16
  // blocks of weights. Alone, n1 fuses; with n2 beside it, neither does.
  for (bool with_n2 : {false, true}) {
    GirFixture f(32);
    RandomValues v;
    const Id x = f.input(128);
    const Id m = f.mxv(x, small(v, 32, 128));
    std::vector<Id> outs{f.mxv(m, small(v, 32, 32))};
    // n2's fused matrix would be 128 by 128, 16 blocks against 4 + 4, so m is excluded. The
    // all-or-none filter then drops n1's fusion too, leaving m, n1 and n2.
    if (with_n2) outs.push_back(f.mxv(m, small(v, 128, 32)));
    // The output width is the sum of the users' widths: 32, or 32 + 128 = 160.
    f.output(outs, with_n2 ? 160 : 32);
    EXPECT_EQ(mxvs(fused(f)).size(), with_n2 ? 3u : 1u) << with_n2;
  }
  // A Pointwise user keeps m; a clamp on m keeps m.
  for (int variant : {0, 1}) {
    // Variant 0 adds a Pointwise reader of m, which excludes m in the non-product branch; variant
    // 1 gives m a clamp with lower bound 0.
    GirFixture f(4);
    RandomValues v;
    const Id x = f.input(4);
    const Id m = variant == 0 ? f.mxv(x, small(v, 4, 4))
                              : f.add(layers::MxV{MxVMode::standard_buffer_only(x), f.weight(small(v, 4, 4)), {}, f.act()},
                                      4, NodeClamp{0.0f, std::nullopt});
    const Id n = f.mxv(m, small(v, 4, 4));
    std::vector<Id> outs{n};
    if (variant == 0) outs.push_back(f.add(layers::Pointwise{{m, m}, PointwiseOp::Add, f.act()}, 4));
    // Each output product contributes 4 elements.
    f.output(outs, 4 * outs.size());
    EXPECT_EQ(mxvs(fused(f)).size(), 2u) << variant;
  }
}

TEST(FuseMxVs, SecondClampCarriesAndChainsTakeTwoRounds) {
  GirFixture f(4);
  RandomValues v;
  const Id x = f.input(4);
  const Id a = f.mxv(x, small(v, 4, 4));
  const Id b = f.mxv(a, small(v, 4, 4));
  const Id c = f.add(layers::MxV{MxVMode::standard_buffer_only(b), f.weight(small(v, 4, 4)), {}, f.act()}, 4,
                     NodeClamp{-0.1f, 0.1f});
  f.output({c}, 4);
  Gir g = f.gir;
  // In round one, a fuses into b, while c's fusion is dropped because its input b is itself being
  // fused.
  EXPECT_TRUE(fuse_mxvs_step(g, 4, true));
  EXPECT_EQ(mxvs(g).size(), 2u);
  // In round two, the fused ab product fuses into c; a clamp on the second product does not block
  // fusion and is kept.
  EXPECT_TRUE(fuse_mxvs_step(g, 4, true));
  ASSERT_EQ(mxvs(g).size(), 1u);
  EXPECT_EQ(mxvs(g)[0]->clamp, (NodeClamp{-0.1f, 0.1f}));
  // Nothing is left to fuse, so the step reports no change.
  EXPECT_FALSE(fuse_mxvs_step(g, 4, true));
  test_support::expect_same_meaning(f.gir, g, f.config());
}

TEST(FuseMxVs, PrecisionAndBias) {
  // Without mixed-precision fusion a pair with fp8 weights on either side
  // keeps both products, so no fp8 weight is rounded anew.
  const auto bf16 = WeightPrecision::Bf16, e4m3 = WeightPrecision::E4M3;
  // If mixed fusion is not allowed, E4M3 on either side keeps both products. Allowed pairs give
  // E4M3 only when both are E4M3, otherwise Bf16. Bf16 pairs fuse either way.
  const struct {
    WeightPrecision first, second;
    bool allow;
    std::optional<WeightPrecision> fused;
  } precisions[] = {
      {e4m3, e4m3, true, e4m3}, {e4m3, bf16, true, bf16},    {bf16, e4m3, true, bf16},
      {e4m3, e4m3, false, {}},  {e4m3, bf16, false, {}},     {bf16, e4m3, false, {}},
      {bf16, bf16, false, bf16},
  };
  for (const auto& p : precisions) {
    GirFixture f(4);
    RandomValues v;
    const Id x = f.input(4);
    const Id m = f.add(layers::MxV{MxVMode::standard_buffer_only(x), f.weight(small(v, 4, 4), p.first), {}, f.act()}, 4);
    const Id n = f.add(layers::MxV{MxVMode::standard_buffer_only(m), f.weight(small(v, 4, 4), p.second), {}, f.act()}, 4);
    f.output({n}, 4);
    const Gir g = fused(f, 1e-4f, p.allow);
    ASSERT_EQ(mxvs(g).size(), p.fused ? 1u : 2u) << p.allow;
    if (p.fused) {
      EXPECT_EQ(g.weights.at(mxv_of(mxvs(g)[0]).weights.id).as_static()->precision, *p.fused);
    } else {
      // Unfused, the products keep their original precisions in node order, m first.
      EXPECT_EQ(g.weights.at(mxv_of(mxvs(g)[0]).weights.id).as_static()->precision, p.first);
      EXPECT_EQ(g.weights.at(mxv_of(mxvs(g)[1]).weights.id).as_static()->precision, p.second);
    }
  }
  // Only m has a bias: the fused bias is Wn·bm. Zero biases give none.
  for (bool zero : {false, true}) {
    GirFixture f(4);
    const Id x = f.input(2);
    // m is the identity with bias [1, 2], and n is [[1, 1], [0, 3]] without bias, so the fused
    // bias is [1·1 + 1·2, 0·1 + 3·2] = [3, 6]. The zero case uses 0 and -0.0; both compare equal
    // to zero, so no bias is stored.
    const Id m = f.mxv(x, nd::Array<float>({2, 2}, {1, 0, 0, 1}), f.bias(zero ? std::vector<float>{0, -0.0f}
                                                                              : std::vector<float>{1, 2}));
    const Id n = f.mxv(m, nd::Array<float>({2, 2}, {1, 1, 0, 3}));
    f.output({n}, 2);
    const Gir g = fused(f);
    ASSERT_EQ(mxvs(g).size(), 1u);
    const auto& l = mxv_of(mxvs(g)[0]);
    ASSERT_EQ(l.bias.has_value(), !zero);
    if (!zero) {
      EXPECT_EQ(g.biases.at(*l.bias).recover_bias().value().into_vec(), (std::vector<float>{3, 6}));
    }
  }
}

TEST(FuseMxVs, E4M3PairsFuseOnlyWhileE4M3HoldsTheirProduct) {
  // m = (s / 2) I then n = 2 W, |W| <= 4: the product s W reaches 4 |s|.
  // Beyond 448 the stored product would saturate, so the pair stays.
  const auto e4m3 = WeightPrecision::E4M3;
  const nd::Array<float> w({4, 4}, {4, 1, -2, 0.5f, -2, 2, 1, -0.25f, 1, 1, -4, 2, 0.5f, -1, 2, 1});
  const struct {
    float s;
    bool fuses;
  } cases[] = {{8.0f, true}, {112.0f, true}, {-112.0f, true}, {116.0f, false}, {-128.0f, false}, {680.0f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    GirFixture f(4);
    const Id x = f.input(4);
    nd::Array<float> diagonal = nd::Array<float>::zeros({4, 4});
    for (std::size_t i = 0; i < 4; ++i) diagonal.at({i, i}) = c.s / 2;
    const nd::Array<float> second = w.map([](float v) { return 2 * v; });
    const Id m = f.add(layers::MxV{MxVMode::standard_buffer_only(x), f.weight(diagonal, e4m3), {}, f.act()}, 4);
    const Id n = f.add(layers::MxV{MxVMode::standard_buffer_only(m), f.weight(second, e4m3), {}, f.act()}, 4);
    f.output({n}, 4);
    const Gir g = fused(f);
    const auto left = mxvs(g);
    ASSERT_EQ(left.size(), c.fuses ? 1u : 2u);
    const auto stored = [&](std::size_t k) { return g.weights.at(mxv_of(left[k]).weights.id).as_static(); };
    // Fused or not, every stored matrix stays E4M3.
    for (std::size_t k = 0; k < left.size(); ++k) EXPECT_EQ(stored(k)->precision, e4m3);
    if (c.fuses) {
      // Fused, the stored matrix is exactly 2W times s/2, that is s·W.
      EXPECT_EQ(stored(0)->unpadded_array(), w.map([&](float v) { return c.s * v; }));
    } else {
      // Unfused, both matrices are stored unchanged.
      EXPECT_EQ(stored(0)->unpadded_array(), diagonal);
      EXPECT_EQ(stored(1)->unpadded_array(), second);
    }
  }
}

// A pair whose product or fused bias would hold NaN or infinity stays
// apart: a weight NaN in one row of the first product, multiplied by the
// zeros of the second, would give NaN in every row of the fused product, and
// finite weights whose product overflows give infinities that the products
// apart need not make.
TEST(FuseMxVs, PairsFuseOnlyWhileTheirProductAndBiasAreFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With 0x1p100 in two places, a product entry or a fused bias entry reaches 2^200, past the
  // largest float, which gives infinity. A NaN bias at 1 reaches every fused bias element through
  // 0·NaN.
  const struct {
    const char* name;
    float first_10;      // the first product's weight (1, 0)
    float second_scale;  // every weight of the second product times this
    float bias_1;        // the first product's bias at 1
    bool fuses;
  } cases[] = {{"finite", 0.5f, 1.0f, 0.25f, true},
               {"NaN weight", nan, 1.0f, 0.25f, false},
               {"infinite weight", -std::numeric_limits<float>::infinity(), 1.0f, 0.25f, false},
               {"product overflows", 0x1p100f, 0x1p100f, 0.25f, false},
               {"NaN bias", 0.5f, 1.0f, nan, false},
               {"fused bias overflows", 0.5f, 0x1p100f, 0x1p100f, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f(4);
    const Id x = f.input(4);
    nd::Array<float> first = nd::Array<float>::zeros({4, 4});
    for (std::size_t i = 0; i < 4; ++i) first.at({i, i}) = 1.0f;
    // first is the identity plus the weight at (1, 0).
    first.at({1, 0}) = c.first_10;
    // A permutation: every output reads one element of the first product.
    nd::Array<float> second = nd::Array<float>::zeros({4, 4});
    // second holds weights only on the anti-diagonal. Column 0 of the product therefore sums
    // second(i, 1)·first(1, 0) for every row i, and 0 times NaN or infinity is NaN.
    for (std::size_t i = 0; i < 4; ++i) second.at({i, 3 - i}) = c.second_scale;
    const Id m = f.mxv(x, first, f.bias(std::vector<float>{0.0f, c.bias_1, 0.0f, 0.0f}));
    const Id n = f.mxv(m, second);
    f.output({n}, 4);
    Gir g = f.gir;
    // Runs the step directly instead of through fused(), so no meaning comparison is made here.
    while (fuse_mxvs_step(g, f.block_size(), true)) {
    }
    const auto left = mxvs(g);
    EXPECT_EQ(left.size(), c.fuses ? 1u : 2u);
    // The size guard keeps the indexing below in range when the non-fatal count check above
    // failed.
    if (!c.fuses && left.size() == 2) {
      // The weights as they were, bit for bit (a NaN included).
      const auto same_bits = [](const nd::Array<float>& a, const nd::Array<float>& b) {
        // The bytes are compared with memcmp because a NaN never compares equal under ==.
        return a.shape() == b.shape() && std::memcmp(a.data().data(), b.data().data(), a.size() * sizeof(float)) == 0;
      };
      EXPECT_TRUE(same_bits(g.weights.at(mxv_of(left[0]).weights.id).as_static()->unpadded_array(), first));
      EXPECT_TRUE(same_bits(g.weights.at(mxv_of(left[1]).weights.id).as_static()->unpadded_array(), second));
    }
  }
}

TEST(SimplifyStandardMxVs, CompactModesAndSharedWeights) {
  GirFixture f(4);
  RandomValues v;
  const Id x = f.input(8);
  const Id s = f.input(3);
  // A 3 by 3 matrix at block size 4, expected to become repeat-over-diagonal with one 4 by 4
  // block.
  const nd::Array<float> three = v.matrix(3, 3);
  const Id a = f.mxv(s, three);
  // The same matrix given as explicit Bf16 weights; after simplification it shares a's weight id.
  const Id a2 = f.add(layers::MxV{MxVMode::standard_buffer_only(s),
                                  f.weight(three, WeightPrecision::Bf16), {}, f.act()},
                      3);
  // Nonzero entries lie only in two 4 by 4 diagonal blocks, rows 0-3 with columns 0-3 and rows 4-7
  // with columns 4-7, each holding r·8 + c. The matrix should therefore become BlockDiagonal with
  // an 8 by 4 weight.
  std::vector<float> diag(64, 0.0f);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = r / 4 * 4; c < r / 4 * 4 + 4; ++c) diag[r * 8 + c] = float(r * 8 + c);
  const Id d = f.add(layers::MxV{MxVMode::standard_buffer_only(x), f.weight(nd::Array<float>({8, 8}, diag)),
                                 f.bias(v.vector(8)), f.act()},
                     AF::single(8), NodeClamp{-5.0f, 50.0f});
  // The core partition, like the clamp, output features and bias, must survive the rewrite.
  f.gir.graph.nodes[d.index].meta.core_partition = std::vector<std::size_t>{1};
  const Id bd = f.add(layers::MxV{MxVMode::block_diagonal(x), f.weight(v.matrix(8, 4)), {}, f.act()}, 8);
  // The outputs total 3 + 3 + 8 + 8 = 22 elements.
  f.output({a, a2, d, bd}, 22);
  Gir g = f.gir;
  simplify_standard_mxvs(g);
  test_support::expect_same_meaning(f.gir, g, f.config());

  const auto got = mxvs(g);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(mxv_of(got[0]).mode.kind(), K::RepeatWeightOverDiagonal);
  const auto* block = g.weights.at(mxv_of(got[0]).weights.id).as_static();
  EXPECT_EQ(block->output_size, 4u);
  EXPECT_EQ(block->input_size, 4u);
  EXPECT_EQ(mxv_of(got[1]).weights.id, mxv_of(got[0]).weights.id) << "equal weights share one id";
  EXPECT_EQ(mxv_of(got[2]).mode.kind(), K::BlockDiagonal);
  EXPECT_EQ(g.weights.at(mxv_of(got[2]).weights.id).as_static()->padded_array().shape(), (nd::Shape{8, 4}));
  EXPECT_EQ(got[2]->clamp, (NodeClamp{-5.0f, 50.0f}));
  EXPECT_EQ(got[2]->output_features, OutputFeatures(AF::single(8)));
  EXPECT_EQ(got[2]->meta.core_partition, (std::vector<std::size_t>{1}));
  EXPECT_TRUE(mxv_of(got[2]).bias.has_value());
  EXPECT_EQ(mxv_of(got[3]).mode.kind(), K::BlockDiagonal);
  // Activation ids renumbered in node order (two inputs first).
  EXPECT_EQ(mxv_of(got[0]).activation.value, 2u);
  // The inputs take activation ids 0 and 1, then a, a2, d and bd take 2 to 5.
  EXPECT_EQ(mxv_of(got[3]).activation.value, 5u);

  Gir allocated = f.gir;
  // Giving one node a compute core makes the pass stop with the allocation message.
  allocated.graph.nodes[d.index].core = GirCore::compute(0);
  EXPECT_STOP(simplify_standard_mxvs(allocated),
              "internal compiler error: transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::mxv
