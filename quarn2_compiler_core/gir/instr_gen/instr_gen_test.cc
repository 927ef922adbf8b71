/*
 * Tests instruction generation end to end: ProgramBuilder's skeleton and cell-state placement,
 * then whole programs built from the PassThrough fixture and run on the F32-mode VM. The fixture
 * fills the output core's allocation by hand for each model input, so a test that adds nodes must
 * also add their allocation entries before compile. compile runs collapse_sums and then
 * generate_instructions_after_collapse on the fixture's graph. Runs check outputs step by step,
 * including across state resets, and failing runs check the kind of error returned.
 */
#include "quarn2_compiler_core/gir/instr_gen/instr_gen.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/collapse_sums.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using P = precision::ActivationPrecision;
using program::ModelType;

TEST(ProgramBuilder, SkeletonOfOneOrTwoModels) {
  // This config yields three cores, so each per-core list of the skeleton has three entries.
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 32);
  Gir gir;
  gir.inputs_metadata.resize(2);
  gir.outputs_metadata.resize(1);
  struct Case {
    std::optional<std::string> name;
    bool reset;
    std::optional<std::string> reset_name;
  };
  // The cases cover each name and reset combination: the reset model is named "reset" without a
  // model name, or the model name plus " reset" with one.
  for (const Case& c : {Case{std::nullopt, false, std::nullopt}, Case{"net", false, std::nullopt},
                        Case{std::nullopt, true, "reset"}, Case{"net", true, "net reset"}}) {
    const ProgramBuilder b = ProgramBuilder::create(hw, gir, c.name, c.reset);
    const auto& models = b.program.metadata.models_metadata;
    ASSERT_EQ(models.size(), c.reset ? 2u : 1u);
    ASSERT_EQ(b.program.model_instructions.size(), models.size());
    EXPECT_EQ(models[0].name, c.name);
    EXPECT_EQ(models[0].inputs_metadata.size(), 2u);
    // With a reset model, the compute model records index 1, where the state-reset model sits.
    EXPECT_EQ(models[0].model_type,
              (ModelType{ModelType::Compute{c.reset ? std::optional<std::size_t>(1) : std::nullopt}}));
    if (c.reset) {
      EXPECT_EQ(models[1].name, c.reset_name);
      EXPECT_EQ(models[1].model_type, ModelType{ModelType::StateReset{}});
      EXPECT_EQ(models[1].inputs_metadata, std::vector<program::IOMetadata>{program::state_reset_model_io_metadata()});
    }
    EXPECT_EQ(b.program.metadata.version, program::ProgramMetadata::current_version());
    EXPECT_EQ(b.program.cores.size(), 3u);
    EXPECT_EQ(b.program.setup.core_instrs.size(), 3u);
    EXPECT_TRUE(b.program.setup.input_instrs.empty());
    EXPECT_EQ(b.core_weights.size(), 3u);
    EXPECT_EQ(b.weight_store_pointers, std::vector<WeightStoreAddress>(3));
    EXPECT_EQ(b.cell_state_pointers, std::vector<std::size_t>(3, 0));
  }
}

TEST(ProgramBuilder, CellStatesPlacedOncePerCore) {
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 32);
  hw.cell_state_depth = 10;
  ProgramBuilder b = ProgramBuilder::create(hw, Gir{}, std::nullopt, false);
  // A repeated request for the same cell state on a core returns its first address, and each core
  // counts from 0 on its own. On core 1, state 4 takes 0 to 5 and state 5 starts at 6 and reaches
  // 10, so one more value would pass depth 10.
  EXPECT_EQ(b.find_or_add_cell_state(1, GirCellStateId{4}, 6), 0u);
  EXPECT_EQ(b.find_or_add_cell_state(1, GirCellStateId{4}, 6), 0u);
  EXPECT_EQ(b.find_or_add_cell_state(0, GirCellStateId{4}, 6), 0u);
  EXPECT_EQ(b.find_or_add_cell_state(1, GirCellStateId{5}, 4), 6u);
  EXPECT_STOP(b.find_or_add_cell_state(1, GirCellStateId{6}, 1), "adding cell state to core 1 would exceed cell state depth");
}

