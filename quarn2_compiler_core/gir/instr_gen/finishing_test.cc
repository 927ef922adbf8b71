/*
 * Runs finish_program on skeleton programs for two cores of block size 32 with a chosen
 * accumulator depth. One test covers the setup-done input and the last-output flag. The other
 * covers how accumulator rows are counted and the stop when they exceed the depth.
 */
#include "quarn2_compiler_core/gir/instr_gen/finishing.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::OutputInstr;

hw::config::HwConfig config(std::size_t accum_depth) {
  hw::config::HwConfig c = hw::config::HwConfig::ip_core(2, 32);
  c.accum_store_depth = accum_depth;
  return c;
}

// An empty setup phase and one empty model phase for every core, with the hardware config in the
// metadata.
program::Program<BufferId> skeleton(const hw::config::HwConfig& hw) {
  program::Program<BufferId> p;
  p.cores.resize(hw.num_cores);
  p.setup = program::PhaseInstructions<BufferId>::create(hw.num_cores);
  p.model_instructions.push_back(program::PhaseInstructions<BufferId>::create(hw.num_cores));
  p.metadata.hw_config = hw;
  return p;
}

OutputInstr<BufferId> out(bool to_host) {
  OutputInstr<BufferId> o;
  o.to_host = to_host;
  return o;
}

// The third output does not go to the host, so the flag must land on the second. Exactly one
// instruction may carry it.
TEST(FinishProgram, SetupDoneAndLastOutput) {
  const hw::config::HwConfig hw = config(4);
  program::Program<BufferId> p = skeleton(hw);
  // Output-flagged instructions, then one that sends nothing.
  p.model_instructions[0].output_instrs = {out(true), out(true), out(false)};
  const program::Program<> f = finish_program(std::move(p), hw);
  ASSERT_EQ(f.setup.input_instrs.size(), 1u);
  EXPECT_TRUE(f.setup.input_instrs[0].setup_done);
  const auto& outs = f.model_instructions[0].output_instrs;
  std::size_t last = 0;
  for (const auto& o : outs) last += o.last;
  EXPECT_EQ(last, 1u);
  // The last flag lands on the last block sent to the host.
  for (std::size_t i = outs.size(); i-- > 0;)
    if (outs[i].to_host) {
      EXPECT_TRUE(outs[i].last);
      break;
    }

  program::Program<BufferId> silent = skeleton(hw);
  silent.model_instructions[0].output_instrs = {out(false)};
  // With no to-host output, no instruction is flagged.
  EXPECT_FALSE(finish_program(std::move(silent), hw).model_instructions[0].output_instrs[0].last);
}

// Rows 5 to 8 advancing, plus row 2, need 9 rows. A depth of 9 passes and a depth of 8 stops. Core
// 0 has no instruction, so it uses 0.
TEST(FinishProgram, AccumulatorRowsChecked) {
  auto with_matrix = [](const hw::config::HwConfig& hw) {
    program::Program<BufferId> p = skeleton(hw);
    hw::instr::CoreInstr<BufferId> c;
    c.len = 4;
    hw::instr::compute_op::MxV m;
    m.identity = true;
    m.accumulate_into = 5;
    m.incr_accumulate_into = true;
    m.accumulate_with = 2;  // not advancing: row 2 only
    c.compute_op = m;
    c.output_tag = hw::instr::tag::Tag::absent(4);
    p.model_instructions[0].core_instrs[1].push_back(c);
    return p;
  };
  const program::Program<> ok = finish_program(with_matrix(config(9)), config(9));
  EXPECT_EQ(accumulator_rows_used(ok, 1), 9u);
  EXPECT_EQ(accumulator_rows_used(ok, 0), 0u);
  EXPECT_STOP(finish_program(with_matrix(config(8)), config(8)),
              "internal compiler error: should be checked before: AccumulatorOverflowError");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
