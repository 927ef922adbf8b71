/*
 * Checks the instruction-generation helpers against hand-traced numbers. The cases cover how a
 * weight address steps through half rows, and which accumulator, weight and tag settings
 * weighted_sum writes. They also cover how popping blocks off its instruction moves those
 * settings. For mxv_row_major, they check how each block row gets its own weight start,
 * accumulator, LSTM gate position, result tag and kept-element count. Small helpers build the
 * input reads and pull out the matrix operation that each expectation inspects.
 */
#include "quarn2_compiler_core/hw/instr/instr_gen_helpers.h"

#include <gtest/gtest.h>


#include "base/testing.h"
#include "quarn2_compiler_core/hw/instr/test_print.h"

namespace quarn2_compiler_core::hw::instr {

namespace instr_gen_helpers {
namespace {

using tag::BlockTag;
using tag::Tag;
using Read = InputRead<std::size_t>;
using Core = CoreInstr<std::size_t>;

// Every instruction passed here comes from weighted_sum or mxv_row_major, and both always set an
// MxV operation, so the get_if result is dereferenced directly.
const compute_op::MxV& mxv(const Core& c) { return *c.compute_op.get_if<compute_op::MxV>(); }

// An offset read of tensor `id` whose tag holds n consecutive block tags, one for each block of an
// n-block instruction.
Read tensor_read(std::size_t id, std::size_t offset, std::size_t n) {
  return Read::Tensor{id, Tag::consecutive(9, 0, n), ReadMode::Offset{offset}, true, ReadCondition::Wait};
}

// Without E4M3 the row just moves on by the block count (5 + 3 = 8). With E4M3 two blocks share a
// row. From the first half of row 20, three blocks give p = 3, which is odd, so the result is row
// 21, second half. From the second half, one block gives p = 2, row 21, first half, and four
// blocks give p = 5, row 22, second half.
TEST(WeightAddr, AdvancesInHalfRowsForE4M3) {
  const struct {
    WeightAddr start;
    std::size_t blocks;
    WeightAddr want;
  } cases[] = {
      {{false, false, 5}, 3, {false, false, 8}},
      {{true, false, 20}, 3, {true, true, 21}},
      {{true, true, 20}, 1, {true, false, 21}},
      {{true, true, 20}, 4, {true, true, 22}},
      {{true, true, 20}, 0, {true, true, 20}},
  };
  // The start's debug text and the block count show which case failed.
  for (const auto& c : cases) EXPECT_EQ(c.start.advanced(c.blocks), c.want) << c.start.debug() << " + " << c.blocks;
}

// A bias that does not advance per block keeps accumulate_with at 7 while accumulate_into moves
// on, both in the built instruction and after a block is popped off its front.
TEST(WeightedSum, RepeatedBiasStaysWhileDestinationAdvancesAcrossPops) {
  // Tags come from builder {4, 0, 3}. Results go to compute core 1 and are also written back to
  // tensor 6, and the last block keeps 10 elements.
  OutputSettings<std::size_t> out{tag::TagSliceBuilder{4, 0, 3}, {Location::compute(1)}, std::size_t{6}, 10};
  // Three blocks with no weight, so the matrix unit runs as an identity. Accumulation starts from
  // row 7 and goes into rows 10, 11 and 12, with clamp 5.
  Core i = weighted_sum<std::size_t>(3, tensor_read(2, 0, 3), std::nullopt, {AccumulateFrom{7, false}, 10},
                                     std::nullopt, 5, out);
  EXPECT_TRUE(mxv(i).identity);
  EXPECT_FALSE(mxv(i).incr_weight_addr);
  EXPECT_EQ(mxv(i).accumulate_with, 7u);
  EXPECT_FALSE(mxv(i).incr_accumulate_with);
  EXPECT_EQ(mxv(i).accumulate_into, 10u);
  EXPECT_TRUE(mxv(i).incr_accumulate_into);
  EXPECT_EQ(i.output_tag, Tag::consecutive(4, 0, 3));
  EXPECT_TRUE(i.write_output);
  EXPECT_EQ(i.output_tensor_id, 6u);
  EXPECT_EQ(i.clamp, 5u);
  EXPECT_EQ(i.output_keep, 10);
  EXPECT_FALSE(i.output_at_end || i.wait_sync || i.signal_sync);

  // Popping one block splits it off as its own instruction, still aimed at row 10. The remainder
  // has two blocks and, because incr_accumulate_into is set, starts at row 11.
  auto piece = i.pop(1);
  ASSERT_TRUE(piece);
  EXPECT_EQ(mxv(*piece).accumulate_into, 10u);
  EXPECT_EQ(i.len, 2u);
  EXPECT_EQ(mxv(i).accumulate_with, 7u);
  EXPECT_EQ(mxv(i).accumulate_into, 11u);
}

// With a per-block start of 3, popping two blocks moves accumulate_with to 5; without a start it
// stays empty. apply_to sets fp8_odd only when E4M3 and second half are both set, so the second
// case (second half without E4M3) expects false.
TEST(WeightedSum, AccumulationStartsAndWeights) {
  const struct {
    std::optional<AccumulateFrom> from;
    std::optional<WeightRef> weight;
    std::optional<std::size_t> rest_with;  // accumulate_with after pop(2)
    bool identity, fp8, odd;
    std::size_t weight_addr;
  } cases[] = {
      // Partial sums (or a bias of one block per output block) advance with the destination.
      {AccumulateFrom{3, true}, std::nullopt, 5, true, false, false, 0},
      {std::nullopt, WeightRef{{false, true, 12}, 1}, std::nullopt, false, false, false, 12},
      {std::nullopt, WeightRef{{true, true, 12}, 1}, std::nullopt, false, true, true, 12},
      {std::nullopt, WeightRef{{true, false, 12}, 1}, std::nullopt, false, true, false, 12},
  };
  for (const auto& c : cases) {
    // Default output settings carry no tag builder and no write-back, so all four result blocks
    // are untagged and nothing is written back.
    Core i = weighted_sum<std::size_t>(4, tensor_read(2, 0, 4), c.weight, {c.from, 20}, std::nullopt, 0, {});
    EXPECT_EQ(mxv(i).identity, c.identity);
    EXPECT_EQ(mxv(i).fp8_mode, c.fp8);
    EXPECT_EQ(mxv(i).fp8_odd, c.odd);
    EXPECT_EQ(mxv(i).weight_addr, c.weight_addr);
    EXPECT_EQ(i.output_tag, Tag::absent(4));
    EXPECT_FALSE(i.write_output);
    // After two of four blocks are popped, the accumulators continue at 20 + 2 = 22. The weight
    // address stays put because incr_weight_addr is false.
    ASSERT_TRUE(i.pop(2));
    EXPECT_EQ(mxv(i).accumulate_with, c.rest_with);
    EXPECT_EQ(mxv(i).accumulate_into, 22u);
    EXPECT_EQ(mxv(i).weight_addr, c.weight_addr) << "the weight does not advance";
  }
}

// Six gate blocks with an LSTM step. Only blocks 3 and 5 carry result tags, taking the builder's
// two entries (4, 0) and (4, 1) in order.
TEST(WeightedSum, LstmStepTagsEveryFourthGateBlock) {
  OutputSettings<std::size_t> out{tag::TagSliceBuilder{4, 0, 2}, {}, std::nullopt, 64};
  Core i = weighted_sum<std::size_t>(6, Read::Zeros(), std::nullopt, {std::nullopt, 0}, LstmStep{30, true}, 0, out);
  ASSERT_TRUE(mxv(i).lstm_inst);
  // weighted_sum always starts the gate counter at 0 and sets the last flag. The cell-state row 30
  // and the reset flag come from the step.
  EXPECT_EQ(*mxv(i).lstm_inst, (LstmInstr{30, 0, true, true, false, true}));
  EXPECT_EQ(i.output_tag, (Tag{std::nullopt, std::nullopt, std::nullopt, BlockTag{4, 0}, std::nullopt, BlockTag{4, 1}}));
}

// A weight of two block rows fails the assert_eq in weighted_sum, which stops with an assertion
// message.
TEST(WeightedSum, RefusesAWeightOfSeveralBlockRows) {
  EXPECT_STOP(weighted_sum<std::size_t>(1, Read::Zeros(), WeightRef{{}, 2}, {}, std::nullopt, 0, {}), "assertion");
}

// Shared setup: input tensor 3 is read from offset 1, with one tag entry per column block. Results
// go into accumulators from 40, the last block keeps 9 elements, clamp is 2 and the destination is
// the host. There is no accumulation start, no LSTM step and no write-back.
RowMajorMxV<std::size_t> row_major(std::size_t cols, WeightAddr w) {
  RowMajorMxV<std::size_t> m;
  m.input = tensor_read(3, 1, cols);
  m.cols = cols;
  m.weight = w;
  m.into = 40;
  m.last_block_elements = 9;
  m.clamp = 2;
  m.destinations = {Location::Host};
  return m;
}

// With 3 columns, row r starts 3r blocks after the second half of row 20. So p = 3r + 1 gives 1,
// 4, 7, 10 and 13, which lands on rows 20, 22, 23, 25 and 26, in the second half whenever p is
// odd.
TEST(MxvRowMajor, E4M3WeightStartingInASecondHalf) {
  auto m = row_major(3, {true, true, 20});
  // Five tag entries, and each row consumes one, so the tag ends empty.
  Tag t = Tag::consecutive(5, 0, 5);
  auto rows = mxv_row_major(m, 0, 5, t);
  ASSERT_EQ(rows.size(), 5u);
  const struct {
    std::size_t row;
    bool odd;
  } want[] = {{20, true}, {22, false}, {23, true}, {25, false}, {26, true}};
  for (std::size_t r = 0; r < 5; ++r) {
    const auto& op = mxv(rows[r]);
    EXPECT_EQ(op.weight_addr, want[r].row) << r;
    EXPECT_EQ(op.fp8_odd, want[r].odd) << r;
    EXPECT_TRUE(op.fp8_mode && op.incr_weight_addr && !op.identity);
    EXPECT_EQ(op.accumulate_into, 40 + r);
    EXPECT_FALSE(op.incr_accumulate_into || op.incr_accumulate_with);
    EXPECT_FALSE(op.accumulate_with);
    EXPECT_EQ(rows[r].len, 3u);
    EXPECT_EQ(rows[r].input, m.input);
    EXPECT_TRUE(rows[r].output_at_end);
    // Each row's tag is absent for its first cols - 1 = 2 blocks and carries the popped entry on
    // its last block, matching output_at_end.
    EXPECT_EQ(rows[r].output_tag, (Tag{std::nullopt, std::nullopt, BlockTag{5, r}}));
    // Only the last row, 4, keeps the node's 9 elements; the other rows keep 64.
    EXPECT_EQ(rows[r].output_keep, r == 4 ? 9 : 64);
  }
  EXPECT_TRUE(t.empty());
}

// Row 2 starts from 7 + 2 = 9 with a per-block start, stays at 7 with one shared row, and has no
// start without one. Its weights begin 2 * 2 = 4 rows after row 4, at row 8.
TEST(MxvRowMajor, AccumulationStartPerRow) {
  const struct {
    std::optional<AccumulateFrom> from;
    std::optional<std::size_t> row2_with;
  } cases[] = {{AccumulateFrom{7, true}, 9}, {AccumulateFrom{7, false}, 7}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto m = row_major(2, {false, false, 4});
    m.from = c.from;
    Tag t = Tag::absent(3);
    auto rows = mxv_row_major(m, 0, 3, t);
    EXPECT_EQ(mxv(rows[2]).accumulate_with, c.row2_with);
    EXPECT_EQ(mxv(rows[2]).weight_addr, 8u);
  }
}

TEST(MxvRowMajor, LstmOutputsCloseGroupsOfFour) {
  // Eight rows fill two groups of four, so outputs come at rows 3 and 7. Six rows leave a partial
  // second group, which still outputs at its last row, 5.
  for (std::size_t n : {8u, 6u}) {
    auto m = row_major(1, {});
    m.lstm = LstmStep{100, false};
    Tag t = Tag::absent(n);
    auto rows = mxv_row_major(m, 0, n, t);
    for (std::size_t r = 0; r < n; ++r) {
      const auto& l = *mxv(rows[r]).lstm_inst;
      EXPECT_EQ(l.cell_state_addr, 100 + r);
      EXPECT_EQ(l.gate_counter, r % 4);
      EXPECT_TRUE(l.incr_cell_state);
      // For n = 6 there is no row 7, so the condition picks rows 3 and 5.
      EXPECT_EQ(l.output, r == 3 || r == 7 || r + 1 == n) << n << " rows, row " << r;
    }
  }
}

// A single row is also the last row, so it keeps 9; with two rows, only the second keeps 9.
TEST(MxvRowMajor, LastBlockCountOnlyOnTheLastRow) {
  auto m = row_major(2, {});
  Tag one = Tag::absent(1);
  EXPECT_EQ(mxv_row_major(m, 0, 1, one)[0].output_keep, 9);
  Tag two = Tag::absent(2);
  auto rows = mxv_row_major(m, 0, 2, two);
  EXPECT_EQ(rows[0].output_keep, 64);
  EXPECT_EQ(rows[1].output_keep, 9);
}

// Two rows need two tag entries, so the second pop from a one-entry tag stops.
TEST(MxvRowMajor, MoreRowsThanTagEntriesStops) {
  auto m = row_major(2, {});
  Tag t = Tag::absent(1);
  EXPECT_STOP(mxv_row_major(m, 0, 2, t), "cannot pop more than the tag length");
}

}  // namespace
}  // namespace instr_gen_helpers
}  // namespace quarn2_compiler_core::hw::instr
