/*
 * Tests for the program lints. Each builds a small program with two_models, adds only the
 * instructions one check looks at, and expects the check to pass, to stop with a message
 * containing the given text, or to return a given error. The helpers build three pieces: an
 * advancing or fixed-offset tensor read, a write-unit instruction that writes a tensor over the
 * network, and a compute write-back whose output tag has no present entries. The Pointers case
 * shows that such a write-back adds no blocks.
 */
#include "quarn2_compiler_core/program/lints/lints.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::program {
namespace {

using hw::config::HwConfig;
using TI = hw::instr::TensorIndex;
using hw::instr::tag::BlockTag;
using hw::instr::tag::Tag;
namespace op = hw::instr::compute_op;
using CoreInstr = hw::instr::CoreInstr<TI>;
using WriteInstr = hw::instr::WriteInstr<TI>;
using InputRead = hw::instr::InputRead<TI>;

// The tag has n absent entries, one per block read. An advancing read moves the read pointer by n
// blocks. With advancing false the read stays at offset 0, and the pointer lint counts no advance
// for it, as the Pointers test shows.
InputRead read(TI id, std::size_t n, bool advancing = true) {
  hw::instr::ReadMode mode = advancing ? hw::instr::ReadMode(hw::instr::ReadMode::Advancing{n})
                                       : hw::instr::ReadMode(hw::instr::ReadMode::Offset{0});
  return InputRead(InputRead::Tensor{id, Tag::absent(n), mode, true, hw::instr::ReadCondition::Wait});
}

// A write-unit instruction of n blocks with write_tensor set. This is the "NOC" writer that the
// lock lint sets against write-back.
WriteInstr write_tensor(TI id, std::size_t n = 1) {
  WriteInstr w;
  w.len = n;
  w.write_tensor = true;
  w.tensor_id = id;
  return w;
}

// The output tag has n entries and all are absent. For the pointer lint this write-back therefore
// writes zero blocks; only present entries count.
CoreInstr writeback(TI id, std::size_t n = 1) {
  CoreInstr i;
  i.len = n;
  i.write_output = true;
  i.output_tensor_id = id;
  i.output_tag = Tag::absent(n);
  return i;
}

// Blocks here are 32 values, which the input-core case relies on. After the push,
// model_instructions holds two phases, so model index 2 is out of bounds. Each phase has `cores`
// compute cores.
Program<> two_models(std::size_t cores = 2) {
  Program<> p = Program<>::create(HwConfig::ip_core(cores, 32));
  p.model_instructions.push_back(PhaseInstructions<>::create(cores));
  return p;
}

// With zero cores there is nothing to check. The lint pairs writers per core across phases: a
// setup-phase network write on core 1 conflicts with a model-phase write-back on core 1, but not
// with one on core 0.
TEST(TensorLocks, NetworkAndWritebackOnOneTensor) {
  check_tensor_lock_correctness(two_models(0));
  Program<> p = two_models();
  p.setup.write_instrs[1].push_back(write_tensor(3));
  p.model_instructions[1].core_instrs[0].push_back(writeback(3));
  check_tensor_lock_correctness(p);  // different cores
  p.model_instructions[1].core_instrs[1].push_back(writeback(3));
  EXPECT_STOP(check_tensor_lock_correctness(p), "internal compiler error: found tensor id 3 written by NOC and writeback");
}

// A broadcast slice of two blocks in setup passes, so only model phases are checked. The same
// slice on compute core 1 of model 1 stops, comparing len 2 with 1. Input-core instructions are
// checked the same way.
TEST(BroadcastSlices, ModelPhasesOnly) {
  Program<> p = two_models();
  CoreInstr slice;
  slice.len = 2;
  hw::instr::SliceOp s;
  s.broadcast = true;
  slice.compute_op = op::Slice{s};
  p.setup.core_instrs[0].push_back(slice);
  assert_broadcast_slices_read_one_block(p);
  p.model_instructions[1].core_instrs[1].push_back(slice);
  EXPECT_STOP(assert_broadcast_slices_read_one_block(p), "left: 2\n right: 1");

  Program<> q = two_models();
  hw::instr::InputInstr<TI> in;
  in.len = 3;
  in.slice.broadcast = true;
  q.model_instructions[0].input_instrs.push_back(in);
  EXPECT_STOP(assert_broadcast_slices_read_one_block(q), "left: 3\n right: 1");
}

// A read advancing 1 block with nothing written stops. Switching the same read to a fixed offset
// makes it pass.
TEST(Pointers, WrittenAgainstRead) {
  {
    Program<> p = two_models();
    CoreInstr i;
    i.input = read(5, 1);
    p.model_instructions[0].core_instrs[1].push_back(i);
    EXPECT_STOP(assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 0),
                "tensor descriptor 5 on core Compute(1) has its read pointer advanced 1 blocks per inference but has "
                "0 blocks written to it per inference\n  left: 0\n right: 1");
    p.model_instructions[0].core_instrs[1][0].input = read(5, 1, false);
    assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 0);
  }
  {
    // Write-back counts the present entries of the output tag.
    Program<> p = two_models();
    // Three of the four tag entries are present. So 3 blocks are written, which matches the
    // 3-block advancing read below.
    CoreInstr wb = writeback(2, 4);
    wb.output_tag = hw::instr::tag::Tag{BlockTag{1, 0}, BlockTag{1, 1}, std::nullopt, BlockTag{1, 2}};
    p.model_instructions[0].core_instrs[0].push_back(wb);
    CoreInstr reader;
    reader.input = read(2, 3);
    p.model_instructions[0].core_instrs[0].push_back(reader);
    assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 0);
  }
  {
    // 33 host values in blocks of 32 are two blocks of the input core's tensor.
    Program<> p = two_models();
    auto& phase = p.model_instructions[1];
    phase.io_instrs.push_back(IOInstruction::Input(IOSlice{0, 0, 33, 33, precision::ActivationPrecision::Bf16}));
    phase.io_instrs.push_back(IOInstruction::Output(IOSlice{0, 0, 99, 99, precision::ActivationPrecision::Bf16}));
    hw::instr::InputInstr<TI> in;
    in.len = 2;
    in.read = read(0, 2);
    in.tag = Tag::absent(2);
    phase.input_instrs.push_back(in);
    // The output write unit writes 2 blocks into tensor 1. One 1-block output read stops; adding a
    // second read makes the advance 2 and passes.
    phase.output_write_instrs.push_back(write_tensor(1, 2));
    hw::instr::OutputInstr<TI> out;
    out.read = read(1, 1);
    phase.output_instrs.push_back(out);
    EXPECT_STOP(assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 1),
                "tensor descriptor 1 on core Output has its read pointer advanced 1 blocks");
    phase.output_instrs.push_back(out);
    assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 1);
    // For F32 the lint counts 66 elements, and ceil(66/32) = 3 blocks. The input read still
    // advances only 2, so it stops.
    phase.io_instrs[0].slice.precision = precision::ActivationPrecision::F32;  // 66 elements: 3 blocks
    EXPECT_STOP(assert_tensor_descriptor_read_write_pointers_advance_same_amount(p, 1),
                "tensor descriptor 0 on core Input has its read pointer advanced 2 blocks per inference but has 3");
  }
  EXPECT_STOP(assert_tensor_descriptor_read_write_pointers_advance_same_amount(two_models(), 2), "index out of bounds");
}

