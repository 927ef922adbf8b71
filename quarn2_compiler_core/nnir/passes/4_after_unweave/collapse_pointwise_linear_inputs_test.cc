/*
 * Checks the step that folds an element-wise addition or multiplication by a constant into the
 * Linear layer next to it. Most tests build a small network with build_pointwise and run one step.
 * They then compare the change flag, the node kinds left after pruning, the surviving Linear's
 * name, partition, shape, weights and bias, and numerical equivalence with the original network.
 * to_fixed_point repeats the step for chains that need more than one fold. The cases vary operand
 * order, op kind and precision, weight format, the mixed-precision flag, bias presence, non-finite
 * and one-element constants, extra users, and the invariants whose violation stops the pass.
 */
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
using tir::PointwiseOp;
using test_support::kE4M3;
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Steps until one reports no change; also the number of steps that did.
std::pair<NNIR, std::size_t> to_fixed_point(const NNIR& net, bool allow = true) {
  // The first step is counted only if it changed something: a chain needing two folds makes three
  // calls and returns 2, and a network with nothing to fold returns 0.
  auto [cur, changed] = net.collapse_pointwise_linear_inputs_step(allow);
  std::size_t steps = 0;
  while (changed) {
    ++steps;
    std::tie(cur, changed) = cur.collapse_pointwise_linear_inputs_step(allow);
  }
  return {std::move(cur), steps};
}

// A fixed seed makes the constants repeat from run to run; the chain test passes seeds 1 to 3 so
// that its vectors differ from each other.
Array constant_values(std::size_t n, std::uint32_t seed = 4) {
  std::mt19937 rng(seed);
  return eval_test_support::random_array(rng, {n});
}

// Keeps both node ids so that a test can give either node another user, or look up the Linear as
// it was before folding.
struct BuiltPointwise {
  NNIR net;
  Id linear;
  Id pointwise;
};

// x [4] ⊕ c feeding a Linear [3 × 4] (`before` true), or Linear(x) ⊕ c.
BuiltPointwise build_pointwise(bool before, PointwiseOp op, WeightPrecision w = WeightPrecision::Bf16, bool constant_first = false,
            bool bias = true, std::optional<Array> c_values = std::nullopt) {
  // The weight is drawn before the optional bias, so it is the same whether or not a bias is asked
  // for.
  std::mt19937 rng(8);
  BuiltPointwise b;
  NNIR& net = b.net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Array weight = random_matrix(rng, 3, 4);
  std::optional<Array> b0;
  if (bias) b0 = eval_test_support::random_array(rng, {3});
  // `n` is the width the constant must match: 4 before the Linear (its input width), 3 after it
  // (its output width). Given `c_values` replace the random ones and may have another length, such
  // as one element.
  auto pointwise = [&](Id in, std::size_t n) {
    Array values = c_values ? *c_values : constant_values(n);
    // Stored uncompacted, as the unweave leaves constants.
    const Id c = raw(net, Constant{values, {n}}, {n}, "c");
    // The Pointwise sits on core 2 and the Linear on core 1, so a folded node with partition {1}
    // shows that it kept the Linear's metadata. `constant_first` puts the constant in the first
    // slot, which reaches the operand swap in both folds.
    b.pointwise = add(net, Pointwise{op, constant_first ? std::array{c, in} : std::array{in, c}}, "pw", cores({2}));
    return b.pointwise;
  };
  if (before) {
    b.linear = add(net, Linear{weight, w, b0, pointwise(x, 4)}, "lin", cores({1}));
    output(net, {b.linear});
  } else {
    b.linear = add(net, Linear{weight, w, b0, x}, "lin", cores({1}));
    output(net, {pointwise(b.linear, 3)});
  }
  return b;
}

