// End-to-end runs of hand-built programs on the no-compute VM. Every expected
// cycle summary is derived by hand from the unit latencies next to the test:
//   host chunk -> input core tensor 0: the cycle the chunk is fed (1 per cycle)
//   input core: 10 cycles of pipeline, then its send queue
//   network: a broadcast leaves its send queue the cycle after it entered and
//            is takeable by the receiving write unit 12 cycles later
//   write unit: writes in the cycle the block is takeable; its core may read
//               the row in that same cycle
//   compute core: pointwise and slice results ready 13 cycles after issue,
//                 matrix-vector D + 9 (D = 19 on Agilex with 32-word blocks)
//   output core: 9 cycles of pipeline; the host takes the block that cycle
//   the last counted cycle is the one after the last host drain (the host
//   queue reports the change of its drain once more)
#include "quarn2_compiler_core/hw/vm/vm.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/program/io_only.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using namespace testing;
using mode::NoComputeMode;
using NcVM = VM<NoComputeMode>;
using IO = mode::DynIO<NoComputeMode>;

CycleSummary summary(const program::Program<>& p, VmOptions options = {}, bool back_to_back = true) {
  auto s = p.cycle_summary_per_inference(0, options, back_to_back);
  if (!s) ADD_FAILURE() << s.error().message();
  return s.value_or(CycleSummary{});
}

std::vector<IO> bf16_inputs(std::vector<std::size_t> sizes) {
  std::vector<IO> v;
  for (auto n : sizes) v.push_back(IO::zeros(ActivationPrecision::Bf16, n));
  return v;
}

// input core -> core 0 (op) -> ... -> core k-1 (op) -> output core, for one
// model of `blocks` blocks in and out.
program::Program<> chain(const config::HwConfig& hw, std::vector<instr::ComputeOp<TI>> ops, std::size_t blocks = 1) {
  ProgramBuilder b(hw);
  b.no_op_clamps();
  const std::size_t values = blocks * hw.block_size;
  auto& ph = b.add_model({values}, {values});
  ph.io_instrs = {host_input(0, values, values), host_output(0, values, values)};
  const Location first = ops.empty() ? Location::Host : Location::compute(0);
  ph.input_instrs.push_back(send_host_blocks({first}, blocks));
  for (std::size_t c = 0; c < ops.size(); ++c) {
    b.tensor(c, 0, 0, 16);
    if (std::holds_alternative<instr::compute_op::MxV>(ops[c])) b.weights(c, hw.block_size, hw.block_size);
    ph.write_instrs[c].push_back(store(c == 0 ? WriteFrom::Host : WriteFrom::compute(c - 1), 0, blocks));
    const Location next = c + 1 == ops.size() ? Location::Host : Location::compute(c + 1);
    ph.core_instrs[c].push_back(compute(ops[c], 0, {next}, blocks));
  }
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(ops.empty() ? WriteFrom::Host : WriteFrom::compute(ops.size() - 1), 0, blocks));
  ph.output_instrs.push_back(send_to_host(0, blocks));
  return b.build();
}

instr::ComputeOp<TI> mxv() { return instr::compute_op::MxV{}; }
instr::ComputeOp<TI> slice() { return instr::compute_op::Slice{}; }

// Pass-through of the IO-only program: input at 0; input core 0 -> 10;
// network 11 -> 23; output core 23 -> 32; host drains at 32; last cycle 33.
TEST(VmRuns, IoOnlyPassThrough) {
  const auto p = program::io_only(small_config(2), "io", 1, 1);
  EXPECT_EQ(summary(p), (CycleSummary{0, 0, 32, 32, 33}));
}

// Three input blocks (70 values), two output blocks (40 values): blocks enter
// at 0, 1, 2; the last is read at 2 -> send queue 12 -> network 13 -> 25 ->
// host 34. The zero output block issues at 26 -> host 35. Last cycle 36.
TEST(VmRuns, IoOnlyMoreBlocks) {
  const auto p = program::io_only(small_config(2), std::nullopt, 70, 40);
  EXPECT_EQ(summary(p), (CycleSummary{0, 2, 34, 35, 36}));
  auto vm = NcVM::create(p, 32, 64);
  auto out = vm.run_flat(0, bf16_inputs({70}));
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].num_elements(), 40u);
  EXPECT_EQ((*out)[0].precision(), ActivationPrecision::Bf16);
}