// A model whose outputs are its inputs: the host stream through the input
// core to the output core and back.
struct PassThrough {
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 32);
  allocation::AllocationResult allocation = allocation::AllocationResult::create(hw);

  // Model input of n values of precision p, sent straight to a model output
  // and kept in output-core buffer `buffer`.
  void through(std::size_t n, P p, std::size_t buffer) {
    // k is the index shared by the new model input and output, since both lists grow together.
    const std::size_t k = t.gir.inputs_metadata.size();
    program::IOMetadata m;
    m.shape = {n};
    m.precision = p;
    t.gir.inputs_metadata.push_back(m);
    t.gir.outputs_metadata.push_back(m);
    const GirActivationId a = t.act();
    const Id in = t.add(layers::Input{SliceOrBroadcast::slice(0, n), k, a}, F::of(p, n), GirCore::input());
    t.gir.graph.inputs.insert(in);
    t.gir.graph.outputs.insert(t.add(layers::Output{k, {in}}, F::of(p, n), GirCore::unneeded()));
    auto& oc = allocation.output_core_allocations;
    const BufferId b{buffer};
    // F32 counts two elements per value: 40 half values give 2 blocks of 32, and 3 single values
    // give 6 elements, one block.
    const std::size_t blocks = (n * (p == P::F32 ? 2 : 1) + hw.block_size - 1) / hw.block_size;
    oc.activation_features_and_timesteps[a] = allocation::buffers::ActivationBufferSize{F::of(p, n), 1, 1};
    oc.activation_to_buffer_id[a] = b;
    oc.buffer_activations[b] = {{a}, 1};
    oc.buffer_initial_end_offsets[b] = blocks;
    oc.buffer_to_writer_mode[b] = allocation::buffers::BufferWriterMode::Noc;
    oc.buffer_to_type[b] = allocation::buffers::BufferType{};
    oc.buffer_activation_offsets[b][{a, 0}] = 0;
    oc.buffer_required_sizes[b] = blocks;
  }

  // Model input of n half-precision values whose model output is the input
  // of the inference before (`init` at the first), kept in output-core
  // timestep buffer `buffer` with the copy `offset_back` blocks in.
  void delayed(std::size_t n, std::vector<float> init, std::size_t buffer, std::size_t offset_back) {
    const std::size_t k = t.gir.inputs_metadata.size();
    program::IOMetadata m;
    m.shape = {n};
    m.precision = P::Bf16;
    t.gir.inputs_metadata.push_back(m);
    t.gir.outputs_metadata.push_back(m);
    const GirActivationId a = t.act();
    const Id in = t.add(layers::Input{SliceOrBroadcast::slice(0, n), k, a}, F::half(n), GirCore::input());
    t.gir.graph.inputs.insert(in);
    const std::uint64_t tag = k;
    const ActivationInitialValues values = ActivationInitialValues::from_array(nd::Array<float>::vector(init));
    // The input is a stateful sink with tag k and the given initial values, and the output reads
    // tag k one step back, so each output is the previous inference's input.
    t.sink(in, tag, {InitialValues(values)});
    const Id prev = t.prev(tag, 1, F::half(n));
    t.gir.graph.outputs.insert(t.add(layers::Output{k, {prev}}, F::half(n), GirCore::unneeded()));
    auto& oc = allocation.output_core_allocations;
    const BufferId b{buffer};
    const std::size_t blocks = (n + hw.block_size - 1) / hw.block_size;
    oc.activation_features_and_timesteps[a] = allocation::buffers::ActivationBufferSize{F::half(n), 2, 2};
    oc.activation_to_buffer_id[a] = b;
    oc.buffer_activations[b] = {{a}, 2};
    oc.buffer_initial_end_offsets[b] = blocks;
    oc.buffer_to_writer_mode[b] = allocation::buffers::BufferWriterMode::Noc;
    // A two-timestep buffer: copy 1 sits offset_back blocks in and copy 0 at blocks - offset_back;
    // with n = 4 and offset_back 0 these are 0 and 1.
    oc.buffer_to_type[b] = allocation::buffers::BufferType::timestep(2);
    oc.buffer_activation_offsets[b][{a, 1}] = offset_back;
    oc.buffer_activation_offsets[b][{a, 0}] = blocks - offset_back;
    // Only copy 1 starts with values, which are what the first inference outputs.
    oc.buffer_initial_values[b] = {{a, 1, values, P::Bf16}};
    oc.buffer_required_sizes[b] = 2 * blocks;
  }

  std::expected<program::Program<>, allocation::AllocationError> compile(InstrGenOptions options = {}) {
    // allocation is passed as an lvalue, so each compile works on a copy and the fixture can be
    // compiled again.
    accumulators::CollapsedSums c = accumulators::collapse_sums(t.gir, hw);
    return generate_instructions_after_collapse(std::move(c.gir), hw, c.accumulator_groups, c.lstm_post_ops,
                                                allocation, activation_id_order, options, "pass");
  }
};

