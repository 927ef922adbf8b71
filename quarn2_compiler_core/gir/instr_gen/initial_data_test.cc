/*
 * Tests the initial-data helpers on hand-built programs: the element encoding, the block and
 * transfer padding of load_initial_data, the dense append of accumulator values, and the split of
 * buffer initial values into streamed batches and core-side zeroing.
 */
#include "quarn2_compiler_core/gir/instr_gen/initial_data.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::Location;
using hw::instr::tag::Tag;
using program::InitialDataMemoryElem;
using P = precision::ActivationPrecision;

hw::config::HwConfig config(std::size_t block_size, std::size_t io_size) {
  // Only block_size and io_size vary between tests; everything else comes from ip_core.
  hw::config::HwConfig c = hw::config::HwConfig::ip_core(2, block_size);
  c.io_size = io_size;
  return c;
}

program::Program<BufferId> empty(std::size_t cores) {
  program::Program<BufferId> p;
  p.cores.resize(cores);
  p.setup = program::PhaseInstructions<BufferId>::create(cores);
  // The metadata config is fixed at 64/64; the functions under test take their config as an
  // argument instead.
  p.metadata.hw_config = config(64, 64);
  return p;
}

TEST(InitialData, ElementsOfValues) {
  // 1.0f has the bit pattern 0x3F800000, so the low half is 0 and the high half is 0x3F80.
  EXPECT_EQ(initial_values_to_initial_data(ActivationInitialValues::constant({1.0f}), true),
            (std::vector<InitialDataMemoryElem>{InitialDataMemoryElem::SingleLower(0x0000),
                                                InitialDataMemoryElem::SingleUpper(0x3F80)}));
  // In half precision, zeros give one element per value with no padding yet: 130 values give 130
  // elements.
  const auto zeros = initial_values_to_initial_data(ActivationInitialValues::zeros(130), false);
  ASSERT_EQ(zeros.size(), 130u);
  EXPECT_EQ(zeros[129], InitialDataMemoryElem::Half(0.0f));
}

TEST(InitialData, BatchesPaddedToBlocksAndTransfers) {
  struct Case {
    std::size_t io_size;
    std::size_t values;
    std::size_t blocks;
    std::size_t instrs;
    std::size_t padding;
  };
  // Block size is 64 throughout. 3 values with io 64 need 61 padding for one block. With io 128
  // the lcm is 128, so a second block of 64 is read and dropped, for padding 125. 130 values need
  // 62 to reach 3 blocks, which is already whole io transfers.
  for (const Case& c : {Case{64, 3, 1, 1, 61}, Case{128, 3, 1, 2, 125}, Case{64, 130, 3, 1, 62}}) {
    // The trace label packs both inputs, e.g. 128003 for io 128 and 3 values.
    SCOPED_TRACE(c.io_size * 1000 + c.values);
    program::Program<BufferId> p = empty(2);
    const auto elements = initial_values_to_initial_data(ActivationInitialValues::zeros(c.values), false);
    EXPECT_EQ(load_initial_data(p, config(64, c.io_size), elements, Location::compute(1), BufferId{5}, true,
                                GirActivationId{7}, false),
              c.blocks);
    ASSERT_EQ(p.setup.input_instrs.size(), c.instrs);
    const auto& deliver = p.setup.input_instrs[0];
    EXPECT_EQ(deliver.len, c.blocks);
    EXPECT_EQ(deliver.read.tensor()->read_mode, hw::instr::ReadMode::Advancing{c.blocks});
    EXPECT_EQ(deliver.tag, Tag::consecutive(7, 0, c.blocks));
    EXPECT_EQ(deliver.destinations.size(), 1u);
    if (c.instrs == 2) {
      // The extra instruction only consumes padding, so it has no destination.
      EXPECT_TRUE(p.setup.input_instrs[1].destinations.empty());
    }
    EXPECT_EQ(p.initial_data.size(), c.values + c.padding);
    // Padding is made of zero words, so in each of these cases the stream ends with Word(0).
    EXPECT_EQ(p.initial_data.back(), InitialDataMemoryElem::Word(0));
    // The target is compute core 1, so its write lands in that core's setup write list.
    ASSERT_EQ(p.setup.write_instrs[1].size(), 1u);
    const auto& w = p.setup.write_instrs[1][0];
    EXPECT_EQ(w.from, hw::instr::WriteFrom::Host);
    EXPECT_EQ(w.len, c.blocks);
    EXPECT_TRUE(w.write_tensor && w.incr_weight_addr && !w.write_weights);
    EXPECT_EQ(w.tensor_id, BufferId{5});
  }
  program::Program<BufferId> p = empty(1);
  // With block and io size 4, 4 values need no padding; untagged delivery gives absent tags, and
  // the host target sends the write to the output write list.
  load_initial_data(p, config(4, 4), initial_values_to_initial_data(ActivationInitialValues::zeros(4), false),
                    Location::Host, BufferId{0}, false, GirActivationId{7}, false);
  EXPECT_EQ(p.setup.input_instrs[0].tag, Tag::absent(1));
  EXPECT_EQ(p.setup.output_write_instrs.size(), 1u);
}

