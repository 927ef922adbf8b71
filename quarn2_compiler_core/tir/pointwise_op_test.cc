/*
 * Checks PointwiseOp evaluation on nd arrays: special values compared bit for bit, reference
 * values within a tolerance, max/min handling of NaN and signed zero, broadcasting and shape
 * checks, independence from activation precision, and the debug text and accessors. Unary kinds
 * are driven through the same two-operand eval with a dummy second operand, which they ignore.
 */
#include "quarn2_compiler_core/tir/pointwise_op.h"

#include <bit>
#include <cmath>
#include <limits>

#include "base/testing.h"

namespace quarn2_compiler_core::tir {
namespace {

using precision::ActivationPrecision;
using Arr = nd::Array<float>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bit-exact comparison that treats every NaN as equal to every NaN.
bool same(float a, float b) {
  // NaNs are tested first because two NaNs may differ in sign or payload bits, so a bit comparison
  // could reject them; this lets kNaN in the tables stand for any NaN result.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bit patterns instead of using == keeps 0.0f and -0.0f apart, which the signed-zero
  // cases below depend on.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The input is wrapped as a rank-0 array and a rank-0 zero is passed as the ignored second
// operand; the result is the single element of the rank-0 output.
float unary(PointwiseOp op, float x) { return op.eval(Arr::scalar(x), Arr::scalar(0.0f)).data()[0]; }
float binary(PointwiseOp op, float x, float y) { return op.eval(Arr::scalar(x), Arr::scalar(y)).data()[0]; }

TEST(PointwiseOp, UnaryValuesAndSpecialValues) {
  struct Case {
    PointwiseOp op;
    float x;
    float expected;
  };
  const ActivationPrecision bf = ActivationPrecision::Bf16;
  // Zero signs matter here: silu and gelu at -100 must give -0.0f, and silu(-inf) computes -inf /
  // (exp(inf) + 1) = -inf / inf, which is NaN.
  const Case cases[] = {
      {PointwiseOp::recip(), 4.0f, 0.25f},
      {PointwiseOp::recip(), 0.0f, kInf},
      {PointwiseOp::recip(), -0.0f, -kInf},
      {PointwiseOp::recip_sqrt(), 16.0f, 0.25f},
      {PointwiseOp::recip_sqrt(), -1.0f, kNaN},
      {PointwiseOp::recip_sqrt(), 0.0f, kInf},
      {PointwiseOp::recip_sqrt(), -0.0f, -kInf},
      {PointwiseOp::exp(bf), 0.0f, 1.0f},
      {PointwiseOp::exp2(bf), 3.0f, 8.0f},
      {PointwiseOp::exp2(ActivationPrecision::F32), -1.0f, 0.5f},
      {PointwiseOp::tanh(), 0.0f, 0.0f},
      {PointwiseOp::tanh(), kInf, 1.0f},
      {PointwiseOp::sigmoid(), 0.0f, 0.5f},
      {PointwiseOp::sigmoid(), -100.0f, 0.0f},
      {PointwiseOp::sigmoid(), 100.0f, 1.0f},
      {PointwiseOp::silu(), 0.0f, 0.0f},
      {PointwiseOp::silu(), -100.0f, -0.0f},
      {PointwiseOp::silu(), -kInf, kNaN},
      {PointwiseOp::softplus(), 20.0f, 20.0f},
      {PointwiseOp::softplus(), 25.5f, 25.5f},
      {PointwiseOp::softplus(), kInf, kInf},
      {PointwiseOp::softplus(), -kInf, 0.0f},
      {PointwiseOp::softplus(), kNaN, kNaN},
      {PointwiseOp::gelu(true), -100.0f, -0.0f},
      {PointwiseOp::gelu(false), -100.0f, -0.0f},
      {PointwiseOp::gelu(true), -kInf, kNaN},
      {PointwiseOp::gelu(false), -kInf, kNaN},
      {PointwiseOp::gelu(true), 1e20f, 1e20f},  // c overflows, tanh rounds to 1
      {PointwiseOp::gelu(true), 10.0f, 10.0f},
      {PointwiseOp::gelu(false), 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const float got = unary(c.op, c.x);
    EXPECT_TRUE(same(got, c.expected)) << c.op.debug() << "(" << c.x << ") = " << got << ", expected " << c.expected;
  }
}

TEST(PointwiseOp, TranscendentalsMatchReferenceValues) {
  // Reference values of the exact functions, to within single-precision
  // rounding of the formulas.
  EXPECT_NEAR(unary(PointwiseOp::gelu(false), 1.0f), 0.8413447f, 2e-7);
  EXPECT_NEAR(unary(PointwiseOp::gelu(true), 1.0f), 0.8411920f, 2e-7);
  EXPECT_NEAR(unary(PointwiseOp::gelu(false), -1.0f), -0.1586553f, 2e-7);
  EXPECT_NEAR(unary(PointwiseOp::softplus(), 0.0f), 0.6931472f, 2e-7);
  EXPECT_NEAR(unary(PointwiseOp::sigmoid(), 2.0f), 0.8807971f, 2e-7);
  // The wider 4e-7 tolerance covers results above 1, where the spacing of floats is larger.
  EXPECT_NEAR(unary(PointwiseOp::silu(), 2.0f), 1.7615942f, 4e-7);
  // Bf16 precision still yields the full single-precision value of e, not one rounded to bf16.
  EXPECT_NEAR(unary(PointwiseOp::exp(ActivationPrecision::Bf16), 1.0f), 2.7182817f, 4e-7);
  // Silu divides x once rather than multiplying by the sigmoid.
  const float x = 0.3f;
  EXPECT_TRUE(same(unary(PointwiseOp::silu(), x), x / (expf(-x) + 1.0f)));
}

// Max keeps the first operand only when first > second holds, min only when first < second;
// otherwise the second comes back. So max(NaN, 1) gives 1 because NaN > 1 is false, max(1, NaN)
// gives NaN, and max(0, -0) gives -0 because 0 > -0 is false.
TEST(PointwiseOp, MaxMinReturnSecondWhenComparisonFails) {
  const auto bf = ActivationPrecision::Bf16;
  EXPECT_TRUE(same(binary(PointwiseOp::max(bf), kNaN, 1.0f), 1.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::max(bf), 1.0f, kNaN), kNaN));
  EXPECT_TRUE(same(binary(PointwiseOp::max(bf), 0.0f, -0.0f), -0.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::max(bf), -0.0f, 0.0f), 0.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::min(bf), kNaN, 1.0f), 1.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::min(bf), 1.0f, kNaN), kNaN));
  EXPECT_TRUE(same(binary(PointwiseOp::min(bf), 0.0f, -0.0f), -0.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::min(bf), -0.0f, 0.0f), 0.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::max(bf), 2.0f, 3.0f), 3.0f));
  EXPECT_TRUE(same(binary(PointwiseOp::min(bf), 2.0f, 3.0f), 2.0f));
}

