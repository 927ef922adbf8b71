/*
 * Tests strip_to_io_only around source(), a two-core program with a clamp, tensor descriptors,
 * initial data, setup and model compute, and one input read. It also has three host outputs:
 * zeros, then tensor 5 with 3 blocks, then tensor 6 with 2 blocks marked last. The first test
 * checks that static data and compute are cleared, that host IO and metadata are kept, and how the
 * first tensor-reading output is rewired through a 3-block zero stream. The second covers a phase
 * whose outputs read only zeros, and the rule that compute models precede state-reset ones.
 */
#include "quarn2_compiler_core/program/strip_io_only.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::program {
namespace {

using TI = hw::instr::TensorIndex;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::tag::Tag;

// A read of tensor id over n blocks with read mode Offset{1}, incr_read_offset set and the Force
// condition; stripping replaces the read mode and tag but must keep the condition and offset flag.
InputRead<TI> tensor(TI id, std::size_t n) {
  return InputRead<TI>::Tensor{id, Tag::absent(n), hw::instr::ReadMode::Offset{1}, true, hw::instr::ReadCondition::Force};
}

// An output of n blocks sent to the host, with last passed through as given.
hw::instr::OutputInstr<TI> out(InputRead<TI> read, std::size_t n, bool last = false) {
  hw::instr::OutputInstr<TI> o;
  o.len = n;
  o.read = std::move(read);
  o.to_host = true;
  o.last = last;
  return o;
}

ModelMetadata model(bool compute) {
  ModelMetadata m;
  if (compute)
    m.model_type.kind = ModelType::Compute{};
  else
    m.model_type.kind = ModelType::StateReset{};
  return m;
}

// A compiled-looking program: static data, compute, and output reads.
Program<> source() {
  Program<> p = Program<>::create(hw::config::HwConfig::ip_core(2, 32));
  // Static data on several parts of the program; none of it may reach the result.
  p.cores[0].clamps.push_back({});
  p.cores[1].tensor_descriptors[0] = {0, 4, 0};
  p.output_core_tensor_descriptors[5] = {0, 8, 1};
  p.initial_data.push_back(InitialDataMemoryElem::Word(1));
  p.setup.core_instrs[0].emplace_back();
  auto& phase = p.model_instructions[0];
  phase.core_instrs[1].emplace_back();
  phase.write_instrs[0].emplace_back();
  phase.io_instrs.push_back(IOInstruction::Input(IOSlice{0, 0, 10, 32, precision::ActivationPrecision::Bf16}));
  hw::instr::InputInstr<TI> in;
  in.read = tensor(0, 1);
  // The input goes to compute core 1, and stripping must clear this destination.
  in.destinations = {Location::compute(1)};
  in.tag = Tag::absent(1);
  phase.input_instrs.push_back(in);
  // The zeros output comes first, so the first tensor-reading output is the second one, with 3
  // blocks.
  phase.output_instrs = {out(InputRead<TI>::Zeros(), 1), out(tensor(5, 3), 3), out(tensor(6, 2), 2, true)};
  phase.output_write_instrs.emplace_back();
  p.metadata.models_metadata.push_back(model(true));
  return p;
}

TEST(StripToIoOnly, KeepsTheHostTrafficOnly) {
  const Program<> src = source();
  const Program<> p = strip_to_io_only(src);
  ASSERT_EQ(p.cores.size(), 2u);
  EXPECT_TRUE(p.cores[0].clamps.empty());
  EXPECT_TRUE(p.cores[1].tensor_descriptors.empty());
  EXPECT_EQ(p.output_core_tensor_descriptors, src.output_core_tensor_descriptors);
  EXPECT_TRUE(p.initial_data.empty());
  EXPECT_EQ(p.setup, PhaseInstructions<>::empty_setup_phase(src.hw_config()));
  EXPECT_EQ(p.metadata, src.metadata);
  ASSERT_EQ(p.model_instructions.size(), 1u);
  const auto& phase = p.model_instructions[0];
  // Two empty lists, one per core.
  EXPECT_EQ(phase.core_instrs, std::vector<std::vector<hw::instr::CoreInstr<TI>>>(2));
  EXPECT_EQ(phase.write_instrs, std::vector<std::vector<hw::instr::WriteInstr<TI>>>(2));
  EXPECT_EQ(phase.io_instrs, src.model_instructions[0].io_instrs);

  // The input read stays but sends nowhere; N = 3 zero blocks follow.
  ASSERT_EQ(phase.input_instrs.size(), 2u);
  // The read itself is unchanged even though its destination is gone.
  EXPECT_EQ(phase.input_instrs[0].read, src.model_instructions[0].input_instrs[0].read);
  EXPECT_TRUE(phase.input_instrs[0].destinations.empty());
  EXPECT_TRUE(phase.input_instrs[1].read.is_zeros());
  EXPECT_EQ(phase.input_instrs[1].len, 3u);
  EXPECT_EQ(phase.input_instrs[1].destinations, std::vector<Location>{Location::Host});
  EXPECT_EQ(phase.input_instrs[1].slice, hw::instr::SliceOp{});
  EXPECT_EQ(phase.input_instrs[1].tag, Tag::absent(3));
  EXPECT_FALSE(phase.input_instrs[1].setup_done);

  // Only the first tensor-reading output instruction keeps its tensor, now
  // consuming its own block count.
  ASSERT_EQ(phase.output_instrs.size(), 3u);
  EXPECT_TRUE(phase.output_instrs[0].read.is_zeros());
  const auto* t = phase.output_instrs[1].read.tensor();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->tensor_id, 5u);
  // Offset{1} has been replaced by Advancing{3}, while the condition and offset flag stay.
  EXPECT_EQ(*t->read_mode.advancing(), hw::instr::ReadMode::Advancing{3});
  EXPECT_EQ(t->read_condition, hw::instr::ReadCondition::Force);
  EXPECT_TRUE(t->incr_read_offset);
  // The tensor 6 read became zeros, and its last and to_host flags are kept.
  EXPECT_TRUE(phase.output_instrs[2].read.is_zeros());
  EXPECT_TRUE(phase.output_instrs[2].last);
  EXPECT_TRUE(phase.output_instrs[2].to_host);