// One compute core adds 12 (network) + 13 (pointwise or slice) + 1 (the
// result leaves the send queue the next cycle) = 26 to the pass-through's 32;
// a matrix-vector product adds 12 + (D + 9) + 1.
TEST(VmRuns, OneComputeCore) {
  const auto hw = small_config(1);
  struct Case {
    const char* name;
    instr::ComputeOp<TI> op;
    config::Fabric fabric;
    std::uint64_t first_output;
  } cases[] = {
      {"pointwise", pointwise_add_zeros(), config::Fabric::Agilex, 58},
      {"slice", slice(), config::Fabric::Agilex, 58},
      {"mxv agilex (D 19)", mxv(), config::Fabric::Agilex, 32 + 12 + 28 + 1},
      {"mxv versal (D 14)", mxv(), config::Fabric::Versal, 32 + 12 + 23 + 1},
      {"mxv ultrascale (D 29)", mxv(), config::Fabric::Ultrascale, 32 + 12 + 38 + 1},
  };
  for (const auto& c : cases) {
    auto fab = hw;
    fab.fabric = c.fabric;
    EXPECT_EQ(summary(chain(fab, {c.op})), (CycleSummary{0, 0, c.first_output, c.first_output, c.first_output + 1}))
        << c.name;
  }
}

// Two pointwise cores in a chain: 32 + 2 * 26.
TEST(VmRuns, MultiCoreChain) {
  const auto p = chain(small_config(2), {pointwise_add_zeros(), pointwise_add_zeros()});
  EXPECT_EQ(summary(p), (CycleSummary{0, 0, 84, 84, 85}));
}

// Four blocks stream at one block per cycle through every unit: inputs at
// 0..3, outputs at 58..61.
TEST(VmRuns, StreamingBlocks) {
  const auto p = chain(small_config(1), {pointwise_add_zeros()}, 4);
  EXPECT_EQ(summary(p), (CycleSummary{0, 3, 58, 61, 62}));
}

// A busy six-core chain moves one block per cycle through every unit,
// whatever each core computes: the host takes the outputs in consecutive
// cycles, and every further block adds one cycle to the run. (Six
// matrix-vector cores hold more than 256 blocks in flight, so the host sends
// 512 ahead.)
TEST(VmRuns, BusyChainsMoveOneBlockPerCycle) {
  const instr::ComputeOp<TI> add = pointwise_add_zeros();
  const std::vector<std::vector<instr::ComputeOp<TI>>> chains = {
      {add, add, add, add, add, add},
      {mxv(), mxv(), mxv(), mxv(), mxv(), mxv()},
      {mxv(), add, slice(), mxv(), add, mxv()},
  };
  for (const auto& ops : chains) {
    const CycleSummary s = summary(busy_chain(ops, 32, 512, 512));
    EXPECT_EQ(s.last_output - s.first_output, 511u);
    EXPECT_EQ(summary(busy_chain(ops, 32, 1024, 512)).last_cycle - s.last_cycle, 512u);
  }
}

// Four blocks straight to the output core under different capacities.
//  defaults: input core issues at 0..3, host at 32..35.
//  output buffers of 1: a send-queue credit returns when the network takes
//    the broadcast (issue + 11), so the input core issues at 0, 11, 22, 33;
//    host at 32, 43, 54, 65 (the host queue of 1 is drained before each
//    next output issue).
//  write queues of 1: the network finds the output core's receive buffer
//    full until the write unit takes the block (arrivals 23, then one cycle
//    after each take + 12: 36, 49, 62); host at 32, 45, 58, 71.
TEST(VmRuns, BackPressure) {
  const auto p = chain(small_config(1), {}, 4);
  EXPECT_EQ(summary(p, VmOptions{64, 32}), (CycleSummary{0, 3, 32, 35, 36}));
  EXPECT_EQ(summary(p, VmOptions{1, 32}), (CycleSummary{0, 3, 32, 65, 66}));
  EXPECT_EQ(summary(p, VmOptions{64, 1}), (CycleSummary{0, 3, 32, 71, 72}));
}

// The write unit grants its token in cycle 23; the waiting core instruction
// issues in cycle 24, one cycle later than without the handshake.
TEST(VmRuns, SyncTokenIsUsableNextCycle) {
  auto p = chain(small_config(1), {pointwise_add_zeros()});
  p.model_instructions[0].write_instrs[0][0].signal_sync = true;
  p.model_instructions[0].core_instrs[0][0].wait_sync = true;
  EXPECT_EQ(summary(p), (CycleSummary{0, 0, 59, 59, 60}));
}