// An empty program has no syncs to pair. In setup, the write unit of core 0 waits twice while its
// compute core signals once, giving "requires: 2, receives: 1". The phase label becomes the outer
// message, and the root message carries the detail.
TEST(Syncs, PairsPerPhaseAndCore) {
  EXPECT_TRUE(lint_syncs(two_models()));
  Program<> p = two_models();
  WriteInstr req;
  req.wait_sync = true;
  p.setup.write_instrs[0] = {req, req};
  CoreInstr send;
  send.signal_sync = true;
  p.setup.core_instrs[0] = {send};
  auto r = lint_syncs(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().root_message(), "core 0 write unit sync mismatch:\n requires: 2\n receives: 1");
  EXPECT_EQ(r.error().message(), "setup phase");

  // Both mismatches of model 0 together; model 1's is not reported.
  Program<> q = two_models();
  CoreInstr wait;
  wait.wait_sync = true;
  q.model_instructions[0].core_instrs[1] = {wait, wait};
  q.model_instructions[0].write_instrs[1] = {req};
  q.model_instructions[1].core_instrs[0] = {wait};
  auto s = lint_syncs(q);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().root_message(),
            "core 1 write unit sync mismatch:\n requires: 1\n receives: 0\n\ncore 1 sync mismatch:\n requires: 2\n "
            "receives: 0");
  EXPECT_EQ(s.error().message(), "model 0 main phase");

  // An output write unit that both waits and signals yields two findings, each against the output
  // core.
  Program<> o = two_models();
  WriteInstr both;
  both.wait_sync = true;
  both.signal_sync = true;
  o.model_instructions[1].output_write_instrs = {both};
  auto t = lint_syncs(o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().root_message(),
            "output core write unit should not require a sync as output instructions cannot send syncs\n\noutput "
            "core write unit should not send a sync as output instructions cannot receive syncs");
  EXPECT_EQ(t.error().message(), "model 1 main phase");
}