// Unlike the arithmetic kinds, max and min refuse broadcasting: a scalar against a vector stops,
// and so does (2, 1) against (2), which add would broadcast to (2, 2).
TEST(PointwiseOp, MaxMinNeedIdenticalShapes) {
  const auto op = PointwiseOp::max(ActivationPrecision::Bf16);
  EXPECT_STOP(op.eval(Arr::scalar(1.0f), Arr::vector({1.0f, 2.0f})), "Max and Min need operands of the same shape");
  EXPECT_STOP(PointwiseOp::min(ActivationPrecision::Bf16).eval(Arr::zeros({2, 1}), Arr::zeros({2})), "same shape");
  EXPECT_EQ(op.eval(Arr::scalar(1.0f), Arr::scalar(2.0f)).shape(), nd::Shape{});
}

TEST(PointwiseOp, ArithmeticBroadcasts) {
  const auto bf = ActivationPrecision::Bf16;
  // (3, 1) - (4): rows of a minus the vector b, first operand first.
  Arr a({3, 1}, {10, 20, 30});
  Arr b = Arr::vector({1, 2, 3, 4});
  Arr d = PointwiseOp::sub(bf).eval(a, b);
  // Each output row is a[i] minus b, e.g. row 1, column 2 is 20 - 3 = 17.
  EXPECT_EQ(d, Arr({3, 4}, {9, 8, 7, 6, 19, 18, 17, 16, 29, 28, 27, 26}));
  // (2, 1) / (1, 5)
  Arr q = PointwiseOp::div().eval(Arr({2, 1}, {1, 2}), Arr({1, 5}, {1, 2, 4, 8, 16}));
  // Element (i, j) is the i-th left value over the j-th right value, e.g. (1, 1) = 2 / 2 = 1.
  EXPECT_EQ(q, Arr({2, 5}, {1, 0.5, 0.25, 0.125, 0.0625, 2, 1, 0.5, 0.25, 0.125}));
  // (1) and (0) give the empty (0).
  EXPECT_EQ(PointwiseOp::add(bf).eval(Arr::vector({1}), Arr::zeros({0})).shape(), nd::Shape{0});
  // A rank-0 operand broadcasts against any shape, on either side.
  EXPECT_EQ(PointwiseOp::mul(bf).eval(Arr::scalar(2), Arr({2, 2}, {1, 2, 3, 4})), Arr({2, 2}, {2, 4, 6, 8}));
  EXPECT_EQ(PointwiseOp::sub(bf).eval(Arr({2}, {1, 2}), Arr::scalar(1)), Arr({2}, {0, 1}));
  // The trailing dimensions 3 and 2 differ and neither is 1, so broadcasting fails.
  EXPECT_STOP(PointwiseOp::add(bf).eval(Arr::zeros({2, 3}), Arr::zeros({3, 2})), "cannot be broadcast together");
}

