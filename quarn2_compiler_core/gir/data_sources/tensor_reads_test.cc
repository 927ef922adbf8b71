/*
 * Checks tensor_reads on a fixture with products 7 and 9 in buffer 3 at block offsets 10 and 13,
 * using 16-element blocks. The tests cover merging of pieces that continue each other, block
 * counts, slice offsets, repeats, previous-timestep reads, zeros and the stops for bad input. The
 * tensor and tags helpers build the expected reads.
 */
#include "quarn2_compiler_core/gir/data_sources/tensor_reads.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::data_sources {
namespace {

using testing::F;
using testing::TestGir;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::tag::BlockTag;
using hw::instr::tag::Tag;
using Read = hw::instr::InputRead<BufferId>;
using Sized = hw::instr::SizedInputRead<BufferId>;

const GirCore core0 = GirCore::compute(0);

Tag tags(std::vector<std::pair<std::size_t, std::size_t>> entries) {
  Tag t;
  for (auto [id, index] : entries) t.push_back(BlockTag{id, index});
  return t;
}
// incr defaults to true. Repeat reads pass false because their address does not advance.
Sized tensor(std::size_t buffer, std::size_t offset, std::size_t len, Tag t, bool incr = true) {
  return {Read::Tensor{BufferId{buffer}, std::move(t), ReadMode::Offset{offset}, incr, ReadCondition::Wait}, len};
}

// A graph with the products 7 (48 elements) and 9 (20 elements) on core 0.
struct Fixture {
  TestGir t;
  Id x, a7, a9;
  ActivationToBufferId buffers;
  BufferActivationOffsets offsets;

  Fixture() {
    x = t.input(F::half(16));
    // 48 half values make 3 blocks, so product 7 fills offsets 10..13 and product 9 at 13
    // continues it.
    a7 = t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {}, {}, GirActivationId{7}}, F::half(48), core0);
    a9 = t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {}, {}, GirActivationId{9}}, F::half(20), core0);
    buffers = {{GirActivationId{7}, BufferId{3}}, {GirActivationId{9}, BufferId{3}}};
    offsets[BufferId{3}] = {{{GirActivationId{7}, 0}, 10}, {{GirActivationId{9}, 0}, 13}};
  }
  // Each reader is a Noop on core 0. Its activation id grows with the graph size, so every reader
  // gets a new one, apart from the fixture's products.
  Id reader(Id input, F f) { return t.add(layers::Noop{{input}, GirActivationId{100 + t.gir.graph.size()}}, f, core0); }
  std::vector<TensorRead> reads(Id id) const {
    return tensor_reads(t.gir, id, testing::config(16), buffers, offsets, t.tags());
  }
};

TEST(TensorReads, ConsecutivePiecesMerge) {
  Fixture f;
  const Id cat = f.t.concat({f.a7, f.a9}, F::half(68));
  const Id r = f.reader(cat, F::half(68));
  // The 3 blocks of 7 and the 2 blocks of 9 merge into one read of 5 blocks at offset 10.
  EXPECT_EQ(f.reads(r), (std::vector{TensorRead{{tensor(3, 10, 5, tags({{7, 0}, {7, 1}, {7, 2}, {9, 0}, {9, 1}}))}}}));
  // With a gap between them, two reads.
  f.offsets[BufferId{3}][{GirActivationId{9}, 0}] = 20;
  EXPECT_EQ(f.reads(r), (std::vector{TensorRead{{tensor(3, 10, 3, tags({{7, 0}, {7, 1}, {7, 2}})),
                                                tensor(3, 20, 2, tags({{9, 0}, {9, 1}}))}}}));
  // In another buffer, two reads as well.
  f.offsets[BufferId{4}] = {{{GirActivationId{9}, 0}, 13}};
  // Now the two pieces sit in different buffers, so they cannot merge even though both start where
  // the offsets would allow.
  f.buffers[GirActivationId{9}] = BufferId{4};
  EXPECT_EQ(f.reads(r).at(0).reads.size(), 2u);
}

