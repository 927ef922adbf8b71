/*
 * Tests the rewriting of absolute reads into pointer-relative ones and the insertion of pointer
 * advances. Small helpers build instruction lists. Where a test needs more than one step, the
 * lists go through convert_reads_to_relative, skip_long_unread_runs and gen_advance_bottom_pointer
 * in that order. Results are checked by the read modes, the returned pointer table or each
 * instruction's advance amount. Case tables pair inputs with expected outputs, and internal
 * compiler errors are checked with EXPECT_STOP against their message.
 */
#include "quarn2_compiler_core/gir/instr_gen/stream_reads.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::CoreInstr;
using hw::instr::InputRead;
using hw::instr::OutputInstr;
using hw::instr::ReadMode;
using Read = InputRead<BufferId>;

constexpr BufferId B0{0}, B1{1};

// An absolute read of `len` blocks at block `o` with an absent tag, waiting for its block; `incr`
// sets incr_read_offset, which decides how many blocks the splitting step counts the read as
// covering.
Read offset_read(BufferId b, std::size_t o, std::size_t len = 1, bool incr = true) {
  return Read::Tensor{b, hw::instr::tag::Tag::absent(len), ReadMode::Offset{o}, incr, hw::instr::ReadCondition::Wait};
}
// The same read already relative, advancing the pointer by `a`: input for
// gen_advance_bottom_pointer, and in one stop case proof that convert_reads_to_relative rejects
// non-absolute reads.
Read advancing(BufferId b, std::size_t a, std::size_t len = 1, bool incr = true) {
  return Read::Tensor{b, hw::instr::tag::Tag::absent(len), ReadMode::Advancing{a}, incr,
                      hw::instr::ReadCondition::Wait};
}
// An output-core instruction with one read; `len` is the block count the splitting step uses for
// that read when incr_read_offset is set.
OutputInstr<BufferId> out(Read r, std::size_t len = 1) {
  OutputInstr<BufferId> o;
  o.read = std::move(r);
  o.len = len;
  return o;
}
// A core instruction with two reads, `a` as its input and `b` as the second operand of a
// non-single pointwise add, so that second_read finds it.
CoreInstr<BufferId> pointwise(Read a, Read b) {
  CoreInstr<BufferId> c;
  c.input = std::move(a);
  c.compute_op = hw::instr::compute_op::Pointwise<BufferId>{std::move(b), hw::instr::PointwiseOp::Add, false};
  return c;
}
ReadMode mode(const Read& r) { return r.tensor()->read_mode; }
ReadMode second_mode(const CoreInstr<BufferId>& c) {
  return mode(c.compute_op.get_if<hw::instr::compute_op::Pointwise<BufferId>>()->second_input);
}

TEST(ConvertReadsToRelative, SingleReads) {
  struct Case {
    std::vector<std::size_t> offsets;
    std::size_t end;
    std::vector<ReadMode> want;
    std::size_t start;
  };
  // Each case gives B0's absolute offsets, its end position, the expected modes and the expected
  // start. Offset 5 with end 8 lies below the pointer, so the read advances 3 and the start is 5.
  // Offset 8 is at the pointer, so it becomes Offset{0} and leaves 8. Offsets {0,1,2} with end 3
  // walk back 3→2→1→0, each advancing 1.
  const std::vector<Case> cases = {
      {{}, 8, {}, 8},
      {{5}, 8, {ReadMode::Advancing{3}}, 5},
      {{8}, 8, {ReadMode::Offset{0}}, 8},
      {{0, 1, 2}, 3, {ReadMode::Advancing{1}, ReadMode::Advancing{1}, ReadMode::Advancing{1}}, 0},
  };
  for (const Case& c : cases) {
    std::vector<OutputInstr<BufferId>> list;
    for (std::size_t o : c.offsets) list.push_back(out(offset_read(B0, o)));
    // A trailing zeros read has no tensor: the walk must pass over it unchanged, and B1, never
    // read, keeps its position 4.
    list.push_back(out(Read::Zeros()));
    const PointerTable start = convert_reads_to_relative(list, {{B0, c.end}, {B1, 4}});
    EXPECT_EQ(start, (PointerTable{{B0, c.start}, {B1, 4}}));
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(mode(list[i].read), c.want[i]) << i;
    EXPECT_TRUE(list.back().read.is_zeros());
  }
  // A read that already advances cannot be made relative again, and a read of a buffer absent from
  // the table stops instead of getting a pointer.
  std::vector<OutputInstr<BufferId>> list{out(advancing(B0, 1))};
  EXPECT_STOP(convert_reads_to_relative(list, {{B0, 3}}), "should be absolute");
  std::vector<OutputInstr<BufferId>> missing{out(offset_read(B1, 1))};
  EXPECT_STOP(convert_reads_to_relative(missing, {{B0, 3}}), "has no read pointer");
}