TEST(GenerateInstructions, PassThroughRunsOnTheVm) {
  PassThrough f;
  f.through(40, P::Bf16, 0);
  f.through(3, P::F32, 1);
  const auto program = f.compile();
  ASSERT_TRUE(program) << program.error().display();
  EXPECT_EQ(program->metadata.models_metadata.size(), 1u);
  // The last setup input instruction carries the setup_done mark.
  EXPECT_TRUE(program->setup.input_instrs.back().setup_done);

  using VM = hw::vm::VM<hw::vm::mode::F32Mode>;
  using IO = VM::IO;
  VM vm = VM::create(*program, 1024, 1024);
  for (int step = 0; step < 3; ++step) {
    std::vector<float> a(40), b(3);
    // The inputs change every step, so a stale output would not match.
    for (std::size_t i = 0; i < 40; ++i) a[i] = static_cast<float>(i) * 0.25f - 3.0f + static_cast<float>(step);
    for (std::size_t i = 0; i < 3; ++i) b[i] = 1.0f / static_cast<float>(i + 3 + step);
    // Input 0 goes in half precision and input 1 in single, matching the fixture's precisions;
    // outputs come back in the same order.
    auto out = vm.run_flat(0, {IO::half(nd::Array<float>::vector(a)), IO::single(nd::Array<float>::vector(b))});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(0).half_array(), nd::Array<float>::vector(a));
    EXPECT_EQ(out->at(1).single_array(), nd::Array<float>::vector(b));
  }
}

TEST(GenerateInstructions, ConstantOutputStreamedInAtSetup) {
  PassThrough f;
  f.through(5, P::Bf16, 0);
  // A second model output: constant values the output core holds from setup on.
  const std::vector<float> values{0.5f, -1.25f, 3.0f, 8.0f, -0.75f, 2.5f, 1.0f};
  const GirActivationId a = f.t.act();
  // The constant sits on the input core as activation a with the seven values.
  const Id c = f.t.add(layers::Constant{a, values}, F::half(7), GirCore::input());
  program::IOMetadata m;
  m.shape = {7};
  f.t.gir.outputs_metadata.push_back(m);
  f.t.gir.graph.outputs.insert(f.t.add(layers::Output{1, {c}}, F::half(7), GirCore::unneeded()));
  auto& oc = f.allocation.output_core_allocations;
  const BufferId b{1};
  oc.activation_features_and_timesteps[a] = allocation::buffers::ActivationBufferSize{F::half(7), 1, 1};
  oc.activation_to_buffer_id[a] = b;
  oc.buffer_activations[b] = {{a}, 1};
  oc.buffer_initial_end_offsets[b] = 0;  // never consumed
  oc.buffer_to_writer_mode[b] = allocation::buffers::BufferWriterMode::Noc;
  // A Constant-typed buffer of one block: seven half values fit in one 32-wide block.
  oc.buffer_to_type[b] = allocation::buffers::BufferType{allocation::buffers::BufferType::Kind::Constant, 0};
  oc.buffer_activation_offsets[b][{a, 0}] = 0;
  oc.buffer_required_sizes[b] = 1;
  // The values reach the output core only through the setup stream, as one tagged batch.
  oc.buffer_initial_values[b] = {
      allocation::BufferInitialValue{a, 0, ActivationInitialValues::constant(values), P::Bf16}};
  const auto program = f.compile();
  ASSERT_TRUE(program) << program.error().display();
  // load_initial_data pads every batch to whole blocks and whole transfers, so the total is a
  // multiple of the block size.
  EXPECT_EQ(program->initial_data.size() % f.hw.block_size, 0u);

  using VM = hw::vm::VM<hw::vm::mode::F32Mode>;
  using IO = VM::IO;
  VM vm = VM::create(*program, 1024, 1024);
  for (int step = 0; step < 2; ++step) {
    const nd::Array<float> in = nd::Array<float>::vector({1, 2, 3, 4, static_cast<float>(step)});
    auto out = vm.run_flat(0, {IO::half(in)});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->at(0).half_array(), in);
    // The constant output is the same at every step, though it was delivered only once at setup.
    EXPECT_EQ(out->at(1).half_array(), nd::Array<float>::vector(values));
  }
}

TEST(GenerateInstructions, AccumulatorDepthAndUnsupportedSteps) {
  // Depth 1 is exactly what the product needs; depth 0 is one short.
  for (const std::size_t depth : {1, 0}) {
    PassThrough f;
    f.through(8, P::Bf16, 0);
    f.hw.accum_store_depth = depth;
    // A product on core 1 needs one accumulator row.
    const GirWeightId w = f.t.gir.weights.find_or_add_weight(
        weights::Weights::from_array(nd::Array<float>::full({8, 8}, 1.0f), 32, precision::WeightPrecision::Bf16));
    f.t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(Id{f.t.gir.graph.generation, 0}), {w}, {}, f.t.act()},
            F::half(8), GirCore::compute(1));
    if (depth == 1) {
      // Exactly the depth needed passes the accumulator check; the fixture's
      // product has no buffer of its own, so the compute step stops on it.
      EXPECT_STOP((void)f.compile(), "no entry found for key");
    } else {
      const auto r = f.compile();
      ASSERT_FALSE(r);
      const auto* overflow = r.error().get_if<allocation::AllocationError::AccumulatorOverflowError>();
      ASSERT_NE(overflow, nullptr);
      // The error records the depth and then the required rows; display shows required over depth.
      EXPECT_EQ(overflow->overflow_error, (allocation::errors::AccumulatorOverflowError{0, 1}));
      EXPECT_EQ(overflow->overflow_error.display(), "Insufficient accumulator space: 1 / 0\n");
    }
  }
}

