// The TIR driver's race and fixed mode, and one algorithm's compile: what is
// returned when everything fails, when the user interrupts, when programs
// do not fit, and what the race is timed with.
#include "quarn2_compiler_core/gir/compile/tir_driver.h"

#include <gtest/gtest.h>

#include <random>

#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/program/pack/fit.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

using namespace nnir::rewrite_test_support;
using nnir::CompileOptions;
using nnir::FixedMode;
using nnir::VMRaceOptionsPool;
using tir::PointwiseOp;

nnir::NNIR mlp(const std::vector<std::size_t>& widths) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  nnir::NNIR net;
  Id x = net.add_model_input("x", {widths[0]}, kBf16);
  for (std::size_t i = 1; i < widths.size(); ++i) {
    std::vector<float> w(widths[i] * widths[i - 1]);
    for (float& v : w) v = d(rng);
    x = add(net, nnir::layers::Linear{nnir::SharedArray(nnir::Array({widths[i], widths[i - 1]}, std::move(w))),
                                      nnir::WeightPrecision::Bf16, std::nullopt, x});
    x = add(net, nnir::layers::Pointwise{PointwiseOp::tanh(), {x, x}});
  }
  output(net, {x});
  return net;
}

tir::LoweredTIR lower(const nnir::NNIR& net, const hw::config::HwConfig& config) {
  auto passed = net.pre_tir_transformations(config, {});
  EXPECT_TRUE(passed) << passed.error().long_form();
  auto lowered = passed->to_tir_internal();
  EXPECT_TRUE(lowered) << lowered.error().long_form();
  lowered->inputs_metadata = net.inputs_metadata;
  lowered->outputs_metadata = net.outputs_metadata;
  return std::move(*lowered);
}

Gir lowered_gir(const nnir::NNIR& net, const hw::config::HwConfig& config) {
  auto gir = from_tir(tir::infer_activation_dims(lower(net, config)), config.block_size, config.num_paf);
  EXPECT_TRUE(gir) << gir.error().long_form();
  return std::move(*gir);
}

// The GIR an algorithm's compile starts from.
Gir handled(const nnir::NNIR& net, const hw::config::HwConfig& config, const AllocationAlgorithm& algorithm) {
  Gir gir = lowered_gir(net, config);
  handle(gir, config, algorithm.handle_gir_options());
  return gir;
}

hw::config::HwConfig config_with_cores(std::size_t cores) {
  auto config = hw::config::HwConfig::ip_core(cores, 32);
  config.features = hw::config::HwFeaturesStatic::from({"fp32pw", "fp8", "pw", "slice", "dynweights"});
  return config;
}

// A configuration whose instruction memories hold almost nothing.
hw::config::HwConfig tiny_instruction_memory(std::size_t cores) {
  auto config = config_with_cores(cores);
  config.program_size = 2;
  config.core_instrs_size = 1;
  return config;
}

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
  return tir::try_compile_given_prior_allocations_with_debug(lower(net, config), config, options, "net", nullptr,
                                                             false, nnir::DebugInfo{});
}

// Sets the process-wide interrupt flag for one scope.
struct Interrupted {
  Interrupted() { INTERRUPT_FLAG.store(true); }
  ~Interrupted() { INTERRUPT_FLAG.store(false); }
};

TEST(TirDriver, AnInterruptEndsEveryModeAsInterrupt) {
  const auto config = config_with_cores(2);
  const nnir::NNIR net = mlp({16, 32, 8});
  const AllocationAlgorithm naive = NaiveAlgorithm{};
  const AllocationAlgorithm busy = VMRaceOptionsPool::default_for(config).iter_allocation_algorithm(nullptr)[4];
  const std::vector<std::pair<std::string, CompileOptions>> modes = {
      {"race", CompileOptions{.mode = VMRaceOptionsPool::default_for(config)}},
      {"fixed naive", CompileOptions{.mode = FixedMode{naive, {}}}},
      {"fixed busy", CompileOptions{.mode = FixedMode{busy, {}}}},
  };
  for (const auto& [name, options] : modes) {
    SCOPED_TRACE(name);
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

TEST(TirDriver, FixedModeIsTimedWithTheDefaultQueuesWhateverTheOptionsHold) {
  const auto config = config_with_cores(2);
  const nnir::NNIR net = mlp({256, 512, 256});
  const hw::vm::VmOptions small{1, 1};
  const auto r = compile_tir(net, config,
                             CompileOptions{.mode = FixedMode{NaiveAlgorithm{}, {}},
                                            .output_buffer_capacity = small.output_buffer_capacity,
                                            .write_queue_capacity = small.write_queue_capacity});
  ASSERT_TRUE(r) << r.error().display();
  const auto want = hw::vm::cycle_summary_per_inference(r->program, 0, hw::vm::VmOptions{64, 32}, true);
  const auto with_small = hw::vm::cycle_summary_per_inference(r->program, 0, small, true);
  ASSERT_TRUE(want && with_small);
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
  auto refused = compile_tir(net, config, options);
  ASSERT_FALSE(refused);
  const auto* a = refused.error().allocation_error();
  ASSERT_NE(a, nullptr) << refused.error().display();
  const auto* packing = a->get_if<allocation::AllocationError::PackingFailed>();
  ASSERT_NE(packing, nullptr) << refused.error().display();
  EXPECT_NE(packing->err.get_if<program::pack::PackingError::ResourceExceedsArchitectureLimit>(), nullptr);

  options.allow_unserializable = true;
  const auto accepted = compile_tir(net, config, options);
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_FALSE(program::pack::check_instructions_fit(accepted->program, config)) << "no fit test was made";
}

TEST(GirCompile, ATimingRunInterruptedIsAnInterrupt) {
  EXPECT_TRUE(timing_error(base::Report("VM interrupted")).is_interrupt());
  const CompileError other = timing_error(base::Report("Model index 1 out of bounds for program with 1 models"));
  ASSERT_NE(other.other(), nullptr);
  EXPECT_EQ(other.other()->message(), "Model index 1 out of bounds for program with 1 models");
}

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

  auto refused = compile(handled(net, config, algorithm), config, algorithm, true, false, pool, false, {}, "net");
  ASSERT_FALSE(refused);
  const auto* err = fit_error(refused.error());
  ASSERT_NE(err, nullptr) << refused.error().display();
  EXPECT_EQ(*err, best_fit.error());
}

TEST(TirDriver, WhenEveryAlgorithmFailsTheFirstOnesErrorIsReturned) {
  const auto config = tiny_instruction_memory(4);
  const nnir::NNIR net = mlp({64, 128, 96, 32});
  const VMRaceOptionsPool pool = VMRaceOptionsPool::default_for(config);
  const auto algorithms = pool.iter_allocation_algorithm(nullptr);
  const CompileOptions options{.mode = pool};
  const hw::vm::VmOptions queues{options.output_buffer_capacity, options.write_queue_capacity};
  auto error_of = [&](const AllocationAlgorithm& a) {
    auto r = compile(handled(net, config, a), config, a, true, false, pool.instr_gen, false, queues, "net");
    EXPECT_FALSE(r);
    return r ? std::string("compiled") : r.error().display();
  };
  const std::string first = error_of(algorithms.front());
  bool some_differ = false;
  for (std::size_t i = 1; i < algorithms.size(); ++i) some_differ = some_differ || error_of(algorithms[i]) != first;
  ASSERT_TRUE(some_differ) << "the algorithms must not all fail alike";
  auto raced = compile_tir(net, config, options);
  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error().display(), first);
}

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

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
