// The TIR driver's race and fixed mode, and one algorithm's compile: what is
// returned when everything fails, when the user interrupts, when programs
// do not fit, and what the race is timed with.
#include "quarn2_compiler_core/gir/compile/tir_driver.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/allocation/busy_alloc/test_nets.h"
#include "quarn2_compiler_core/gir/compile/winners.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/program/pack/fit.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

using namespace nnir::rewrite_test_support;
using nnir::CompileOptions;
using nnir::FixedMode;
using nnir::VMRaceOptionsPool;
using tir::PointwiseOp;

// Builds a chain of Bf16 Linear layers with a tanh after each, from a model input `widths[0]` wide
// to an output as wide as the last width. For example, mlp({16, 32, 8}) gives a 16-wide input, a
// 32×16 Linear, tanh, an 8×32 Linear, tanh and an 8-wide output.
nnir::NNIR mlp(const std::vector<std::size_t>& widths) {
  // The fixed seed gives one set of widths the same weights on every call, so a network built
  // twice compiles to the same outcome.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  nnir::NNIR net;
  Id x = net.add_model_input("x", {widths[0]}, kBf16);
  for (std::size_t i = 1; i < widths.size(); ++i) {
    // Row-major, `widths[i]` rows by `widths[i - 1]` columns: for {16, 32} that is 32 × 16 = 512
    // values.
    std::vector<float> w(widths[i] * widths[i - 1]);
    for (float& v : w) v = d(rng);
    x = add(net, nnir::layers::Linear{nnir::SharedArray(nnir::Array({widths[i], widths[i - 1]}, std::move(w))),
                                      nnir::WeightPrecision::Bf16, std::nullopt, x});
    x = add(net, nnir::layers::Pointwise{PointwiseOp::tanh(), {x, x}});
  }
  output(net, {x});
  return net;
}

// Lowers the network as far as the driver's input, with default transformation options. A failure
// is recorded through EXPECT, so a test goes on to report its own assertions.
tir::LoweredTIR lower(const nnir::NNIR& net, const hw::config::HwConfig& config) {
  auto passed = net.pre_tir_transformations(config, {});
  EXPECT_TRUE(passed) << passed.error().long_form();
  auto lowered = passed->to_tir_internal();
  EXPECT_TRUE(lowered) << lowered.error().long_form();
  // The I/O metadata goes onto the lowered TIR from the network, where comparison_rng later counts
  // its elements.
  lowered->inputs_metadata = net.inputs_metadata;
  lowered->outputs_metadata = net.outputs_metadata;
  return std::move(*lowered);
}

// Repeats the driver's first steps, dimension inference and then from_tir with the configuration's
// block size and num_paf, without its trace points or its block size check.
Gir lowered_gir(const nnir::NNIR& net, const hw::config::HwConfig& config) {
  auto gir = from_tir(tir::infer_activation_dims(lower(net, config)), config.block_size, config.num_paf);
  EXPECT_TRUE(gir) << gir.error().long_form();
  return std::move(*gir);
}

// The GIR an algorithm's compile starts from.
Gir handled(const nnir::NNIR& net, const hw::config::HwConfig& config, const AllocationAlgorithm& algorithm) {
  // Runs the algorithm's pass pipeline on a fresh copy, as the race does once for each distinct
  // set of pipeline options.
  Gir gir = lowered_gir(net, config);
  handle(gir, config, algorithm.handle_gir_options());
  return gir;
}