TEST(ConvertReadsToRelative, TwoReadsOfOneInstruction) {
  struct Case {
    Read a, b;
    std::size_t end0, end1;
    ReadMode want_a, want_b;
    PointerTable start;
  };
  // With both reads on B0 and end 7, offsets 4 and 6 alone would advance 3 and 1. share_pointer
  // lets only the lower offset move the pointer (7→4) and reads the other from the pointer before
  // the instruction, 6−4 = Offset{2}. In the third case 9 lies past 7, so it stays an offset from
  // the new pointer 5, 9−5 = 4.
  const std::vector<Case> cases = {
      // same buffer, both advancing (3 and 1): the second is read from the pointer
      {offset_read(B0, 4), offset_read(B0, 6), 7, 0, ReadMode::Advancing{3}, ReadMode::Offset{2}, {{B0, 4}, {B1, 0}}},
      // same buffer, the first advancing less: it becomes the offset one
      {offset_read(B0, 6), offset_read(B0, 4), 7, 0, ReadMode::Offset{2}, ReadMode::Advancing{3}, {{B0, 4}, {B1, 0}}},
      // offset then advancing
      {offset_read(B0, 9), offset_read(B0, 5), 7, 0, ReadMode::Offset{4}, ReadMode::Advancing{2}, {{B0, 5}, {B1, 0}}},
      // advancing then offset
      {offset_read(B0, 5), offset_read(B0, 9), 7, 0, ReadMode::Advancing{2}, ReadMode::Offset{4}, {{B0, 5}, {B1, 0}}},
      // two buffers move independently
      {offset_read(B0, 4), offset_read(B1, 1), 7, 3, ReadMode::Advancing{3}, ReadMode::Advancing{2}, {{B0, 4}, {B1, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<CoreInstr<BufferId>> list{pointwise(c.a, c.b)};
    EXPECT_EQ(convert_reads_to_relative(list, {{B0, c.end0}, {B1, c.end1}}), c.start);
    EXPECT_EQ(mode(list[0].input), c.want_a);
    EXPECT_EQ(second_mode(list[0]), c.want_b);
  }
}

// Output-core no-ops record the advance they carry.
std::vector<std::size_t> advances(const std::vector<OutputInstr<BufferId>>& list) {
  std::vector<std::size_t> a;
  // A read with no tensor, or one that does not advance, counts as 0.
  for (const auto& o : list) a.push_back(o.read.tensor() && o.read.advances() ? std::size_t{mode(o.read).advancing()->advance_amount} : 0);
  return a;
}

TEST(BottomPointers, LeadInsAndSplits) {
  struct Case {
    std::string name;
    std::vector<OutputInstr<BufferId>> list;
    std::size_t start;
    std::vector<std::size_t> want;  // advance of each instruction afterwards
  };
  // B0 holds 6 blocks in every case. A start of 2 puts one no-op advancing 2 before the first read
  // only. An advance of 9 reading 4 blocks passes, since 9+1 ≤ 6+4. An advance of 10 does not, so
  // the read keeps 6 and a no-op carries 10−6 = 4. A lead-in of 8 is itself split into 6 and 2. A
  // non-incrementing offset read still gets its lead-in of 5.
  const std::vector<Case> cases = {
      {"empty list, pointer in place", {}, 0, {}},
      {"lead-in before the first read only", {out(offset_read(B0, 0)), out(offset_read(B0, 1))}, 2, {2, 0, 0}},
      {"advance within size plus blocks read", {out(advancing(B0, 9, 4), 4)}, 0, {9}},
      {"advance split into the read and a no-op", {out(advancing(B0, 10, 4), 4)}, 0, {6, 4}},
      {"a lead-in beyond the size is split too", {out(offset_read(B0, 0))}, 8, {6, 2, 0}},
      {"offset reads get the lead-in", {out(offset_read(B0, 3, 1, false))}, 5, {5, 0}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    gen_advance_bottom_pointer(c.list, {{B0, c.start}}, {{B0, 6}}, stream::output_noop);
    EXPECT_EQ(advances(c.list), c.want);
  }
  // A pointer left at 3 with no read of B0 to absorb it is reported as blocks left unread.
  std::vector<OutputInstr<BufferId>> none;
  EXPECT_STOP(gen_advance_bottom_pointer(none, {{B0, 3}}, {{B0, 6}}, stream::output_noop),
              "internal compiler error: tensor BufferId(0) has 3 blocks left unread");
  // An advance of 13 over one block splits into 6 and a remainder of 7, which is larger than the
  // 6-block buffer and trips the assertion.
  std::vector<OutputInstr<BufferId>> far{out(advancing(B0, 13))};
  EXPECT_STOP(gen_advance_bottom_pointer(far, {{B0, 0}}, {{B0, 6}}, stream::output_noop), "noop_advance_amount");
}

// The host stream of the input core, read at absolute block `offsets`, with
// `end` blocks in all: made relative, its long unread runs skipped, its
// pointer advances inserted. Each instruction afterwards as its advance,
// negative for a read that waits for its block, and 0 for a read of zeros.
// The first read covers `first_len` blocks.
std::vector<long> host_stream(const std::vector<std::size_t>& offsets, std::size_t end, bool zeros_first = false,
                              std::size_t first_len = 1) {
  std::vector<hw::instr::InputInstr<BufferId>> list;
  if (zeros_first) list.push_back(stream::input_noop(Read::Zeros(), false));
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    const std::size_t len = k == 0 ? first_len : 1;
    list.push_back(stream::input_noop(offset_read(B0, offsets[k], len), false));
    list.back().len = len;
  }
  // skip_long_unread_runs needs the reads already relative, and it updates the start positions
  // that gen_advance_bottom_pointer then consumes.
  PointerTable start = convert_reads_to_relative(list, {{B0, end}});
  skip_long_unread_runs(list, start, B0, 6);
  gen_advance_bottom_pointer(list, std::move(start), {{B0, 6}}, stream::input_noop);
  std::vector<long> got;
  for (const auto& i : list) {
    const auto* t = i.read.tensor();
    const auto* a = t ? t->read_mode.advancing() : nullptr;
    const long amount = a ? static_cast<long>(a->advance_amount) : 0;
    // The sign carries the read condition: waiting reads are negative, other reads positive, and
    // zeros reads 0.
    got.push_back(t && t->read_condition == hw::instr::ReadCondition::Wait ? -amount : amount);
  }
  return got;
}

TEST(BottomPointers, LongUnreadRunsOfTheHostStreamAreSkippedWaitingForTheHost) {
  struct Case {
    std::string name;
    std::vector<std::size_t> offsets;
    std::size_t end;
    bool zeros_first;
    std::vector<long> want;
    std::size_t first_len = 1;
  };
  // B0 holds 6 blocks, and each expected list sums, ignoring sign, to `end`. In "a tail of two
  // buffers", offset 0 with end 12 advances 12. Since 12+1 exceeds 6+1, the read keeps 6 and a
  // non-waiting no-op carries 6. In "a lead of two buffers", offset 12 with end 13 leaves start
  // 12, a lead-in split 6+6, then a read advancing 1. With a 4-block first read and end 13, the
  // expected read advance is 7, within 6+4−1.
  const std::vector<Case> cases = {
      {"a stream nothing reads is skipped a buffer at a time", {}, 14, false, {-6, -6, -2}},
      {"a short stream nothing reads is one skip", {}, 3, false, {-3}},
      {"after a read of zeros", {}, 4, true, {0, -4}},
      {"a long tail: the read keeps what it carries", {0}, 20, false, {-2, -6, -6, -6}},
      {"a long lead", {20}, 21, false, {-6, -6, -6, -2, -1}},
      {"a long run between reads", {0, 15}, 16, false, {-3, -6, -6, -1}},
      // What one advance and its split carry is left as it was.
      {"a tail of two buffers", {0}, 12, false, {-6, 6}},
      {"a lead of two buffers", {12}, 13, false, {6, 6, -1}},
      // A split gives the read a buffer's advance even where it carries more.
      {"a read of 4 blocks, then past two buffers", {0}, 13, false, {-7, -6}, 4},
      {"a read of 4 blocks, then two buffers", {0}, 12, false, {-6, 6}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<long> got = host_stream(c.offsets, c.end, c.zeros_first, c.first_len);
    EXPECT_EQ(got, c.want);
    // The advances together must cover exactly the `end` blocks of the stream.
    long total = 0;
    for (long a : got) total += a < 0 ? -a : a;
    EXPECT_EQ(total, static_cast<long>(c.end));  // the whole stream is consumed
  }
}

// Core no-ops depend on the hardware features; both start pointers are nonzero (B0 at 2, B1 at 1),
// so the one instruction gains two lead-ins.
TEST(BottomPointers, ComputeNoOps) {
  CoreInstr<BufferId> single = pointwise(offset_read(B0, 0), offset_read(B1, 0));
  // The test expects this single-precision flag to reach the no-op, whose pointwise op is built
  // with single set.
  single.compute_op.get_if<hw::instr::compute_op::Pointwise<BufferId>>()->single = true;
  struct Case {
    hw::config::HwFeaturesStatic features;
    hw::instr::ComputeOp<BufferId> want;
  };
  hw::instr::compute_op::MxV identity;
  identity.identity = true;
  // With fp8 the expected no-op compute is an MxV op with identity set; with pw it is a
  // single-precision pointwise add of zeros.
  const std::vector<Case> cases = {
      {hw::config::HwFeaturesStatic::from({"fp8"}), identity},
      {hw::config::HwFeaturesStatic::from({"pw"}),
       hw::instr::compute_op::Pointwise<BufferId>{Read::Zeros(), hw::instr::PointwiseOp::Add, true}},
  };
  for (const Case& c : cases) {
    std::vector<CoreInstr<BufferId>> list{single};
    gen_advance_bottom_pointer(list, {{B0, 2}, {B1, 1}}, {{B0, 6}, {B1, 6}},
                               [&](Read r, bool s) { return stream::core_noop(std::move(r), s, c.features, 7); });
    // Lead-ins come in read order, B0's then B1's, before the instruction itself.
    ASSERT_EQ(list.size(), 3u);
    // The first read's lead-in comes first.
    EXPECT_EQ(mode(list[0].input), ReadMode::Advancing{2});
    EXPECT_EQ(list[0].input.tensor()->tensor_id, B0);
    EXPECT_EQ(list[1].input.tensor()->tensor_id, B1);
    // The no-op takes the clamp passed in (7), forces its read instead of waiting, and writes to
    // no destination.
    EXPECT_EQ(list[0].compute_op, c.want);
    EXPECT_EQ(list[0].clamp, 7u);
    EXPECT_EQ(list[0].input.tensor()->read_condition, hw::instr::ReadCondition::Force);
    EXPECT_TRUE(list[0].destinations.empty());
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
