// The whole compile road: a network compiled for a configuration gives a
// program that, run on the single-precision VM, computes what the network's
// GIR means (the driver's own comparison over several timesteps checks it).
#include "quarn2_compiler_core/nnir/compile_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <type_traits>

#include "base/testing.h"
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

// ---- Recurrent networks: the cell state carried from one timestep to the
// next is what the comparison over many timesteps checks. ----

template <class L>
L lstm_weights(std::mt19937& rng, std::size_t features, std::size_t hidden, bool biases = true) {
  L l;
  l.weights_ih = SharedArray(random_matrix(rng, 4 * hidden, features));
  l.weights_hh = SharedArray(random_matrix(rng, 4 * hidden, hidden));
  if (biases) {
    l.bias_ih = random_vector(rng, 4 * hidden);
    l.bias_hh = random_vector(rng, 4 * hidden);
  }
  return l;
}

struct LstmShape {
  std::size_t features = 8;
  std::vector<std::size_t> hidden{16};  // one entry per stacked layer
  bool initial_states = false;
  WeightPrecision precision = WeightPrecision::Bf16;
};

// Stacked LSTM layers of kind L from `x` to a model output.
template <class L>
void stack_lstms(NNIR& net, Id x, const LstmShape& s, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::size_t width = s.features;
  for (const std::size_t h : s.hidden) {
    L l = lstm_weights<L>(rng, width, h);
    l.weight_precision = s.precision;
    l.input = x;
    if constexpr (std::is_same_v<L, Lstm>) l.streaming_transform_required = true;
    if (s.initial_states) {
      l.hidden_state_init = random_vector(rng, h);
      l.cell_state_init = random_vector(rng, h);
    }
    x = add(net, l);
    width = h;
  }
  output(net, {x});
}

// Sequence LSTMs over [time, features], streamed along time.
NNIR streamed_sequence_lstm(const LstmShape& s, std::uint32_t seed = 3) {
  NNIR net;
  stack_lstms<Lstm>(net, net.add_model_input("x", {6, s.features}, kBf16), s, seed);
  auto streamed = net.streaming_transform(std::vector<std::size_t>{0});
  if (!streamed) {
    ADD_FAILURE() << streamed.error().long_form();
    return {};
  }
  return std::move(streamed->first);
}

// Per-timestep StreamingLstm layers over a [features] input.
NNIR streaming_lstm(const LstmShape& s, std::uint32_t seed = 5) {
  NNIR net;
  stack_lstms<StreamingLstm>(net, net.add_model_input("x", {s.features}, kBf16), s, seed);
  return net;
}

// A sequence LSTM over an inner [steps, features] axis of every timestep: it
// unrolls into cells that start from a zero state each timestep.
NNIR unrolled_lstm(std::size_t steps, bool reverse, std::uint32_t seed = 9) {
  std::mt19937 rng(seed);
  NNIR net;
  Lstm l = lstm_weights<Lstm>(rng, 6, 8);
  l.input = net.add_model_input("x", {steps, 6}, kBf16);
  l.reverse = reverse;
  output(net, {add(net, l)});
  return net;
}

// Two chained LSTM cells over model inputs: the hidden input comes from
// outside, and each cell's state stays on the accelerator between timesteps.
NNIR lstm_cells(std::uint32_t seed = 11) {
  std::mt19937 rng(seed);
  NNIR net;
  const Id x = net.add_model_input("x", {6}, kBf16);
  const Id h = net.add_model_input("h", {12}, kBf16);
  LstmCell first = lstm_weights<LstmCell>(rng, 6, 12);
  first.inputs = {x, h};
  const Id y = add(net, first);
  LstmCell second = lstm_weights<LstmCell>(rng, 12, 12);
  second.inputs = {y, h};
  output(net, {add(net, second)});
  return net;
}

std::vector<NetCase> recurrent_networks() {
  return {
      {"streamed sequence LSTM 8->16", [] { return streamed_sequence_lstm({}); }},
      {"streamed sequence LSTM with initial states",
       [] { return streamed_sequence_lstm({.features = 5, .hidden = {12}, .initial_states = true}); }},
      {"two stacked streamed LSTMs 8->16->8", [] { return streamed_sequence_lstm({.hidden = {16, 8}}); }},
      {"streaming LSTM 8->16", [] { return streaming_lstm({}); }},
      {"two stacked streaming LSTMs with initial states 10->20->12",
       [] { return streaming_lstm({.features = 10, .hidden = {20, 12}, .initial_states = true}); }},
      {"streaming LSTM with e4m3 weights 8->16",
       [] { return streaming_lstm({.precision = WeightPrecision::E4M3}); }},
      {"streamed sequence LSTM with e4m3 weights 8->16",
       [] { return streamed_sequence_lstm({.precision = WeightPrecision::E4M3}); }},
      {"two stacked wide streaming LSTMs 40->72->40 (gates over several groups of four blocks)",
       [] { return streaming_lstm({.features = 40, .hidden = {72, 40}, .initial_states = true}); }},
      {"two chained LSTM cells", [] { return lstm_cells(); }},
      {"unrolled LSTM over 4 inner steps", [] { return unrolled_lstm(4, false); }},
      {"reverse LSTM over 4 inner steps", [] { return unrolled_lstm(4, true); }},
  };
}

TEST(CompileDriver, LstmsOnOneTwoAndSixCoresInBothModes) {
  for (const NetCase& c : recurrent_networks()) {
    for (const std::size_t cores : {1, 2, 6}) {
      const auto config = full_config(cores);
      SCOPED_TRACE(fmt::format("{} on {} cores", c.name, cores));
      compile_or_fail(c.build(), config, fixed_naive(), comparing(8));
      compile_or_fail(c.build(), config, CompileOptions{.mode = VMRaceOptionsPool::default_for(config)}, comparing(8));
    }
  }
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

}  // namespace
}  // namespace quarn2_compiler_core::nnir
