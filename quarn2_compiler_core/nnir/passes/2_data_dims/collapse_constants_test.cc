/*
 * Tests of NNIR::collapse_constants and NNIR::try_collapse_constants. Each test builds a small
 * network with the rewrite test helpers, runs the pass, and checks the node the output reads
 * (through `fed`), either by its display text or by the data of the constant it became. The tests
 * cover the scalar rewrites of element-wise operations, compile-time evaluation of constants and
 * of chains, products by zero kept on request, values feeding an exponential, weighted sums
 * absorbing their constants, and networks with timestep state.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/collapse_constants.h"

#include <cmath>
#include <functional>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;
// Used to check that NaN passes through a bias unchanged, and which operand min and max keep when
// one of them is NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An operand of the folded node: the model input x (shape [2, 3]) when
// absent, else a constant of that value stored as given.
using Operand = std::optional<Array>;
// An absent operand stands for the model input x.
const Operand kX = std::nullopt;
// Stores one element, so the pass sees the operand as a scalar constant whatever shape it is
// expanded to.
Operand k(float v) { return Array::scalar(v); }

// x, the operands' constants, op(a, b) named "op" on core 5, an output.
NNIR pointwise(PointwiseOp op, const Operand& a, const Operand& b) {
  NNIR net;
  const Id x = net.add_model_input("x", {2, 3}, kBf16, cores({5}));
  // Each present operand becomes its own constant named "k" on core 7, expanded to [2, 3]; an
  // absent one reuses x.
  auto operand = [&](const Operand& o) { return o ? constant(net, *o, {2, 3}, "k", cores({7})) : x; };
  const Id ia = operand(a), ib = operand(b);
  // The operation sits on core 5, so a result showing "core(s) 5, 7" carries the metadata of both
  // the operation and the constant.
  output(net, {add(net, Pointwise{op, {ia, ib}}, "op", cores({5}))});
  return net;
}

TEST(CollapseConstants, PointwiseWithAScalarConstant) {
  struct Case {
    const char* name;
    PointwiseOp op;
    Operand a, b;
    // The display of the node the output reads after the pass: its name in parentheses, layer,
    // shape and cores.
    const char* folded;  // what the output reads afterwards
  };
  const auto bf16 = kBf16;
  // Products by zero become a constant [0] in either precision and for any stored shape of zeros.
  // x + 0, x - 0 and x * 1 give x itself, so only core 5 shows. Bf16 add, sub and mul become
  // WeightedSum: a constant on the left of a subtraction gives weight -1, and 0 - x has no bias.
  // Max and min become Clamp even in F32, but an F32 add is kept. A constant stored with 3
  // elements is not scalar, so its Add is kept.
  const Case cases[] = {
      {"x * 0", PointwiseOp::mul(bf16), kX, k(0), "(op) Constant(val: [0]) - [2, 3] core(s) 5, 7"},
      {"-0 * x, single precision", PointwiseOp::mul(kF32), k(-0.0f), kX,
       "(op) Constant(val: [0]) - [2, 3] core(s) 5, 7"},
      {"x * zeros of any shape", PointwiseOp::mul(bf16), kX, Array::zeros({2, 3}),
       "(op) Constant(val: [0]) - [2, 3] core(s) 5, 7"},
      {"x + 0 is x", PointwiseOp::add(bf16), kX, Array::zeros({2, 3}),
       "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] core(s) 5"},
      {"x + 2 in single precision is kept", PointwiseOp::add(kF32), kX, k(2),
       "(op) Pointwise(op: Add { activation_precision: F32 }, inputs: (Id(0), Id(1))) - [2, 3] core(s) 5"},
      {"x + 2", PointwiseOp::add(bf16), kX, k(2),
       "(op) WeightedSum(inputs: [Id(0)], weights : [1], bias: 2) - [2, 3] core(s) 5, 7"},
      {"2 + x", PointwiseOp::add(bf16), k(2), kX,
       "(op) WeightedSum(inputs: [Id(0)], weights : [1], bias: 2) - [2, 3] core(s) 5, 7"},
      {"x + NaN keeps the NaN as bias", PointwiseOp::add(bf16), kX, k(kNaN),
       "(op) WeightedSum(inputs: [Id(0)], weights : [1], bias: NaN) - [2, 3] core(s) 5, 7"},
      {"x - 0 is x", PointwiseOp::sub(bf16), kX, k(-0.0f),
       "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] core(s) 5"},
      {"x - 3", PointwiseOp::sub(bf16), kX, k(3),
       "(op) WeightedSum(inputs: [Id(0)], weights : [1], bias: -3) - [2, 3] core(s) 5, 7"},
      {"0 - x", PointwiseOp::sub(bf16), k(0), kX,
       "(op) WeightedSum(inputs: [Id(0)], weights : [-1], bias: None) - [2, 3] core(s) 5, 7"},
      {"3 - x", PointwiseOp::sub(bf16), k(3), kX,
       "(op) WeightedSum(inputs: [Id(0)], weights : [-1], bias: 3) - [2, 3] core(s) 5, 7"},
      {"x * 1 is x", PointwiseOp::mul(bf16), kX, k(1),
       "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] core(s) 5"},
      {"1 * x is x", PointwiseOp::mul(bf16), k(1), kX,
       "(x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] core(s) 5"},
      {"x * 3", PointwiseOp::mul(bf16), kX, k(3),
       "(op) WeightedSum(inputs: [Id(0)], weights : [3], bias: None) - [2, 3] core(s) 5, 7"},
      {"max(x, 0), single precision", PointwiseOp::max(kF32), kX, k(0),
       "(op) Clamp(min: 0, max: None, input: Id(0), activation_precision: F32) - [2, 3] core(s) 5, 7"},
      {"min(2, x)", PointwiseOp::min(bf16), k(2), kX,
       "(op) Clamp(min: None, max: 2, input: Id(0), activation_precision: Bf16) - [2, 3] core(s) 5, 7"},
      {"x + a varying constant is kept", PointwiseOp::add(bf16), kX, Array({3}, {1, 2, 3}),
       "(op) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [2, 3] core(s) 5"},
  };
  // Every case runs through the infallible form, which stops rather than returning an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NNIR folded = pointwise(c.op, c.a, c.b).collapse_constants();
    EXPECT_EQ(fed(folded).display(), c.folded);
    // The model input stays registered even where the output no longer reads x, as in x * 0.
    EXPECT_EQ(folded.inputs_metadata->size(), 1u);
  }
  // Division cannot take a scalar constant operand, so the infallible form stops with the refusal.
  EXPECT_STOP((void)pointwise(PointwiseOp::div(), kX, k(2)).collapse_constants(),
              "Op Div with a scalar constant input not supported");
  // Division is a network a user can build: the fallible form fails instead.
  for (const bool scalar_first : {false, true}) {
    // Both operand orders are refused alike.
    const NNIR net = scalar_first ? pointwise(PointwiseOp::div(), k(2), kX) : pointwise(PointwiseOp::div(), kX, k(2));
    // The fallible form returns the same refusal as an error value.
    const auto folded = net.try_collapse_constants();
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(folded.error().message(), "Op Div with a scalar constant input not supported");
  }
}

// Two constant operands are evaluated into one constant that keeps the given expanded shape, the
// name of the operation and the metadata of all inputs.
TEST(CollapseConstants, TwoConstantsAreEvaluated) {
  struct Case {
    const char* name;
    PointwiseOp op;
    Array a, b;
    // The shape both constants are expanded to, which the result must keep.
    Shape dim;
    // The stored data expected, compared shape first and then element by element.
    Array expected;
  };
  const auto bf16 = kBf16;
  // Max and min keep the first operand when either is NaN, and +0 beats -0 for max while -0 wins
  // for min. Stored shapes broadcast, e.g. [2, 1] {10, 20} plus [1, 3] {1, 2, 3} gives [2, 3] {11,
  // 12, 13, 21, 22, 23}. Unary operations get the same constant twice and keep its stored shape.
  const Case cases[] = {
      {"max keeps the first operand on NaN", PointwiseOp::max(bf16), Array::vector({1, kNaN}),
       Array::vector({kNaN, 0}), {2}, Array::vector({1, kNaN})},
      {"min keeps the first operand on NaN", PointwiseOp::min(bf16), Array::vector({kNaN, 1}),
       Array::vector({0, kNaN}), {2}, Array::vector({kNaN, 1})},
      {"max of +0 and -0 is +0", PointwiseOp::max(bf16), Array::vector({0.0f, 1}), Array::vector({-0.0f, 1}), {2},
       Array::vector({0.0f, 1})},
      {"min of -0 and +0 is -0", PointwiseOp::min(bf16), Array::vector({-0.0f, 1}), Array::vector({0.0f, 1}), {2},
       Array::vector({-0.0f, 1})},
      {"max of a uniform and a varying constant", PointwiseOp::max(bf16), Array::scalar(3), Array::vector({1, 5, 3}),
       {2, 3}, Array::vector({3, 5, 3})},
      {"max the other way round", PointwiseOp::max(bf16), Array::vector({1, 5, 3}), Array::scalar(3), {2, 3},
       Array::vector({3, 5, 3})},
      {"add of differently compacted constants", PointwiseOp::add(bf16), Array({2, 1}, {10, 20}),
       Array({1, 3}, {1, 2, 3}), {2, 3}, Array({2, 3}, {11, 12, 13, 21, 22, 23})},
      {"div", PointwiseOp::div(), Array::vector({1, 3}), Array::scalar(2), {2}, Array::vector({0.5f, 1.5f})},
      {"recip keeps the stored shape", PointwiseOp::recip(), Array::vector({2, 4}), Array::vector({2, 4}), {3, 2},
       Array::vector({0.5f, 0.25f})},
      {"tanh of a uniform constant", PointwiseOp::tanh(), Array({1, 1}, {0.5f}), Array({1, 1}, {0.5f}), {2, 8},
       Array({1, 1}, {tanhf(0.5f)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    // The two constants sit on cores 1 and 2 and are unnamed, so the result's cores show which
    // inputs' metadata it took.
    const Id a = constant(net, c.a, c.dim, std::nullopt, cores({1}));
    const Id b = constant(net, c.b, c.dim, std::nullopt, cores({2}));
    output(net, {add(net, Pointwise{c.op, {a, b}}, "op", cores({3}))});
    const NNIR folded = net.collapse_constants();
    const Node& node = fed(folded);
    // Throws if the output no longer reads a constant, so a fold that did not happen fails the
    // test.
    const Constant& got = std::get<Constant>(node.layer);
    EXPECT_EQ(got.expanded_dim, c.dim);
    EXPECT_EQ(node.dim, c.dim);
    EXPECT_EQ(node.name, "op");
    // The operation's cores come first, then the inputs': only the first input's for a unary
    // operation, both for a binary one.
    EXPECT_EQ(node.meta, c.op.is_unary() ? cores({3, 1}) : cores({3, 1, 2}));
    // Asserted first so that the element loop indexes within both arrays.
    ASSERT_EQ(got.data.shape(), c.expected.shape());
    for (std::size_t i = 0; i < got.data.size(); ++i) {
      const float g = got.data.data()[i], e = c.expected.data()[i];
      // NaN is matched by isnan, other values by value and sign bit, because == alone treats -0
      // and +0 as equal.
      EXPECT_TRUE(std::isnan(e) ? std::isnan(g) : g == e && std::signbit(g) == std::signbit(e)) << i << ": " << g;
    }
    // The constants that fed it are gone.
    EXPECT_EQ(folded.graph.size(), 2u);
  }
}

// NNIR::ZeroProducts::Keep leaves products of non-constant values by zero in place, while products
// of two constants are still evaluated.
TEST(CollapseConstants, ZeroProductsOfValuesCanWait) {
  // Kept, a value times zero stays a product (the value tells its time axis);
  // zero times a constant still folds.
  auto keeping = [](const NNIR& net) { return net.try_collapse_constants(NNIR::ZeroProducts::Keep).value(); };
  // x * 0 stays a Mul on core 5 only, with the constant still as its input.
  EXPECT_EQ(fed(keeping(pointwise(PointwiseOp::mul(kBf16), kX, k(0)))).display(),
            "(op) Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [2, 3] core(s) 5");
  // Two constants still fold to [0] with the metadata of the operation and the constant.
  EXPECT_EQ(fed(keeping(pointwise(PointwiseOp::mul(kBf16), k(2), k(0)))).display(),
            "(op) Constant(val: [0]) - [2, 3] core(s) 5, 7");
}

// A constant feeding exp, whose result feeds a product with another constant, is evaluated
// completely in one run.
TEST(CollapseConstants, ChainsFoldInOnePass) {
  NNIR net;
  const Id c = constant(net, Array::vector({0, 1}), {2});
  // Exp is unary, so it takes the constant as both inputs.
  const Id e = add(net, Pointwise{PointwiseOp::exp(kBf16), {c, c}});
  const Id two = constant(net, Array::scalar(2), {2});
  output(net, {add(net, Pointwise{PointwiseOp::mul(kBf16), {e, two}})});
  const NNIR folded = net.collapse_constants();
  // Only the final constant and the output remain.
  EXPECT_EQ(folded.graph.size(), 2u);
  // exp of {0, 1} times 2: exp(0) * 2 = 2 and exp(1) * 2, the product computed in single
  // precision.
  EXPECT_EQ(std::get<Constant>(fed(folded).layer).data, Array::vector({2.0f, expf(1.0f) * 2.0f}));
}

// x, op(x, 3) in bf16, the given path from it to an Exp, and an output.
NNIR scaled_then(PointwiseOp op, const std::function<Id(NNIR&, Id)>& path) {
  NNIR net;
  const Id x = net.add_model_input("x", {2, 3}, kBf16);
  // A scalar constant 3, so op(x, 3) would be a scalar rewrite if x did not reach an exponential.
  const Id three = constant(net, Array::scalar(3), {2, 3});
  // Named so that node_named can find it after the pass.
  const Id scaled = add(net, Pointwise{op, {x, three}}, "scaled");
  // The path decides what reaches the Exp: the scaled node itself or something built from it.
  const Id reached = path(net, scaled);
  // Exp is unary and takes the reached node as both inputs.
  output(net, {add(net, Pointwise{PointwiseOp::exp(kBf16), {reached, reached}})});
  return net;
}

// Linear search by name; on a miss it records a failure and returns the first node so the test can
// go on.
const Node& node_named(const NNIR& net, std::string_view name) {
  for (const Node& n : net.graph.nodes)
    if (n.name == name) return n;
  ADD_FAILURE() << "no node " << name;
  return net.graph.nodes.at(0);
}

TEST(CollapseConstants, ValuesFeedingAnExponentialKeepTheirScalarOperations) {
  struct Case {
    const char* name;
    std::function<Id(NNIR&, Id)> path;
    // Whether the scaled node must stay Pointwise; otherwise it becomes a WeightedSum.
    bool kept;
  };
  // A slice followed by a concat only rearranges values, so the product is kept; a linear layer
  // mixes them, so it is rewritten. A timestep state whose tag matches passes the product on; with
  // another tag it does not.
  const Case cases[] = {
      {"directly", [](NNIR&, Id s) { return s; }, true},
      {"through a slice and a concat",
       [](NNIR& net, Id s) {
         const Id sl = add(net, Slice{s, SliceIndex{SliceIndex::Slice{0, 2}}, 1});
         return add(net, Concat{{sl, sl}, 1});
       },
       true},
      {"through a linear layer", [](NNIR& net, Id s) { return add(net, Linear{Array::zeros({3, 3}), {}, {}, s}); },
       false},
      {"through a timestep state",
       [](NNIR& net, Id s) {
         // Writes the product to the state of tag 4.
         add(net, TimestepOutput{s, 4});
         // Reads the state of tag 4 back, so the product reaches the Exp through it.
         return add(net, TimestepInput{4, Array::zeros({2, 3})});
       },
       true},
      {"through a state of another tag",
       [](NNIR& net, Id s) {
         add(net, TimestepOutput{s, 4});
         // Reads tag 5, which nothing writes the product to.
         return add(net, TimestepInput{5, Array::zeros({2, 3})});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Multiplication by 3 in Bf16 would otherwise become a WeightedSum.
    const NNIR folded = scaled_then(PointwiseOp::mul(kBf16), c.path).collapse_constants();
    const Node& scaled = node_named(folded, "scaled");
    // Exactly one of the two layer kinds must hold.
    EXPECT_EQ(scaled.layer.is<Pointwise>(), c.kept);
    EXPECT_EQ(scaled.layer.is<WeightedSum>(), !c.kept);
  }
  // Division by a scalar is kept there rather than refused; multiplication by
  // zero folds even there, whatever the precision.
  const NNIR div = scaled_then(PointwiseOp::div(), [](NNIR&, Id s) { return s; }).collapse_constants();
  EXPECT_TRUE(node_named(div, "scaled").layer.is<Pointwise>());
  NNIR zero;
  // The zero product here is in F32 and reaches an Exp directly.
  const Id x = zero.add_model_input("x", {2}, kBf16);
  const Id z = constant(zero, Array::scalar(0), {2});
  const Id m = add(zero, Pointwise{PointwiseOp::mul(kF32), {x, z}}, "m");
  output(zero, {add(zero, Pointwise{PointwiseOp::exp(kBf16), {m, m}})});
  // The product became a constant, so the exponential of it folded too.
  const NNIR zero_folded = zero.collapse_constants();
  // exp(0) = 1 once the product has become a constant [0].
  EXPECT_EQ(std::get<Constant>(fed(zero_folded).layer).data, Array::vector({1}));
  // The product and the exponential are both gone from the graph.
  EXPECT_EQ(zero_folded.graph.size(), 3u);
}

// ---- Weighted sums ----

// x (model input [4]) and constants, summed with the given weights and bias.
struct SumCase {
  const char* name;
  // Each present operand becomes a constant on its own core; an absent one is x.
  std::vector<Operand> inputs;  // absent: x
  std::vector<float> weights;
  // Absent means no bias.
  std::optional<float> bias;
  // The display of the node the output reads after the pass.
  const char* folded;  // the node the output reads
};

NNIR weighted_sum(const SumCase& c) {
  NNIR net;
  // x is on core 1, so a result showing core 1 only is x itself.
  const Id x = net.add_model_input("x", {4}, kBf16, cores({1}));
  std::vector<Id> ids;
  // Constants take cores 2, 3, ... in input order, so the metadata of a result tells which
  // constants it came from.
  std::size_t core = 2;
  for (const Operand& o : c.inputs) ids.push_back(o ? constant(net, *o, {4}, "k", cores({core++})) : x);
  // The sum is on core 9 and named "sum".
  output(net, {add(net, WeightedSum{Array::vector(c.weights), c.bias, ids}, "sum", cores({9}))});
  return net;
}

TEST(CollapseConstants, WeightedSumsAbsorbTheirConstants) {
  const Array t = Array::vector({1, 2, 3, 4});
  // Scalars only: bias 1, + 0.5 * 2 = 2, + 2 * 3 = 8, a constant. Scalar terms fold into the bias:
  // 1 + 3 * 2 = 7. Tensor terms become one new constant read with weight 1, holding the bias (3 *
  // t + 1). When the tensors cancel the bias (1 + t - {2, 3, 4, 5} = 0) they are dropped with it.
  // A constants-only sum that varies is shown unnamed on core 2, while one summing to zero is
  // shown as "sum" on core 9.
  const SumCase cases[] = {
      {"scalars only", {k(2), k(3)}, {0.5f, 2}, 1.0f, "(sum) Constant(val: [8]) - [4] core(s) 9"},
      {"a zero sum is stored as +0", {k(-0.0f), k(1)}, {1, -0.0f}, -0.0f, "(sum) Constant(val: [0]) - [4] core(s) 9"},
      {"x with a zero constant and bias -0 is x", {kX, Array::zeros({4})}, {1, 5}, -0.0f,
       "(x) Input(model_input_index: 0, activation_precision: Bf16) - [4] core(s) 1"},
      {"x scaled keeps its weight", {kX, k(0)}, {2, 1}, std::nullopt,
       "(sum) WeightedSum(inputs: [Id(0)], weights : [2], bias: None) - [4] core(s) 9"},
      {"scalars become the bias", {kX, k(2)}, {1, 3}, 1.0f,
       "(sum) WeightedSum(inputs: [Id(0)], weights : [1], bias: 7) - [4] core(s) 9"},
      {"a tensor becomes one new constant holding the bias", {kX, t}, {2, 3}, 1.0f,
       "(sum) WeightedSum(inputs: [Id(0), Id(1)], weights : [2, 1], bias: None) - [4] core(s) 9"},
      {"tensors cancelling the bias are dropped", {kX, t, Array::vector({2, 3, 4, 5})}, {2, 1, -1}, 1.0f,
       "(sum) WeightedSum(inputs: [Id(0)], weights : [2], bias: None) - [4] core(s) 9"},
      {"constants only, varying", {t, k(1)}, {1, 1}, std::nullopt, "Constant(data: [4], expanded to: [4]) - [4] core(s) 2"},
      {"constants only, summing to zero", {t, t}, {1, -1}, std::nullopt, "(sum) Constant(val: [0]) - [4] core(s) 9"},
  };
  for (const SumCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs through the infallible form.
    const NNIR folded = weighted_sum(c).collapse_constants();
    EXPECT_EQ(fed(folded).display(), c.folded);
  }
}

// The new constant holds 1 + 3 * {1, 2, 3, 4} - {0, 0, 0, 1} = {4, 7, 10, 12}, x keeping its
// weight 2.
TEST(CollapseConstants, WeightedSumConstantHoldsTheWeightedValues) {
  // 3 * t + 1, and the new constant carries the tensors' metadata.
  const NNIR folded =
      weighted_sum({"", {kX, Array::vector({1, 2, 3, 4}), Array::vector({0, 0, 0, 1})}, {2, 3, -1}, 1.0f, ""})
          .collapse_constants();
  const auto& sum = std::get<WeightedSum>(fed(folded).layer);
  // The second input of the rewritten sum is the new constant.
  const Node& made = folded.graph[sum.inputs.at(1)];
  EXPECT_EQ(std::get<Constant>(made.layer).data, Array::vector({4, 7, 10, 12}));
  EXPECT_EQ(made.name, std::nullopt);
  // The metadata of both tensor constants, on cores 2 and 3, is combined.
  EXPECT_EQ(made.meta, cores({2, 3}));
}

TEST(CollapseConstants, WeightedSumArithmeticIsSinglePrecisionInInputOrder) {
  // The terms are added to the bias one by one, each product rounded first:
  // 1 + 1e8 rounds back to 1e8, so the 1 is lost where exact arithmetic
  // would keep it.
  const float w = 0.1f, v = 3.0f;
  // Rounded to single precision before it is added, as the pass does.
  const float product = w * v;
  // Bias 1 + 1 * 1e8 rounds to 1e8, then + (-1e8) gives 0, then + 0.1 * 3 gives just the product.
  const NNIR folded = weighted_sum({"", {k(1e8f), k(-1e8f), k(v)}, {1, 1, w}, 1.0f, ""}).collapse_constants();
  EXPECT_EQ(std::get<Constant>(fed(folded).layer).data, Array::vector({product}));

  // The same over tensors: acc + (w * t), element by element.
  const NNIR tensors =
      weighted_sum({"", {Array::vector({1e8f, 1, 2, 3}), Array::vector({1, 2, 1, 2}), Array::vector({-1e8f, 0, 0, 0})},
                    {1, 1, 1},
                    std::nullopt,
                    ""})
          .collapse_constants();
  // Element by element: 1e8 + 1 rounds to 1e8 and cancels with -1e8; the other elements are 1 + 2,
  // 2 + 1 and 3 + 2.
  EXPECT_EQ(std::get<Constant>(fed(tensors).layer).data, Array::vector({0, 3, 3, 5}));
}

TEST(CollapseConstants, KeepsStateAndIoAndRefusesDuplicateTags) {
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  // The state of tag 0 starts at zeros and is what the output reads.
  const Id state = add(net, TimestepInput{0, Array::zeros({4})});
  // x is written to the state of tag 0.
  add(net, TimestepOutput{x, 0});
  output(net, {state});
  const NNIR folded = net.collapse_constants();
  // Nothing here can be folded, so the network comes back as it was.
  EXPECT_EQ(text(folded), text(net));
  // A second writer of tag 0.
  add(net, TimestepOutput{x, 0});
  // More than one TimestepOutput for a tag stops the pass.
  EXPECT_STOP((void)net.collapse_constants(),
              "expected a single TimestepOutput per timestep tag, but tag 0 has more than one");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