// Five pointwise instructions on data written in the setup phase need no
// input. Held back (spaced), they run in cycles 0..4, cycle 5 stalls and the
// input starts in cycle 5 (the stalled step is not counted); back to back
// they overlap with the input.
TEST(VmRuns, PrecomputeWithHeldBackInputs) {
  auto p = chain(small_config(1), {});
  p.cores[0].tensor_descriptors[1] = core::TensorDescriptor{16, 4, 0};
  p.cores[0].clamps.push_back(core::ClampConfig{});
  WriteInstr<TI> zeros;
  zeros.from = WriteFrom::Zeros;
  zeros.write_tensor = true;
  zeros.tensor_id = 1;
  p.setup.write_instrs[0].push_back(zeros);
  auto busy = compute(pointwise_add_zeros(), 1, {}, 5);
  busy.input = InputRead<TI>::Tensor{1, instr::tag::Tag::absent(5), instr::ReadMode::Offset{0}, false,
                                     instr::ReadCondition::Wait};
  p.model_instructions[0].core_instrs[0].push_back(busy);
  EXPECT_EQ(summary(p, {}, true), (CycleSummary{0, 0, 32, 32, 33}));
  EXPECT_EQ(summary(p, {}, false), (CycleSummary{5, 0, 32, 32, 33}));
}

// A second inference continues the count: it starts at cycle 34 (the first
// took cycles 0..33); the first-input cycle stays that of the first run.
TEST(VmRuns, TwoInferencesOnOneVm) {
  auto vm = NcVM::create(program::io_only(small_config(1), std::nullopt, 1, 1), 32, 64);
  EXPECT_EQ(vm.state.cycle_counters.cycle, 0u);
  ASSERT_TRUE(vm.run_flat(0, bf16_inputs({1})));
  EXPECT_EQ(vm.cycle_summary(), (CycleSummary{0, 0, 32, 32, 33}));
  ASSERT_TRUE(vm.run_flat(0, bf16_inputs({1})));
  EXPECT_EQ(vm.cycle_summary(), (CycleSummary{0, 34, 32, 66, 67}));
}

TEST(VmRuns, RunKeepsShapes) {
  ProgramBuilder b(small_config(1));
  auto& ph = b.add_model({6}, {6});
  b.program().metadata.models_metadata[0].inputs_metadata[0].shape = {2, 3};
  b.program().metadata.models_metadata[0].outputs_metadata[0].shape = {3, 2};
  ph.io_instrs = {host_input(0, 6, 32), host_output(0, 6, 32)};
  ph.input_instrs.push_back(send_host_blocks({Location::Host}));
  ph.output_write_instrs.push_back(store(WriteFrom::Host, 0));
  ph.output_instrs.push_back(send_to_host(0));
  b.output_tensor(0, 0, 4);
  auto vm = NcVM::create(b.build(), 32, 64);
  std::vector<IO> in;
  in.push_back(IO::half(nd::Array<NoValue>::zeros({2, 3})));
  auto out = vm.run(0, std::move(in));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)[0].shape(), (nd::Shape{3, 2}));
}

// ---------------------------------------------------------------------------
// Failures

// After the pass-through, a second output read waits for a row that never
// comes: cycle 33 still progresses (host queue), cycle 34 does not.
TEST(VmFailures, MainPhaseDeadlock) {
  auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  p.model_instructions[0].output_instrs.push_back(send_to_host(0));
  auto vm = NcVM::create(p, 32, 64);
  EXPECT_STOP((void)vm.run_flat(0, bf16_inputs({1})),
              "internal compiler error: Main phase - No progress made this cycle: 34");
}

// A write that stores nothing and syncs nothing moves no block: taking it is
// no progress. Left as a phase's last item, it is taken in a step that
// stalls while an item was still waiting, which is a deadlock, not the end
// of the phase.
TEST(VmFailures, AnItemTakenWithoutProgressIsADeadlock) {
  auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  auto& main = p.model_instructions[0];
  main.io_instrs.clear();
  main.input_instrs.clear();
  main.output_instrs.clear();
  main.output_write_instrs.clear();
  WriteInstr<TI> nothing = store(WriteFrom::Zeros, 0);
  nothing.write_tensor = false;
  main.write_instrs[0] = {nothing};
  auto vm = NcVM::create(p, 32, 64);
  EXPECT_STOP((void)vm.run_flat(0, bf16_inputs({1})),
              "internal compiler error: Main phase - No progress made this cycle: 0");
}