// Before the Linear, both ops need weights that may change, so E4M3 weights with fusion off stay;
// after it, an addition only touches the bias and folds anyway. An F32 multiply folds on neither
// side, while an F32 addition folds only before the Linear.
TEST(CollapsePointwiseLinearInputs, WhichFoldsHappen) {
  const auto bf16 = PointwiseOp::add(kBf16);
  struct Case {
    const char* name;
    bool before;
    PointwiseOp op;
    WeightPrecision weights;
    bool allow;
    bool constant_first;
    bool folded;
  };
  const Case cases[] = {
      {"x + c -> Linear", true, bf16, WeightPrecision::Bf16, false, false, true},
      {"c + x -> Linear", true, bf16, WeightPrecision::Bf16, false, true, true},
      {"x * c -> Linear", true, PointwiseOp::mul(kBf16), WeightPrecision::Bf16, false, false, true},
      {"c * x -> Linear", true, PointwiseOp::mul(kBf16), WeightPrecision::Bf16, false, true, true},
      {"x - c -> Linear is not a fold", true, PointwiseOp::sub(kBf16), WeightPrecision::Bf16, true, false, false},
      {"x + c -> E4M3 Linear, mixed fusion off", true, bf16, kE4M3, false, false, false},
      {"x + c -> E4M3 Linear, mixed fusion on", true, bf16, kE4M3, true, false, true},
      {"x * c -> E4M3 Linear, mixed fusion off", true, PointwiseOp::mul(kBf16), kE4M3, false, false, false},
      {"x * c -> E4M3 Linear, mixed fusion on", true, PointwiseOp::mul(kBf16), kE4M3, true, false, true},
      {"single-precision x + c -> Linear", true, PointwiseOp::add(kF32), WeightPrecision::Bf16, true, false, true},
      {"single-precision x * c -> Linear", true, PointwiseOp::mul(kF32), WeightPrecision::Bf16, true, false, false},
      {"E4M3 Linear + c, mixed fusion off", false, bf16, kE4M3, false, false, true},
      {"c + Linear", false, bf16, WeightPrecision::Bf16, false, true, true},
      {"E4M3 Linear * c, mixed fusion off", false, PointwiseOp::mul(kBf16), kE4M3, false, false, false},
      {"E4M3 Linear * c, mixed fusion on", false, PointwiseOp::mul(kBf16), kE4M3, true, false, true},
      {"c * Linear", false, PointwiseOp::mul(kBf16), WeightPrecision::Bf16, false, true, true},
      {"Linear + c in single precision", false, PointwiseOp::add(kF32), WeightPrecision::Bf16, true, false, false},
      {"Linear * c in single precision", false, PointwiseOp::mul(kF32), WeightPrecision::Bf16, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row runs with and without a bias, since the addition folds must create a bias when the
    // layer had none.
    for (const bool bias : {true, false}) {
      SCOPED_TRACE(bias ? "with bias" : "without bias");
      const BuiltPointwise b = build_pointwise(c.before, c.op, c.weights, c.constant_first, bias);
      const auto [after, changed] = b.net.collapse_pointwise_linear_inputs_step(c.allow);
      EXPECT_EQ(changed, c.folded);
      // A fold leaves the Constant and the Pointwise unread, and pruning drops them; otherwise the
      // node order shows on which side the Pointwise was.
      EXPECT_EQ(kinds(after), c.folded   ? "Input 1, Linear 1, Output 1"
                              : c.before ? "Input 1, Constant 1, Pointwise 1, Linear 1, Output 1"
                                         : "Input 1, Linear 1, Constant 1, Pointwise 1, Output 1");
      if (c.folded) {
        const Node& n = fed(after);
        const Linear& l = *n.layer.get_if<Linear>();
        EXPECT_EQ(n.name, "lin");
        EXPECT_EQ(n.meta.core_partition, (std::vector<std::size_t>{1}));
        EXPECT_EQ(n.dim, Shape{3});
        EXPECT_EQ(l.weight_precision, c.weights);
        // An addition moves the constant into the bias (W·c plus the old bias before the layer, c
        // plus it after), so the new Linear always has a bias and keeps the old weight buffer. A
        // multiplication scales columns or rows into a new weight and keeps a bias only if there
        // was one.
        const bool is_add = c.op.kind() == PointwiseOp::Kind::Add;
        // An addition changes only the bias: the weights stay shared.
        const auto& old = *b.net.graph[b.linear].layer.get_if<Linear>();
        EXPECT_EQ(l.weight.shares_buffer_with(old.weight), is_add);
        EXPECT_EQ(l.bias.has_value(), bias || is_add);
      }
      // Also checked for rows that do not fold, so a refused fold must leave the network's results
      // as they were.
      expect_equivalent(b.net, after, 1e-5f);
    }
  }
}

// Signed zeros fold; a NaN or an infinity does not, since folded into the
// weights or the bias it would not stay with its own elements (an infinite
// factor after the layer, spread over a row's weights, even meets its terms
// of opposite signs as inf - inf): the layers stay apart and compute as the
// network says.
TEST(CollapsePointwiseLinearInputs, AdversarialConstants) {
  // Only the first element varies in finiteness, so std::isfinite(v[0]) predicts whether the step
  // folds; the all-ones row is a plain control.
  const std::vector<float> cases[] = {
      {-0.0f, 0.0f, -0.0f, 1.0f}, {kInf, 1.0f, 2.0f, -1.0f}, {kNaN, 1.0f, 1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}};
  for (const auto& values : cases)
    for (const bool before : {true, false})
      for (const PointwiseOp op : {PointwiseOp::add(kBf16), PointwiseOp::mul(kBf16)}) {
        SCOPED_TRACE(fmt::format("{} {} {}", fmt::join(values, ", "), before, op.debug()));
        std::vector<float> v = values;
        // Dropping the last element keeps v[0], the element that the expected result depends on.
        if (!before) v.pop_back();  // one element per output of the layer
        const BuiltPointwise b = build_pointwise(before, op, WeightPrecision::Bf16, false, true, Array::vector(v));
        const auto [after, changed] = b.net.collapse_pointwise_linear_inputs_step(true);
        // A non-finite constant is refused by the checks on the new bias or weight, in both
        // positions and for both ops.
        EXPECT_EQ(changed, std::isfinite(v[0]));
        if (!changed) {
          EXPECT_EQ(kinds(after), kinds(b.net));
        }
        expect_equivalent(b.net, after, 1e-5f);
      }
}

TEST(CollapsePointwiseLinearInputs, UsersAndChains) {
  // The Linear has another user: Linear + c is left alone.
  BuiltPointwise shared_linear = build_pointwise(false, PointwiseOp::add(kBf16));
  // A second output raises the Linear's user count to 2, and the output fold refuses a Linear that
  // anything else reads.
  output(shared_linear.net, {shared_linear.linear});
  EXPECT_FALSE(shared_linear.net.collapse_pointwise_linear_inputs_step(true).second);

  // The Pointwise has another user: it is folded into the Linear and stays.
  BuiltPointwise shared_pointwise = build_pointwise(true, PointwiseOp::mul(kBf16));
  // The input fold does not count the Pointwise's users. The new Linear reads x directly, while
  // the Pointwise survives for the extra output, so the Constant stays and there are two outputs.
  output(shared_pointwise.net, {shared_pointwise.pointwise});
  const auto [kept, changed] = shared_pointwise.net.collapse_pointwise_linear_inputs_step(true);
  EXPECT_TRUE(changed);
  EXPECT_EQ(kinds(kept), "Input 1, Constant 1, Pointwise 1, Linear 1, Output 2");
  expect_equivalent(shared_pointwise.net, kept, 1e-5f);

  // x + c1 -> Linear -> * c2 takes two steps and ends as one Linear.
  NNIR net;
  std::mt19937 rng(12);
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Id c1 = raw(net, Constant{constant_values(4, 1), {4}}, {4});
  const Id sum = add(net, Pointwise{PointwiseOp::add(kBf16), {x, c1}});
  const Id lin = add(net, Linear{random_matrix(rng, 3, 4), WeightPrecision::Bf16, constant_values(3, 2), sum});
  const Id c2 = raw(net, Constant{constant_values(3, 3), {3}}, {3});
  output(net, {add(net, Pointwise{PointwiseOp::mul(kBf16), {lin, c2}})});
  const auto [folded, steps] = to_fixed_point(net);
  // Two steps report a change and a third reports none. The result reads the model input directly,
  // so both constants were absorbed.
  EXPECT_EQ(steps, 2u);
  EXPECT_EQ(kinds(folded), "Input 1, Linear 1, Output 1");
  EXPECT_EQ(linear_fed(folded).input, folded.graph.iter_inputs_model_order()[0]);
  expect_equivalent(net, folded, 1e-5f);

  // Nothing to fold: the same network in a new generation.
  const auto [same, none] = folded.collapse_pointwise_linear_inputs_step(true);
  EXPECT_FALSE(none);
  EXPECT_NE(same.graph.generation, folded.graph.generation);
  EXPECT_EQ(text(same), text(folded));
}

// Both invariants the pass relies on stop the compile instead of letting it fold: a Pointwise
// output with more elements than its last dimension, and a constant that is not 1d.
TEST(CollapsePointwiseLinearInputs, BrokenInvariantsStop) {
  {
    NNIR net;
    const Id x = net.add_model_input("x", {2, 3}, kBf16);
    // Shape {2, 3} has 6 elements but a last dimension of 3. This fails the unweave assertion in
    // the output fold, which runs on every Bf16 add or mul before its operands are examined.
    const Id c = raw(net, Constant{constant_values(3), {2, 3}}, {2, 3});
    output(net, {add(net, Pointwise{PointwiseOp::add(kBf16), {x, c}})});
    EXPECT_STOP(net.collapse_pointwise_linear_inputs_step(true),
                "Unweave should have happened before collapsing pointwise linear inputs");
  }
  for (const PointwiseOp op : {PointwiseOp::add(kBf16), PointwiseOp::mul(kBf16)}) {
    NNIR net;
    std::mt19937 rng(1);
    const Id x = net.add_model_input("x", {1, 4}, kBf16);
    // The {1, 4} constant reaches constant_vector when the Linear tries the input fold, and stops
    // with the not-1d message chosen by the op.
    const Id c = raw(net, Constant{constant_values(4), {1, 4}}, {1, 4});
    output(net,
           {add(net, Linear{random_matrix(rng, 2, 4), WeightPrecision::Bf16, {}, add(net, Pointwise{op, {x, c}})})});
    EXPECT_STOP(net.collapse_pointwise_linear_inputs_step(true), op.kind() == PointwiseOp::Kind::Add
                                                                     ? "Pointwise addition should be broadcast to 1d"
                                                                     : "Pointwise mul should be broadcast to 1d");
  }
}

TEST(CollapsePointwiseLinearInputs, OneElementConstantStandsForAll) {
  for (const bool before : {true, false}) {
    // constant_of_length widens the one-element constant 2.5 to 4 copies before the Linear or 3
    // after it, and the fold must still match the original network.
    const BuiltPointwise b = build_pointwise(before, PointwiseOp::mul(kBf16), WeightPrecision::Bf16, false, true, Array::vector({2.5f}));
    // The constant of one element is broadcast over the vector.
    NNIR net = b.net;
    const auto [after, changed] = net.collapse_pointwise_linear_inputs_step(true);
    EXPECT_TRUE(changed);
    expect_equivalent(b.net, after, 1e-5f);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
