/*
 * Exercises the compute instruction generators one layer kind at a time: pointwise and
 * compare-select, broadcast, SubtractMean, Sum, Concat and ranged Slice, precision conversions and
 * Noop. Each test builds a small graph in a `Bench`, hands a generator the node's output
 * description and per-operand reads, then inspects the instructions left in `k.list()`. Lengths,
 * buffers, offsets, accumulator addresses, tags and sync or write flags are checked, along with
 * the error a generator stops with on malformed input. `SumCase` sets up producers spread over
 * cores for the Sum tests. `run_slices` executes slice instructions block by block through the VM
 * slice unit, so Concat results are checked as actual output words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <ostream>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/instr_gen/compute_test_support.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/slice_unit.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using accumulators::AccumWithBiasType;
using accumulators::AccumWithType;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::PointwiseOp;
using hw::instr::ReadMode;
using hw::instr::tag::BlockTag;
using hw::instr::tag::Tag;
using test_support::AF;
using namespace testing;
namespace op = hw::instr::compute_op;

// ---------------------------------------------------------------------------
// Pointwise and compare-select

TEST(PointwiseInstrs, OneInstructionPerChunkOfBothOperands) {
  // Both precisions go through the same cuts; only the op's `single` flag should follow the kind.
  for (AF::Kind kind : {AF::Kind::Half, AF::Kind::Single}) {
    Bench k;
    const Id x = k.f.input(12);
    const Id id = k.node(layers::Pointwise{{x, x}, PointwiseOp::Mul, k.f.act()}, AF{kind, 6});
    // The first operand is one 3-block read; the second is a 1-block read then a 2-block read.
    // Instructions are cut wherever either operand's read ends, so the 3 blocks split as 1 + 2,
    // and the first operand's read is split at offset 1. The output has 3 blocks, the last holding
    // 2 elements.
    compute::pointwise(k.ctx(), id, k.out(id, 3, 2), {reads_of({tread(1, 0, 3)}), reads_of({tread(2, 4, 1), tread(3, 0, 2)})});
    const auto& list = k.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].len, 1u);
    EXPECT_EQ(list[1].len, 2u);
    EXPECT_EQ(offset_of(list[0].input), 0u);
    EXPECT_EQ(offset_of(list[1].input), 1u);
    EXPECT_EQ(buffer_of(list[1].input), 1u);
    EXPECT_EQ(buffer_of(pw_of(list[0]).second_input), 2u);
    EXPECT_EQ(buffer_of(pw_of(list[1]).second_input), 3u);
    EXPECT_EQ(pw_of(list[1]).op, PointwiseOp::Mul);
    EXPECT_EQ(pw_of(list[0]).single, kind == AF::Kind::Single);
    // The second piece produces activation blocks 1 and 2, right after the first piece's block 0.
    EXPECT_EQ(list[1].output_tag, Tag::consecutive(k.act(id), 1, 2));
    EXPECT_EQ(list[0].output_keep, 64) << "only the last piece has the partial block";
    // The last piece keeps only the 2 elements of the partial final block given to `out`.
    EXPECT_EQ(list[1].output_keep, 2);
    EXPECT_TRUE(list[0].write_output && list[1].write_output);
  }
}

// Each chunk becomes a Max over operands 1 and 2 followed by a Select over operands 3 and 4. Only
// the Select sends or writes its result; the compare's result stays internal, with an absent tag
// and no destinations.
TEST(PointwiseInstrs, CompareThenSelectPiecesInterleaved) {
  Bench k;
  // Capping reads at two blocks splits each 5-block operand into 2 + 2 + 1, giving three
  // compare/select pairs and six instructions.
  k.hw.max_read_size = 2;
  const Id x = k.f.input(20);
  const Id id = k.node(layers::Cmp{{x, x, x, x}, PointwiseOp::Max, k.f.act()}, AF::half(20));
  compute::Reads reads;
  for (std::size_t i = 0; i < 4; ++i) reads.push_back(reads_of({tread(i + 1, 0, 5)}));
  compute::cmp(k.ctx(), id, k.out(id, 5), std::move(reads));
  const auto& list = k.list();
  ASSERT_EQ(list.size(), 6u);
  const std::size_t lens[] = {2, 2, 2, 2, 1, 1};
  const std::size_t plain = 0;  // the core's first clamp setting: the unclamped one
  EXPECT_EQ(k.builder->program.cores[0].clamps[plain], hw::core::ClampConfig{});
  for (std::size_t i = 0; i < 6; ++i) {
    const auto& instr = list[i];
    const bool compare = i % 2 == 0;
    EXPECT_EQ(instr.len, lens[i]) << i;
    EXPECT_EQ(pw_of(instr).op, compare ? PointwiseOp::Max : PointwiseOp::Select) << i;
    EXPECT_EQ(buffer_of(instr.input), compare ? 1u : 3u) << i;
    EXPECT_EQ(buffer_of(pw_of(instr).second_input), compare ? 2u : 4u) << i;
    // Both halves of a pair read the same offset: pair 0 at 0, pair 1 at 2, pair 2 at 4.
    EXPECT_EQ(offset_of(instr.input), i / 2 * 2) << i;
    EXPECT_EQ(instr.clamp, compare ? plain : 9u) << i;
    EXPECT_EQ(instr.destinations.empty(), compare) << i;
    EXPECT_EQ(instr.write_output, !compare) << i;
    EXPECT_EQ(instr.output_tag, compare ? Tag::absent(lens[i]) : Tag::consecutive(k.act(id), i / 2 * 2, lens[i])) << i;
  }
}

// Pointwise needs exactly two operand read lists and Cmp exactly four; a single list stops
// generation.
TEST(PointwiseInstrs, OperandCounts) {
  Bench k;
  const Id x = k.f.input(4);
  const Id p = k.node(layers::Pointwise{{x, x}, PointwiseOp::Add, k.f.act()}, AF::half(4));
  EXPECT_STOP(compute::pointwise(k.ctx(), p, k.out(p, 1), {reads_of({tread(1, 0, 1)})}), "Expected exactly 2 inputs");
  const Id c = k.node(layers::Cmp{{x, x, x, x}, PointwiseOp::Max, k.f.act()}, AF::half(4));
  EXPECT_STOP(compute::cmp(k.ctx(), c, k.out(c, 1), {reads_of({tread(1, 0, 1)})}), "Expected exactly 4 inputs");
}

// ---------------------------------------------------------------------------
// Slice broadcast and SubtractMean

TEST(BroadcastInstrs, ShiftBringsTheElementToTheFront) {
  // Element 37 with 32-element blocks: half precision gives 37 = 32 + 5, so a shift of -5 with one
  // element kept. Single precision counts two memory elements per value, 74 = 64 + 10, so a shift
  // of -10 with two kept.
  const struct {
    AF::Kind kind;
    std::int8_t shift;
    std::uint8_t keep;
  } cases[] = {{AF::Kind::Half, -5, 1}, {AF::Kind::Single, -10, 2}};
  for (const auto& c : cases) {
    Bench k(32);
    const Id x = k.f.input(64, c.kind);
    const Id id = k.node(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(37), k.f.act()}, AF{c.kind, 32});
    compute::broadcast(k.ctx(), id, k.out(id, 1), {reads_of({tread(1, 2, 1)})});
    ASSERT_EQ(k.list().size(), 1u);
    const auto& i = k.list()[0];
    const auto& s = i.compute_op.get_if<op::Slice>()->slice;
    EXPECT_TRUE(s.broadcast);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.single, c.kind == AF::Kind::Single);
    EXPECT_EQ(s.shift, c.shift);
    EXPECT_EQ(s.keep_output, c.keep);
    EXPECT_EQ(s.start, 0);
    EXPECT_EQ(i.output_tag, Tag::consecutive(k.act(id), 0, 1));
    EXPECT_TRUE(i.write_output);

    // A fresh bench whose read covers two blocks; broadcast accepts only the one block that holds
    // the element.
    Bench bad(32);
    const Id y = bad.f.input(64, c.kind);
    const Id b = bad.node(layers::Slice{y, SliceOrBroadcast::broadcast_to_block(37), bad.f.act()}, AF{c.kind, 32});
    EXPECT_STOP(compute::broadcast(bad.ctx(), b, bad.out(b, 1), {reads_of({tread(1, 0, 2)})}),
                "internal compiler error: we should only be given the block we need");
  }
}

// The same reads are used twice: first a mean pass through the placed weights, then an output pass
// that adds the accumulated mean to every block.
TEST(SubtractMeanInstrs, MeanPassThenOutputPassOverTheSameReads) {
  Bench k;
  const Id x = k.f.input(12);
  // Every weight is -0.25, so each weight row times a four-element input gives minus their
  // average.
  const GirWeightInfo w = k.f.weight(nd::Array<float>({4, 4}, std::vector<float>(16, -0.25f)),
                                     precision::WeightPrecision::E4M3);
  const Id id = k.node(layers::SubtractMean{x, w, k.f.act()}, AF::half(12));
  // No accumulate-with source; the node's accumulator starts at address 30.
  k.node_accumulators[id] = {std::nullopt, 30};
  k.ctx();
  // Places the weight at address 5 on core 0, which the first mean instruction must use as its
  // weight address.
  k.builder->core_weights[0][w.id] = PlacedWeight{true, true, 5};
  // Reads of 2 and 1 blocks; each pass is cut per read, giving lengths 2, 1, 2, 1.
  compute::subtract_mean(k.ctx(), id, k.out(id, 3), {reads_of({tread(1, 0, 2), tread(2, 4, 1)})});
  const auto& list = k.list();
  ASSERT_EQ(list.size(), 4u);
  const std::size_t lens[] = {2, 1, 2, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& m = mxv_of(list[i]);
    const bool mean = i < 2;
    EXPECT_EQ(list[i].len, lens[i]) << i;
    EXPECT_EQ(buffer_of(list[i].input), i % 2 == 0 ? 1u : 2u) << i;
    // Only the mean pass uses the E4M3 weights, so only it sets the fp8 flags; the output pass is
    // an identity product.
    EXPECT_EQ(m.fp8_mode && m.fp8_odd, mean) << i;
    EXPECT_EQ(m.identity, !mean) << i;
    EXPECT_EQ(list[i].output_at_end, mean) << i;
    EXPECT_EQ(list[i].destinations.empty(), mean) << i;
  }
  // The mean pass chains into one accumulator; the output pass adds it to
  // every block, one result row per block after it.
  EXPECT_EQ(mxv_of(list[0]).accumulate_with, std::nullopt);
  EXPECT_EQ(mxv_of(list[0]).weight_addr, 5u);
  EXPECT_EQ(mxv_of(list[1]).accumulate_with, 30u);
  EXPECT_EQ(mxv_of(list[1]).accumulate_into, 30u);
  EXPECT_EQ(mxv_of(list[3]).accumulate_with, 30u);
  // The output pass writes one result row per block after the mean at 30: the 2-block piece starts
  // at 31, and the 1-block piece at 31 + 2 = 33.
  EXPECT_EQ(mxv_of(list[2]).accumulate_into, 31u);
  EXPECT_EQ(mxv_of(list[3]).accumulate_into, 33u);
  EXPECT_EQ(list[3].output_tag, Tag::consecutive(k.act(id), 2, 1));
}

// The trailing `true` gives an advancing read. SubtractMean refuses it, since the reads are
// replayed for the output pass.
TEST(SubtractMeanInstrs, AnAdvancingReadIsRefused) {
  Bench k;
  const Id x = k.f.input(4);
  const GirWeightInfo w = k.f.weight(nd::Array<float>({4, 4}, std::vector<float>(16, -0.25f)));
  const Id id = k.node(layers::SubtractMean{x, w, k.f.act()}, AF::half(4));
  k.node_accumulators[id] = {std::nullopt, 30};
  k.ctx();
  k.builder->core_weights[0][w.id] = PlacedWeight{false, false, 5};
  EXPECT_STOP(compute::subtract_mean(k.ctx(), id, k.out(id, 1), {reads_of({tread(1, 0, 1, 50, 0, true)})}),
              "The first input reads for a SubtractMean should not advance the pointer, as it will be reused later");
}

// ---------------------------------------------------------------------------
// Sum

struct SumCase {
  // Producers on `cores`, the Sum on core 0.
  SumCase(std::vector<std::size_t> cores, bool lstm) {
    // The shared input is put on the input core, so only the MxV producers count as compute-core
    // inputs to the Sum.
    const Id x = k.f.input(8);
    k.f.gir.graph.nodes[x.index].core = GirCore::input();
    std::vector<Id> producers;
    // One MxV producer per entry of `cores`; repeated entries put several producers on the same
    // core.
    for (std::size_t c : cores) producers.push_back(k.node(layers::MxV{mxv::MxVMode::standard_buffer_only(x),
                                                                       k.f.weight(nd::Array<float>({8, 8}, std::vector<float>(64, 1.0f))),
                                                                       std::nullopt, k.f.act()},
                                                           AF::half(8), c));
    std::optional<LstmPostOp> post;
    if (lstm) post = LstmPostOp{GirCellStateId{0}, true};
    id = k.node(layers::Sum{producers, k.f.act(), k.f.bias(std::vector<float>(8, 1.0f)), post}, AF::half(8));
    // The Sum adds its bias from a multi-block accumulator at 2 and accumulates into 12.
    k.node_accumulators[id] = {AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, 2}), 12};
  }
  // Every run asks for a 2-block output.
  void run(compute::Reads reads) { compute::sum(k.ctx(), id, k.out(id, 2), std::move(reads)); }
  Bench k;
  Id id;
};

// Producers on cores 0, 1 and 2, with two remote reads; each read becomes one identity product
// adding that partial sum.
TEST(SumInstrs, OneWeightedSumPerRemotePartialSum) {
  SumCase s({0, 1, 2}, false);
  s.run({reads_of({tread(3, 0, 2)}), reads_of({tread(4, 2, 2)})});
  const auto& list = s.k.list();
  ASSERT_EQ(list.size(), 2u);
  const auto& first = mxv_of(list[0]);
  const auto& second = mxv_of(list[1]);
  EXPECT_TRUE(first.identity && second.identity);
  EXPECT_EQ(first.accumulate_with, 2u) << "the first addition starts from the bias";
  // The bias accumulator is stepped per block, as the multi-block bias kind requires.
  EXPECT_TRUE(first.incr_accumulate_with);
  EXPECT_EQ(second.accumulate_with, 12u) << "the second from the running sum";
  EXPECT_EQ(first.accumulate_into, 12u);
  EXPECT_EQ(second.accumulate_into, 12u);
  EXPECT_EQ(buffer_of(list[0].input), 3u);
  EXPECT_EQ(buffer_of(list[1].input), 4u);
  // Intermediate additions use clamp 0, which the test confirms is the core's default clamp
  // config; only the final addition carries the output's clamp and writes.
  EXPECT_EQ(list[0].clamp, 0u);
  EXPECT_EQ(s.k.builder->program.cores[0].clamps[0], hw::core::ClampConfig{});
  EXPECT_TRUE(list[0].destinations.empty());
  EXPECT_FALSE(list[0].write_output);
  EXPECT_EQ(list[0].output_tag, Tag::absent(2));
  EXPECT_EQ(list[1].clamp, 9u);
  EXPECT_TRUE(list[1].write_output);
  EXPECT_EQ(list[1].output_tag, Tag::consecutive(s.k.act(s.id), 0, 2));
}

// When all producers share one core and no reads are given, no instructions are made, LSTM step or
// not. Supplying a read for such a Sum is an internal error.
TEST(SumInstrs, SumsCompletedByTheirProducersMakeNothing) {
  const struct {
    std::vector<std::size_t> cores;
    bool lstm;
  } cases[] = {{{0, 0}, false}, {{1, 1}, false}, {{0, 0}, true}};
  for (const auto& c : cases) {
    SumCase s(c.cores, c.lstm);
    s.run({});
    EXPECT_TRUE(s.k.list().empty());
  }
  SumCase s({1, 1}, false);
  EXPECT_STOP(s.run({reads_of({tread(3, 0, 2)})}), "internal compiler error");
}

// Both producers are on core 1, so the single 8-block read is also the last addition and carries
// the LSTM step.
TEST(SumInstrs, LstmStepOnTheLastAddition) {
  SumCase s({1, 1}, true);
  s.run({reads_of({tread(3, 0, 8)})});
  const auto& list = s.k.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(mxv_of(list[0]).lstm_inst, (hw::instr::LstmInstr{0, 0, true, true, false, true}));
  EXPECT_EQ(mxv_of(list[0]).accumulate_with, 2u);
  // Only tag slots 3 and 7 hold blocks, activation blocks 0 and 1; slot 4 in between is absent.
  EXPECT_EQ(list[0].output_tag[3], (BlockTag{s.k.act(s.id), 0}));
  EXPECT_EQ(list[0].output_tag[7], (BlockTag{s.k.act(s.id), 1}));
  EXPECT_EQ(list[0].output_tag[4], std::nullopt);
  // The cell state of size 8 was allocated and recorded in the builder's cell-state pointers.
  EXPECT_EQ(s.k.builder->cell_state_pointers[0], 8u);
}

// A Sum operand must come as one read, and each input must be a compute-core node.
TEST(SumInstrs, Refusals) {
  SumCase s({0, 1}, false);
  EXPECT_STOP(s.run({reads_of({tread(3, 0, 1), tread(4, 0, 1)})}),
              "Traced inputs to Sum should be MxVs so should be just one read");
  SumCase off({0, 1}, false);
  // Moves the second producer onto the input core, after construction, to trigger the compute-core
  // check.
  off.k.f.gir.graph.nodes[off.k.f.gir.graph[off.id].layer.input_ids()[1].index].core = GirCore::input();
  EXPECT_STOP(off.run({reads_of({tread(3, 0, 2)})}), "Expected Sum input to be Compute core allocated node");
}

// ---------------------------------------------------------------------------
// Concat and ranged Slice, run through the slice unit

// Runs a node's slice instructions block by block over buffers whose word at
// block b, position i of buffer t is 1000 t + b bs + i; gives the words of
// the blocks the node sends.
std::vector<std::uint32_t> run_slices(const std::vector<ComputeInstr>& list, std::size_t bs, std::size_t* sent_blocks) {
  using Mode = hw::vm::mode::F32Mode;
  // Block size `bs` must match the bench's block size so the instructions' shifts and keeps line
  // up.
  hw::vm::SliceUnit<Mode> unit(bs);
  std::vector<std::uint32_t> out;
  *sent_blocks = 0;
  // Taken by value because `split_by_block` consumes the instruction.
  for (ComputeInstr instr : list) {
    // Splitting into one-block pieces runs each block through the unit once, with its own input
    // words.
    for (const ComputeInstr& piece : std::move(instr).split_by_block(1)) {
      std::vector<std::uint32_t> words(bs, 0);
      // A zeros read has no tensor, so its words stay 0.
      if (const auto* t = piece.input.tensor()) {
        // The piece's read offset is its source block; the words encode buffer id, block and
        // position so the output shows where each value came from.
        const std::size_t block = t->read_mode.offset()->offset;
        for (std::size_t i = 0; i < bs; ++i)
          words[i] = static_cast<std::uint32_t>(1000 * t->tensor_id.value + block * bs + i);
      }
      auto result = unit.execute(piece.compute_op.get_if<op::Slice>()->slice,
                                 hw::vm::Elems<std::uint32_t>::from(std::span<const std::uint32_t>(words)));
      // Pieces without destinations still run through the unit but are not counted or collected.
      if (piece.destinations.empty()) continue;
      ++*sent_blocks;
      const std::size_t keep = piece.output_keep;
      // Only the first `output_keep` words of a sent block are taken, capped at the block size.
      for (std::size_t i = 0; i < std::min(bs, keep); ++i) out.push_back(result[i]);
    }
  }
  return out;
}

TEST(ConcatInstrs, PiecesLandBackToBack) {
  struct Input {
    std::size_t n;
    std::pair<std::size_t, std::size_t> range;
    std::vector<SizedRead> reads;
  };
  // Second case: range [1, 3) of input 1 gives 1001 and 1002, and range [2, 7) of input 2 gives
  // 2002 to 2006. That is 7 values, packed back to back into two 4-word blocks.
  const struct {
    std::vector<Input> inputs;
    AF::Kind kind;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {{{3, {0, 3}, {tread(1, 0, 1)}}, {5, {0, 5}, {tread(2, 0, 2)}}}, AF::Kind::Half,
       {1000, 1001, 1002, 2000, 2001, 2002, 2003, 2004}},
      {{{4, {1, 3}, {tread(1, 0, 1)}}, {8, {2, 7}, {tread(2, 0, 2)}}}, AF::Kind::Half,
       {1001, 1002, 2002, 2003, 2004, 2005, 2006}},
      // A read past the range end contributes nothing.
      {{{3, {0, 3}, {tread(1, 0, 1), tread(3, 0, 1)}}}, AF::Kind::Half, {1000, 1001, 1002}},
      // A zeros read.
      {{{2, {0, 2}, {{Read::Zeros(), 1}}}, {2, {0, 2}, {tread(2, 0, 1)}}}, AF::Kind::Half, {0, 0, 2000, 2001}},
      // Single precision counts two memory elements per value; the reads
      // start at the block holding the range's first element.
      {{{8, {2, 6}, {tread(1, 1, 2)}}}, AF::Kind::Single, {1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011}},
  };
  for (const auto& c : cases) {
    Bench k;
    std::vector<Id> ids;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    compute::Reads reads;
    std::size_t total = 0;
    for (const auto& in : c.inputs) {
      ids.push_back(k.f.input(in.n, c.kind));
      ranges.push_back(in.range);
      reads.push_back(reads_of(in.reads));
      total += in.range.second - in.range.first;
    }
    // A lone input is expressed as a ranged Slice and several as a Concat; `concat` generates
    // both.
    const Id id = ids.size() == 1
                      ? k.node(layers::Slice{ids[0], SliceOrBroadcast::slice(ranges[0].first, ranges[0].second), k.f.act()},
                               AF{c.kind, total})
                      : k.node(layers::Concat{ids, k.f.act(), ranges}, AF{c.kind, total});
    // Single precision doubles the memory words. The last case has 4 values, so 8 words, covering
    // memory 4 to 11 (1004 to 1011), which starts in block 1 with 4-word blocks.
    const std::size_t mem = c.kind == AF::Kind::Single ? 2 * total : total;
    // Rounds the words up to 4-word blocks; `mem % 4` is the number of elements in the last block.
    const std::size_t blocks = (mem + 3) / 4;
    compute::concat(k.ctx(), id, k.out(id, blocks, static_cast<std::uint8_t>(mem % 4)), std::move(reads));
    std::size_t sent = 0;
    const auto got = run_slices(k.list(), 4, &sent);
    EXPECT_EQ(sent, blocks);
    // Only the first `mem` words are compared; a final full block may return more.
    ASSERT_GE(got.size(), mem);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(mem)), c.want);
    Tag tags;
    for (const auto& i : k.list()) tags.append(i.output_tag);
    // Every sent block must carry a present tag, one per output block.
    EXPECT_EQ(tags.present(), blocks);
  }
}

// ---------------------------------------------------------------------------
// Precision conversions and Noop

TEST(ConversionInstrs, HalfToSingleDropsABlockWhenTheLastHalfFits) {
  // With 16-element blocks, n = 20 halves take input blocks of 16 + 4. Each full input block makes
  // two single-precision output blocks, but the last 4 halves fit in one, giving 3 output blocks
  // rather than 4. n = 40 reads 1 + 2 blocks and gives pieces of 2 and 3.
  const struct {
    std::size_t n;
    std::size_t blocks;
    std::vector<std::size_t> reads;
    std::vector<std::size_t> pieces;
  } cases[] = {{20, 3, {2}, {3}}, {32, 4, {2}, {4}}, {28, 4, {2}, {4}}, {40, 5, {1, 2}, {2, 3}}, {24, 3, {2}, {3}}};
  for (const auto& c : cases) {
    Bench k(16);
    const Id x = k.f.input(c.n);
    const Id id = k.node(layers::HalfToSingle{x, k.f.act()}, AF::single(c.n));
    std::vector<SizedRead> reads;
    std::size_t at = 0;
    for (std::size_t l : c.reads) {
      // The read is tagged as activation 50 from block `at`, which the n = 20 tag check depends
      // on.
      reads.push_back(tread(1, at, l, 50, at));
      at += l;
    }
    compute::half_to_single(k.ctx(), id, k.out(id, c.blocks), {reads_of(std::move(reads))});
    const auto& list = k.list();
    ASSERT_EQ(list.size(), c.pieces.size()) << c.n;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].len, c.pieces[i]) << c.n;
      EXPECT_EQ(list[i].input.tensor()->tag.len(), c.pieces[i]) << c.n;
    }
    if (c.n == 20) {
      // The first input block is used twice, once per output block it fills; block 1 is used once.
      EXPECT_EQ(list[0].input.tensor()->tag, (Tag{BlockTag{50, 0}, BlockTag{50, 0}, BlockTag{50, 1}}));
    }
  }
  // HalfToSingle with a half-precision output must stop.
  Bench k(16);
  const Id x = k.f.input(8);
  const Id id = k.node(layers::HalfToSingle{x, k.f.act()}, AF::half(8));
  EXPECT_STOP(compute::half_to_single(k.ctx(), id, k.out(id, 1), {reads_of({tread(1, 0, 1)})}),
              "HalfToSingle can't have Half precision outputs");
}

// n = 24 single values are 48 words, so 3 input blocks for 2 half output blocks. Output 0 (32
// words) completes in input block 1 and output 1 in block 2; block 0 completes nothing, so its tag
// is absent.
TEST(ConversionInstrs, SingleToHalfTagsTheBlockCompletingEachOutput) {
  const struct {
    std::size_t n, in_blocks;
    std::vector<std::size_t> reads;
  } cases[] = {{24, 3, {3}}, {32, 4, {1, 3}}};
  for (const auto& c : cases) {
    Bench k(16);
    const Id x = k.f.input(c.n, AF::Kind::Single);
    const Id id = k.node(layers::SingleToHalf{x, k.f.act()}, AF::half(c.n));
    std::vector<SizedRead> reads;
    std::size_t at = 0;
    for (std::size_t l : c.reads) reads.push_back(tread(1, at, l)), at += l;
    compute::single_to_half(k.ctx(), id, k.out(id, (c.n + 15) / 16), {reads_of(std::move(reads))});
    Tag tags;
    for (const auto& i : k.list()) tags.append(i.output_tag);
    const std::size_t a = k.act(id);
    if (c.in_blocks == 3)
      EXPECT_EQ(tags, (Tag{std::nullopt, BlockTag{a, 0}, BlockTag{a, 1}}));
    else
      EXPECT_EQ(tags, (Tag{std::nullopt, BlockTag{a, 0}, std::nullopt, BlockTag{a, 1}}));
    // One instruction per read; the last sets `flush` to emit whatever is left.
    EXPECT_EQ(k.list().size(), c.reads.size());
    EXPECT_TRUE(k.list().back().compute_op.get_if<op::SingleToHalf>()->flush);
  }
}

// The unit a Noop runs on depends on the enabled hardware features. Each case clears the features
// and enables only the listed ones.
TEST(ConversionInstrs, NoopPerFeatures) {
  const struct {
    std::vector<std::string_view> features;
    AF::Kind kind;
    std::size_t op_index;  // 0 matrix, 1 pointwise, 2 slice
  } cases[] = {{{"pw", "slice"}, AF::Kind::Half, 1}, {{"slice"}, AF::Kind::Single, 2}, {{}, AF::Kind::Half, 0},
               // The matrix unit passes no single-precision blocks.
               {{}, AF::Kind::Single, 1}};
  for (const auto& c : cases) {
    Bench k;
    k.hw.features.features.clear();
    for (auto f : c.features) k.hw.features.features.push_back(hw::config::HwFeature::from(f));
    const Id x = k.f.input(12, c.kind);
    const Id id = k.node(layers::Noop{{x}, k.f.act()}, AF{c.kind, 12});
    // 12 values give 3 blocks in half and 6 in single, matching 4-word blocks.
    const std::size_t blocks = c.kind == AF::Kind::Single ? 6 : 3;
    // Three reads of 1, blocks - 2 and 1 give three instructions that together cover every block.
    compute::Reads reads{reads_of({tread(1, 0, 1), tread(2, 0, blocks - 2), tread(3, 0, 1)})};
    compute::noop(k.ctx(), id, k.out(id, blocks), std::move(reads));
    const auto& list = k.list();
    ASSERT_EQ(list.size(), 3u);
    std::size_t total = 0;
    for (const auto& i : list) {
      EXPECT_EQ(i.compute_op.index(), c.op_index);
      total += i.len;
    }
    EXPECT_EQ(total, blocks);
    EXPECT_EQ(buffer_of(list[2].input), 3u);
    // The last instruction reads buffer 3 and produces the final activation block.
    EXPECT_EQ(list[2].output_tag, Tag::consecutive(k.act(id), blocks - 1, 1));
  }
  // A Noop must get exactly one input.
  Bench k;
  const Id x = k.f.input(4);
  const Id id = k.node(layers::Noop{{x}, k.f.act()}, AF::half(4));
  EXPECT_STOP(compute::noop(k.ctx(), id, k.out(id, 1), {reads_of({tread(1, 0, 1)}), reads_of({tread(1, 0, 1)})}),
              "Expected exactly 1 input");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