TEST(TensorReads, BlockCountsOffsetsAndRepeats) {
  Fixture f;
  // Blocks 2.. of product 7 (elements 32..48).
  const Id part = f.t.add(layers::BlockAlignedSlice{f.a7, {2, 3}}, F::half(16), GirCore::unneeded());
  // Slice blocks 2..3 give block offset 2, so the read starts at 10 + 2 = 12 with the single tag
  // (7, 2).
  EXPECT_EQ(f.reads(f.reader(part, F::half(16))), (std::vector{TensorRead{{tensor(3, 12, 1, tags({{7, 2}}))}}}));
  // The same block repeated over three blocks: the tag does not advance.
  const Id rep = f.t.add(layers::RepeatBlock{part}, F::half(48), GirCore::unneeded());
  const Id cat = f.t.concat({rep, rep}, F::half(96));
  // 96 values are 6 blocks of the same block. Both concat halves merge into one non-advancing
  // read.
  EXPECT_EQ(f.reads(f.reader(cat, F::half(96))),
            (std::vector{TensorRead{{tensor(3, 12, 6, tags({{7, 2}, {7, 2}, {7, 2}, {7, 2}, {7, 2}, {7, 2}}), false)}}}));

  // Single precision: 40 values are 80 memory elements, five blocks.
  const Id wide = f.t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(f.x), {}, {}, GirActivationId{11}},
                          F::single(40), core0);
  f.buffers[GirActivationId{11}] = BufferId{5};
  f.offsets[BufferId{5}] = {{{GirActivationId{11}, 0}, 0}};
  // 80 memory elements at block size 16 give ceil(80/16) = 5 blocks.
  EXPECT_EQ(f.reads(f.reader(wide, F::single(40))).at(0).reads.at(0).len, 5u);
}

TEST(TensorReads, StateZerosAndStops) {
  Fixture f;
  f.t.sink(f.a9, 0, {ActivationInitialValues::zeros(20), ActivationInitialValues::zeros(20)});
  const Id back2 = f.t.prev(0, 2, F::half(20));
  // The previous-timestep read uses the offset stored under key (9, 2), not under 0.
  f.offsets[BufferId{3}][{GirActivationId{9}, 2}] = 30;
  EXPECT_EQ(f.reads(f.reader(back2, F::half(20))), (std::vector{TensorRead{{tensor(3, 30, 2, tags({{9, 0}, {9, 1}}))}}}));

  const Id z20 = f.t.add(layers::Zeros{20}, F::half(20), GirCore::unneeded());
  const Id z10 = f.t.add(layers::Zeros{10}, F::half(10), GirCore::unneeded());
  const Id zz = f.t.concat({z20, z10}, F::half(30));
  // The first piece has 20 values, which is not a whole number of 16-value blocks, so it stops.
  EXPECT_STOP(f.reads(f.reader(zz, F::half(30))), "non-last data sources should read multiples of a block");
  const Id z16 = f.t.add(layers::Zeros{16}, F::half(16), GirCore::unneeded());
  const Id zeros = f.t.concat({z16, z10}, F::half(26));
  // 16 zeros (1 block) and 10 zeros (1 block) merge into a single zeros read of 2.
  EXPECT_EQ(f.reads(f.reader(zeros, F::half(26))), (std::vector{TensorRead{{Sized{Read::Zeros(), 2}}}}));
  // Zeros between two reads that would continue each other keep them apart.
  const Id a7b = f.t.add(layers::BlockAlignedSlice{f.a7, {0, 1}}, F::half(16), GirCore::unneeded());
  const Id a7c = f.t.add(layers::BlockAlignedSlice{f.a7, {1, 2}}, F::half(16), GirCore::unneeded());
  const Id split = f.t.concat({a7b, z16, a7c}, F::half(48));
  EXPECT_EQ(f.reads(f.reader(split, F::half(48))).at(0).reads.size(), 3u);

  // A Sum whose products all sit on its own core reads nothing.
  const Id sum = f.t.sum({f.a7}, F::half(48), core0);
  // With no read needed from another place, the Sum yields no instruction input at all.
  EXPECT_TRUE(f.reads(sum).empty());

  const Id unplaced = f.t.mxv(f.x, F::half(16), GirCore::unallocated());
  EXPECT_STOP(f.reads(f.reader(unplaced, F::half(16))), "explicit panic");
  const Id unknown = f.t.mxv(f.x, F::half(16), core0);
  // This MxV's activation has no entry in the buffer table, so the lookup in entry stops.
  EXPECT_STOP(f.reads(f.reader(unknown, F::half(16))), "no entry found for key");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::data_sources
