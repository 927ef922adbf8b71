// The whole compile road: a network compiled for a configuration gives a
// program that, run on the single-precision VM, computes what the network's
// GIR means (the driver's own comparison over several timesteps checks it).
#include "quarn2_compiler_core/nnir/compile_driver.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <functional>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "zek_program/container.h"
#include "quarn2_compiler_core/nnir/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;
namespace compile = gir::compile;

Array random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(rows * cols);
  for (float& x : v) x = d(rng);
  return Array({rows, cols}, std::move(v));
}

Array random_vector(std::mt19937& rng, std::size_t n) { return random_matrix(rng, 1, n).reshape({n}); }

// Linear layers of the given widths with biases and the given activations.
NNIR mlp(const std::vector<std::size_t>& widths, const std::vector<PointwiseOp>& activations,
         WeightPrecision precision = WeightPrecision::Bf16, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  NNIR net;
  Id x = net.add_model_input("x", {widths[0]}, kBf16);
  for (std::size_t i = 1; i < widths.size(); ++i) {
    x = add(net, Linear{SharedArray(random_matrix(rng, widths[i], widths[i - 1])), precision,
                        random_vector(rng, widths[i]), x});
    const PointwiseOp& act = activations[(i - 1) % activations.size()];
    x = add(net, Pointwise{act, {x, x}});
  }
  output(net, {x});
  return net;
}

// A configuration with every feature, as the Python Config has by default.
hw::config::HwConfig full_config(std::size_t cores) {
  auto config = hw::config::HwConfig::ip_core(cores, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

CompileOptions fixed_naive() {
  return CompileOptions{.mode = FixedMode{compile::AllocationAlgorithm(compile::NaiveAlgorithm{}), {}}};
}

DebugInfo comparing(std::uint64_t timesteps = 4) {
  return DebugInfo{.compare = CompareOptions{timesteps, 1e-3f}};
}

CompiledNetwork compile_or_fail(const NNIR& net, const hw::config::HwConfig& config, const CompileOptions& options,
                                DebugInfo debug = comparing()) {
  auto r = try_compile_given_prior_allocations_with_debug(net, config, "net", options, std::move(debug), nullptr);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    return {};
  }
  return std::move(*r);
}

TEST(CompileDriver, MlpMatchesTheReferenceWithTheNaiveAllocator) {
  const NNIR net = mlp({8, 16}, {PointwiseOp::tanh()});
  const auto compiled = compile_or_fail(net, hw::config::HwConfig::ip_core(1, 32), fixed_naive());
  EXPECT_EQ(compiled.strategy_label, "naive");
  // The comparison really runs: a negative tolerance is refused by it.
  DebugInfo refused{.compare = CompareOptions{2, -1.0f}};
  EXPECT_STOP((void)try_compile_given_prior_allocations_with_debug(net, hw::config::HwConfig::ip_core(1, 32), "net",
                                                                   fixed_naive(), refused, nullptr),
              "Tolerance should be non-negative");
}

struct NetCase {
  std::string name;
  std::function<NNIR()> build;
};

std::vector<NetCase> mlps() {
  return {
      {"one layer 8->16 tanh", [] { return mlp({8, 16}, {PointwiseOp::tanh()}); }},
      {"two layers 40->70->20 sigmoid", [] { return mlp({40, 70, 20}, {PointwiseOp::sigmoid()}); }},
      {"four layers 33->64->100->64->10", [] {
         return mlp({33, 64, 100, 64, 10}, {PointwiseOp::tanh(), PointwiseOp::sigmoid()});
       }},
      {"e4m3 weights 48->96->24", [] { return mlp({48, 96, 24}, {PointwiseOp::tanh()}, WeightPrecision::E4M3); }},
  };
}

TEST(CompileDriver, MlpsOnOneTwoAndSixCoresInBothModes) {
  for (const NetCase& c : mlps()) {
    for (const std::size_t cores : {1, 2, 6}) {
      const auto config = full_config(cores);
      SCOPED_TRACE(fmt::format("{} on {} cores", c.name, cores));
      compile_or_fail(c.build(), config, fixed_naive());
      compile_or_fail(c.build(), config, CompileOptions{.mode = VMRaceOptionsPool::default_for(config)});
    }
  }
}

// A streaming LSTM step with both biases.
NNIR lstm_step(std::size_t inputs, std::size_t hidden, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  NNIR net;
  const Id x = net.add_model_input("x", {inputs}, kBf16);
  const Id h = add(net, StreamingLstm{SharedArray(random_matrix(rng, 4 * hidden, inputs)),
                                      SharedArray(random_matrix(rng, 4 * hidden, hidden)), WeightPrecision::Bf16,
                                      random_vector(rng, 4 * hidden), random_vector(rng, 4 * hidden), x, std::nullopt,
                                      std::nullopt, std::nullopt});
  output(net, {h});
  return net;
}

// A streaming LSTM: its state makes a reset model worth generating.
NNIR streaming_lstm(std::size_t inputs, std::size_t hidden, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  NNIR net;
  const Id x = net.add_model_input("x", {inputs}, kBf16);
  const Id h = add(net, StreamingLstm{.weights_ih = SharedArray(random_matrix(rng, 4 * hidden, inputs)),
                                      .weights_hh = SharedArray(random_matrix(rng, 4 * hidden, hidden)),
                                      .bias_ih = random_vector(rng, 4 * hidden),
                                      .input = x});
  output(net, {h});
  return net;
}

// The saved bytes of a default-race compile on six cores.
std::string packed_default_compile(const NNIR& net) {
  const auto config = full_config(6);
  const auto compiled =
      compile_or_fail(net, config, CompileOptions{.mode = VMRaceOptionsPool::default_for(config)}, DebugInfo{});
  auto packed = program::pack::pack_program(compiled.program);
  if (!packed) {
    ADD_FAILURE() << packed.error().display();
    return {};
  }
  return zek_program::encode_to_string(*packed);
}

// The race runs its candidates on many threads and takes shortcuts around
// copies; none of it may show in the program: the same network gives the same
// bytes every time and whatever the number of threads.
TEST(CompileDriver, DefaultRaceGivesTheSameBytesEveryTimeAndOnAnyThreadCount) {
  const std::vector<NetCase> nets = {
      {"mlp 72->150->40", [] { return mlp({72, 150, 40}, {PointwiseOp::tanh(), PointwiseOp::sigmoid()}); }},
      {"streaming lstm 40->48", [] { return lstm_step(40, 48); }},
  };
  for (const NetCase& c : nets) {
    SCOPED_TRACE(c.name);
    const NNIR net = c.build();
    const std::string first = packed_default_compile(net);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(packed_default_compile(net), first);
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(packed_default_compile(net), first);
    }
  }
}