TEST(GenerateInstructions, StateResetModelRunsOnTheVm) {
  using VM = hw::vm::VM<hw::vm::mode::F32Mode>;
  using IO = VM::IO;
  const std::vector<float> a{1.5f, -2.0f, 0.25f};
  for (const bool reset : {false, true}) {
    PassThrough f;
    f.through(3, P::Bf16, 0);
    const auto program = f.compile({reset, WeightLayout::ColumnMajor});
    ASSERT_TRUE(program) << program.error().display();
    // The state-reset model adds a second model entry.
    ASSERT_EQ(program->metadata.models_metadata.size(), reset ? 2u : 1u);
    VM vm = VM::create(*program, 1024, 1024);
    for (int step = 0; step < 2; ++step) {
      auto out = vm.run_flat(0, {IO::half(nd::Array<float>::vector(a))});
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->at(0).half_array(), nd::Array<float>::vector(a));
      // Resets between steps must leave a pass-through model's outputs unchanged; without a
      // compiled reset model, the reset fails with this message.
      const auto r = vm.reset(0);
      if (!reset) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "cannot reset model because it was compiled with generate_state_reset = False");
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

TEST(GenerateInstructions, StatefulModelAfterResetMatchesAFreshVm) {
  using VM = hw::vm::VM<hw::vm::mode::F32Mode>;
  using IO = VM::IO;
  // Stored initial values (a constant of the state-reset model) and zeros
  // (refilled from nothing).
  for (const std::vector<float>& init : {std::vector<float>{0.5f, -1.0f, 2.0f, 4.0f}, std::vector<float>(4, 0.0f)}) {
    PassThrough f;
    // Four half values, with both copies in buffer 0 and offset 0.
    f.delayed(4, init, 0, 0);
    const auto program = f.compile({true, WeightLayout::ColumnMajor});
    ASSERT_TRUE(program) << program.error().display();
    ASSERT_EQ(program->model_instructions.size(), 2u);
    VM vm = VM::create(*program, 1024, 1024);
    for (int round = 0; round < 3; ++round) {
      // Every round after a reset sees what a fresh VM sees.
      std::vector<float> last = init;
      for (int step = 0; step < 3; ++step) {
        std::vector<float> x(4);
        // Values differ per round and step, e.g. round 1 step 0 gives 11, 22, 33, 44, so output
        // left over from before a reset would not match init.
        for (std::size_t i = 0; i < 4; ++i)
          x[i] = static_cast<float>(i + 1) * static_cast<float>(step + 1 + 10 * round);
        auto out = vm.run_flat(0, {IO::half(nd::Array<float>::vector(x))});
        ASSERT_TRUE(out) << out.error().message();
        // Each output is the previous step's input, and at step 0 the initial values.
        EXPECT_EQ(out->at(0).half_array(), nd::Array<float>::vector(last)) << "round " << round << " step " << step;
        last = x;
      }
      const auto r = vm.reset(0);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
}

TEST(GenerateInstructions, StateResetConstantsThatDoNotFitFailTheRun) {
  // The stored initial values go to compute core 0, which has no tensor RAM.
  PassThrough f;
  const std::size_t depth = f.hw.tensor_ram_depth;
  // The depth is cut before delayed, which reads only block_size, so the reset constant has
  // nowhere to go.
  f.hw.tensor_ram_depth = 0;
  f.delayed(4, {1.0f, 2.0f, 3.0f, 4.0f}, 0, 0);
  const auto r = f.compile({true, WeightLayout::ColumnMajor});
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<allocation::AllocationError::StateResetModelError>();
  ASSERT_NE(e, nullptr);
  // The failure comes back as a state-reset error wrapping a core allocation error.
  EXPECT_TRUE(std::holds_alternative<allocation::errors::CoreAllocationError>(e->error.variant()));
  // With room the same run succeeds.
  f.hw.tensor_ram_depth = depth;
  // compile copies the fixture's allocation, so the failed run left it as it was and only the
  // depth differs.
  EXPECT_TRUE(f.compile({true, WeightLayout::ColumnMajor}));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