  ASSERT_EQ(phase.output_write_instrs.size(), 1u);
  const auto& w = phase.output_write_instrs[0];
  EXPECT_EQ(w.from, hw::instr::WriteFrom::Host);
  EXPECT_EQ(w.len, 3u);
  EXPECT_TRUE(w.write_tensor);
  EXPECT_EQ(w.tensor_id, 5u);
  EXPECT_FALSE(w.write_weights);
  EXPECT_TRUE(w.incr_weight_addr);
  // The added write neither waits for nor signals a sync.
  EXPECT_FALSE(w.wait_sync || w.signal_sync);
}

TEST(StripToIoOnly, ZerosOnlyOutputsAndStateResetModels) {
  Program<> src = source();
  // With only a zeros output there is no tensor to feed.
  src.model_instructions[0].output_instrs = {out(InputRead<TI>::Zeros(), 2, true)};
  const Program<> p = strip_to_io_only(src);
  EXPECT_EQ(p.model_instructions[0].output_instrs, src.model_instructions[0].output_instrs);
  EXPECT_TRUE(p.model_instructions[0].output_write_instrs.empty());
  // Only the original input read remains, with no zero stream appended.
  EXPECT_EQ(p.model_instructions[0].input_instrs.size(), 1u);

  // Compute, compute, state reset: two phases, three metadata entries.
  Program<> three = source();
  // Three identical phases for three metadata entries.
  three.model_instructions.push_back(three.model_instructions[0]);
  three.model_instructions.push_back(three.model_instructions[0]);
  three.metadata.models_metadata.push_back(model(true));
  three.metadata.models_metadata.push_back(model(false));
  const Program<> s = strip_to_io_only(three);
  // The state-reset entry gets no phase but keeps its metadata.
  EXPECT_EQ(s.model_instructions.size(), 2u);
  EXPECT_EQ(s.metadata.models_metadata.size(), 3u);

  // A fourth entry, compute after state reset, stops even though it has no phase, because the
  // order check reads every metadata entry.
  three.metadata.models_metadata.push_back(model(true));
  EXPECT_STOP(strip_to_io_only(three),
              "internal compiler error: all compute models must come before all state reset models");
}

}  // namespace
}  // namespace quarn2_compiler_core::program
