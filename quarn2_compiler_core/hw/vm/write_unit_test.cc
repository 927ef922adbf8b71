/*
 * Drives a WriteUnit in the mode without computation through one-piece streams. It checks when the
 * unit holds an instruction back (data not yet arrived, no sync token, tensor full) and when it
 * takes it. It checks how a weight-line write is matched against the shape and kind of a
 * weight-store entry, and what counts as activity in a cycle. The unit reads the fixture's clock,
 * a plain counter, through a pointer, so `step` moves the unit into the next cycle.
 */
#include "quarn2_compiler_core/hw/vm/write_unit.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/mode.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using instr::Location;
using instr::WriteFrom;
using mode::NoComputeMode;
using Unit = WriteUnit<NoComputeMode>;
using B = Block<NoValue>;

struct Fixture {
  Fixture() {
    // Entry 0 is a 4 x 8 BF16 block and entry 1 an E4M3 pair of 4 x 8 blocks, so a weight write
    // can reach a BF16 entry, an FP8 entry and, at address 2, none.
    weights.emplace_back(
        core::WeightBlockType<NoValue>::Bf16{core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({4, 8}))});
    weights.emplace_back(core::WeightBlockType<NoValue>::E4M3{core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({4, 8})),
                                                              core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({4, 8}))});
  }
  SyncFlags run(const WritePiece& w) {
    std::vector<WritePiece> one{w};
    PieceStream<WritePiece> s(one);
    const SyncFlags f = unit.run_write(s, ram, weights);
    // `taken` tells whether the unit consumed the piece: the stream is empty only after
    // `run_write` called `take`.
    taken = !s.has_item();
    return f;
  }

  // Whether the unit took part in this cycle; the clock then moves on.
  bool step() {
    const bool a = unit.active();
    ++now;
    return a;
  }

  // Declared before `unit`, so the clock exists when the unit and its receive buffers are built
  // from it.
  buffer::Clock now = 0;
  config::HwConfig hw = testing::small_config(2, 8);
  // Two cores give three receive buffers (host, core 0, core 1), each holding up to 2 blocks of 8
  // values.
  Unit unit{now, 2, 2, 8};
  TensorRam<NoComputeMode> ram{hw, {{0, core::TensorDescriptor{0, 2, 0}}}};
  Unit::WeightStore weights;
  bool taken = false;
};

WritePiece from_host(bool tensor, bool weights = false) {
  WritePiece w = testing::store(WriteFrom::Host, 0);
  w.write_tensor = tensor;
  w.write_weights = weights;
  return w;
}

B block(std::size_t n, BlockKind kind = BlockKind::Half) { return B{std::nullopt, {kind, Elems<NoValue>::filled(n)}}; }

TEST(WriteUnit, WaitsForItsData) {
  Fixture f;
  // The block is ready only at cycle 12, so at cycle 0 `peek` finds nothing and the piece stays in
  // the stream.
  f.unit.input_buffer(Location::Host).push(block(8), 12);
  f.run(from_host(true));
  EXPECT_FALSE(f.taken);
  EXPECT_EQ(f.unit.input_buffer(Location::Host).len(), 1u);
  EXPECT_TRUE(f.step());  // the block is on its way
  // Zeros need no data.
  WritePiece zeros = from_host(true);
  // A zeros source has no receive buffer, so the unit writes its own block of 8 zeros without
  // waiting.
  zeros.from = WriteFrom::Zeros;
  f.run(zeros);
  EXPECT_TRUE(f.taken);
  EXPECT_EQ(f.ram.row(0), (B{std::nullopt, DynBlockData<NoValue>::zeros(8)}));
}

TEST(WriteUnit, SyncTokens) {
  Fixture f;
  f.unit.input_buffer(Location::Host).push(block(8), 0);
  WritePiece w = from_host(true);
  w.wait_sync = true;
  w.signal_sync = true;
  // With sync_count 0 a waiting piece is blocked, so no flags come back and nothing is consumed.
  EXPECT_EQ(f.run(w).send_sync, false);
  EXPECT_FALSE(f.taken);
  f.unit.sync_count = 1;
  const SyncFlags flags = f.run(w);
  EXPECT_TRUE(f.taken);
  EXPECT_TRUE(flags.send_sync && flags.wait_sync);
  // Executing the waiting piece spends the one token, taking the count from 1 to 0.
  EXPECT_EQ(f.unit.sync_count, 0u);
}

