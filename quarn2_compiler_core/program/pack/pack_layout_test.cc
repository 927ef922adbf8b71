/*
 * Tests the two layers that place a core's instruction stream into hardware. The riscv layout
 * turns compressed phases into control words: output instructions of up to 128 positions each, a
 * register jump and, in the dispatch form, a table of relative jumps. The fit checks choose an
 * encoding for each core and compare every unit's counts with the hardware configuration. Layout
 * tests build phases from ranges, pack them to words and read them back to the same phases or
 * counts. Fit tests build small programs from distinct MxV instructions and expect the first
 * exceeded limit, named by unit and field, with its maximum and its needed size.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/program/pack/fit.h"
#include "quarn2_compiler_core/program/pack/riscv_layout.h"

namespace quarn2_compiler_core::program::riscv {
namespace {

using ::riscv::instr::JumpImmediate;
using ::riscv::instr::JumpRegister;
using ::riscv::instr::OutputZekInstr;
using ::riscv::instr::Register;
using compress::Range;
using Instrs = std::vector<Instruction>;

// Wraps a list of ranges as one phase; empty ranges are kept, so tests can see how the layout
// treats them.
CompressedProgramPhase phase(std::vector<Range> ranges) { return {std::move(ranges)}; }

// n output instructions of one position each, not continuing each other.
CompressedProgramPhase scattered(std::size_t n, std::size_t from = 0) {
  CompressedProgramPhase p;
  // Ranges start two apart, so each covers one position and leaves a gap; for n = 3 and from = 0
  // they are {0,1}, {2,3} and {4,5}, and each needs its own output instruction.
  for (std::size_t k = 0; k < n; ++k) p.sequence.push_back(Range{from + 2 * k, from + 2 * k + 1});
  return p;
}

TEST(RiscvLayout, OutputInstructionsPer128) {
  // The 300 positions from 10 split into chunks of 128: 128 at 10, 128 at 138 and the 44 left at
  // 266; the empty range {0,0} yields no instruction.
  const auto p = phase({Range{10, 310}, Range{0, 0}, Range{400, 401}});
  EXPECT_EQ(riscv_instructions(p),
            (Instrs{OutputZekInstr{128, 10}, OutputZekInstr{128, 138}, OutputZekInstr{44, 266}, OutputZekInstr{1, 400}}));
  std::vector<std::uint32_t> words;
  for (const auto& i : riscv_instructions(p)) words.push_back(i.pack());
  // Reading the words back joins the three chunks that continue each other into {10, 310} again
  // and drops the empty range.
  EXPECT_EQ(recover_phase(words), phase({Range{10, 310}, Range{400, 401}}));
  // A word that is not an output instruction stops the reader, which prints the word in decimal.
  EXPECT_STOP(recover_phase(std::vector<std::uint32_t>{0x0080006F}), "Expected an OutputZekInstr, got: 8388719");
}

TEST(RiscvLayout, OneModel) {
  const auto setup = scattered(3), main = scattered(2, 100);
  const auto program = new_setup_and_loop(64, setup, main);
  ASSERT_TRUE(program);
  Instrs expected = riscv_instructions(setup);
  for (const auto& i : riscv_instructions(main)) expected.push_back(i);
  // The closing jump targets byte 12, which is three setup words of four bytes each and so the
  // first word of main.
  expected.push_back(JumpRegister{Register{31}, 12});
  EXPECT_EQ(program->instrs, expected);
  const auto words = program->pack();
  EXPECT_EQ(recover_riscv_program(words), (RiscvProgramBuilder{setup, {main}}));
  // The counts are output instructions of setup and main, not positions.
  EXPECT_EQ(recover_num_instructions_single(words), (std::pair<std::size_t, std::size_t>{3, 2}));

  // 511 setup output instructions are the most the loop jump reaches.
  EXPECT_TRUE(new_setup_and_loop(1024, scattered(511), main));
  // In this layout the jump target is the setup count times four, so 511 setup words give byte
  // 2044; 512 is refused with the count first and the maximum second.
  EXPECT_EQ(new_setup_and_loop(1024, scattered(512), main).error(),
            (LayoutError{LayoutError::Kind::SetupTooLong, 512, 511}));
  // Length with the jump against the RAM.
  EXPECT_TRUE(new_setup_and_loop(6, setup, main));
  // Three setup words, two main words and the jump make 6, one more than a 5-word RAM; the error
  // gives the needed size, then the limit.
  EXPECT_EQ(new_setup_and_loop(5, setup, main).error(), (LayoutError{LayoutError::Kind::ProgramTooLong, 6, 5}));
  EXPECT_EQ(new_setup_and_loop(5, setup, main).error().message(), "assertion failed: instrs.len() <= program_ram_size");
}

TEST(RiscvLayout, Dispatch) {
  const auto setup = scattered(2), m0 = scattered(1, 50), m1 = scattered(3, 60);
  const auto program = new_setup_and_multi_model(64, RiscvProgramBuilder{setup, {m0, m1}});
  ASSERT_TRUE(program);
  const auto out = [](const CompressedProgramPhase& p, std::size_t k) { return riscv_instructions(p).at(k); };
  // After the setup comes a register jump to byte 12, then a table at words 3 and 4 whose jumps of
  // 8 and 12 land on words 5 and 7, where the models start. Each model's closing jump returns to
  // the register jump at byte 8: word 6 jumps back 16 bytes and word 10 jumps back 32.
  EXPECT_EQ(program->instrs, (Instrs{out(setup, 0), out(setup, 1), JumpRegister{Register{31}, 12}, JumpImmediate{8},
                                     JumpImmediate{12}, out(m0, 0), JumpImmediate{-16}, out(m1, 0), out(m1, 1),
                                     out(m1, 2), JumpImmediate{-32}}));
  // Recovery rebuilds the setup and both models in table order.
  EXPECT_EQ(recover_riscv_program(program->pack()), (RiscvProgramBuilder{setup, {m0, m1}}));

  // No models: the setup and the dispatch jump.
  EXPECT_EQ(new_setup_and_multi_model(64, RiscvProgramBuilder{setup, {}})->instrs.size(), 3u);
  // Here the register jump sits after the setup and targets the word after itself. The limit is
  // therefore 510: with 510 setup words the target is word 511, the same last word the loop layout
  // reaches.
  EXPECT_TRUE(new_setup_and_multi_model(1024, RiscvProgramBuilder{scattered(510), {m0}}));
  EXPECT_EQ(new_setup_and_multi_model(1024, RiscvProgramBuilder{scattered(511), {m0}}).error(),
            (LayoutError{LayoutError::Kind::SetupTooLong, 511, 510}));
  // Two setup words, the register jump, two table entries, m0 with its jump and m1 with its jump
  // make 11 words.
  EXPECT_EQ(new_setup_and_multi_model(10, RiscvProgramBuilder{setup, {m0, m1}}).error(),
            (LayoutError{LayoutError::Kind::ProgramTooLong, 11, 10}));
}

TEST(RiscvLayout, OffsetsBeyondTheField) {
  // Offset 8191 is the largest that fits in 13 bits, so a one-position range there still fits.
  EXPECT_TRUE(new_setup_and_loop(64, phase({Range{8191, 8192}}), phase({})));
  // The range 8000 to 8300 splits at 8000, 8128 and 8256, and the third offset passes 8191.
  const auto e = new_setup_and_loop(64, phase({}), phase({Range{8000, 8300}}));
  ASSERT_FALSE(e);
  // The error reports the offset plus one against the 8192 positions the field can address, while
  // the message names the offset itself.
  EXPECT_EQ(e.error(), (LayoutError{LayoutError::Kind::OffsetTooLarge, 8257, 8192}));
  EXPECT_EQ(e.error().message(), "payload 8256 doesn't fit in 13 bits");
}

TEST(RiscvLayout, SimpleLayouts) {
  const std::size_t lens[] = {3, 0, 5};
  // The setup takes the first 4 positions and each model follows the previous one, so a model of
  // length zero becomes the empty range {7, 7}.
  EXPECT_EQ(simple_layout(4, lens), (RiscvProgramBuilder{phase({Range{0, 4}}),
                                                         {phase({Range{4, 7}}), phase({Range{7, 7}}), phase({Range{7, 12}})}}));
  const auto multi = new_simple(64, 4, lens, false);
  ASSERT_TRUE(multi);
  using Mains = std::vector<std::pair<std::size_t, std::size_t>>;
  // Reading back gives the setup length and, for each model, its start and length.
  EXPECT_EQ(simple_recover_num_setup_and_mains(multi->pack()),
            (std::pair<std::size_t, Mains>{4, {{4, 3}, {7, 0}, {7, 5}}}));

  const std::size_t one[] = {300};
  const auto loop = new_simple(64, 130, one, false);
  ASSERT_TRUE(loop);
  // The 130 setup positions need two output words (128 and 2), so the loop jump targets byte 8.
  EXPECT_EQ(loop->instrs.back(), Instruction(JumpRegister{Register{31}, 8}));
  EXPECT_EQ(simple_recover_num_setup_and_mains(loop->pack()), (std::pair<std::size_t, Mains>{130, {{130, 300}}}));
  // Forced dispatch even for one model.
  const auto forced = new_simple(64, 0, one, true);
  ASSERT_TRUE(forced);
  // With an empty setup, the register jump comes first and targets the table at byte 4.
  EXPECT_EQ(forced->instrs.at(0), Instruction(JumpRegister{Register{31}, 4}));
  EXPECT_EQ(simple_recover_num_setup_and_mains(forced->pack()), (std::pair<std::size_t, Mains>{0, {{0, 300}}}));
}

TEST(RiscvLayout, ReaderStops) {
  const std::uint32_t out1 = Instruction(OutputZekInstr{1, 0}).pack();
  const std::uint32_t jump = Instruction(JumpImmediate{-4}).pack();
  // A lone output word has no register jump, and both readers require one.
  EXPECT_STOP(recover_riscv_program(std::vector<std::uint32_t>{out1}), "Should be at least one JumpRegister");
  EXPECT_STOP(simple_recover_num_setup_and_mains(std::vector<std::uint32_t>{out1}),
              "Should be at least 1 JumpRegister");
  EXPECT_STOP(recover_num_instructions_single(std::vector<std::uint32_t>{}), "Expected a non-empty program");
  const std::uint32_t jr = Instruction(JumpRegister{Register{31}, 0}).pack();
  // The last word must be the closing register jump; here it is an output word.
  EXPECT_STOP(recover_num_instructions_single(std::vector<std::uint32_t>{jr, out1}),
              "Unexpected last instruction is not a JumpRegister, it is: OutputZekInstr { len: 1, offset: 0 }");
  // A jump where an output word belongs stops the reader.
  EXPECT_STOP(recover_num_instructions_single(std::vector<std::uint32_t>{jump, jr}),
              "Expected an OutputZekInstr, got: ");
  // A dispatch program must end with a model's closing jump.
  const std::uint32_t table = Instruction(JumpImmediate{4}).pack();
  // After the register jump and a one-entry table, the model's output word has no closing jump
  // behind it.
  EXPECT_STOP(recover_riscv_program(std::vector<std::uint32_t>{jr, table, out1}),
              "assertion failed: model_main.pop().unwrap().sequence.is_empty()");
  // A word of all ones matches no instruction kind.
  EXPECT_STOP(recover_riscv_program(std::vector<std::uint32_t>{0xFFFFFFFF}), "Unexpected discriminant: 1111111");
}

}  // namespace
}  // namespace quarn2_compiler_core::program::riscv

namespace quarn2_compiler_core::program::pack {
namespace {

using compress::Range;

// Instructions differ only in their MxV weight address. Equal n gives equal instructions and
// distinct n gives distinct ones, which lets the compressor find repeats.
CoreInstr instr(std::size_t n) {
  CoreInstr i;
  hw::instr::compute_op::MxV m;
  m.weight_addr = n;
  i.compute_op = m;
  i.output_tag = hw::instr::tag::Tag::absent(1);
  return i;
}

// `reps` copies of a body of `body` distinct instructions.
std::vector<CoreInstr> loop(std::size_t body, std::size_t reps) {
  std::vector<CoreInstr> v;
  for (std::size_t r = 0; r < reps; ++r)
    for (std::size_t k = 0; k < body; ++k) v.push_back(instr(k));
  return v;
}

hw::config::HwConfig config(std::size_t core_instrs, std::size_t program_size, std::size_t cores = 1) {
  auto hw = hw::config::HwConfig::ip_core(cores, 64);
  hw.core_instrs_size = core_instrs;
  hw.program_size = program_size;
  return hw;
}

// Fills only model 0, core by core; the setup and the other units stay as Program<>::create made
// them.
Program<> program_with(const hw::config::HwConfig& hw, std::vector<std::vector<CoreInstr>> per_core_main) {
  Program<> p = Program<>::create(hw);
  for (std::size_t c = 0; c < per_core_main.size(); ++c) p.model_instructions[0].core_instrs[c] = per_core_main[c];
  return p;
}

TEST(Fit, EncodingChoice) {
  const auto setup = loop(3, 1);
  const auto main = loop(20, 10);  // 200 instructions, a loop of 20
  const std::span<const CoreInstr> phases[] = {setup, main};

  // Unrolled fits: one range per phase.
  auto unrolled = try_fit_compute_core_instructions(config(203, 4), 0, phases);
  ASSERT_TRUE(unrolled);
  EXPECT_EQ(unrolled->instructions.size(), 203u);
  EXPECT_EQ(unrolled->phases[1].sequence, (std::vector<Range>{Range{3, 203}}));

  // The RAM is too small unrolled but holds the window-16 encoding.
  auto w16 = try_fit_compute_core_instructions(config(100, 64), 0, phases);
  ASSERT_TRUE(w16);
  EXPECT_EQ(w16->instructions.size(), compress::streaming_compress(phases, 16).instructions.size());
  EXPECT_LE(w16->instructions.size(), 100u);

  // Nothing fits: the window-32 attempt's numbers.
  const std::size_t w32_ram = compress::streaming_compress(phases, 32).instructions.size();
  // With a RAM of 5 no encoding fits, and the error carries the size from the window-32
  // compression.
  auto none = try_fit_compute_core_instructions(config(5, 64), 0, phases);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (ResourceExceedsConfigLimitErr{"core 0 core_instrs_size", 5, w32_ram}));
  EXPECT_EQ(none.error().display(), fmt::format("core 0 core_instrs_size ({}) exceeds configured hardware maximum (5)", w32_ram));
}

TEST(Fit, ProgramSizeCountsOutputInstructions) {
  const std::vector<CoreInstr> setup;
  const auto main = loop(129, 1);
  const std::span<const CoreInstr> phases[] = {setup, main};
  // 129 instructions unrolled need two output instructions.
  EXPECT_EQ(try_fit_compute_core_instructions(config(200, 1), 0, phases).error(),
            (ResourceExceedsConfigLimitErr{"core 0 program_size", 1, 2}));
  // Two fit the count, but the loop jump makes the program three long.
  const auto hw = config(200, 2);
  // The fit step counts only output words, and 2 is within 2; the control program then adds the
  // loop jump, for 3.
  auto fitted = try_fit_compute_core_instructions(hw, 0, phases);
  ASSERT_TRUE(fitted);
  EXPECT_EQ(compute_core_control_program(hw, 0, *fitted).error(),
            (ResourceExceedsConfigLimitErr{"core 0 program_size", 2, 3}));
  // The whole check runs the same control-program step and reports the same error.
  EXPECT_EQ(check_instructions_fit(program_with(hw, {main}), hw).error(),
            (ResourceExceedsConfigLimitErr{"core 0 program_size", 2, 3}));
  EXPECT_TRUE(check_instructions_fit(program_with(config(200, 3), {main}), config(200, 3)));
}

TEST(Fit, CoresInOrderAndWriteInstructions) {
  const auto hw = config(10, 64, 3);
  // Core 2's 12 instructions also exceed 10, but only core 1 is reported, so cores are checked in
  // order and the first failure is returned.
  Program<> p = program_with(hw, {loop(5, 1), loop(11, 1), loop(12, 1)});
  // Core 1 is the first that does not fit (11 distinct instructions).
  EXPECT_EQ(check_instructions_fit(p, hw).error(), (ResourceExceedsConfigLimitErr{"core 1 core_instrs_size", 10, 11}));

  Program<> w = program_with(hw, {loop(5, 1)});
  // Write instructions are summed over setup and model: 4 plus 7 gives 11 against a limit of 10,
  // while 4 plus 6 fits.
  w.setup.write_instrs[0].resize(4);
  w.model_instructions[0].write_instrs[0].resize(7);
  EXPECT_EQ(check_instructions_fit(w, hw).error(), (ResourceExceedsConfigLimitErr{"Write instrs", 10, 11}));
  w.model_instructions[0].write_instrs[0].resize(6);
  EXPECT_TRUE(check_instructions_fit(w, hw));
}

TEST(Fit, InstructionFieldsComeFirst) {
  // Every unit's instructions, the setup phase first, each named by its unit
  // and field; the instruction memories are checked after them.
  const auto hw = config(10, 64, 2);
  Program<> p = program_with(hw, {loop(11, 1)});
  EXPECT_EQ(check_instructions_fit(p, hw).error(), (ResourceExceedsConfigLimitErr{"core 0 core_instrs_size", 10, 11}));
  OutputInstr out;
  out.read = InputRead(InputRead::Tensor{64, hw::instr::tag::Tag::absent(1), hw::instr::ReadMode::Offset{0}, true,
                                         hw::instr::ReadCondition::Wait});
  p.model_instructions[0].output_instrs.push_back(out);
  // The core RAM overflow from above is still there, yet the tensor id is reported, so field
  // checks run before size checks; 63 is the largest tensor id accepted.
  EXPECT_EQ(check_instructions_fit(p, hw).error(),
            (ResourceExceedsConfigLimitErr{"output core instruction tensor id", 63, 64}));
  EXPECT_EQ(check_instructions_fit(p, hw).error().display(),
            "output core instruction tensor id (64) exceeds configured hardware maximum (63)");
  WriteInstr write;
  write.tensor_id = 70;
  p.setup.write_instrs[1].push_back(write);
  // The output instruction with id 64 is still present, but the setup write on core 1 is reported,
  // since the setup phase is checked first.
  EXPECT_EQ(check_instruction_fields(p).error(),
            (ResourceExceedsConfigLimitErr{"core 1 write instruction tensor id", 63, 70}));
  p.setup.write_instrs[1].back().tensor_id = 63;
  p.model_instructions[0].output_instrs.back().read = InputRead::Zeros();
  EXPECT_TRUE(check_instruction_fields(p));
}

TEST(Fit, UnitsThatStreamTheirInstructionsAsTheyAre) {
  // Their RAMs hold as many instructions as a compute core's; each unit is
  // counted over the setup and every model phase.
  const auto hw = config(10, 64);
  const struct {
    void (*fill)(Program<>&, std::size_t);
    const char* what;
  } units[] = {
      {[](Program<>& p, std::size_t n) { p.setup.write_instrs[0].resize(n); }, "Write instrs"},
      {[](Program<>& p, std::size_t n) { p.model_instructions[0].input_instrs.resize(n); }, "input core instrs"},
      {[](Program<>& p, std::size_t n) { p.model_instructions[0].output_instrs.resize(n); }, "output core instrs"},
      {[](Program<>& p, std::size_t n) { p.model_instructions[0].output_write_instrs.resize(n); },
       "output core write instrs"},
  };
  for (const auto& u : units) {
    Program<> p = program_with(hw, {loop(2, 1)});
    // Ten entries reach the RAM size of config(10, 64) exactly, and eleven exceed it by one.
    u.fill(p, 10);
    EXPECT_TRUE(check_instructions_fit(p, hw)) << u.what;
    u.fill(p, 11);
    EXPECT_EQ(check_instructions_fit(p, hw).error(), (ResourceExceedsConfigLimitErr{u.what, 10, 11}));
  }
  // The control program streaming them must fit too: 300 instructions
  // take three output instructions and the dispatch around them.
  Program<> p = program_with(config(600, 64), {loop(2, 1)});
  // The 300 entries split into output words of 128, 128 and 44. With the dispatch around them they
  // outgrow a program_size of 4 but fit in 64.
  p.model_instructions[0].output_instrs.resize(300);
  EXPECT_TRUE(check_instructions_fit(p, config(600, 64)));
  EXPECT_EQ(check_instructions_fit(p, config(600, 4)).error().resource, "output core riscv instrs program_size");
}

TEST(Fit, LongSetupIsAFitFailure) {
  // 600 distinct setup instructions at one per stretch would need 600 output
  // instructions before the loop jump; the layout cannot reach that far.
  const auto hw = config(4096, 4096);
  compress::CompressedProgram fitted;
  fitted.instructions = loop(2, 1);
  fitted.phases.resize(2);
  // The ranges alternate between {0,1} and {1,2}, so the setup phase holds 600 ranges.
  for (std::size_t k = 0; k < 600; ++k) fitted.phases[0].sequence.push_back(Range{k % 2, k % 2 + 1});
  // The limit of 511 setup output words is the same bound the loop layout reports as SetupTooLong.
  EXPECT_EQ(compute_core_control_program(hw, 0, fitted).error(),
            (ResourceExceedsConfigLimitErr{"core 0 setup output instrs", 511, 600}));
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