std::string packed(const program::Program<>& p) {
  auto container = program::pack::pack_program(p);
  if (!container) {
    ADD_FAILURE() << container.error().display();
    return {};
  }
  return zek_program::encode_to_string(*container);
}

TEST(CompileDriver, TheProgramDoesNotDependOnTheNumberOfThreads) {
  const auto config = full_config(2);
  for (const NetCase& c : {mlps()[1], NetCase{"lstm", [] { return streaming_lstm(16, 24); }}}) {
    SCOPED_TRACE(c.name);
    auto options = CompileOptions{.mode = VMRaceOptionsPool::default_for(config)};
    std::get<VMRaceOptionsPool>(options.mode).seeds = {0, 5, 9};
    const std::string many = packed(compile_or_fail(c.build(), config, options, {}).program);
    for (const std::size_t threads : {1, 3}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(packed(compile_or_fail(c.build(), config, options, {}).program), many) << threads << " threads";
    }
  }
}


// The LSTM's carried state: a wrong cell state shows from the second
// timestep on, which the comparison covers.
TEST(CompileDriver, StreamingLstmMatchesTheReference) {
  for (const std::size_t cores : {1, 2}) {
    SCOPED_TRACE(cores);
    compile_or_fail(streaming_lstm(8, 12), full_config(cores), fixed_naive());
  }
}

TEST(CompileDriver, StateResetAddsANamedResetModel) {
  const auto config = full_config(2);
  for (const bool race : {false, true}) {
    SCOPED_TRACE(race ? "race" : "fixed");
    CompileOptions options = fixed_naive();
    std::get<FixedMode>(options.mode).instr_gen.generate_state_reset = true;
    if (race) options.mode = VMRaceOptionsPool::default_for(config);
    if (race) std::get<VMRaceOptionsPool>(options.mode).instr_gen.generate_state_reset = true;
    const auto compiled = compile_or_fail(streaming_lstm(8, 12), config, options, {});
    const auto& models = compiled.program.metadata.models_metadata;
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, std::optional<std::string>("net"));
    EXPECT_EQ(models[1].name, std::optional<std::string>("net reset"));
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