// The same feature set is used for every core count, so tests that vary the cores vary nothing
// else of the configuration.
hw::config::HwConfig config_with_cores(std::size_t cores) {
  auto config = hw::config::HwConfig::ip_core(cores, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

// A configuration whose instruction memories hold almost nothing.
hw::config::HwConfig tiny_instruction_memory(std::size_t cores) {
  auto config = config_with_cores(cores);
  // With two program entries and one instruction per core, no program of these networks fits, so
  // every candidate fails the fit test.
  config.program_size = 2;
  config.core_instrs_size = 1;
  return config;
}

// Walks the error down from an allocation error to a packing failure to a configuration-limit
// error. It returns null at the first level that does not match, and otherwise a pointer into `e`
// that lives as long as `e`.
const program::pack::ResourceExceedsConfigLimitErr* fit_error(const CompileError& e) {
  const auto* a = e.allocation_error();
  if (a == nullptr) return nullptr;
  const auto* packing = a->get_if<allocation::AllocationError::PackingFailed>();
  if (packing == nullptr) return nullptr;
  const auto* limit = packing->err.get_if<program::pack::PackingError::ResourceExceedsConfigLimit>();
  return limit == nullptr ? nullptr : &limit->err;
}

std::expected<CompileResult, CompileError> compile_tir(const nnir::NNIR& net, const hw::config::HwConfig& config,
                                                       const CompileOptions& options) {
  // Enters through the public driver with the model name "net", no prior allocations, no kept
  // graph and a default DebugInfo, so no comparison is run.
  return tir::try_compile_given_prior_allocations_with_debug(lower(net, config), config, options, "net", nullptr,
                                                             false, nnir::DebugInfo{});
}

// Sets the process-wide interrupt flag for one scope.
struct Interrupted {
  // The destructor stores false whatever the flag held before, so the flag is down again once the
  // scope ends.
  Interrupted() { INTERRUPT_FLAG.store(true); }
  ~Interrupted() { INTERRUPT_FLAG.store(false); }
};

// The race and both fixed modes must all see the flag and return an interrupt error, not a partial
// program.
TEST(TirDriver, AnInterruptEndsEveryModeAsInterrupt) {
  const auto config = config_with_cores(2);
  const nnir::NNIR net = mlp({16, 32, 8});
  const AllocationAlgorithm naive = NaiveAlgorithm{};
  // The busy algorithm is the fifth entry of the default race list.
  const AllocationAlgorithm busy = VMRaceOptionsPool::default_for(config).iter_allocation_algorithm(nullptr)[4];
  const std::vector<std::pair<std::string, CompileOptions>> modes = {
      {"race", CompileOptions{.mode = VMRaceOptionsPool::default_for(config)}},
      {"fixed naive", CompileOptions{.mode = FixedMode{naive, {}}}},
      {"fixed busy", CompileOptions{.mode = FixedMode{busy, {}}}},
  };
  for (const auto& [name, options] : modes) {
    SCOPED_TRACE(name);
    // The flag lives only inside this lambda, so it is down before the second compile of the same
    // mode.
    auto r = [&] {
      Interrupted flag;
      return compile_tir(net, config, options);
    }();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupt()) << r.error().display();
    // The same compile goes through once the flag is down again.
    EXPECT_TRUE(compile_tir(net, config, options));
  }
}

// A fixed compile's cost must come from the default queues, not from the capacities in the
// options.
TEST(TirDriver, FixedModeIsTimedWithTheDefaultQueuesWhateverTheOptionsHold) {
  const auto config = config_with_cores(2);
  const nnir::NNIR net = mlp({256, 512, 256});
  const hw::vm::VmOptions small{1, 1};
  const auto r = compile_tir(net, config,
                             CompileOptions{.mode = FixedMode{NaiveAlgorithm{}, {}},
                                            .output_buffer_capacity = small.output_buffer_capacity,
                                            .write_queue_capacity = small.write_queue_capacity});
  ASSERT_TRUE(r) << r.error().display();
  // The test takes {64, 32} as the default queues and times the returned program with both them
  // and the small ones.
  const auto want = hw::vm::cycle_summary_per_inference(r->program, 0, hw::vm::VmOptions{64, 32}, true);
  const auto with_small = hw::vm::cycle_summary_per_inference(r->program, 0, small, true);
  ASSERT_TRUE(want && with_small);
  // Unless the two timings differ, the final check could not tell which queues the driver used.
  ASSERT_NE(std::pair(want->last_output, want->last_cycle), std::pair(with_small->last_output, with_small->last_cycle))
      << "the network must be one whose timing depends on the queues";
  EXPECT_EQ(std::pair(r->last_output, r->last_cycle), std::pair(want->last_output, want->last_cycle));
}

TEST(TirDriver, UnserializableProgramsAreAcceptedOnlyWhenAllowed) {
  // Nine cores break the architecture limits; the instruction memories are
  // too small for any program.
  auto config = tiny_instruction_memory(9);
  const nnir::NNIR net = mlp({16, 32});
  CompileOptions options{.mode = FixedMode{NaiveAlgorithm{}, {}}};
  // When unserializable programs are not allowed, the driver refuses the configuration before
  // compiling and reports the architecture limit as a packing failure.
  auto refused = compile_tir(net, config, options);
  ASSERT_FALSE(refused);
  const auto* a = refused.error().allocation_error();
  ASSERT_NE(a, nullptr) << refused.error().display();
  const auto* packing = a->get_if<allocation::AllocationError::PackingFailed>();
  ASSERT_NE(packing, nullptr) << refused.error().display();
  EXPECT_NE(packing->err.get_if<program::pack::PackingError::ResourceExceedsArchitectureLimit>(), nullptr);

  // When they are allowed, both the architecture check and the fit test are skipped, so a program
  // comes back even though it cannot fit.
  options.allow_unserializable = true;
  const auto accepted = compile_tir(net, config, options);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_FALSE(program::pack::check_instructions_fit(accepted->program, config)) << "no fit test was made";
}

TEST(GirCompile, ATimingRunInterruptedIsAnInterrupt) {
  // A timing report of "VM interrupted" maps to an interrupt. Any other report keeps its message
  // word for word as an other error.
  EXPECT_TRUE(timing_error(base::Report("VM interrupted")).is_interrupt());
  const CompileError other = timing_error(base::Report("Model index 1 out of bounds for program with 1 models"));
  ASSERT_NE(other.other(), nullptr);
  EXPECT_EQ(other.other()->message(), "Model index 1 out of bounds for program with 1 models");
}

// One algorithm's compile on a configuration where nothing fits: the refusal must carry the fit
// error of the same candidate that an allowed compile returns.
TEST(GirCompile, NoFittingCandidateReportsTheBestRankedOnesFitError) {
  const auto config = tiny_instruction_memory(2);
  const nnir::NNIR net = mlp({64, 128, 32});
  const AllocationAlgorithm algorithm = NaiveAlgorithm{};
  const auto pool = nnir::InstrGenOptionsPool::default_vm_race();
  // Allowed to be unserializable, the compile returns its best-ranked
  // candidate untested.
  auto best = compile(handled(net, config, algorithm), config, algorithm, true, false, pool, true, {}, "net");
  ASSERT_TRUE(best) << best.error().display();
  const auto best_fit = program::pack::check_instructions_fit(best->program, config);
  ASSERT_FALSE(best_fit);

  // The same compile with unserializable refused must fail, and its configuration-limit error must
  // equal the one the best candidate fails with.
  auto refused = compile(handled(net, config, algorithm), config, algorithm, true, false, pool, false, {}, "net");
  ASSERT_FALSE(refused);
  const auto* err = fit_error(refused.error());
  ASSERT_NE(err, nullptr) << refused.error().display();
  EXPECT_EQ(*err, best_fit.error());
}

// When every algorithm of the race fails, the race reports the first algorithm's error, as the
// winner rule picks it over the later ones.
TEST(TirDriver, WhenEveryAlgorithmFailsTheFirstOnesErrorIsReturned) {
  const auto config = tiny_instruction_memory(4);
  const nnir::NNIR net = mlp({64, 128, 96, 32});
  const VMRaceOptionsPool pool = VMRaceOptionsPool::default_for(config);
  const auto algorithms = pool.iter_allocation_algorithm(nullptr);
  const CompileOptions options{.mode = pool};
  // These are the queues the race itself times with, built from the options' default capacities.
  const hw::vm::VmOptions queues{options.output_buffer_capacity, options.write_queue_capacity};
  auto error_of = [&](const AllocationAlgorithm& a) {
    auto r = compile(handled(net, config, a), config, a, true, false, pool.instr_gen, false, queues, "net");
    EXPECT_FALSE(r);
    return r ? std::string("compiled") : r.error().display();
  };
  const std::string first = error_of(algorithms.front());
  bool some_differ = false;
  // The check counts only if some later algorithm fails differently; otherwise any algorithm's
  // error would match the first.
  for (std::size_t i = 1; i < algorithms.size(); ++i) some_differ = some_differ || error_of(algorithms[i]) != first;
  ASSERT_TRUE(some_differ) << "the algorithms must not all fail alike";
  auto raced = compile_tir(net, config, options);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().display(), first);
}

