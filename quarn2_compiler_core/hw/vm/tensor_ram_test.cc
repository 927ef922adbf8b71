/*
 * Tests the lap-counted pointers, the lap comparisons that gate reads and writes, and a memory of
 * two regions. The memory tests cover circular filling, offset and releasing reads, zero and
 * forced reads, tag and precision checks, rows outside the regions, and tag packing. Blocks are
 * eight words, so a read is recognised by its first word.
 */
#include "quarn2_compiler_core/hw/vm/tensor_ram.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/mode.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using instr::ReadCondition;
using mode::NoComputeMode;

// Words that carry values, to see what a read returns.
struct WordMode {
  using TensorElement = std::uint16_t;
  // Differs from every value the tests write, so a fresh row is told from a written one.
  static constexpr std::uint16_t FILL = 0xFFFF;
};

// With `advancing`, the read is at the bottom and releases `amount` rows; without it, the read is
// `amount` rows above the bottom and releases none.
Read tensor_read(std::size_t id, bool advancing, std::size_t amount, ReadCondition c = ReadCondition::Wait,
                 std::optional<instr::tag::BlockTag> tag = std::nullopt) {
  Read r;
  r.zeros = false;
  r.tensor_id = id;
  r.advancing = advancing;
  r.amount = amount;
  r.condition = c;
  r.tag_len = 1;
  r.tag = tag;
  return r;
}

template <class M>
TensorRam<M> ram(std::uint16_t depth = 4) {
  auto hw = testing::small_config(1, 8);
  // Tensor 0 covers rows 2 up to 2 + depth, and tensor 1 starts at row 60 with depth 8, past the
  // 64 rows the memory holds.
  return TensorRam<M>(hw, {{0, core::TensorDescriptor{2, depth, 0}}, {1, core::TensorDescriptor{60, 8, 0}}});
}

template <class E>
Block<E> block(std::size_t n, E fill = E{}, std::optional<instr::tag::BlockTag> tag = std::nullopt) {
  return Block<E>{tag, DynBlockData<E>{BlockKind::Half, Elems<E>::filled(n, fill)}};
}

TEST(Pointer, Bump) {
  Pointer p{0, 3};
  p.bump(1, 4);
  EXPECT_EQ(p, (Pointer{1, 0}));
  p.bump(4, 4);  // one full lap
  EXPECT_EQ(p, (Pointer{2, 0}));
  p.bump(0, 4);
  EXPECT_EQ(p, (Pointer{2, 0}));
  Pointer q{3, 2};
  // 2 + 3 = 5 is at least 4, so the row becomes 1 and the lap becomes (3 + 1) & 3 = 0.
  q.bump(3, 4);
  EXPECT_EQ(q, (Pointer{0, 1}));  // lap counter wraps from 3 to 0
  // 5 exceeds the depth of 4, so the bump stops before moving, and the message shows the pointer
  // unchanged.
  EXPECT_STOP(q.bump(5, 4), "Failed to advance pointer Pointer { phase_counter: 0, addr: 1 }");
}

TEST(TensorPointers, States) {
  TensorPointers fresh;
  EXPECT_TRUE(fresh.can_write());
  // On an empty region, a waited read needs the write row above the read row and fails; a forced
  // read only needs the pointers not to be two laps apart.
  EXPECT_FALSE(fresh.can_read(ReadCondition::Wait, 0, 4));
  EXPECT_TRUE(fresh.can_read(ReadCondition::Force, 0, 4));

  // The writer is a lap ahead at the bottom's row, so write.addr < bottom.addr fails and all four
  // rows are unread.
  TensorPointers full{{0, 1}, {1, 1}};
  EXPECT_FALSE(full.can_write());
  // Offset 3 reaches lap 1 row 0, which the writer at lap 1 row 1 has passed; offset 4 reaches the
  // writer's own row.
  EXPECT_TRUE(full.can_read(ReadCondition::Wait, 3, 4));
  EXPECT_FALSE(full.can_read(ReadCondition::Wait, 4, 4));

  // Write minus bottom is lap difference 3, so a write has room and a waited read is refused.
  TensorPointers reader_ahead{{1, 2}, {0, 3}};  // forced reads ran a lap ahead
  EXPECT_TRUE(reader_ahead.can_write());
  EXPECT_FALSE(reader_ahead.can_read(ReadCondition::Wait, 0, 4));

  // (0 - 3) & 3 = 1, so the writer counts as a lap ahead; offset 2 gives lap 0 row 0, below the
  // writer's row 1.
  TensorPointers across_wrap{{3, 2}, {0, 1}};  // writer one lap ahead, laps 3 -> 0
  EXPECT_TRUE(across_wrap.can_write());
  EXPECT_TRUE(across_wrap.can_read(ReadCondition::Wait, 2, 4));
  EXPECT_FALSE(across_wrap.can_read(ReadCondition::Wait, 3, 4));

  TensorPointers two_laps{{0, 0}, {2, 0}};
  EXPECT_STOP(two_laps.can_write(), "Not expecting to be writing two phases ahead of the bottom pointer in the VM.\n"
                                    "                 NB: this is used in RTL, where we have partial updates.\n"
                                    "                ");
  EXPECT_STOP(two_laps.can_read(ReadCondition::Force, 0, 4),
              "internal error: entered unreachable code: it should be impossible to reach this state due to the "
              "logic in can_write");
  EXPECT_STOP(two_laps.can_read(ReadCondition::Wait, 0, 4),
              "internal error: entered unreachable code: we shouldn't be trying to read two phases behind the write "
              "pointer");
}

