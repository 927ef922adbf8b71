/*
 * Checks collapse_sums and swap_mul_sum on small graphs over three vector inputs. Each test builds
 * a net, runs one pass and reads the WeightedSum that feeds a model output through sum_fed and
 * weights. It then calls expect_equivalent against the net as it was before the pass. Expected
 * weights follow the merge rule: inputs come out in node order, and the weights of a repeated
 * input are summed.
 */
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
using tir::PointwiseOp;

// Adds a WeightedSum with the given weights, optional bias and inputs, named `name` and tagged
// with cores({2}).
Id ws(NNIR& net, std::vector<float> w, std::optional<float> bias, std::vector<Id> in, const char* name = "ws") {
  return add(net, WeightedSum{Array::vector(std::move(w)), bias, std::move(in)}, name, cores({2}));
}

// Returns the WeightedSum read by model output `output`; any other layer records a test failure
// that shows the net.
const WeightedSum& sum_fed(const NNIR& net, std::size_t output = 0) {
  const auto* s = fed(net, output).layer.get_if<WeightedSum>();
  if (!s) ADD_FAILURE() << "the output does not read a WeightedSum: " << net.display();
  return *s;
}

// Copies the weight array out so EXPECT_EQ can compare it with a plain vector.
std::vector<float> weights(const WeightedSum& s) { return {s.weights.data().begin(), s.weights.data().end()}; }

// Three vector inputs a, b, c of shape [3].
struct Net {
  NNIR net;
  Id a, b, c;
  Net() {
    a = net.add_model_input("a", {3}, kBf16);
    b = net.add_model_input("b", {3}, kBf16);
    c = net.add_model_input("c", {3}, kBf16);
  }
};

TEST(CollapseSums, MergesRepeatedInputsInNodeOrder) {
  Net n;
  // Inputs c, a, c, b with weights 2, 1, 3, 4: sorted by node, a gets 1, b gets 4 and c gets 2 + 3
  // = 5.
  output(n.net, {ws(n.net, {2, 1, 3, 4}, 1.0f, {n.c, n.a, n.c, n.b}, "sum")});
  const NNIR after = n.net.collapse_sums();
  const WeightedSum& s = sum_fed(after);
  const auto ins = after.graph.iter_inputs_model_order();
  EXPECT_EQ(s.inputs, (std::vector<Id>{ins[0], ins[1], ins[2]}));
  EXPECT_EQ(weights(s), (std::vector<float>{1, 4, 5}));
  EXPECT_EQ(s.bias, 1.0f);
  EXPECT_EQ(fed(after).name, "sum");
  expect_equivalent(n.net, after);
}

TEST(CollapseSums, ZeroWeightsStayZeroBiasesGo) {
  // -0.0f == 0.0f, so a negative zero bias is dropped as well, while a's weights 2 and -2 cancel
  // to a weight of 0 that is kept.
  for (const float bias : {0.0f, -0.0f}) {
    Net n;
    output(n.net, {ws(n.net, {2, -2}, bias, {n.a, n.a})});
    const NNIR after = n.net.collapse_sums();
    EXPECT_EQ(weights(sum_fed(after)), (std::vector<float>{0}));
    EXPECT_FALSE(sum_fed(after).bias.has_value());
  }
  // A running bias that cancels to zero goes too.
  Net n;
  const Id inner = ws(n.net, {1}, -3.0f, {n.a});
  // The inner sum has one user, so its bias is pulled in: 3 + 1 · -3 = 0, and the merged sum has
  // no bias.
  output(n.net, {ws(n.net, {1}, 3.0f, {inner})});
  EXPECT_FALSE(sum_fed(n.net.collapse_sums()).bias.has_value());
}

