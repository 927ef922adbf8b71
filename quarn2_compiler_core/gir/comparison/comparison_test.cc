/*
 * Tests the element rule of approx_eq_relaxed on NaN, infinity, signed-zero and tolerance edges,
 * and then drives the GIR-versus-program check against a one-block io_only program. An identity
 * GIR agrees with that program, and a constant-output GIR stops with a formatted message. A raised
 * interrupt flag turns the run into a returned "VM interrupted" error, and bad timesteps,
 * tolerances, shapes and output counts stop. stop_message catches base::Stop and turns it into
 * text, so each stop can be compared as a string.
 */
#include "quarn2_compiler_core/gir/comparison/comparison.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/program/io_only.h"

namespace quarn2_compiler_core::gir::comparison {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Comparison, ElementRule) {
  struct Case {
    float x, y, tolerance;
    bool equal;
  };
  // {2.0, 2.02, 0.01} fails because the f32 difference exceeds 0.01, and {1.5, 1.5, -0.0} passes
  // because a zero difference meets a negative-zero tolerance.
  const Case cases[] = {
      {kNaN, kNaN, 0, true},       {kNaN, 0, kInf, false},     {0, kNaN, 1, false},
      {kInf, kInf, 0, true},       {kInf, -kInf, kInf, false}, {kInf, 1e30f, 1e38f, false},
      {kInf, 1e30f, kInf, true},   {1.5f, 1.5f, 0, true},      {1.5f, 1.5f, -0.0f, true},
      {1.0f, 1.005f, 0.01f, true}, {2.0f, 2.02f, 0.01f, false}, {-0.0f, 0.0f, 0, true},
  };
  for (const Case& c : cases) EXPECT_EQ(approx_eq_relaxed(c.x, c.y, c.tolerance), c.equal) << c.x << " vs " << c.y;

  const auto a = nd::Array<float>::vector({1.0f, 2.0f});
  // The first element is within tolerance, but the second differs by about 0.02, and one
  // mismatched element fails the whole array.
  EXPECT_FALSE(approx_eq_relaxed(a, nd::Array<float>::vector({1.005f, 2.02f}), 0.01f));
  EXPECT_TRUE(approx_eq_relaxed(a, nd::Array<float>::vector({1.005f, 2.005f}), 0.01f));
  // Arrays of different sizes fail however large the tolerance is.
  EXPECT_FALSE(approx_eq_relaxed(a, nd::Array<float>::vector({1.0f}), 1.0f));
}

// An identity network against a program that hands its one input block
// back: they agree; a network that outputs a constant does not.
struct Fixture {
  // kBlock is both the input length and the output length of the program and of each GIR built
  // against it, so their shapes agree.
  static constexpr std::size_t kBlock = 32;
  test_support::GirFixture fx{kBlock};
  hw::config::HwConfig config = hw::config::HwConfig::ip_core(1, kBlock);
  program::Program<> identity = program::io_only(config, std::nullopt, kBlock, kBlock);

  // A fresh GIR is built on every call, so a test can change its metadata without touching the
  // fixture.
  Gir identity_gir() {
    test_support::GirFixture f{kBlock};
    const Id in = f.input(kBlock);
    f.output({in}, kBlock);
    return std::move(f.gir);
  }
};

// Returns the Stop's text, or "<no stop>" when f returns normally.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Stop& s) {
    return s.message();
  }
  return "<no stop>";
}

TEST(Comparison, AgreeingProgramPassesOverManyTimesteps) {
  Fixture f;
  auto rng = rng::ChaCha12::seed_from_u64(64);
  // With zero tolerance over five timesteps, the identity program must reproduce every input
  // exactly.
  const auto r = assert_approx_eq_gir_program_impl(f.identity_gir(), f.identity, 5, rng, "m", 0.0f);
  EXPECT_TRUE(r.has_value());
}

TEST(Comparison, DisagreementNamesTimestepOutputAndBothArrays) {
  Fixture f;
  test_support::GirFixture g{Fixture::kBlock};
  g.input(Fixture::kBlock);
  // The GIR ignores its input and outputs 0.25 throughout, so the test expects the stop at
  // timestep 0 and output 0, with 0.25 in the left (reference) dump.
  const Id c = g.add(layers::Constant{g.act(), std::vector<float>(Fixture::kBlock, 0.25f)}, Fixture::kBlock);
  g.output({c}, Fixture::kBlock);
  auto rng = rng::ChaCha12::seed_from_u64(1);
  const std::string m = stop_message([&] {
    (void)assert_approx_eq_gir_program_impl(g.gir, f.identity, 3, rng, "initial GIR's output should match final program's output", 0.01f);
  });
  const std::string head =
      "assertion left.approx_eq_relaxed(right) failed: initial GIR's output should match final program's output\n\n"
      "timestep: 0\n\nmodel output index: 0\n\nleft:\n";
  EXPECT_EQ(m.substr(0, head.size()), head) << m;
  EXPECT_NE(m.find("0.25"), std::string::npos) << m;
  EXPECT_NE(m.find("\n\nright:\n"), std::string::npos) << m;
}

TEST(Comparison, AnInterruptedRunEndsTheCheckWithTheVmsError) {
  Fixture f;
  auto rng = rng::ChaCha12::seed_from_u64(2);
  // The flag is cleared before the ASSERT, so a failing assertion cannot leave later tests
  // interrupted.
  INTERRUPT_FLAG.store(true);
  const auto r = assert_approx_eq_gir_program_impl(f.identity_gir(), f.identity, 3, rng, "m", 0.0f);
  INTERRUPT_FLAG.store(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "VM interrupted");
}

TEST(Comparison, Preconditions) {
  Fixture f;
  const Gir gir = f.identity_gir();
  auto rng = rng::ChaCha12::seed_from_u64(0);
  auto run = [&](const Gir& g, std::size_t steps, float tol) {
    return stop_message([&] { (void)assert_approx_eq_gir_program_impl(g, f.identity, steps, rng, "m", tol); });
  };
  // With zero timesteps the timestep check fires first, even though the tolerance is also
  // negative.
  EXPECT_EQ(run(gir, 0, -1.0f), "Should not run an inference for 0 timesteps");
  EXPECT_NE(run(gir, 1, -1.0f).find("Tolerance should be non-negative"), std::string::npos);
  EXPECT_NE(run(gir, 1, kNaN).find("Tolerance should be non-negative"), std::string::npos);
  // -0.0 passes the non-negative check, so the run goes through.
  EXPECT_EQ(run(gir, 1, -0.0f), "<no stop>");

  Gir reshaped = f.identity_gir();
  // A 2x16 shape still holds 32 elements, so only the shape check can reject it.
  reshaped.inputs_metadata[0].shape = {2, 16};
  EXPECT_NE(run(reshaped, 1, 0.0f).find("Cannot compare GIR and program with different input shapes"), std::string::npos);
  Gir two_outputs = f.identity_gir();
  // A duplicated output entry makes the counts differ while every shape still matches.
  two_outputs.outputs_metadata.push_back(two_outputs.outputs_metadata[0]);
  EXPECT_NE(run(two_outputs, 1, 0.0f).find("Cannot compare GIR and program with a different number of outputs"),
            std::string::npos);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::comparison