// comparison_rng seeds from the sum of input and output element counts alone, so networks with
// equal sums draw equal inputs.
TEST(TirDriver, TheComparisonsInputsDependOnlyOnTheIoSizes) {
  const auto config = config_with_cores(2);
  auto draws = [&](const nnir::NNIR& net) {
    rng::ChaCha12 g = tir::comparison_rng(lowered_gir(net, config));
    std::vector<std::uint64_t> out(4);
    for (auto& x : out) x = g.next_u64();
    return out;
  };
  // 16 inputs and 8 outputs however the network computes them.
  const auto base = draws(mlp({16, 8}));
  EXPECT_EQ(draws(mlp({16, 64, 8})), base);
  EXPECT_EQ(draws(mlp({8, 16})), base) << "only the total counts";
  EXPECT_NE(draws(mlp({16, 9})), base);
}

// What the race sees of one algorithm compiled alone: its error, or its
// program's saved bytes and its cost.
struct AloneOutcome {
  std::string error;
  std::string bytes;
  Cost cost{};
  friend bool operator==(const AloneOutcome&, const AloneOutcome&) = default;
};

// Compiles one algorithm with the settings the race uses: the pool's instruction generation, the
// default queue capacities and unserializable programs refused.
AloneOutcome compile_alone(const nnir::NNIR& net, const hw::config::HwConfig& config, const AllocationAlgorithm& a,
                           const VMRaceOptionsPool& pool) {
  const CompileOptions defaults{.mode = pool};
  const hw::vm::VmOptions queues{defaults.output_buffer_capacity, defaults.write_queue_capacity};
  auto r = compile(handled(net, config, a), config, a, true, false, pool.instr_gen, false, queues, "net");
  // A failure carries only its error text, with empty bytes and a zero cost.
  if (!r) return {r.error().display(), {}, {}};
  auto packed = program::pack::pack_program(r->program);
  EXPECT_TRUE(packed) << "the race refuses what cannot be saved";
  if (!packed) return {};
  return {{}, zek_program::encode_to_string(*packed), {r->last_output, r->last_cycle}};
}

