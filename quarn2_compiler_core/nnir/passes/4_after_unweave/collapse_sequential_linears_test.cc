/*
 * Tests the fusion of two sequential Linear layers and its block-count rule. pair builds x → L1 →
 * L2 → output with optional extra outputs of L1, which raise the user count seen by worth_fusing.
 * The tests check the fused weight bit for bit against a naive product, which pairs the block
 * counts admit, and the resulting precision, core partitions and bias. They also cover the refusal
 * of fp8 weights without mixed-precision fusion, a three-layer chain collapsing, and the refusal
 * of non-finite products.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_sequential_linears.h"

#include <bit>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
namespace csl = collapse_sequential_linears;

// x [in] → L1 [mid × in] → L2 [out × mid] → output, plus `extra_users`
// outputs of L1 itself.
struct Pair {
  NNIR net;
  Array w1, w2;
};

// The seeded generator draws W1 before W2, so pairs of the same shape get the same weights; biases
// and metadata are passed in, not drawn.
Pair pair(std::size_t in, std::size_t mid, std::size_t out, std::size_t extra_users = 0,
          WeightPrecision p1 = WeightPrecision::Bf16, WeightPrecision p2 = WeightPrecision::Bf16,
          std::optional<Array> b1 = std::nullopt, std::optional<Array> b2 = std::nullopt, NodeMeta m1 = {},
          NodeMeta m2 = {}) {
  std::mt19937 rng(3);
  Pair p{NNIR{}, random_matrix(rng, mid, in), random_matrix(rng, out, mid)};
  const Id x = p.net.add_model_input("x", {in}, kBf16);
  const Id l1 = add(p.net, Linear{p.w1, p1, std::move(b1), x}, "l1", std::move(m1));
  const Id l2 = add(p.net, Linear{p.w2, p2, std::move(b2), l1}, "l2", std::move(m2));
  output(p.net, {l2});
  for (std::size_t i = 0; i < extra_users; ++i) output(p.net, {l1});
  return p;
}

// W2 · W1 with every dot product accumulated from +0 in index order.
Array reference_product(const Array& w2, const Array& w1) {
  // A sum of only negative-zero products comes out +0, since +0 + -0 is +0, and the fused weight
  // must reproduce that bit for bit.
  const std::size_t n = w2.len(0), k = w2.len(1), m = w1.len(1);
  Array out = Array::zeros({n, m});
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < m; ++j) {
      float acc = 0.0f;
      for (std::size_t p = 0; p < k; ++p) {
        const float product = w2.at({i, p}) * w1.at({p, j});
        acc = acc + product;
      }
      out.at({i, j}) = acc;
    }
  return out;
}

TEST(CollapseSequentialLinears, TwoSquareLayersBecomeTheirProductBitForBit) {
  // Blocks of 32 make A = B = K = 2, and (2 + 2)·2 = 8 ≥ 4. The pair fuses under L2's name, and
  // without a bias since neither layer had one.
  Pair p = pair(64, 64, 64);
  const NNIR fused = csl::run(p.net, 32, true);
  EXPECT_EQ(kinds(fused), "Input 1, Linear 1, Output 1");
  const Linear& l = linear_fed(fused);
  EXPECT_EQ(fed(fused).name, "l2");
  const Array expected = reference_product(p.w2, p.w1);
  ASSERT_EQ(l.weight.shape(), expected.shape());
  // Compared as bit patterns, so a signed zero or a one-ulp rounding difference fails.
  for (std::size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(l.weight->data()[i]), std::bit_cast<std::uint32_t>(expected.data()[i]))
        << "element " << i;
  EXPECT_FALSE(l.bias.has_value());
  expect_equivalent(p.net, fused, 1e-5f);
}

TEST(CollapseSequentialLinears, BlockCountsDecide) {
  struct Case {
    const char* name;
    std::size_t in, mid, out, extra_users, block_size;
    bool fused;
  };
  // A width of 33 rounds up to two blocks of 32, and a block size of 0 leaves both layers in
  // place.
  const Case cases[] = {
      {"64x64 twice, one user: (2+2)*2 >= 2*2", 64, 64, 64, 0, 32, true},
      {"64x64 twice, L1 also an output: K >= B, 2 >= 2", 64, 64, 64, 1, 32, true},
      {"narrow middle, one user: (2+2)*1 >= 2*2", 64, 32, 64, 0, 32, true},
      {"narrow middle, two users: K >= B fails, 1 < 2", 64, 32, 64, 1, 32, false},
      {"16 between 512 and 512: (16+16)*1 < 16*16", 512, 16, 512, 0, 32, false},
      {"33 features are two blocks: K = 2 >= B = 2", 64, 33, 64, 2, 32, true},
      {"block size 0 fuses nothing", 64, 64, 64, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = pair(c.in, c.mid, c.out, c.extra_users);
    const NNIR after = csl::run(p.net, c.block_size, true);
    const Linear& l = linear_fed(after);
    // A fused L2 maps the input width straight to the output; an unfused one keeps its out × mid
    // weight.
    EXPECT_EQ(l.weight.shape(), (Shape{c.out, c.fused ? c.in : c.mid}));
    // The first layer stays exactly when something else still reads it.
    const std::size_t linears = c.fused && c.extra_users == 0 ? 1 : 2;
    EXPECT_EQ(kinds(after), fmt::format("Input 1, Linear {}, Output {}", linears, 1 + c.extra_users));
    expect_equivalent(p.net, after, 1e-4f);
  }
}

TEST(CollapseSequentialLinears, WorthFusingTable) {
  // (64, 33, 64) with three users has K = B = 2 and passes; (64, 32, 64) has K = 1 < B = 2 and
  // fails. A block size of 0 stops with a message naming block_size.
  EXPECT_TRUE(csl::worth_fusing(64, 64, 64, 1, 32));
  EXPECT_TRUE(csl::worth_fusing(64, 64, 64, 2, 32));
  EXPECT_FALSE(csl::worth_fusing(512, 16, 512, 1, 32));
  EXPECT_TRUE(csl::worth_fusing(64, 33, 64, 3, 32));
  EXPECT_FALSE(csl::worth_fusing(64, 32, 64, 3, 32));
  EXPECT_STOP(csl::worth_fusing(64, 64, 64, 1, 0), "block_size");
}

TEST(CollapseSequentialLinears, PrecisionMetadataAndBias) {
  const auto bf16 = WeightPrecision::Bf16, e4m3 = WeightPrecision::E4M3;
  // The product keeps E4M3 only when both layers used it; a mixed pair comes out Bf16.
  EXPECT_EQ(linear_fed(csl::run(pair(8, 8, 8, 0, bf16, e4m3).net, 4, true)).weight_precision, bf16);
  EXPECT_EQ(linear_fed(csl::run(pair(8, 8, 8, 0, e4m3, bf16).net, 4, true)).weight_precision, bf16);
  EXPECT_EQ(linear_fed(csl::run(pair(8, 8, 8, 0, e4m3, e4m3).net, 4, true)).weight_precision, e4m3);

  // L1 on cores {0, 2} and L2 on {1, 0} merge to {1, 0, 2}; when only L2 has a partition, the
  // fused node has none.
  const NNIR partitioned = csl::run(pair(8, 8, 8, 0, bf16, bf16, {}, {}, cores({0, 2}), cores({1, 0})).net, 4, true);
  EXPECT_EQ(fed(partitioned).meta.core_partition, (std::vector<std::size_t>{1, 0, 2}));
  const NNIR half = csl::run(pair(8, 8, 8, 0, bf16, bf16, {}, {}, {}, cores({1})).net, 4, true);
  EXPECT_FALSE(fed(half).meta.core_partition.has_value());

  std::mt19937 rng(5);
  const Array b1 = eval_test_support::random_array(rng, {8}), b2 = eval_test_support::random_array(rng, {6});
  struct Case {
    const char* name;
    std::optional<Array> b1, b2;
  };
  // With only b2, the bias passes through untouched; any b1 is carried through L2 and gives a
  // 6-element bias.
  const Case cases[] = {{"neither", {}, {}}, {"only b2", {}, b2}, {"only b1", b1, {}}, {"both", b1, b2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = pair(8, 8, 6, 0, bf16, bf16, c.b1, c.b2);
    const NNIR fused = csl::run(p.net, 4, true);
    const Linear& l = linear_fed(fused);
    EXPECT_EQ(l.bias.has_value(), c.b1 || c.b2);
    if (!c.b1 && c.b2) {
      EXPECT_EQ(*l.bias, *c.b2);
    }
    expect_equivalent(p.net, fused, 1e-5f);
  }
}

// Without mixed-precision fusion the product may not replace fp8 weights on
// either side: the pair stays, meaning and weights untouched.
TEST(CollapseSequentialLinears, Fp8WeightsFuseOnlyWhenMixedPrecisionFusionIsAllowed) {
  const auto bf16 = WeightPrecision::Bf16, e4m3 = WeightPrecision::E4M3;
  const std::pair<WeightPrecision, WeightPrecision> pairs[] = {{bf16, bf16}, {bf16, e4m3}, {e4m3, bf16}, {e4m3, e4m3}};
  for (const auto& [p1, p2] : pairs) {
    SCOPED_TRACE(fmt::format("{} then {}", p1 == bf16 ? "bf16" : "e4m3", p2 == bf16 ? "bf16" : "e4m3"));
    Pair p = pair(8, 8, 8, 0, p1, p2);
    // With the flag off, any E4M3 layer blocks the fusion, and the unfused L2 keeps its weight and
    // its precision.
    const NNIR after = csl::run(p.net, 4, false);
    const bool fused = p1 == bf16 && p2 == bf16;
    EXPECT_EQ(kinds(after), fmt::format("Input 1, Linear {}, Output 1", fused ? 1 : 2));
    if (!fused) {
      EXPECT_EQ(*linear_fed(after).weight, p.w2);
      EXPECT_EQ(linear_fed(after).weight_precision, p2);
    }
    expect_equivalent(p.net, after, 1e-5f);
  }
}

TEST(CollapseSequentialLinears, AChainCollapsesInOneRun) {
  std::mt19937 rng(9);
  NNIR net;
  Id cur = net.add_model_input("x", {16}, kBf16);
  // Block size 8 on 16×16 layers gives A = B = K = 2, so each layer fuses with the product before
  // it in the same run.
  for (int i = 0; i < 3; ++i) cur = add(net, Linear{random_matrix(rng, 16, 16), WeightPrecision::Bf16, {}, cur});
  output(net, {cur});
  const NNIR fused = csl::run(net, 8, true);
  EXPECT_EQ(kinds(fused), "Input 1, Linear 1, Output 1");
  expect_equivalent(net, fused, 1e-5f);
}

// Signed zeros pass through the product bit for bit. A product or a
// carried bias that is not finite (a weight of L1 that is, or values that
// overflow) keeps the pair apart: in the product's other rows, zeros of L2
// times it would be NaN.
TEST(CollapseSequentialLinears, OnlyFiniteProductsFuse) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float w1_23;     // L1's weight (2, 3)
    float b1_2;      // L1's bias at 2
    float w2_scale;  // every weight of L2 times this
    bool fuses;
  };
  const Case cases[] = {{"signed zero", -0.0f, 0.5f, 1.0f, true},
                        {"infinite weight", inf, 0.5f, 1.0f, false},
                        {"NaN weight", std::numeric_limits<float>::quiet_NaN(), 0.5f, 1.0f, false},
                        {"product overflows", 0x1p100f, 0.5f, 0x1p100f, false},
                        {"carried bias overflows", 1.0f, 0x1p127f, 0x1p10f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = pair(8, 8, 8);
    Array w1 = p.w1;
    w1.at({2, 3}) = c.w1_23;
    // Every case also puts -0 at (4, 4), so the signed-zero path is checked next to each other
    // change.
    w1.at({4, 4}) = -0.0f;
    const Array w2 = p.w2.map([&](float w) { return w * c.w2_scale; });
    Array b1 = Array::full({8}, 0.25f);
    b1.at({2}) = c.b1_2;
    NNIR net;
    const Id x = net.add_model_input("x", {8}, kBf16);
    output(net, {add(net, Linear{w2, WeightPrecision::Bf16, {}, add(net, Linear{w1, WeightPrecision::Bf16, b1, x})})});
    const NNIR fused = csl::run(net, 4, true);
    if (!c.fuses) {
      // A refused pair leaves the network's node kinds unchanged.
      EXPECT_EQ(kinds(fused), kinds(net));
      continue;
    }
    EXPECT_EQ(kinds(fused), "Input 1, Linear 1, Output 1");
    const Array expected = reference_product(w2, w1);
    const Linear& l = linear_fed(fused);
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(l.weight->data()[i]), std::bit_cast<std::uint32_t>(expected.data()[i]));
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