TEST(CollapseSums, PullsInSingleUseAdditionsAndSubtractions) {
  for (const PointwiseOp op : {PointwiseOp::add(kBf16), PointwiseOp::sub(kF32)}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(fmt::format("{} shared {}", op.debug(), shared));
      Net n;
      const Id p = add(n.net, Pointwise{op, {n.a, n.b}});
      output(n.net, {ws(n.net, {1.5f, 2.0f}, {}, {p, n.c})});
      // A second reader gives the Add or Sub two users, so it stays an input of the sum.
      if (shared) output(n.net, {p});
      const NNIR after = n.net.collapse_sums();
      const WeightedSum& s = sum_fed(after);
      if (shared) {
        EXPECT_EQ(s.inputs.size(), 2u);
        EXPECT_EQ(kinds(after), "Input 3, Pointwise 1, WeightedSum 1, Output 2");
      } else {
        const bool is_sub = op.kind() == PointwiseOp::Kind::Sub;
        // a and b take the sum's weight 1.5, with b negated for Sub; c keeps 2.0, and the pruned
        // Pointwise is gone from kinds.
        EXPECT_EQ(weights(s), (std::vector<float>{1.5f, is_sub ? -1.5f : 1.5f, 2.0f}));
        EXPECT_EQ(kinds(after), "Input 3, WeightedSum 1, Output 1");
      }
      expect_equivalent(n.net, after);
    }
  }
}

TEST(CollapseSums, PullsInNestedSums) {
  {
    // Single use: pulled in, its bias scaled.
    Net n;
    const Id inner = ws(n.net, {2, 3}, 0.5f, {n.a, n.b});
    // a gets -2 · 2 = -4, b gets -2 · 3 = -6 and c gets 1; the bias 1 + (-2) · 0.5 cancels.
    output(n.net, {ws(n.net, {-2, 1}, 1.0f, {inner, n.c})});
    const NNIR after = n.net.collapse_sums();
    EXPECT_EQ(weights(sum_fed(after)), (std::vector<float>{-4, -6, 1}));
    EXPECT_FALSE(sum_fed(after).bias.has_value());  // -2 · 0.5 + 1
    expect_equivalent(n.net, after);
  }
  {
    // Another user keeps a sum of two inputs out, but not one of one input.
    Net n;
    const Id two = ws(n.net, {2, 3}, 0.5f, {n.a, n.b});
    const Id one = ws(n.net, {4}, 0.25f, {n.c});
    output(n.net, {ws(n.net, {1, 1}, {}, {two, one}, "outer")});
    // These outputs give both inner sums a second user. `two` stays an input, but `one` has a
    // single input and is pulled in anyway, bringing 1 · 4 for c and a bias of 1 · 0.25.
    output(n.net, {two});
    output(n.net, {one});
    const NNIR after = n.net.collapse_sums();
    const WeightedSum& s = sum_fed(after);
    EXPECT_EQ(s.inputs.size(), 2u);
    // c (pulled in from the single-input sum) comes before the kept sum.
    EXPECT_EQ(weights(s), (std::vector<float>{4, 1}));
    EXPECT_EQ(s.bias, 0.25f);
    expect_equivalent(n.net, after);
  }
}

TEST(CollapseSums, AdversarialWeights) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  Net n;
  // Pulled in with weight 1, a gets 1 · NaN, b gets -0.0 and the bias becomes -0.0 + inf; only the
  // NaN weight is checked directly.
  const Id inner = ws(n.net, {nan, -0.0f}, inf, {n.a, n.b});
  output(n.net, {ws(n.net, {1, inf}, -0.0f, {inner, n.c})});
  const NNIR after = n.net.collapse_sums();
  EXPECT_TRUE(std::isnan(weights(sum_fed(after))[0]));
  expect_equivalent(n.net, after);
}

