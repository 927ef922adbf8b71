/*
 * Tests IOSlice splitting, including sizes near the top of the size_t range, and the
 * PhaseInstructions constructors. Also tests splitting by block, merging, tensor-id mapping and
 * instruction counting, most of them on a shared two-core sample phase built from small helpers.
 */
#include "quarn2_compiler_core/program/phase.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"

namespace quarn2_compiler_core::hw::instr {
// Lets gtest print a CoreInstr through its debug text in failure messages.
template <class T>
void PrintTo(const CoreInstr<T>& i, std::ostream* os) { *os << i.debug(); }
}  // namespace quarn2_compiler_core::hw::instr

namespace quarn2_compiler_core::program {
namespace {

using namespace hw::instr;
using tag::BlockTag;
using tag::Tag;
using gir::allocation::buffers::BufferId;
using precision::ActivationPrecision;

TEST(IOSlice, Split) {
  // Five real values (0 to 5) carried in a transfer of eight, so three are padding.
  const IOSlice s{2, 0, 5, 8, ActivationPrecision::F32};
  using Range = std::tuple<std::size_t, std::size_t, std::size_t>;
  auto ranges = [&](std::size_t n) {
    std::vector<Range> out;
    for (const auto& p : s.split(n)) {
      EXPECT_EQ(p.io_index, 2u);
      EXPECT_EQ(p.precision, ActivationPrecision::F32);
      out.emplace_back(p.start, p.end, p.len);
    }
    return out;
  };
  // With n 4, piece(4, 4) starts at 0 + min(4, 5) = 4 and ends at 4 + min(4, 1) = 5, and keeps len
  // min(4, 8 - 4) = 4; the loop stops since 8 - 4 <= 4.
  EXPECT_EQ(ranges(4), (std::vector<Range>{{0, 4, 4}, {4, 5, 4}}));
  // With n 3, the third piece at offset 6 starts at min(6, 5) = 5, so its data range is empty, and
  // its len is 8 - 6 = 2.
  EXPECT_EQ(ranges(3), (std::vector<Range>{{0, 3, 3}, {3, 5, 3}, {5, 5, 2}}));
  EXPECT_EQ(ranges(8), (std::vector<Range>{{0, 5, 8}}));
  // At offset 4 the start is 3 + min(4, 4) = 7, leaving an empty range and len 6 - 4 = 2.
  EXPECT_EQ((IOSlice{0, 3, 7, 6, ActivationPrecision::Bf16}.split(4).back()), (IOSlice{0, 7, 7, 2, ActivationPrecision::Bf16}));
  // A transfer of no values splits into no pieces.
  EXPECT_TRUE((IOSlice{0, 0, 0, 0, ActivationPrecision::Bf16}.split(4).empty()));
  EXPECT_STOP(s.split(0), "assertion failed: step != 0");
}

TEST(IOSlice, SplitNearTheTopOfTheRange) {
  // Offsets and ends that would wrap past 2^64 end the split instead.
  constexpr std::size_t kMax = ~std::size_t{0};
  const auto bf16 = ActivationPrecision::Bf16;
  // With n kMax/2 the offsets are 0, kMax/2 and kMax - 1; the loop stops after the third piece
  // because only 1 value is left, so no offset passes 2^64.
  const std::vector<IOSlice> pieces = IOSlice{0, 0, 3, kMax, bf16}.split(kMax / 2);
  EXPECT_EQ(pieces, (std::vector<IOSlice>{{0, 0, 3, kMax / 2, bf16}, {0, 3, 3, kMax / 2, bf16}, {0, 3, 3, 1, bf16}}));
  // The second piece starts at kMax - 2 + min(4, 2) = kMax, without wrapping.
  EXPECT_EQ((IOSlice{1, kMax - 2, kMax, 5, bf16}.split(4)),
            (std::vector<IOSlice>{{1, kMax - 2, kMax, 4, bf16}, {1, kMax, kMax, 1, bf16}}));
  // A start past the end gives empty ranges at the end.
  EXPECT_EQ((IOSlice{0, kMax, 2, 3, bf16}.split(2)), (std::vector<IOSlice>{{0, 2, 2, 2, bf16}, {0, 2, 2, 1, bf16}}));
}

TEST(PhaseInstructions, Constructors) {
  EXPECT_TRUE(PhaseInstructions<>::create(0).core_instrs.empty());
  const auto p = PhaseInstructions<>::create(3);
  EXPECT_EQ(p.core_instrs.size(), 3u);
  EXPECT_EQ(p.write_instrs.size(), 3u);
  for (const auto& l : p.core_instrs) EXPECT_TRUE(l.empty());
  EXPECT_TRUE(p.input_instrs.empty());

  // Two cores, and only the setup-done marker in the input list.
  const auto setup = PhaseInstructions<>::empty_setup_phase(hw::config::HwConfig::ip_core(2, 32));
  EXPECT_EQ(setup.core_instrs.size(), 2u);
  EXPECT_EQ(setup.input_instrs, std::vector{InputInstr<std::size_t>::new_setup_done()});
  EXPECT_TRUE(setup.output_instrs.empty() && setup.io_instrs.empty() && setup.output_write_instrs.empty());
}

// A tag of n block tags for tensor `id`, with block indexes from `first`.
Tag tags(std::size_t id, std::size_t first, std::size_t n) {
  Tag t;
  for (std::size_t i = 0; i < n; ++i) t.push_back(BlockTag{id, first + i});
  return t;
}

template <class T>
CoreInstr<T> pointwise(T tensor, std::size_t len, std::size_t offset) {
  CoreInstr<T> i;
  i.len = len;
  i.input = typename InputRead<T>::Tensor{tensor, tags(1, offset, len), ReadMode::Offset{offset}, true, ReadCondition::Wait};
  i.compute_op = compute_op::Pointwise<T>{InputRead<T>::Zeros(), PointwiseOp::Add, false};
  i.output_tensor_id = tensor;
  i.output_tag = Tag::absent(len);
  return i;
}

template <class T>
CoreInstr<T> mxv(std::size_t len, bool lstm) {
  CoreInstr<T> i;
  i.len = len;
  i.input = InputRead<T>::Zeros();
  ComputeOp<T> op = compute_op::MxV{};
  if (lstm) op.template get_if<compute_op::MxV>()->lstm_inst = LstmInstr{0, 0, true, false, false, true};
  i.compute_op = op;
  i.output_tag = Tag::absent(len);
  return i;
}

// A phase of two cores with instructions in every list.
PhaseInstructions<BufferId> sample_phase() {
  auto p = PhaseInstructions<BufferId>::create(2);
  // Core 0 has no two instructions that can merge.
  p.core_instrs[0] = {pointwise(BufferId{1}, 5, 0), mxv<BufferId>(2, false), mxv<BufferId>(3, false)};
  // The two pointwise instructions are contiguous (offsets 0 to 2, then 2), so they merge into one
  // of length 3.
  p.core_instrs[1] = {pointwise(BufferId{2}, 2, 0), pointwise(BufferId{2}, 1, 2), mxv<BufferId>(4, true)};
  WriteInstr<BufferId> w;
  w.len = 4;
  w.write_tensor = true;
  w.tensor_id = BufferId{3};
  p.write_instrs[1] = {w, w};
  p.io_instrs = {IOInstruction::Input(IOSlice{0, 0, 5, 8, ActivationPrecision::Bf16}),
                 IOInstruction::Output(IOSlice{0, 0, 3, 4, ActivationPrecision::F32})};
  InputInstr<BufferId> in;
  in.len = 3;
  in.tag = Tag::absent(3);
  // The setup-done marker stays apart from the two ordinary input instructions.
  p.input_instrs = {InputInstr<BufferId>::new_setup_done(), in, in};
  OutputInstr<BufferId> out;
  out.len = 2;
  out.read = InputRead<BufferId>::Tensor{BufferId{4}, Tag::absent(2), ReadMode::Offset{0}, false, ReadCondition::Wait};
  p.output_instrs = {out};
  p.output_write_instrs = {w};
  return p;
}

TEST(PhaseInstructions, SplitByBlock) {
  const auto phase = sample_phase();
  auto ones = PhaseInstructions<BufferId>(phase).split_by_block(1);
  // Block lengths 5 + 2 + 3 give ten one-block pieces.
  ASSERT_EQ(ones.core_instrs[0].size(), 5u + 2 + 3);
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_EQ(ones.core_instrs[0][k].input.tensor()->read_mode, ReadMode(ReadMode::Offset{k}));
  EXPECT_EQ(ones.write_instrs[1].size(), 8u);
  // The marker yields one piece and each input of length 3 yields three.
  EXPECT_EQ(ones.input_instrs.size(), 1u + 3 + 3);
  EXPECT_TRUE(ones.input_instrs[0].setup_done);
  EXPECT_EQ(ones.output_instrs.size(), 2u);
  EXPECT_EQ(ones.output_write_instrs.size(), 4u);
  EXPECT_EQ(ones.io_instrs, phase.io_instrs);

  // A limit of 5 is at least every length in the phase, so nothing changes.
  EXPECT_EQ(PhaseInstructions<BufferId>(phase).split_by_block(5), phase);
}

TEST(PhaseInstructions, CombineEveryList) {
  auto p = sample_phase();
  p.combine_instrs_mut();
  // Core 0: nothing continues; core 1: the two pointwise pieces merge.
  EXPECT_EQ(p.core_instrs[0].size(), 3u);
  ASSERT_EQ(p.core_instrs[1].size(), 2u);
  EXPECT_EQ(p.core_instrs[1][0], pointwise(BufferId{2}, 3, 0));
  // The setup-done marker stays alone; the other two input instructions merge.
  ASSERT_EQ(p.input_instrs.size(), 2u);
  EXPECT_EQ(p.input_instrs[1].len, 6u);
  EXPECT_EQ(p.write_instrs[1].size(), 1u);
  EXPECT_EQ(p.write_instrs[1][0].len, 8u);
  EXPECT_EQ(p.io_instrs.size(), 2u);

  // An MxV pair never merges, nor does an instruction keeping part of its
  // last block.
  auto q = PhaseInstructions<std::size_t>::create(1);
  auto first = pointwise<std::size_t>(1, 2, 0);
  // Keeping part of the last block stops this instruction merging with the next pointwise.
  first.output_keep = 10;
  q.core_instrs[0] = {mxv<std::size_t>(1, false), mxv<std::size_t>(1, false), first, pointwise<std::size_t>(1, 1, 2)};
  q.combine_instrs_mut();
  EXPECT_EQ(q.core_instrs[0].size(), 4u);
}

TEST(PhaseInstructions, MapTensorId) {
  std::vector<std::size_t> seen;
  // Every BufferId b maps to 10 times its value, so buffer 3 becomes 30.
  auto mapped = sample_phase().map_tensor_id([&](BufferId b) {
    seen.push_back(b.value);
    return b.value * 10;
  });
  EXPECT_EQ(mapped.core_instrs[0][0].input.tensor_id(), std::optional<std::size_t>(10));
  EXPECT_EQ(mapped.core_instrs[1][0].output_tensor_id, 20u);
  EXPECT_EQ(mapped.write_instrs[1][1].tensor_id, 30u);
  EXPECT_EQ(mapped.output_instrs[0].read.tensor_id(), std::optional<std::size_t>(40));
  EXPECT_EQ(mapped.output_write_instrs[0].tensor_id, 30u);
  EXPECT_EQ(mapped.io_instrs, sample_phase().io_instrs);
  EXPECT_EQ(mapped.input_instrs.size(), 3u);
  EXPECT_EQ(mapped.core_instrs[0].size(), 3u);
  EXPECT_FALSE(seen.empty());
}

TEST(PhaseInstructions, Counts) {
  const auto phase = sample_phase();
  metrics::PhaseInstrCount instrs;
  // Core 0 holds 2 plain MxV (slot 0) and 1 pointwise (slot 2). Core 1 holds 1 LSTM MxV (slot 1)
  // and 2 pointwise.
  instrs.core_counts = {{2, 0, 1, 0, 0, 0}, {0, 1, 2, 0, 0, 0}};
  instrs.write_counts = {0, 2};
  instrs.io_count = 2;
  // The setup-done marker counts as one input instruction.
  instrs.input_count = 3;
  instrs.output_count = 1;
  instrs.output_write_count = 1;
  EXPECT_EQ(phase.instr_counts(), instrs);

  metrics::PhaseInstrCount micro = instrs;
  // Per block, core 0 has MxV 2 + 3 = 5 and pointwise 5, while core 1 has LSTM MxV 4 and pointwise
  // 2 + 1 = 3; write counts stay one per instruction.
  micro.core_counts = {{5, 0, 5, 0, 0, 0}, {0, 4, 3, 0, 0, 0}};
  micro.input_count = 1 + 3 + 3;
  micro.output_count = 2;
  EXPECT_EQ(phase.micro_instr_counts(), micro);

  auto p = PhaseInstructions<std::size_t>::create(1);
  auto s2h = pointwise<std::size_t>(1, 4, 0);
  s2h.compute_op = ComputeOp<std::size_t>::SingleToHalf{};
  auto h2s = s2h;
  h2s.compute_op = ComputeOp<std::size_t>::HalfToSingle{};
  auto slice = s2h;
  slice.compute_op = ComputeOp<std::size_t>::Slice{};
  p.core_instrs[0] = {s2h, h2s, h2s, slice};
  // The two HalfToSingle instructions share the last slot, and the other two kinds take slots 3
  // and 4.
  EXPECT_EQ(p.instr_counts().core_counts[0], (std::array<std::size_t, 6>{0, 0, 0, 1, 1, 2}));
  // Counted per block, each instruction of length 4 adds 4 to its slot.
  EXPECT_EQ(p.micro_instr_counts().core_counts[0], (std::array<std::size_t, 6>{0, 0, 0, 4, 4, 8}));
}

}  // namespace
}  // namespace quarn2_compiler_core::program