// A small random network: Linears (some reading one weight twice), residual
// sums, tanh and streaming LSTMs, which bring Sums and post-compute nodes.
nnir::NNIR random_race_net(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  auto matrix = [&](std::size_t rows, std::size_t cols) {
    std::vector<float> w(rows * cols);
    for (float& v : w) v = d(rng);
    return nnir::SharedArray(nnir::Array({rows, cols}, std::move(w)));
  };
  auto vector = [&](std::size_t n) {
    std::vector<float> v(n);
    for (float& e : v) e = d(rng);
    return nnir::Array({n}, std::move(v));
  };
  const std::size_t widths[] = {16, 24, 40, 64};
  std::size_t w = widths[pick(4)];
  nnir::NNIR net;
  Id x = net.add_model_input("x", {w}, kBf16);
  const auto linear = [&](const nnir::SharedArray& m, std::size_t rows, Id in) {
    std::optional<nnir::Array> bias;
    // Each Linear gets a bias with even odds, so both shapes show up across seeds.
    if (pick(2) == 0) bias = vector(rows);
    return add(net, nnir::layers::Linear{m, nnir::WeightPrecision::Bf16, std::move(bias), in});
  };
  const auto tanh = [&](Id in) { return add(net, nnir::layers::Pointwise{PointwiseOp::tanh(), {in, in}}); };
  const std::size_t blocks = 1 + pick(3);
  for (std::size_t b = 0; b < blocks; ++b) {
    switch (pick(4)) {
      case 0: {
        const std::size_t out = widths[pick(4)];
        x = linear(matrix(out, w), out, x);
        if (pick(2) == 0) x = tanh(x);
        w = out;
        break;
      }
      case 1:
        x = add(net, nnir::layers::Pointwise{PointwiseOp::add(kBf16), {x, linear(matrix(w, w), w, x)}});
        break;
      case 2: {
        const nnir::SharedArray m = matrix(w, w);
        // The inner Linear is built first, so the draws for its bias come before the outer one's.
        x = linear(m, w, tanh(linear(m, w, x)));
        break;
      }
      default: {
        // The hidden width is 8, 16 or 24. For h = 24 the gate matrices are 96 × w and 96 × 24,
        // and both bias vectors hold 96 values.
        const std::size_t h = 8 * (1 + pick(3));
        x = add(net, nnir::layers::StreamingLstm{matrix(4 * h, w), matrix(4 * h, h), nnir::WeightPrecision::Bf16,
                                                 vector(4 * h), vector(4 * h), x, nnir::CellStateTag{b},
                                                 std::nullopt, std::nullopt});
        // The LSTM outputs h values per step, so the next block reads h as its width.
        w = h;
      }
    }
  }
  output(net, {x});
  return net;
}

