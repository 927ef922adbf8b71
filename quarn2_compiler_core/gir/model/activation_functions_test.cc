/*
 * Tests the activation tables: chosen entries bit for bit, the input decoding and bf16 rounding,
 * saturation beyond the table, and one shared table per function across threads. Also tests index
 * assignment and deduplication in `GirActivationFunctions`.
 */
#include "quarn2_compiler_core/gir/model/activation_functions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <thread>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::activation_functions {
namespace {

using F = ActivationFunction;

// Each value is the bf16-rounded function at the decoded input. For example, sigmoid at index 1024
// reads -0.0 and gives 0.5.
TEST(ActivationTables, WorkedEntries) {
  const struct {
    F f;
    std::size_t index;
    float value;
  } cases[] = {
      {F::sigmoid(), 0, 0.5f},
      {F::sigmoid(), 1024, 0.5f},
      {F::sigmoid(), 640, 0.87890625f},
      {F::sigmoid(), 2047, 1.2014061e-07f},
      {F::sigmoid(), 1023, 1.0f},
      {F::tanh(), 640, 0.76171875f},
      {F::tanh(), 2047, -1.0f},
      {F::tanh(), 64, 0.03125f},
      {F::softplus(), 0, 0.69140625f},
      {F::softplus(), 640, 2.125f},
      {F::softplus(), 1023, 15.9375f},
      {F::gelu(false), 64, 0.0159912109375f},
      {F::gelu(false), 640, 0.83984375f},
      {F::gelu(true), 640, 0.83984375f},
      {F::gelu(false), 2047, -0.0f},
      {F::silu(), 128, 0.06640625f},
      {F::silu(), 640, 1.7578125f},
      {F::silu(), 1023, 15.9375f},
      {F::silu(), 2047, -1.9073486e-06f},
  };
  for (const auto& c : cases) {
    const float got = c.f.paf_config().lut.at(c.index);
    // Comparing bit patterns distinguishes -0.0 from 0.0, as required by the Gelu entry at index
    // 2047.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.value))
        << c.f.display() << "[" << c.index << "] = " << got;
  }
}

TEST(ActivationTables, InputCodeAndRounding) {
  EXPECT_EQ(lut_input(0, 4), 0.0f);
  EXPECT_TRUE(std::signbit(lut_input(1024, 4)));
  EXPECT_EQ(lut_input(64, 3), 0.03125f);
  EXPECT_EQ(lut_input(640, 4), 2.0f);
  EXPECT_EQ(lut_input(1023, 4), 15.9375f);
  // Index 2047 at offset 3: sign set, e = 7, q = 127, m = 255, n = 7 + 3 - 15 = -5, so -255/32 =
  // -7.96875.
  EXPECT_EQ(lut_input(2047, 3), -7.96875f);
  for (F f : {F::tanh(), F::sigmoid(), F::softplus(), F::gelu(false), F::gelu(true), F::silu()}) {
    const auto& cfg = f.paf_config();
    ASSERT_EQ(cfg.lut.size(), 2048u);
    ASSERT_TRUE(static_cast<bool>(cfg.function));
    // A bf16 value stored in a float has its low 16 bits clear.
    for (float v : cfg.lut) ASSERT_EQ(std::bit_cast<std::uint32_t>(v) & 0xFFFFu, 0u);
    EXPECT_EQ(cfg.lut_hash, hw::paf::hash_lut_content(cfg.lut));
  }
}

TEST(ActivationTables, SaturationThroughTheLookup) {
  const auto& sigmoid = F::sigmoid().paf_config();
  // 16 lies past the largest table input, 15.9375, at sigmoid's offset of 4, so the saturation
  // gives the result.
  EXPECT_EQ(sigmoid.eval_truncate(16.0f), 1.0f);
  EXPECT_EQ(sigmoid.eval_truncate(-16.0f), 0.0f);
  const auto& silu = F::silu().paf_config();
  EXPECT_EQ(silu.eval_truncate(100.0f), 100.0f);
  EXPECT_EQ(silu.eval_truncate(-100.0f), 0.0f);
  EXPECT_EQ(F::tanh().paf_config().exp_offset, 3);
  EXPECT_EQ(sigmoid.exp_offset, 4);
  // The exact function is the one the table was filled from.
  EXPECT_EQ(sigmoid.function(2.0f), 1.0f / (std::exp(-2.0f) + 1.0f));
}

TEST(ActivationTables, BuiltOnceAndSharedAcrossThreads) {
  const hw::paf::PafConfig* seen[4] = {};
  std::vector<std::thread> threads;
  // All four threads may race to the first build; each must receive the same object.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &F::softplus().paf_config(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, &F::softplus().paf_config());
  EXPECT_NE(&F::gelu(true).paf_config(), &F::gelu(false).paf_config());
  // A freshly built table has the same content hash as the cached one.
  EXPECT_EQ(F::softplus().paf_config().lut_hash, softplus_paf_config().lut_hash);
}

TEST(GirActivationFunctions, FindOrAddDeduplicates) {
  GirActivationFunctions funcs;
  EXPECT_EQ(funcs.find_or_add(F::sigmoid(), 4), 0u);
  EXPECT_EQ(funcs.find_or_add(F::sigmoid(), 4), 0u);
  EXPECT_EQ(funcs.find_or_add(F::gelu(true), 4), 1u);
  // Exact Gelu gets its own index after the approximate one.
  EXPECT_EQ(funcs.find_or_add(F::gelu(false), 4), 2u);
  std::vector<std::string> names;
  for (const F& f : funcs.activation_funcs) names.push_back(f.display());
  EXPECT_EQ(names, (std::vector<std::string>{"Sigmoid", "GeluApprox", "Gelu"}));
  EXPECT_EQ(funcs.debug(),
            "GirActivationFunctions { activation_funcs: [Sigmoid, Gelu { approximate: true }, Gelu { approximate: "
            "false }] }");
  // Four entries exceed `max_paf` 3, so the append is rejected by the size check.
  EXPECT_STOP(funcs.find_or_add(F::tanh(), 3), "assertion failed: self.activation_funcs.len() <= max_paf");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::activation_functions