TEST(SwapMulSum, MovesScalarsOutOfProducts) {
  {
    // w·((a·x) ∘ y): one absorbed operand without bias.
    Net n;
    // 3·a has no bias and only the product reads it, so the product becomes a∘b and the weight
    // becomes 2 · 3 = 6; the old sum and product are pruned.
    const Id ax = ws(n.net, {3}, {}, {n.a});
    const Id prod = add(n.net, Pointwise{PointwiseOp::mul(kBf16), {ax, n.b}}, "prod");
    output(n.net, {ws(n.net, {2}, {}, {prod})});
    const NNIR after = n.net.swap_mul_sum();
    EXPECT_EQ(kinds(after), "Input 3, Pointwise 1, WeightedSum 1, Output 1");
    EXPECT_EQ(weights(sum_fed(after)), (std::vector<float>{6}));
    expect_equivalent(n.net, after);
  }
  {
    // w·((a·x + α) ∘ (b·y + β)) = w·a·b·(x∘y) + α·b·w·y + β·a·w·x + α·β·w.
    Net n;
    const Id first = ws(n.net, {2}, 0.5f, {n.a});
    const Id second = ws(n.net, {-3}, 1.5f, {n.b});
    const Id prod = add(n.net, Pointwise{PointwiseOp::mul(kF32), {first, second}}, "prod");
    // With outer weight 4 and bias 1, the product gets 4 · 2 · -3 = -24, b gets 0.5 · -3 · 4 = -6,
    // a gets 1.5 · 2 · 4 = 12, c keeps 1, and the bias is 1 + 0.5 · 1.5 · 4 = 4.
    output(n.net, {ws(n.net, {4, 1}, 1.0f, {prod, n.c})});
    const NNIR after = n.net.swap_mul_sum();
    const WeightedSum& s = sum_fed(after);
    // Inputs in node order: a, b, c, then the new product.
    EXPECT_EQ(weights(s), (std::vector<float>{1.5f * 2 * 4, 0.5f * -3 * 4, 1, 4 * 2 * -3}));
    EXPECT_EQ(s.bias, 1.0f + 0.5f * 1.5f * 4);
    // The rebuilt product is the newest node, so it sorts last; it keeps the old product's name
    // and precision.
    const Node& p = after.graph[s.inputs[3]];
    EXPECT_EQ(p.layer.get_if<Pointwise>()->op, PointwiseOp::mul(kF32));
    EXPECT_EQ(p.name, "prod");
    expect_equivalent(n.net, after);
  }
}

TEST(SwapMulSum, WhatStays) {
  {
    // The product has another user.
    Net n;
    const Id ax = ws(n.net, {3}, {}, {n.a});
    const Id prod = add(n.net, Pointwise{PointwiseOp::mul(kBf16), {ax, n.b}});
    output(n.net, {ws(n.net, {2}, {}, {prod})});
    // A second reader of the product keeps the product and its operand sum, so the node kinds are
    // unchanged.
    output(n.net, {prod});
    const NNIR after = n.net.swap_mul_sum();
    EXPECT_EQ(kinds(after), kinds(n.net));
    expect_equivalent(n.net, after);
  }
  {
    // A biased single-input sum with another user is not absorbed; an
    // unbiased one is, even with other users.
    Net n;
    const Id biased = ws(n.net, {3}, 1.0f, {n.a});
    const Id plain = ws(n.net, {5}, {}, {n.b});
    const Id prod = add(n.net, Pointwise{PointwiseOp::mul(kBf16), {biased, plain}});
    output(n.net, {ws(n.net, {2}, {}, {prod})});
    output(n.net, {biased});
    output(n.net, {plain});
    const NNIR after = n.net.swap_mul_sum();
    const WeightedSum& s = sum_fed(after);
    // Only `plain` is absorbed, so the weight is 2 · 5 = 10, and the new product reads the biased
    // sum and b.
    EXPECT_EQ(weights(s), (std::vector<float>{10}));
    const auto* p = after.graph[s.inputs[0]].layer.get_if<Pointwise>();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(after.graph[p->inputs[0]].layer.is<WeightedSum>());
    EXPECT_TRUE(after.graph[p->inputs[1]].layer.is<Input>());
    expect_equivalent(n.net, after);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
