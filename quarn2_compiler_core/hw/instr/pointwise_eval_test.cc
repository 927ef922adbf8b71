/*
 * Checks the single-precision pointwise evaluator in four ways: a table of operation cases
 * compared bit for bit, the inputs that make it stop, empty inputs, and evaluation through a
 * caller-supplied activation resolver. Two activation tables are built, one lookup-only and a copy
 * that also carries an exact function, so both of eval's activation paths run.
 */
#include "quarn2_compiler_core/hw/instr/pointwise_eval.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::instr {
namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

nd::Array<float> arr(std::vector<float> v) { return nd::Array<float>::vector(std::move(v)); }

// Element-wise comparison that treats NaN as equal to NaN and tells -0 from +0.
void expect_same(const nd::Array<float>& got, const std::vector<float>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Bit patterns are compared because == would call -0 and +0 equal and would never call NaN
    // equal; where NaN is wanted, got only needs to be some NaN.
    if (std::isnan(want[i]))
      EXPECT_TRUE(std::isnan(got.data()[i])) << name << " at " << i;
    else
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.data()[i]), std::bit_cast<std::uint32_t>(want[i]))
          << name << " at " << i << ": " << got.data()[i] << " vs " << want[i];
  }
}

std::vector<paf::PafConfigEntry> tables() {
  std::vector<float> lut(2048);
  // Entry i holds i, so a lookup result tells which entry was read; the cases expect 1.0 to land
  // on entry 512 and 16.0 to give the saturation constant 5.
  for (std::size_t i = 0; i < lut.size(); ++i) lut[i] = static_cast<float>(i);
  auto table = paf::PafConfig::with_lut(paf::PafSaturation::Identity(), paf::PafSaturation::Const(5.0f), lut, 4);
  auto exact = table;
  // Same table plus an exact function; eval prefers the function, so Paf(1) on 1.5 gives 3 rather
  // than a lookup.
  exact.function = [](float x) { return 2.0f * x; };
  return {paf::PafConfigEntry::owned(table), paf::PafConfigEntry::owned(exact)};
}

TEST(PointwiseEval, Operations) {
  const auto t = tables();
  const struct {
    const char* name;
    PointwiseOp op;
    std::vector<float> left, right, expected;
  } cases[] = {
      {"add", PointwiseOp::Add, {1, -2}, {0.5f, 2}, {1.5f, 0}},
      {"sub", PointwiseOp::Sub, {1, 0}, {3, 0}, {-2, 0}},
      {"mul", PointwiseOp::Mul, {3, -0.5f}, {4, 2}, {12, -1}},
      {"max ignores a NaN operand", PointwiseOp::Max, {nan, 1, nan, 3}, {2, nan, nan, -3}, {2, 1, nan, 3}},
      {"min ignores a NaN operand", PointwiseOp::Min, {-1, nan, nan, 3}, {nan, 4, nan, -3}, {-1, 4, nan, -3}},
      {"recip", PointwiseOp::Recip, {2, nan, -0.0f}, {2, nan, 0.0f}, {0.5f, nan, -INFINITY}},
      {"recip sqrt", PointwiseOp::RecipSqrt, {4, 0.25f}, {4, 0.25f}, {0.5f, 2}},
      {"exp2 high", PointwiseOp::Exp2(PointwiseExp2Mode::High), {3, -1}, {3, -1}, {8, 0.5f}},
      {"exp2 low", PointwiseOp::Exp2(PointwiseExp2Mode::Low), {3, 100}, {3, 100}, {1, 1}},
      {"paf by table lookup", PointwiseOp::Paf(0), {1.0f, 16.0f}, {1.0f, 16.0f}, {512, 5}},
      {"paf by exact function", PointwiseOp::Paf(1), {1.5f}, {1.5f}, {3}},
  };
  for (const auto& c : cases) expect_same(eval(c.op, t, arr(c.left), arr(c.right)), c.expected, c.name);
}

TEST(PointwiseEval, Refusals) {
  const auto t = tables();
  EXPECT_STOP(eval(PointwiseOp::Recip, t, arr({2}), arr({3})),
              "Unary pointwise operations should have both inputs the same");
  EXPECT_STOP(eval(PointwiseOp::Paf(0), t, arr({1, 2}), arr({1, nan})),
              "Unary pointwise operations should have both inputs the same");
  EXPECT_STOP(eval(PointwiseOp::Select, t, arr({1}), arr({1})), "not implemented: This is only a HW detail");
  // Only two tables exist, so index 2 stops in the bounds-checked lookup.
  EXPECT_STOP(eval(PointwiseOp::Paf(2), t, arr({1}), arr({1})), "index out of bounds");
  EXPECT_STOP(eval(PointwiseOp::Add, t, arr({1, 2}), arr({1})), "differ in shape");
  // Nothing to evaluate, nothing refused.
  EXPECT_EQ(eval(PointwiseOp::Select, t, arr({}), arr({})).size(), 0u);
  EXPECT_EQ(eval(PointwiseOp::Paf(7), t, arr({}), arr({})).size(), 0u);
}

TEST(PointwiseEval, CustomActivationResolver) {
  // The resolver returns 10k + x, so Paf(3) on 1 and 2 gives 31 and 32, which shows that both the
  // index and the value reach it.
  auto twice = [](std::size_t k, float x) { return static_cast<float>(k) * 10.0f + x; };
  expect_same(eval_with_paf(PointwiseOp::Paf(3), twice, arr({1, 2}), arr({1, 2})), {31, 32}, "resolver");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::instr