// Every algorithm of the race compiled alone gives what the first algorithm
// the race counts alike with it gives, and the race keeps the program of the
// winner of the outcomes alone under its own label.
TEST(TirDriver, AlgorithmsCountedAlikeCompileAlikeAndTheRaceKeepsItsWinner) {
  // These counters make sure the seeds exercise grouping, networks with and without sum groups,
  // and networks that read ws. Without them the test could pass while checking nothing.
  std::size_t grouped = 0, with_sums = 0, without_sums = 0, ws_read = 0;
  for (std::uint32_t seed = 0; seed < 48; ++seed) {
    SCOPED_TRACE(seed);
    const nnir::NNIR net = random_race_net(seed);
    // Core counts cycle from 2 to 4 with the seed.
    const auto config = config_with_cores(2 + seed % 3);
    const VMRaceOptionsPool pool = VMRaceOptionsPool::default_for(config);
    const auto algorithms = pool.iter_allocation_algorithm(nullptr);
    std::vector<AloneOutcome> alone;
    std::vector<Outcome> outcomes;
    for (const AllocationAlgorithm& a : algorithms) {
      alone.push_back(compile_alone(net, config, a, pool));
      // The outcomes are built as the driver builds them for the winner rule: a success with its
      // cost, or a failure.
      outcomes.push_back(alone.back().error.empty() ? Outcome::success(alone.back().cost) : Outcome::failure());
    }
    for (std::size_t i = 0; i < algorithms.size(); ++i) {
      const Gir source = handled(net, config, algorithms[i]);
      // No prior allocations are given, as in the race here, where the prior is null.
      const auto effect = allocation::busy_alloc::options_in_effect(source, false);
      (effect.sum_group_strategy ? with_sums : without_sums) += 1;
      ws_read += effect.ws ? 1 : 0;
      for (std::size_t j = 0; j < i; ++j) {
        // Only algorithms of the same pipeline are compared, since the race looks for alike
        // algorithms only among one pipeline's members.
        if (algorithms[j].handle_gir_options() != algorithms[i].handle_gir_options() ||
            !allocates_alike(algorithms[j], algorithms[i], effect))
          continue;
        ++grouped;
        // Alike algorithms must fail with the same text, or produce the same saved bytes at the
        // same cost.
        EXPECT_EQ(alone[i], alone[j]) << algorithms[i].strategy_label() << " against " << algorithms[j].strategy_label();
      }
    }
    const Verdict v = pick_algorithm(outcomes);
    auto raced = compile_tir(net, config, CompileOptions{.mode = pool});
    // With no winner, the race must report the first algorithm's error, even when that algorithm
    // was grouped under another.
    if (v.kind != Verdict::Kind::Winner) {
      ASSERT_FALSE(raced);
      EXPECT_EQ(raced.error().display(), alone.front().error);
      continue;
    }
    ASSERT_TRUE(raced) << raced.error().display();
    // The race's program must be the one the winner produces alone, whatever order its parallel
    // tasks finished in.
    EXPECT_EQ(raced->strategy_label, algorithms[v.index].strategy_label());
    EXPECT_EQ(zek_program::encode_to_string(program::pack::pack_program(raced->program).value()), alone[v.index].bytes);
  }
  EXPECT_GT(grouped, 0u);
  EXPECT_GT(with_sums, 0u);
  EXPECT_GT(without_sums, 0u);
  EXPECT_GT(ws_read, 0u);
}

// What an allocation gives instruction generation, with node ids as bare
// indices (every attempt builds a graph of its own generation).
struct AllocatedOutcome {
  std::vector<Node> nodes{};
  allocation::AllocationResult result{};
  // The outcome is indexed by activation, in the order the graph's nodes give their activations.
  std::vector<std::uint64_t> order{};  // each activation's order key, by activation
  std::string error{};
  friend bool operator==(const AllocatedOutcome&, const AllocatedOutcome&) = default;
};

// Allocates with full checks. A failure is kept as its error text only, so two failing attempts
// compare by message.
AllocatedOutcome allocated_outcome(Gir gir, const hw::config::HwConfig& config, const AllocationAlgorithm& a) {
  auto r = allocate(gir, config, a, true);
  if (!r) return {.error = r.error().display()};
  AllocatedOutcome o{gir.graph.nodes, r->result, {}, {}};
  for (Node& n : o.nodes)
    for (Id& in : n.input_ids_mut()) in.generation = 1;
  for (const Node& n : gir.graph.nodes)
    if (const auto act = n.layer.activation()) o.order.push_back(r->activation_order(*act));
  return o;
}

