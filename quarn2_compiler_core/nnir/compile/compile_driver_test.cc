// The whole compile road: a network compiled for a configuration gives a
// program that, run on the single-precision VM, computes what the network's
// GIR means (the driver's own comparison over several timesteps checks it).
#include "quarn2_compiler_core/nnir/compile/compile_driver.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <type_traits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/compile/compile_test_support.h"
#include "quarn2_compiler_core/nnir/model/graphviz.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/trace_points.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace compile_test_support;
using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

Array random_matrix(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  // Values are uniform in [-0.5, 0.5) and filled row by row, so a fixed seed always gives the same
  // matrix and hence the same network.
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(rows * cols);
  for (float& x : v) x = d(rng);
  return Array({rows, cols}, std::move(v));
}

// The vector is a 1 × n matrix reshaped to [n], drawing from the rng exactly as one row would.
Array random_vector(std::mt19937& rng, std::size_t n) { return random_matrix(rng, 1, n).reshape({n}); }

// Linear layers of the given widths with biases and the given activations.
NNIR mlp(const std::vector<std::size_t>& widths, const std::vector<PointwiseOp>& activations,
         WeightPrecision precision = WeightPrecision::Bf16, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  NNIR net;
  Id x = net.add_model_input("x", {widths[0]}, kBf16);
  for (std::size_t i = 1; i < widths.size(); ++i) {
    // The weights are [out, in] = [widths[i], widths[i - 1]], and they are drawn before the
    // biases; that order fixes what a seed produces.
    x = add(net, Linear{SharedArray(random_matrix(rng, widths[i], widths[i - 1])), precision,
                        random_vector(rng, widths[i]), x});
    // Activations cycle over the layers: with {tanh, sigmoid} and four layers, the layers get
    // tanh, sigmoid, tanh, sigmoid.
    const PointwiseOp& act = activations[(i - 1) % activations.size()];
    // The pointwise node takes the layer's result as both of its two inputs.
    x = add(net, Pointwise{act, {x, x}});
  }
  output(net, {x});
  return net;
}

DebugInfo comparing(std::uint64_t timesteps = 4) {
  // This gives four timesteps by default with a tolerance of 1e-3; the driver's comparison runs
  // only when compare options are given.
  return DebugInfo{.compare = CompareOptions{timesteps, 1e-3f}};
}

CompiledNetwork compile_or_fail(const NNIR& net, const hw::config::HwConfig& config, const CompileOptions& options,
                                DebugInfo debug = comparing()) {
  // The nullptr means there are no prior allocations. The network is copied because the driver
  // takes it by value.
  auto r = try_compile_given_prior_allocations_with_debug(net, config, "net", options, std::move(debug), nullptr);
  if (!r) {
    ADD_FAILURE() << r.error().display();
    // On failure the report is recorded and an empty result returned, so later expectations in the
    // test still run.
    return {};
  }
  return std::move(*r);
}

TEST(CompileDriver, MlpMatchesTheReferenceWithTheNaiveAllocator) {
  const NNIR net = mlp({8, 16}, {PointwiseOp::tanh()});
  // One core with io size 32, using the fixed naive allocator, whose label the result carries.
  const auto compiled = compile_or_fail(net, hw::config::HwConfig::ip_core(1, 32), fixed_naive());
  EXPECT_EQ(compiled.strategy_label, "naive");
  // The comparison really runs: a negative tolerance is refused by it.
  DebugInfo refused{.compare = CompareOptions{2, -1.0f}};
  // A negative tolerance must reach the comparison and stop there, which shows the compare options
  // are honoured.
  EXPECT_STOP((void)try_compile_given_prior_allocations_with_debug(net, hw::config::HwConfig::ip_core(1, 32), "net",
                                                                   fixed_naive(), refused, nullptr),
              "Tolerance should be non-negative");
}

// Each case builds a fresh network; the last case uses E4M3 weights instead of bf16.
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
  // The four gates are stacked along the rows: the input weights are [4 * hidden, features] and
  // the recurrent weights are [4 * hidden, hidden].
  l.weights_ih = SharedArray(random_matrix(rng, 4 * hidden, features));
  l.weights_hh = SharedArray(random_matrix(rng, 4 * hidden, hidden));
  // Without biases the bias fields keep L's defaults.
  if (biases) {
    l.bias_ih = random_vector(rng, 4 * hidden);
    l.bias_hh = random_vector(rng, 4 * hidden);
  }
  return l;
}