// A clamp index is checked against the entries of the core that issues it:
// core 0 has one entry, core 1 three, and core 0's instruction names the
// second, one past its last.
TEST(VmFailures, ClampIndexBeyondTheIssuingCoresEntries) {
  auto p = chain(small_config(2), {pointwise_add_zeros(), pointwise_add_zeros()}, 2);
  p.cores[1].clamps.resize(3);
  p.model_instructions[0].core_instrs[0][0].clamp = 1;
  auto vm = NcVM::create(p, 32, 64);
  EXPECT_STOP((void)vm.run_flat(0, bf16_inputs({64})), "index out of bounds: the len is 1 but the index is 1");
  // The last entry of core 1 is a clamp like any other.
  auto q = chain(small_config(2), {pointwise_add_zeros(), pointwise_add_zeros()}, 2);
  q.cores[1].clamps.resize(3);
  q.model_instructions[0].core_instrs[1][0].clamp = 2;
  EXPECT_EQ(summary(q), summary(chain(small_config(2), {pointwise_add_zeros(), pointwise_add_zeros()}, 2)));
}

// The setup-done marker issues at 0, its broadcast leaves the input core at
// 10 and the network drops it at 11; then a read of an empty tensor 0 stalls.
TEST(VmFailures, SetupPhaseDeadlock) {
  auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  p.setup.input_instrs.push_back(send_host_blocks({Location::Host}));
  EXPECT_STOP(NcVM::create(p, 32, 64), "Setup phase - No progress made this cycle: 12");
}

TEST(VmFailures, BadPrograms) {
  const auto base_program = program::io_only(small_config(1), std::nullopt, 1, 1);
  struct Case {
    const char* message;
    void (*edit)(program::Program<>&);
  } cases[] = {
      {"assertion failed: program.initial_data.len() % program.hw_config().io_size == 0",
       [](program::Program<>& p) { p.initial_data.assign(3, program::InitialDataMemoryElem::Word(0)); }},
      {"assertion failed: program.initial_data.len() % program.hw_config().block_size == 0",
       [](program::Program<>& p) {
         p.metadata.hw_config.io_size = 16;
         p.initial_data.assign(16, program::InitialDataMemoryElem::Word(0));
       }},
      {"A valid program needs one input core instruction with setup_done in the setup phase",
       [](program::Program<>& p) { p.setup.input_instrs.clear(); }},
      {"A valid program needs one input core instruction with setup_done in the setup phase",
       [](program::Program<>& p) { p.setup.input_instrs.push_back(p.setup.input_instrs[0]); }},
      {"attempt to calculate the remainder with a divisor of zero",
       [](program::Program<>& p) { p.metadata.hw_config.io_size = 0; }},
      // io_size is checked fully before block_size is looked at.
      {"assertion failed: program.initial_data.len() % program.hw_config().io_size == 0",
       [](program::Program<>& p) {
         p.metadata.hw_config.block_size = 0;
         p.initial_data.assign(3, program::InitialDataMemoryElem::Word(0));
       }},
      {"attempt to calculate the remainder with a divisor of zero",
       [](program::Program<>& p) { p.metadata.hw_config.block_size = 0; }},
  };
  for (const auto& c : cases) {
    auto p = base_program;
    c.edit(p);
    EXPECT_STOP(NcVM::create(p, 32, 64), c.message);
  }
}

TEST(VmFailures, CapacityZeroIsRefusedAtConstruction) {
  const auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  EXPECT_STOP(NcVM::create(p, 0, 64), "the write queue capacity must be at least 1");
  EXPECT_STOP(NcVM::create(p, 32, 0), "the output buffer capacity must be at least 1");
}

// A host transfer far longer than its data, into an input core whose tensor
// 0 stays full: the phase ends when the transfer has been fed, one chunk per
// cycle. The zero chunks past the data are held as one counted block, so the
// queue does not grow with the transfer's length.
TEST(VmRuns, LongTransferTakesACyclePerChunkInBoundedMemory) {
  auto last_cycle = [](std::size_t chunks) {
    auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
    p.model_instructions[0].io_instrs[0].slice.len = 32 * chunks;
    auto vm = NcVM::create(p, 32, 64);
    auto r = vm.run_flat(0, bf16_inputs({1}));
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(vm.state.host_input_queue.stored(), 1u) << chunks;
    return vm.cycle_summary().last_cycle;
  };
  const std::uint64_t base = last_cycle(1000);
  EXPECT_EQ(last_cycle(3000), base + 2000);
  EXPECT_EQ(last_cycle(std::size_t{1} << 22), base + (std::size_t{1} << 22) - 1000);
}

