/*
 * Tests folding a one-input weighted sum into the linear layer before or after it. build makes the
 * two-layer chain in either order and keeps the original weight and bias, so a test can compare
 * the folded layer against a·W and a·b exactly, then check that evaluation matches. Other tests
 * cover what blocks a fold (several inputs, E4M3 weights without mixed fusion, non-finite
 * results), a sum feeding two linears, and the affine form weight_and_bias reports.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_linear_weighted_sums.h"

#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
namespace clws = collapse_linear_weighted_sums;
using test_support::kE4M3;

// The network with the linear's original weight and bias, so folded values can be checked against
// them.
struct Built {
  NNIR net;
  Array w;
  std::optional<Array> b;
};

// x [4] → WS(a·x + β) → Linear [3 × 4] (`sum_first`), or x → Linear → WS.
Built build(bool sum_first, float a, std::optional<float> beta, bool bias = true,
            WeightPrecision p = WeightPrecision::Bf16) {
  std::mt19937 rng(6);
  Built b{NNIR{}, random_matrix(rng, 3, 4), std::nullopt};
  if (bias) b.b = eval_test_support::random_array(rng, {3});
  NNIR& net = b.net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  // The sum and linear get different core partitions, so the test can see that the fold keeps the
  // linear's metadata.
  auto sum = [&](Id in) { return add(net, WeightedSum{Array::vector({a}), beta, {in}}, "ws", cores({3})); };
  auto linear = [&](Id in) { return add(net, Linear{b.w, p, b.b, in}, "lin", cores({1})); };
  output(net, {sum_first ? linear(sum(x)) : sum(linear(x))});
  return b;
}

// A sum whose scale or shift would make the folded weights or bias NaN or
// infinite stays apart: the layers apart give the same values.
TEST(CollapseLinearWeightedSums, FoldsASingleInputSumOnEitherSide) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    float a;
    std::optional<float> beta;
    bool folds = true;
  };
  const Case cases[] = {{"scale and shift", 2.5f, 0.75f},
                        {"scale only", -1.5f, std::nullopt},
                        {"zero weight", 0.0f, 1.0f},
                        {"negative zero", -0.0f, -0.0f},
                        {"infinite shift", 1.0f, inf, false},
                        {"NaN shift", 1.0f, nan, false},
                        {"infinite scale", -inf, std::nullopt, false}};
  for (const Case& c : cases)
    for (const bool sum_first : {true, false})
      for (const bool bias : {true, false}) {
        SCOPED_TRACE(fmt::format("{}, sum first {}, bias {}", c.name, sum_first, bias));
        const Built b = build(sum_first, c.a, c.beta, bias);
        // Mixed fusion is off; the weights here are Bf16, so they fold anyway.
        const NNIR after = clws::run(b.net, false);
        if (!c.folds) {
          EXPECT_EQ(kinds(after), kinds(b.net));
          // A network left unchanged must give exactly the same values, hence zero tolerance.
          expect_equivalent(b.net, after, 0.0f);
          continue;
        }
        EXPECT_EQ(kinds(after), "Input 1, Linear 1, Output 1");
        const Node& n = fed(after);
        const Linear& l = *n.layer.get_if<Linear>();
        // Name and shape of the outer node, metadata of the linear layer.
        EXPECT_EQ(n.name, sum_first ? "lin" : "ws");
        EXPECT_EQ(n.meta.core_partition, (std::vector<std::size_t>{1}));
        // A bias exists when the linear had one or the sum adds β.
        EXPECT_EQ(l.bias.has_value(), bias || c.beta.has_value());
        // Each of the 3 × 4 = 12 weights is scaled by a alone on either side, so the result equals
        // w · a exactly.
        for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(l.weight->data()[i], b.w.data()[i] * c.a);
        // Only a sum after a linear with no β gives a bias of exactly a · b1; with β the bias
        // includes sums that round.
        if (!sum_first && bias && !c.beta) {
          for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(l.bias->data()[i], c.a * b.b->data()[i]);
        }
        expect_equivalent(b.net, after, 1e-5f);
      }
}

TEST(CollapseLinearWeightedSums, WhatIsNotFolded) {
  std::mt19937 rng(2);
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Id y = net.add_model_input("y", {4}, kBf16);
  // Both weighted sums have two inputs, so nothing folds and the text is unchanged.
  const Id two = add(net, WeightedSum{Array::vector({1.0f, 2.0f}), 0.5f, {x, y}});
  const Id lin = add(net, Linear{random_matrix(rng, 4, 4), WeightPrecision::Bf16, {}, two});
  output(net, {add(net, WeightedSum{Array::vector({1.0f, -1.0f}), {}, {lin, x}})});
  const NNIR after = clws::run(net, true);
  EXPECT_EQ(text(after), text(net));

  for (const bool sum_first : {true, false})
    for (const bool allow : {true, false}) {
      SCOPED_TRACE(fmt::format("sum first {}, allow {}", sum_first, allow));
      // E4M3 weights scaled by 3 fold only when mixed fusion is allowed, and then keep E4M3.
      const Built b = build(sum_first, 3.0f, 1.0f, true, kE4M3);
      const NNIR e4m3 = clws::run(b.net, allow);
      const std::string unfolded =
          sum_first ? "Input 1, WeightedSum 1, Linear 1, Output 1" : "Input 1, Linear 1, WeightedSum 1, Output 1";
      EXPECT_EQ(kinds(e4m3), allow ? "Input 1, Linear 1, Output 1" : unfolded);
      if (allow) {
        EXPECT_EQ(linear_fed(e4m3).weight_precision, kE4M3);
      }
      expect_equivalent(b.net, e4m3, 1e-5f);
    }
}

// Each linear folds its own scaled weights; the sum then has no users and is pruned.
TEST(CollapseLinearWeightedSums, ASumFeedingTwoLinearsFoldsIntoEach) {
  std::mt19937 rng(4);
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Id ws = add(net, WeightedSum{Array::vector({0.5f}), 2.0f, {x}});
  output(net, {add(net, Linear{random_matrix(rng, 3, 4), WeightPrecision::Bf16, {}, ws})});
  output(net, {add(net, Linear{random_matrix(rng, 2, 4), WeightPrecision::Bf16, {}, ws})});
  const NNIR after = clws::run(net, true);
  EXPECT_EQ(kinds(after), "Input 1, Linear 2, Output 2");
  expect_equivalent(net, after, 1e-5f);
}

TEST(CollapseLinearWeightedSums, WeightAndBias) {
  NNIR net;
  const Id x = net.add_model_input("x", {3}, kBf16);
  const Id ws = add(net, WeightedSum{Array::vector({2.0f}), 1.5f, {x}});
  const auto [w, b] = clws::weight_and_bias(net.graph[ws]);
  EXPECT_EQ(*w, Array({3, 3}, {2, 0, 0, 0, 2, 0, 0, 0, 2}));
  EXPECT_EQ(b, Array::vector({1.5f, 1.5f, 1.5f}));

  const Id lin = add(net, Linear{Array({1, 3}, {1, 2, 3}), WeightPrecision::Bf16, {}, x});
  const auto [lw, lb] = clws::weight_and_bias(net.graph[lin]);
  // A linear's weight is returned as the same shared buffer, not a copy.
  EXPECT_TRUE(lw.shares_buffer_with(net.graph[lin].layer.get_if<Linear>()->weight));
  EXPECT_FALSE(lb.has_value());

  EXPECT_STOP(clws::weight_and_bias(net.graph[x]),
              "weight_and_bias should only be called on linears and weighted sums");
  // A weighted sum over a 2 × 3 grid has no vector dimension, so it stops.
  const Id grid = net.add_model_input("g", {2, 3}, kBf16);
  const Id ws2 = add(net, WeightedSum{Array::vector({2.0f}), {}, {grid}});
  EXPECT_STOP(clws::weight_and_bias(net.graph[ws2]), "Expected 1D output dimension for weighted sum");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