// For each option the race may count idle, a network that reads it: two
// algorithms differing only in it allocate differently, and are not counted
// alike. Prior allocations make ws read on a network that leaves it idle
// alone: a core already holds the weight.
TEST(TirDriver, AlgorithmsDifferingInAnOptionTheNetworkReadsAreNotCountedAlike) {
  // Each case names an option, builds a network from the algorithm, gives a base algorithm and
  // flips that one option. It also says whether prior allocations are added.
  struct Case {
    const char* option;
    std::function<std::pair<Gir, hw::config::HwConfig>(const AllocationAlgorithm&)> network;
    BusyAlgorithm base;
    std::function<void(BusyAlgorithm&)> flip;
    bool with_prior = false;
  };
  // The network depends on the algorithm, since the algorithm's pipeline options decide how it is
  // handled.
  const auto from_nnir = [](std::uint32_t seed) {
    return [seed](const AllocationAlgorithm& a) {
      const auto config = config_with_cores(2 + seed % 3);
      return std::pair(handled(random_race_net(seed), config, a), config);
    };
  };
  // A prebuilt test network comes with its own configuration and ignores the algorithm.
  const auto from_gir = [](allocation::busy_alloc::test_nets::Net net) {
    return [net](const AllocationAlgorithm&) { return std::pair(net.gir, net.config); };
  };
  using allocation::busy_alloc::SumGroupStrategy;
  namespace nets = allocation::busy_alloc::test_nets;
  const BusyAlgorithm plain{.sum_group_strategy = SumGroupStrategy::all_or_none(8), .ws = true, .seeds = {std::nullopt, 0}};
  BusyAlgorithm split = plain;
  split.splitmxv = true;
  const BusyAlgorithm unseeded{.seeds = {std::nullopt}}, seeded{.seeds = {0}};
  // The seeds and network shapes are fixed. A case fails below if its network stops reading its
  // option.
  const Case cases[] = {
      {"sum_group_strategy", from_nnir(38), plain,
       [](BusyAlgorithm& b) { b.sum_group_strategy = SumGroupStrategy::all_or_none(0); }},
      {"ws", from_nnir(24), split, [](BusyAlgorithm& b) { b.ws = !b.ws; }},
      {"fit", from_gir(nets::mlp(64, {64, 64, 64}, 8, 3, 2)), unseeded, [](BusyAlgorithm& b) { b.fit = !b.fit; }},
      {"lmc", from_gir(nets::lstm(24, 32, 8, true, 2, 0, 3)), seeded, [](BusyAlgorithm& b) { b.lmc = !b.lmc; }},
      {"ws with prior allocations",
       [](const AllocationAlgorithm& a) {
         const auto config = config_with_cores(2);
         return std::pair(handled(mlp({16, 64}), config, a), config);
       },
       unseeded, [](BusyAlgorithm& b) { b.ws = !b.ws; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    BusyAlgorithm base = c.base;
    // Both algorithms are allocated on the one network built for the base algorithm.
    const auto [gir, config] = c.network(base);
    if (c.with_prior) {
      // Without prior allocations this network leaves ws idle.
      EXPECT_FALSE(allocation::busy_alloc::options_in_effect(gir, false).ws);
      auto prior = allocation::busy_alloc::PriorGirAllocationInfo::create(config);
      prior.weights = gir.weights.id_to_weights;
      // Every weight of the network is marked as held by the last core, so the prior gives ws
      // something to decide.
      for (const auto& [id, slot] : prior.weights) prior.core_weights.back().insert(id);
      base.prior_allocation_info = std::make_shared<const allocation::busy_alloc::PriorGirAllocationInfo>(prior);
    }
    BusyAlgorithm other = base;
    c.flip(other);
    const AllocationAlgorithm a = base, b = other;
    // If the two allocations come out identical, the network does not read the option and the case
    // proves nothing.
    if (allocated_outcome(gir, config, a) == allocated_outcome(gir, config, b)) {
      ADD_FAILURE() << "the network must read the option";
      continue;
    }
    // The prior flag given here matches the case, as the driver passes whether a prior exists.
    EXPECT_FALSE(allocates_alike(a, b, allocation::busy_alloc::options_in_effect(gir, c.with_prior)));
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