// Rows fill the region circularly from its base; a full region refuses a
// write and changes nothing; reads see the rows relative to the bottom.
TEST(TensorRam, CircularRegion) {
  // The four writes fill memory rows 2 to 5 with 0 to 3 and leave the writer at lap 1 row 0.
  auto r = ram<WordMode>();
  for (std::uint16_t i = 0; i < 4; ++i) EXPECT_TRUE(r.try_write(0, block<std::uint16_t>(8, i)));
  EXPECT_EQ(r.pointers(0).write, (Pointer{1, 0}));
  EXPECT_FALSE(r.try_write(0, block<std::uint16_t>(8, 9)));
  EXPECT_EQ(r.row(2).data.words[0], 0);
  EXPECT_EQ(r.pointers(0).write, (Pointer{1, 0}));

  // Region row 2 is memory row 4.
  EXPECT_EQ(r.read(tensor_read(0, false, 2))->words[0], 2);  // offset read
  EXPECT_EQ(r.pointers(0).bottom, (Pointer{0, 0}));
  const Read adv = tensor_read(0, true, 3);
  // Reads region row 0, which holds 0, then releases three rows.
  EXPECT_EQ(r.read_checked(adv, precision::ActivationPrecision::Bf16)->words[0], 0);
  EXPECT_EQ(r.pointers(0).bottom, (Pointer{0, 3}));
  // Bottom at row 3 frees region row 0; offset 1 from the bottom wraps to it, and offset 2 hits
  // the writer's row.
  EXPECT_TRUE(r.try_write(0, block<std::uint16_t>(8, 4)));  // into row 2 again
  EXPECT_EQ(r.read(tensor_read(0, false, 1))->words[0], 4);  // the wrapped row
  EXPECT_FALSE(r.allow_read(tensor_read(0, false, 2)));
}

TEST(TensorRam, FreshRowsZerosAndForcedReads) {
  auto r = ram<WordMode>();
  EXPECT_EQ(r.row(0).data, (DynBlockData<std::uint16_t>{BlockKind::Untyped, Elems<std::uint16_t>::filled(8, 0xFFFF)}));
  // A default Read is allowed and returns eight zero words.
  Read zeros;
  EXPECT_TRUE(r.allow_read(zeros));
  EXPECT_EQ(*r.read(zeros), DynBlockData<std::uint16_t>::zeros(8));
  // A forced advancing read of an empty region: no data, bottom moves on.
  const Read forced = tensor_read(0, true, 2, ReadCondition::Force);
  EXPECT_TRUE(r.allow_read(forced));
  // A forced read has no row, so the result is null and no precision is checked, yet two rows are
  // released.
  EXPECT_FALSE(r.read_checked(forced, precision::ActivationPrecision::F32));
  EXPECT_EQ(r.pointers(0).bottom, (Pointer{0, 2}));
  EXPECT_TRUE(r.try_write(0, block<std::uint16_t>(8)));
  // The writer is at lap 0 row 1 and the bottom at lap 0 row 2, so the read row is not below the
  // writer.
  EXPECT_FALSE(r.allow_read(tensor_read(0, false, 0)));  // the writer has not passed the reader yet
}