struct LstmShape {
  std::size_t features = 8;
  // With {16, 8}, two layers map 8 -> 16 -> 8.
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
    // The flag is set only for the sequence kind, and `if constexpr` keeps the line out of the
    // StreamingLstm instantiation.
    if constexpr (std::is_same_v<L, Lstm>) l.streaming_transform_required = true;
    if (s.initial_states) {
      // Initial states are drawn after each layer's weights, so turning them on changes the later
      // layers' weights for the same seed.
      l.hidden_state_init = random_vector(rng, h);
      l.cell_state_init = random_vector(rng, h);
    }
    x = add(net, l);
    // The next layer's input width is this layer's hidden width.
    width = h;
  }
  output(net, {x});
}

// Sequence LSTMs over [time, features], streamed along time.
NNIR streamed_sequence_lstm(const LstmShape& s, std::uint32_t seed = 3) {
  NNIR net;
  // The input is [6, features], which is six steps along axis 0.
  stack_lstms<Lstm>(net, net.add_model_input("x", {6, s.features}, kBf16), s, seed);
  // Streaming along axis 0 turns the network into one per timestep; on failure an empty network is
  // returned, which the driver then refuses.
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
  // The LSTM has 6 features and hidden width 8; its input gets a [steps, 6] value each timestep.
  Lstm l = lstm_weights<Lstm>(rng, 6, 8);
  l.input = net.add_model_input("x", {steps, 6}, kBf16);
  // With reverse set, the inner steps are read from last to first.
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
  // A model input of width 12 feeds both cells as their hidden input.
  const Id h = net.add_model_input("h", {12}, kBf16);
  LstmCell first = lstm_weights<LstmCell>(rng, 6, 12);
  first.inputs = {x, h};
  const Id y = add(net, first);
  LstmCell second = lstm_weights<LstmCell>(rng, 12, 12);
  // The second cell reads the first cell's width-12 output as its x, so it has 12 features.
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

// Eleven cases, three core counts and two modes give 66 compiles, each compared over eight
// timesteps so that errors in carried state show.
TEST(CompileDriver, LstmsOnOneTwoAndSixCoresInBothModes) {
  for (const NetCase& c : recurrent_networks()) {
    for (const std::size_t cores : {1, 2, 6}) {
      const auto config = full_config(cores);
      SCOPED_TRACE(fmt::format("{} on {} cores", c.name, cores));
      compile_or_fail(c.build(), config, fixed_naive(), comparing(8));
      // The race mode uses the configuration's default pool.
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

// A streaming LSTM step with both biases.
NNIR lstm_step(std::size_t inputs, std::size_t hidden, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  NNIR net;
  const Id x = net.add_model_input("x", {inputs}, kBf16);
  // The fields are given by position: the two weight matrices, the precision, both biases and the
  // input, with the last three fields left empty.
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
  // Only bias_ih is given here; every field not named keeps its default.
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
    // Each network is compiled twice at the default thread count and then with 1 and 8 threads,
    // and all results must match the first.
    SCOPED_TRACE(c.name);
    const NNIR net = c.build();
    const std::string first = packed_default_compile(net);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(packed_default_compile(net), first);
    for (const std::size_t threads : {1, 8}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      // The global_control caps TBB parallelism only for this loop body, while `limit` is alive.
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(packed_default_compile(net), first);
    }
  }
}

// Packs and encodes an already compiled program, returning an empty string on failure.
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
  // The cases are mlps()[1], the 40 -> 70 -> 20 sigmoid net, and a 16 -> 24 streaming LSTM, both
  // on two cores.
  for (const NetCase& c : {mlps()[1], NetCase{"lstm", [] { return streaming_lstm(16, 24); }}}) {
    SCOPED_TRACE(c.name);
    auto options = CompileOptions{.mode = VMRaceOptionsPool::default_for(config)};
    // Three seeds make the race run several candidates, whose order across threads must not change
    // the winner.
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
    // Naive allocation on one and two cores, compared over the default four timesteps.
    compile_or_fail(streaming_lstm(8, 12), full_config(cores), fixed_naive());
  }
}

TEST(CompileDriver, StateResetAddsANamedResetModel) {
  const auto config = full_config(2);
  for (const bool race : {false, true}) {
    SCOPED_TRACE(race ? "race" : "fixed");
    CompileOptions options = fixed_naive();
    // fixed_naive gives a FixedMode, so std::get succeeds; the race branch below replaces the mode
    // and must set the flag again on the new pool.
    std::get<FixedMode>(options.mode).instr_gen.generate_state_reset = true;
    if (race) options.mode = VMRaceOptionsPool::default_for(config);
    if (race) std::get<VMRaceOptionsPool>(options.mode).instr_gen.generate_state_reset = true;
    const auto compiled = compile_or_fail(streaming_lstm(8, 12), config, options, {});
    const auto& models = compiled.program.metadata.models_metadata;
    // With a reset asked for, there are two models: the named one and its reset, named by
    // appending " reset".
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models[0].name, std::optional<std::string>("net"));
    EXPECT_EQ(models[1].name, std::optional<std::string>("net reset"));
  }
}

// `pattern` with '*' standing for any run of characters, line breaks included.
bool glob_match(std::string_view pattern, std::string_view text) {
  // An empty pattern matches only empty text.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    // '*' tries every skip from none to the whole rest. For "a*c" against "abc", skip 0 fails on
    // "bc" and skip 1 matches "c".
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (glob_match(pattern.substr(1), text.substr(skip))) return true;
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && glob_match(pattern.substr(1), text.substr(1));
}

std::string failure_of(NNIR net, const hw::config::HwConfig& config, DebugInfo debug = {}) {
  auto r = try_compile_given_prior_allocations_with_debug(std::move(net), config, "net", fixed_naive(),
                                                          std::move(debug), nullptr);
  // "compiled" stands for success so cases can expect it like any report.
  if (r) return "compiled";
  EXPECT_NE(r.error().other(), nullptr) << "every failure of the checks is an Other report";
  // The Other report's chain is joined by line breaks, outermost first; an error of any other kind
  // yields an empty string after the failed expectation.
  return r.error().other() != nullptr ? fmt::format("{}", fmt::join(r.error().other()->chain(), "\n")) : "";
}

// A tanh of the only input: compiles on any configuration with "pw".
NNIR tanh_of(Shape in_dim, NodeMeta meta = {}) {
  NNIR net;
  Id x = net.add_model_input("x", std::move(in_dim), kBf16);
  // `meta` lets a case put a core partition on the tanh node.
  output(net, {add(net, Pointwise{PointwiseOp::tanh(), {x, x}}, std::nullopt, std::move(meta))});
  return net;
}

// A scan over the rows of a [3, 4] input whose body clamps each row.
Id scan_rows(NNIR& net, Id in) {
  NNIR body;
  Id x = body.add_model_input(std::nullopt, {4}, kBf16);
  // The body clamps from below at zero with no upper bound.
  Id c = *body.add_layer(std::nullopt, Clamp{0.0f, std::nullopt, x, kBf16}, {});
  EXPECT_TRUE(body.add_model_output(std::nullopt, {c}, 0, kBf16));
  // The Scan's input is `in`, and its body is the clamp network built above.
  return add(net, Scan{{in}, body, {}, {0}, {0}});
}

TEST(CompileDriver, ChecksRunInOrderWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<NNIR()> build;
    hw::config::HwConfig config;
    // `want` is a glob pattern matched against the whole chain; '*' covers node texts that are not
    // spelled out.
    std::string want;  // the whole report, outermost line first
  };
  std::mt19937 rng(3);
  // The weights are [4, 3], so the Linear reads 3 values and gives 4.
  const Array w = random_matrix(rng, 4, 3);
  const auto six = full_config(6);
  auto no_fp8 = hw::config::HwConfig::ip_core(6, 32);
  // Only the "pw" feature is enabled, so FP8 weights are refused by the layer check.
  no_fp8.features = hw::config::HwFeaturesStatic::from({"pw"});
  const std::vector<Case> cases = {
      {"the only input is empty, the output is not",
       [] {
         NNIR net;
         (void)net.add_model_input("x", {0}, kBf16);
         // The constant output is non-empty, so only the input check can fire.
         output(net, {constant(net, Array({4}, {1, 2, 3, 4}), {4})});
         return net;
       },
       six, "there must be some non-empty input"},
      {"a scalar input counts as one element, an empty output does not",
       [] {
         NNIR net;
         (void)net.add_model_input("s", {}, kBf16);
         // The scalar input has one element and passes the input check; the only output has shape
         // [0].
         output(net, {net.add_model_input("e", {0}, kBf16)});
         return net;
       },
       six, "there must be some non-empty output"},
      {"an empty input comes before a node fault",
       [] {
         NNIR net;
         Id x = net.add_model_input("x", {0}, kBf16);
         // Core 9 is beyond six cores, but the empty input is reported first.
         output(net, {add(net, Pointwise{PointwiseOp::tanh(), {x, x}}, std::nullopt, cores({9}))});
         return net;
       },
       six, "there must be some non-empty input"},
      {"one empty and one non-empty output pass; the partition then fails at core 9",
       [] {
         NNIR net;
         Id x = net.add_model_input("x", {4}, kBf16);
         Id e = net.add_model_input("e", {0}, kBf16);
         output(net, {e});
         // The partition {2, 9, 11} fails at 9, the first core beyond the limit of six.
         output(net, {add(net, Pointwise{PointwiseOp::tanh(), {x, x}}, std::nullopt, cores({2, 9, 11}))});
         return net;
       },
       six, "Core in partition 9 exceeds config limit 6"},
      {"an unused input beyond one host transfer comes before a node fault",
       [] {
         NNIR net;
         Id x = net.add_model_input("x", {4}, kBf16);
         (void)net.add_model_input("big", {std::size_t{1} << 40}, kBf16);
         output(net, {add(net, Pointwise{PointwiseOp::tanh(), {x, x}}, std::nullopt, cores({9}))});
         return net;
       },
       six, "model input 1 of shape [1099511627776] is more values than one host transfer carries"},
      {"single-precision values count once; 2^32 - 1 values round up past the 32-bit length",
       [] {
         NNIR net;
         // The F32 input of 2^31 values fits, so the report names input 1.
         output(net, {net.add_model_input("x", {std::size_t{1} << 31}, kF32)});
         output(net, {net.add_model_input("y", {(std::size_t{1} << 32) - 1}, kBf16)});
         return net;
       },
       six, "model input 1 of shape [4294967295] is more values than one host transfer carries"},
      {"an empty partition", [] { return tanh_of({4}, cores({})); }, six, "Core partition is empty"},
      {"a partition within the cores", [] { return tanh_of({4}, cores({0, 5})); }, six, "compiled"},
      {"a linear reading a scan",
       [&] {
         NNIR net;
         Id in = net.add_model_input("x", {3, 4}, kBf16);
         Id s = scan_rows(net, in);
         // The Linear reads the Scan directly, which node input validation refuses before any
         // layer check.
         output(net, {raw(net, Linear{SharedArray(w), WeightPrecision::Bf16, std::nullopt, s}, {4})});
         return net;
       },
       six,
       "node input validation failed at node Id(2) : *Linear*\n"
       "at node inputs {\n  Id(1) : *Scan(*\n}\n"
       "internal compiler error: only ScanIndex can have Scan as an input"},
      {"a tanh reading a model output",
       [] {
         NNIR net;
         Id x = net.add_model_input("x", {4}, kBf16);
         Id o = output(net, {x});
         // The Output id is listed twice because both operands of the tanh are that node.
         output(net, {add(net, Pointwise{PointwiseOp::tanh(), {o, o}})});
         return net;
       },
       six,
       "node input validation failed at node Id(2) : *Pointwise*\n"
       "at node inputs {\n  Id(1) : *Output*,\n  Id(1) : *Output*\n}\n"
       "an Output node cannot be an input of another node: read the node it was made from instead"},
      {"an input numbered past the described inputs",
       [] {
         // What registering another node as a graph input does to the
         // numbering of the next model input.
         NNIR net;
         (void)net.add_model_input("x", {4}, kBf16);
         // An Input node numbered 2 while only one model input is described trips the model input
         // index check.
         const Id late = net.graph.add_node(Node{std::nullopt, layers::Input{2, kBf16}, {4}, {}});
         net.graph.set_input(late);
         output(net, {add(net, Pointwise{PointwiseOp::tanh(), {late, late}})});
         return net;
       },
       six, "Input node Id(1) is model input 2, but the network describes only 1 model input(s)"},
      {"an unsupported layer kind fails before a wrong partition",
       [&] {
         NNIR net;
         Id x = net.add_model_input("x", {3}, kBf16);
         // Without FP8 support the layer check fires before node metadata would reject core 7.
         output(net, {add(net, Linear{SharedArray(w), WeightPrecision::E4M3, std::nullopt, x}, std::nullopt,
                          cores({7}))});
         return net;
       },
       no_fp8, "fabric layer validation failed at node Id(1) : *\nFP8 weights (E4M3) not supported on *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the fixed naive mode and no debug options.
    const std::string got = failure_of(c.build(), c.config);
    EXPECT_TRUE(glob_match(c.want, got)) << got;
  }
}


// A path in a directory of this test process's own.
std::string scratch(const std::string& name) {
  // The directory is named after the process id so concurrent test processes never share files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("compile_driver_test_{}", ::getpid());
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

std::string read_all(const std::string& path) {
  // Binary mode reads the bytes exactly as they were written.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CompileDriver, DrawingsAreWrittenBeforeTheChecksAndAfterTheCompile) {
  const auto config = full_config(1);
  // The network is drawn although its checks then fail; an old file is
  // truncated, not overwritten in place.
  const NNIR bad = tanh_of({0});
  const std::string bad_path = scratch("bad.dot");
  {
    std::ofstream old(bad_path);
    // The old file is far longer than the drawing, so an exact match afterwards shows the file was
    // truncated.
    old << std::string(100000, '#');
  }
  EXPECT_EQ(failure_of(bad, config, DebugInfo{.nnir_graphviz_path = bad_path}), "there must be some non-empty input");
  EXPECT_EQ(read_all(bad_path), GraphvizWrapper{bad}.display());

  const NNIR good = mlp({8, 16}, {PointwiseOp::tanh()});
  const std::string nnir_path = scratch("good.dot");
  const std::string gir_path = scratch("good_gir.dot");
  // Asking for a GIR path makes the driver keep the allocated graph so it can be drawn.
  compile_or_fail(good, config, fixed_naive(), DebugInfo{.nnir_graphviz_path = nnir_path, .gir_graphviz_path = gir_path});
  EXPECT_EQ(read_all(nnir_path), GraphvizWrapper{good}.display());
  const std::string gir = read_all(gir_path);
  // The GIR drawing is checked only for being a digraph with at least one edge.
  EXPECT_TRUE(gir.starts_with("digraph {\n")) << gir;
  EXPECT_NE(gir.find("->"), std::string::npos) << gir;

  // Files that cannot be created fail the compile with the system's reason.
  const std::string nowhere = scratch("missing-dir/x.dot");
  EXPECT_TRUE(glob_match("Failed to create NNIR graphviz file: No such file or directory*",
                         failure_of(good, config, DebugInfo{.nnir_graphviz_path = nowhere})));
  // The GIR file is only written after a successful compile, so this failure comes last.
  EXPECT_TRUE(glob_match("Failed to create GIR graphviz file: No such file or directory*",
                         failure_of(good, config, DebugInfo{.gir_graphviz_path = nowhere})));
  // This removes the whole per-process scratch directory, including every file written above.
  std::filesystem::remove_all(std::filesystem::path(bad_path).parent_path());
}

TEST(CompileDriver, TracePointsOnlyWhenTracing) {
  const auto config = full_config(2);
  const NNIR net = mlp({8, 16}, {PointwiseOp::tanh()});
  const CompileOptions race{.mode = VMRaceOptionsPool::default_for(config)};
  const auto traced = compile_or_fail(net, config, race, DebugInfo{.trace = true});
  const auto* trace = traced.node_trace.trace();
  ASSERT_NE(trace, nullptr);
  // Where each point is registered, with the IR it holds.
  const std::vector<std::pair<std::string, std::size_t>> points = {
      {"start_of_compilation", 0}, {"last_nnir", 0},         {"first_tir", 1},
      {"last_tir", 2},             {"first_gir", 3},         {"before_allocation", 3},
      {"before_instruction_generation", 3},
  };
  for (const auto& [name, variant] : points) {
    SCOPED_TRACE(name);
    const auto it = trace->trace_points.find(name);
    ASSERT_NE(it, trace->trace_points.end());
    EXPECT_EQ(it->second.information->value.index(), variant);
  }
  const NNIR& start = std::get<0>(trace->trace_points.at("start_of_compilation").information->value);
  // The start snapshot equals the given network, since it is taken before any pass.
  EXPECT_EQ(text(start), text(net));
  EXPECT_EQ(start.graph.node_trace.trace(), nullptr) << "a snapshot carries no trace of its own";
  // The TIR describes the model as the user gave it.
  const tir::LoweredTIR& first_tir = std::get<1>(trace->trace_points.at("first_tir").information->value);
  // The TIR's metadata equals the user's, even though the passes ran before lowering.
  EXPECT_EQ(first_tir.inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(first_tir.outputs_metadata, net.outputs_metadata);

  const auto plain = compile_or_fail(net, config, race, DebugInfo{});
  // Without tracing the result carries no trace object at all.
  EXPECT_EQ(plain.node_trace.trace(), nullptr);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