// The instruction has len 2 and its output tag and main input tag both have 2 entries. The
// pointwise operand reads with a 1-entry tag, so that operand's tag is what stops here.
TEST(TagLengths, OutputAndInputTags) {
  Program<> p = two_models();
  CoreInstr i;
  i.len = 2;
  i.output_tag = Tag::absent(2);
  i.input = read(1, 2);
  i.compute_op = op::Pointwise<TI>{read(2, 1), hw::instr::PointwiseOp::Add, false};
  p.model_instructions[0].core_instrs[0].push_back(i);
  EXPECT_STOP(check_tag_lengths(p),
              "internal compiler error: input tag length must match instruction size (not number of blocks "
              "read/output)\n  left: 2\n right: 1");
  // A Zeros operand has no tag to check, which isolates the 3-entry output tag against len 2.
  i.compute_op = op::Pointwise<TI>{InputRead::Zeros(), hw::instr::PointwiseOp::Add, false};
  i.output_tag = Tag::absent(3);
  p.model_instructions[0].core_instrs[0] = {i};
  EXPECT_STOP(check_tag_lengths(p), "internal compiler error: output tag length");
  p.model_instructions[0].core_instrs[0].clear();
  hw::instr::OutputInstr<TI> out;
  out.len = 2;
  out.read = read(0, 1);
  // Setup-phase output instructions are checked too: a 1-entry read tag against len 2 stops.
  p.setup.output_instrs.push_back(out);
  EXPECT_STOP(check_tag_lengths(p), "internal compiler error: input tag length");
}

// An empty table passes even with zero depth and zero descriptors.
TEST(TensorDescriptors, Limits) {
  using Table = std::map<TI, hw::core::TensorDescriptor>;
  EXPECT_TRUE(check_tensor_descriptors(0, 0, {}));
  Table five;
  // The five descriptors sit at 0, 10, …, 40 with 10 each, so the last ends at 50. Depth 50 fits
  // and depth 49 does not; a count of 4 is one short of the 5 used.
  for (TI k = 0; k < 5; ++k) five[k] = {static_cast<std::uint16_t>(k * 10), 10, 0};
  const auto too_many = check_tensor_descriptors(50, 4, five);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().debug(),
            "InsufficientTensorDescriptors { max_tensor_descriptors: 4, required_tensor_descriptors: 5 }");
  EXPECT_EQ(too_many.error().display(), "Insufficient Tensor descriptors\nTensor descriptors used: 5 / 4\n");
  EXPECT_EQ(check_tensor_descriptors(49, 8, five).error().display(), "Tensor RAM depth exceeded in combining\n");
  EXPECT_TRUE(check_tensor_descriptors(50, 5, five));
}

}  // namespace
}  // namespace quarn2_compiler_core::program