// Unary kinds take the first operand's shape even when it holds no elements, and the second
// operand's shape, (7) or (5, 5), is never checked.
TEST(PointwiseOp, UnaryKeepsShapeAndIgnoresSecondOperand) {
  Arr a({2, 0, 3}, {});
  EXPECT_EQ(PointwiseOp::tanh().eval(a, Arr::zeros({7})).shape(), (nd::Shape{2, 0, 3}));
  Arr r = PointwiseOp::recip().eval(Arr({2, 2}, {1, 2, 4, 8}), Arr::zeros({5, 5}));
  EXPECT_EQ(r, Arr({2, 2}, {1, 0.5, 0.25, 0.125}));
}

// Add and Exp must give bit-identical results under Bf16 and F32, so the precision is only
// recorded on the op; a value like 0.1f would change under any rounding to bf16.
TEST(PointwiseOp, PrecisionDoesNotChangeResults) {
  Arr a = Arr::vector({0.1f, 1e-8f, 3.5f, -7.25f});
  Arr b = Arr::vector({0.2f, 3e-8f, -1.5f, 1e30f});
  for (auto kind : {PointwiseOp::Kind::Add, PointwiseOp::Kind::Exp}) {
    Arr x = PointwiseOp::of(kind, ActivationPrecision::Bf16).eval(a, b);
    Arr y = PointwiseOp::of(kind, ActivationPrecision::F32).eval(a, b);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(same(x.data()[i], y.data()[i]));
  }
}

// Kinds with a field print it in struct form; kinds without one print the bare name, in the pretty
// form as well, where fields are indented past the given base indent and the closing brace sits at
// it.
TEST(PointwiseOp, DebugTexts) {
  EXPECT_EQ(PointwiseOp::tanh().debug(), "Tanh");
  EXPECT_EQ(PointwiseOp::gelu(true).debug(), "Gelu { approximate: true }");
  EXPECT_EQ(PointwiseOp::add(ActivationPrecision::F32).debug(), "Add { activation_precision: F32 }");
  EXPECT_EQ(PointwiseOp::exp2(ActivationPrecision::Bf16).debug(), "Exp2 { activation_precision: Bf16 }");
  EXPECT_EQ(PointwiseOp::recip_sqrt().debug(), "RecipSqrt");
  EXPECT_EQ(PointwiseOp::mul(ActivationPrecision::Bf16).debug_pretty(4),
            "Mul {\n        activation_precision: Bf16,\n    }");
  EXPECT_EQ(PointwiseOp::silu().debug_pretty(4), "Silu");
}

// of() drops a precision for kinds that carry none, so tanh built with F32 equals tanh(), while
// add keeps it and its two precisions compare unequal; a Gelu from of() defaults to the exact
// form.
TEST(PointwiseOp, KindsAndFields) {
  EXPECT_FALSE(PointwiseOp::div().is_unary());
  EXPECT_TRUE(PointwiseOp::recip().is_unary());
  EXPECT_EQ(PointwiseOp::div().activation_precision(), std::nullopt);
  EXPECT_EQ(PointwiseOp::of(PointwiseOp::Kind::Gelu).approximate(), false);
  EXPECT_EQ(PointwiseOp::of(PointwiseOp::Kind::Tanh, ActivationPrecision::F32), PointwiseOp::tanh());
  EXPECT_NE(PointwiseOp::add(ActivationPrecision::F32), PointwiseOp::add(ActivationPrecision::Bf16));
}

}  // namespace
}  // namespace quarn2_compiler_core::tir