TEST(WriteUnit, FullTensorHoldsTheInstruction) {
  Fixture f;
  // Two writes fill tensor 0, so `can_write` refuses the next one.
  f.ram.try_write(0, block(8));
  f.ram.try_write(0, block(8));
  f.unit.input_buffer(Location::Host).push(block(8), 0);
  f.run(from_host(true));
  EXPECT_FALSE(f.taken);
  // Without a tensor write the block is consumed all the same.
  f.run(from_host(false));
  EXPECT_TRUE(f.taken);
  EXPECT_TRUE(f.unit.input_buffer(Location::Host).empty());
}

TEST(WriteUnit, WeightWrites) {
  struct Case {
    B data;
    bool row;
    std::size_t addr;
    std::size_t line;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {block(8), true, 0, 3, nullptr},   // a row of 8
      {block(4), false, 0, 7, nullptr},  // a column of 4
      {block(1), true, 0, 0, nullptr},   // one value fills the row
      {block(5), true, 0, 0, "a weight row of 8 values cannot take 5 values"},
      {block(8), true, 0, 4, "index out of bounds: the len is 4 but the index is 4"},
      {block(8, BlockKind::Single), true, 0, 0, "Can't write single precision tensor data to weight store"},
      {block(8), true, 1, 0, "should not be writing activations to FP8 weights"},
      {block(8), true, 2, 0, "index out of bounds: the len is 2 but the index is 2"},
  };
  // Each case gets a fresh fixture. Against entry 0's 4 x 8 block, a row takes 8 values at an
  // index below 4 and a column takes 4 values at an index below 8, and a single value is repeated
  // along the whole line. 5 values, row 4, single-precision data, the FP8 entry 1 and the absent
  // entry 2 each stop.
  for (const auto& c : cases) {
    Fixture f;
    f.unit.input_buffer(Location::Host).push(c.data, 0);
    WritePiece w = from_host(true, true);
    w.line_is_row = c.row;
    w.weight_addr = c.addr;
    w.weight_line = static_cast<std::uint8_t>(c.line);
    if (c.message) {
      EXPECT_STOP(f.run(w), c.message);
      EXPECT_EQ(f.ram.pointers(0).write, (Pointer{0, 1}));  // the tensor write came first
    } else {
      f.run(w);
      EXPECT_TRUE(f.taken);
    }
  }
}

TEST(WriteUnit, ActivityReportsWritesAndArrivals) {
  Fixture f;
  EXPECT_FALSE(f.step());
  // Core 1's buffer is slot 2 and the block is ready at cycle 1, so at cycle 0 it is in flight and
  // at cycle 1 the store below takes it.
  f.unit.input_buffer(Location::compute(1)).push(block(8), 1);
  EXPECT_TRUE(f.step());  // in flight
  WritePiece w = testing::store(WriteFrom::compute(1), 0);
  f.run(w);
  EXPECT_TRUE(f.taken);
  // Cycle 1 is active because the unit wrote in it; cycle 2 has neither a write nor a buffer
  // event.
  EXPECT_TRUE(f.step());
  EXPECT_FALSE(f.step());
  // A ready block nobody takes is no progress.
  f.unit.input_buffer(Location::Host).push(block(8), 0);
  EXPECT_TRUE(f.step());
  EXPECT_FALSE(f.step());
  // A write of zeros without a tensor is still a write.
  WritePiece zeros = testing::store(WriteFrom::Zeros, 0);
  zeros.write_tensor = false;
  zeros.write_weights = true;
  zeros.line_is_row = true;
  // The weight write alone sets `wrote_at_`, so this cycle counts as active.
  f.run(zeros);
  EXPECT_TRUE(f.taken);
  EXPECT_TRUE(f.step());
  EXPECT_FALSE(f.step());
  // Core 2 would be slot 3, past the three buffers of a two-core unit.
  EXPECT_STOP(f.unit.input_buffer(Location::compute(2)), "index out of bounds");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