// Initial data waits in the host input queue and enters tensor 0 of the input
// core during setup, one block per cycle.
TEST(VmConstruction, InitialDataEntersTheInputCore) {
  auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  p.initial_data.assign(64, program::InitialDataMemoryElem::Word(0));
  auto vm = NcVM::create(p, 32, 64);
  EXPECT_TRUE(vm.state.host_input_queue.empty());
  EXPECT_EQ(vm.state.input_core.tensor_ram.pointers(0).write, (Pointer{0, 2}));
  EXPECT_EQ(vm.state.cycle_counters, CycleCounters{});
  EXPECT_TRUE(vm.state.input_core.input_from_host);
}

TEST(VmFailures, BadInputs) {
  auto vm = NcVM::create(program::io_only(small_config(1), std::nullopt, 5, 1), 32, 64);
  auto message = [](const base::Result<std::vector<IO>>& r) { return r ? std::string("ok") : r.error().message(); };
  EXPECT_EQ(message(vm.run_flat(1, bf16_inputs({5}))), "Model index 1 out of bounds for program with 1 models");
  EXPECT_EQ(message(vm.run(1, bf16_inputs({5}))), "model index 1 out of bounds for program with 1 models");
  EXPECT_EQ(message(vm.run_flat(0, bf16_inputs({5, 5}))), "the model has 1 input(s) but 2 input(s) were given");
  EXPECT_EQ(message(vm.run(0, bf16_inputs({4, 4}))), "the model has 1 input(s) but 2 input(s) were given");
  EXPECT_EQ(message(vm.run_flat(0, bf16_inputs({4}))), "input 0 has 4 elements but expected 5 elements");
  std::vector<IO> wrong;
  wrong.push_back(IO::half(nd::Array<NoValue>::zeros({1, 5})));
  EXPECT_EQ(message(vm.run(0, std::move(wrong))), "input array 0 has shape [1, 5] but expected shape [5]");
  EXPECT_EQ(vm.state.cycle_counters.cycle, 0u);  // nothing ran
}

TEST(VmFailures, InterruptBeforeARun) {
  const auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  auto vm = NcVM::create(p, 32, 64);
  INTERRUPT_FLAG = true;
  auto r = vm.run_flat(0, bf16_inputs({1}));
  auto s = p.cycle_summary_per_inference(0, {}, true);
  INTERRUPT_FLAG = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "VM interrupted");
  EXPECT_EQ(vm.state.cycle_counters.cycle, 0u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "VM interrupted");
  EXPECT_TRUE(vm.run_flat(0, bf16_inputs({1})));
}

TEST(VmFailures, CycleSummaryModelIndex) {
  const auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  auto s = p.cycle_summary_per_inference(1, {}, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Model index 1 out of bounds for program with 1 models");
}

TEST(VmFailures, SummaryBeforeAnyRunStops) {
  auto vm = NcVM::create(program::io_only(small_config(1), std::nullopt, 1, 1), 32, 64);
  EXPECT_STOP(vm.cycle_summary(), "Expected first input cycle count to be set");
}

TEST(VmReset, RefusalsAndTheResetRun) {
  auto p = program::io_only(small_config(1), std::nullopt, 1, 1);
  // Model 1 resets model 0 by passing its one input through.
  p.model_instructions.push_back(p.model_instructions[0]);
  auto reset_model = p.metadata.models_metadata[0];
  reset_model.inputs_metadata = {program::state_reset_model_io_metadata()};
  reset_model.outputs_metadata = {program::state_reset_model_io_metadata()};
  reset_model.model_type.kind = program::ModelType::StateReset{};
  p.metadata.models_metadata.push_back(reset_model);

  auto vm = NcVM::create(p, 32, 64);
  auto r = vm.reset(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot reset model because it was compiled with generate_state_reset = False");
  r = vm.reset(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot reset a state reset model");
  EXPECT_EQ(vm.state.cycle_counters.cycle, 0u);

  p.metadata.models_metadata[0].model_type.kind = program::ModelType::Compute{1};
  auto resettable = NcVM::create(p, 32, 64);
  ASSERT_TRUE(resettable.reset(0));
  EXPECT_EQ(resettable.cycle_summary(), (CycleSummary{0, 0, 32, 32, 33}));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