TEST(TensorRam, ChecksOnRead) {
  auto r = ram<WordMode>();
  const instr::tag::BlockTag t{3, 1};
  r.try_write(0, block<std::uint16_t>(8, 0, t));
  r.try_write(0, block<std::uint16_t>(4));
  r.try_write(0, Block<std::uint16_t>{std::nullopt, DynBlockData<std::uint16_t>{BlockKind::Single, Elems<std::uint16_t>::filled(8, 0)}});
  EXPECT_TRUE(r.read(tensor_read(0, false, 0, ReadCondition::Wait, t)));  // tags agree
  EXPECT_TRUE(r.read(tensor_read(0, false, 0)));                        // no tag to check
  EXPECT_STOP(r.read(tensor_read(0, false, 0, ReadCondition::Wait, instr::tag::BlockTag{3, 2})),
              "Tag mismatch, expected:\n BlockTag { id: 3, index: 2 }\ngot:\n Some(BlockTag { id: 3, index: 1 })\n"
              "for read_instr:\n Tensor { tensor_id: 0, tag: Tag { inner: [Some(BlockTag { id: 3, index: 2 })] }, "
              "read_mode: Offset { offset: 0 }, incr_read_offset: false, read_condition: Wait }");
  // Row 1 holds four words where eight are expected.
  EXPECT_STOP(r.read(tensor_read(0, false, 1)), "Data read from tensor ram doesn't match expected precision");
  // Row 0's block is of kind Half, and the check expects F32.
  EXPECT_STOP(r.read_checked(tensor_read(0, true, 1, ReadCondition::Wait), precision::ActivationPrecision::F32),
              "Tensor read returned unexpected precision");
  EXPECT_EQ(r.pointers(0).bottom, (Pointer{0, 1}));  // moved before the check stopped
  // The bottom is at row 1 and the writer at row 3; offset 3 reaches lap 1 row 0, a lap ahead of
  // the writer.
  EXPECT_STOP(r.read(tensor_read(0, false, 3)), "assertion failed: self.allow_read(read_instr)");
  EXPECT_STOP(r.read(tensor_read(5, false, 0)), "tensor id 5 has no tensor descriptor");
}

TEST(TensorRam, OverflowPastTheMemory) {
  auto r = ram<NoComputeMode>();
  // The writes use rows 60 to 63, so the fifth targets row 64.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.try_write(1, block<NoValue>(8)));
  EXPECT_STOP(r.try_write(1, block<NoValue>(8)), "Tensor RAM overflow on tensor id 1: 64 >= 64");
}

TEST(TensorRam, RowsBeyondTheLastRegionHoldTheFill) {
  auto hw = testing::small_config(1, 8);
  // Only rows 0 to 3 are held; rows 4 to 63 are served from the shared fill block.
  TensorRam<WordMode> r(hw, {{0, core::TensorDescriptor{0, 4, 0}}});
  EXPECT_TRUE(r.try_write(0, block<std::uint16_t>(8, 5)));
  EXPECT_EQ(r.row(0).data.words[0], 5);
  EXPECT_EQ(r.row(63), (Block<std::uint16_t>{std::nullopt, {BlockKind::Untyped, Elems<std::uint16_t>::filled(8, 0xFFFF)}}));
  EXPECT_EQ(r.num_rows(), 64u);
  EXPECT_STOP(r.row(64), "index out of bounds: the len is 64 but the index is 64");
}

// Rows written in any order read back as written; the others read as the
// fill.
TEST(TensorRam, RowsWrittenOutOfOrder) {
  auto r = ram<WordMode>();
  const Block<std::uint16_t> fill{std::nullopt, {BlockKind::Untyped, Elems<std::uint16_t>::filled(8, 0xFFFF)}};
  EXPECT_TRUE(r.try_write(1, block<std::uint16_t>(8, 7)));  // row 60
  EXPECT_TRUE(r.try_write(0, block<std::uint16_t>(8, 3)));  // row 2
  EXPECT_TRUE(r.try_write(1, block<std::uint16_t>(8, 8)));  // row 61
  EXPECT_EQ(r.row(60).data.words[0], 7);
  EXPECT_EQ(r.row(61).data.words[0], 8);
  EXPECT_EQ(r.row(2).data.words[0], 3);
  for (std::size_t row : {0, 3, 30, 59, 62, 63}) EXPECT_EQ(r.row(row), fill) << row;
}

TEST(PackedTag, RoundTripsAndRange) {
  using instr::tag::BlockTag;
  for (const auto& t : {BlockTag{0, 0}, BlockTag{5, 7}, BlockTag{0xFFFFFFFF, 0}, BlockTag{0, 0xFFFFFFFF}}) {
    EXPECT_EQ(PackedTag(t).unpack(), std::optional(t)) << base::dbg(t);
    EXPECT_TRUE(PackedTag(t).has_value());
  }
  EXPECT_FALSE(PackedTag().has_value());
  EXPECT_EQ(PackedTag(std::optional<BlockTag>{}), PackedTag());
  // Swapping id and index changes the packed value.
  EXPECT_NE(PackedTag(BlockTag{1, 2}), PackedTag(BlockTag{2, 1}));
  EXPECT_EQ(PackedTag(BlockTag{3, 4}).debug(), base::dbg(std::optional(BlockTag{3, 4})));
  // An id of 2^32 needs a 33rd bit; both halves at 0xFFFFFFFF are refused too, though each alone
  // packs.
  EXPECT_STOP(PackedTag(BlockTag{std::size_t{1} << 32, 0}), "is beyond the 32-bit value ids and block indexes");
  EXPECT_STOP(PackedTag(BlockTag{0xFFFFFFFF, 0xFFFFFFFF}), "is beyond the 32-bit value ids and block indexes");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