TEST(AccumulatorInitialValues, StoredDensely) {
  // Core 0 gets 100 values at address 0, which fill two 64-wide blocks, and 10 values at
  // second_address; core 1 gets none.
  auto values = [](std::size_t second_address) {
    std::vector<std::map<std::size_t, nd::Array<float>>> v(2);
    v[0][0] = nd::Array<float>::full({100}, 1.0f);
    v[0][second_address] = nd::Array<float>::full({10}, 2.0f);
    return v;
  };
  program::Program<BufferId> p = empty(2);
  store_accumulator_initial_values(p, values(2), config(64, 64));
  ASSERT_EQ(p.cores[0].accum_blocks.size(), 3u);
  // Block 1 holds values 64 to 99 in slots 0 to 35, with padding from slot 36 on.
  EXPECT_EQ(p.cores[0].accum_blocks[1].to_array().data()[35], 1.0f);
  EXPECT_EQ(p.cores[0].accum_blocks[1].to_array().data()[36], 0.0f);
  EXPECT_EQ(p.cores[0].accum_blocks[2].to_array().data()[9], 2.0f);
  EXPECT_EQ(p.cores[0].accum_blocks[2].to_array().data()[10], 0.0f);
  EXPECT_TRUE(p.cores[1].accum_blocks.empty());

  program::Program<BufferId> gap = empty(2);
  // Address 3 skips block 2, while address 1 lands inside the first entry's blocks.
  EXPECT_STOP(store_accumulator_initial_values(gap, values(3), config(64, 64)),
              "accumulator initial values should be stored densely");
  program::Program<BufferId> overlap = empty(2);
  EXPECT_STOP(store_accumulator_initial_values(overlap, values(1), config(64, 64)),
              "should not overwrite existing accumulator initial values");
}

TEST(BufferInitialValues, StreamedOrZeroedByTheCore) {
  const hw::config::HwConfig hw = config(64, 64);
  allocation::AllocationResult a = allocation::AllocationResult::create(hw);
  auto entry = [](std::uint64_t act, ActivationInitialValues v, P p) {
    return allocation::BufferInitialValue{GirActivationId{act}, 0, std::move(v), p};
  };
  // Core 0's write-back buffer has two entries: 100 half zeros and 100 single-precision -0.0f,
  // which passes the zero check because -0.0f == 0.0f.
  a.core_allocations[0].buffer_to_writer_mode[BufferId{1}] = allocation::buffers::BufferWriterMode::Writeback;
  a.core_allocations[0].buffer_initial_values[BufferId{1}] = {
      entry(3, ActivationInitialValues::zeros(100), P::Bf16),
      entry(4, ActivationInitialValues::constant(std::vector<float>(100, -0.0f)), P::F32)};
  // Core 1's network-written buffer takes two small constants; none of these buffers has a
  // recorded type, so every streamed entry is tagged.
  a.core_allocations[1].buffer_to_writer_mode[BufferId{0}] = allocation::buffers::BufferWriterMode::Noc;
  a.core_allocations[1].buffer_initial_values[BufferId{0}] = {
      entry(5, ActivationInitialValues::constant({1, 2, 3}), P::Bf16),
      entry(6, ActivationInitialValues::constant({4}), P::Bf16)};
  a.output_core_allocations.buffer_initial_values[BufferId{2}] = {entry(8, ActivationInitialValues::zeros(3), P::Bf16)};

  program::Program<BufferId> p = empty(2);
  load_buffer_initial_values(p, a, hw);
  // The output core first, then core 1's two entries, each its own batch.
  ASSERT_EQ(p.setup.input_instrs.size(), 3u);
  EXPECT_EQ(p.setup.input_instrs[0].tag, Tag::consecutive(8, 0, 1));
  EXPECT_EQ(p.setup.input_instrs[1].tag, Tag::consecutive(5, 0, 1));
  EXPECT_EQ(p.setup.input_instrs[2].tag, Tag::consecutive(6, 0, 1));
  // The output core's batch fills elements 0 to 63 (3 values and 61 padding), so core 1's first
  // value opens the second block.
  EXPECT_EQ(p.initial_data[64], InitialDataMemoryElem::Half(1.0f));
  const auto& zeroing = p.setup.core_instrs[0];
  ASSERT_EQ(zeroing.size(), 2u);
  EXPECT_EQ(zeroing[0].len, 2u);
  EXPECT_EQ(zeroing[0].output_tag, Tag::consecutive(3, 0, 2));
  EXPECT_TRUE(zeroing[0].write_output && zeroing[0].input.is_zeros());
  EXPECT_EQ(zeroing[0].output_tensor_id, BufferId{1});
  EXPECT_EQ(zeroing[1].len, 4u);  // 200 memory elements
  EXPECT_TRUE(zeroing[0].destinations.empty());

  // A non-zero value in a write-back buffer cannot be produced by zeroing, so compilation stops.
  a.core_allocations[0].buffer_initial_values[BufferId{1}] = {
      entry(3, ActivationInitialValues::constant(std::vector<float>(4, 0.5f)), P::Bf16)};
  program::Program<BufferId> q = empty(2);
  EXPECT_STOP(load_buffer_initial_values(q, a, hw), "should start as zeros");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
