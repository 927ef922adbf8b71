#include "quarn2_compiler_core/hw/vm/compute_core.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using mode::NoComputeMode;
using Core = CoreState<NoComputeMode>;
using StaticCore = core::Core<instr::TensorIndex, NoValue>;

const DestRef kToHost{0, 1};  // every test's destination pool is {Host}

CorePiece mxv(std::optional<std::size_t> with = std::nullopt, std::optional<std::size_t> into = std::nullopt) {
  CorePiece p;
  p.op = OpKind::MatrixVector;
  p.accumulate_with = with;
  p.accumulate_into = into;
  p.out_tag_len = 1;
  return p;
}

CorePiece lstm(std::size_t cell, bool output = false, DestRef dests = {}) {
  CorePiece p = mxv();
  p.lstm = LstmPiece{cell, false, false, output};
  p.destinations = dests;
  return p;
}

CorePiece pointwise(DestRef dests = {}) {
  CorePiece p;
  p.op = OpKind::Pointwise;
  p.destinations = dests;
  p.out_tag_len = 1;
  return p;
}

struct Fixture {
  explicit Fixture(config::Fabric fabric = config::Fabric::Agilex, std::uint64_t output_buffer_capacity = 64) {
    hw.fabric = fabric;
    static_core.clamps.push_back(core::ClampConfig{});
    static_core.weight_blocks.emplace_back(
        core::WeightBlockType<NoValue>::Bf16{core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({32, 32}))});
    static_core.weight_blocks.emplace_back(
        core::WeightBlockType<NoValue>::Bf16{core::WeightBlock<NoValue>(nd::Array<NoValue>::zeros({65, 32}))});
    core.emplace(now, 0, hw, std::map<std::size_t, core::TensorDescriptor>{{0, core::TensorDescriptor{0, 8, 0}}},
                 static_core, 32, output_buffer_capacity);
  }

  // Runs the pieces for `cycles` cycles; the cycle in which each issued.
  std::vector<int> issue_cycles(const std::vector<CorePiece>& pieces, int cycles) {
    PieceStream<CorePiece> s(pieces);
    std::vector<int> issued;
    for (int c = 0; c < cycles; ++c) {
      const CorePiece* before = s.peek();
      step(s);
      if (s.peek() != before) issued.push_back(c);
    }
    return issued;
  }
  bool step(PieceStream<CorePiece>& s) {
    core->run_instr(s, static_core);
    core->update_broadcasts();
    const bool active = core->active();
    ++now;
    return active;
  }

  buffer::Clock now = 0;
  config::HwConfig hw = testing::small_config(2);
  StaticCore static_core;
  std::optional<Core> core;
};

TEST(CoreDelay, ByFabricAndBlockSize) {
  struct Case {
    std::size_t block_size;
    config::Fabric fabric;
    std::uint64_t mxv, max;
  } cases[] = {
      {8, config::Fabric::Ultrascale, 39, 51}, {16, config::Fabric::Agilex, 26, 38},
      {32, config::Fabric::Agilex, 28, 40},    {32, config::Fabric::Versal, 23, 35},
      {64, config::Fabric::Ultrascale, 42, 54}, {128, config::Fabric::Versal, 27, 39},
  };
  for (const auto& c : cases) {
    auto hw = testing::small_config(1, c.block_size);
    hw.fabric = c.fabric;
    EXPECT_EQ(core_delay(hw, DelayKind::Elementwise), 13u);
    EXPECT_EQ(core_delay(hw, DelayKind::MatrixVector), c.mxv) << c.block_size;
    EXPECT_EQ(core_delay(hw, DelayKind::Maximum), c.max) << c.block_size;
  }
  auto odd = testing::small_config(1, 24);
  EXPECT_STOP(core_delay(odd, DelayKind::Maximum), "assertion failed: config.block_size.is_power_of_two()");
  EXPECT_EQ(core_delay(odd, DelayKind::Elementwise), 13u);
}

// Issue tests, in order: operands, the accumulator written in the previous
// cycle (not on Versal), the 12-cycle cell-state window, the 14-cycle LSTM
// window for instructions that send, send-queue credits, sync tokens.
TEST(ComputeCore, AccumulatorWait) {
  Fixture agilex;
  EXPECT_EQ(agilex.issue_cycles({mxv(std::nullopt, 0), mxv(0)}, 5), (std::vector{0, 2}));
  Fixture other;
  EXPECT_EQ(other.issue_cycles({mxv(std::nullopt, 0), mxv(1)}, 5), (std::vector{0, 1}));
  Fixture versal(config::Fabric::Versal);
  EXPECT_EQ(versal.issue_cycles({mxv(std::nullopt, 0), mxv(0)}, 5), (std::vector{0, 1}));
}

TEST(ComputeCore, LstmWindows) {
  Fixture same_cell;
  EXPECT_EQ(same_cell.issue_cycles({lstm(0), lstm(0)}, 20), (std::vector{0, 13}));
  Fixture other_cell;
  EXPECT_EQ(other_cell.issue_cycles({lstm(0), lstm(1)}, 20), (std::vector{0, 1}));
  Fixture sends;
  EXPECT_EQ(sends.issue_cycles({lstm(0), pointwise(kToHost)}, 20), (std::vector{0, 15}));
  Fixture keeps;
  EXPECT_EQ(keeps.issue_cycles({lstm(0), pointwise()}, 20), (std::vector{0, 1}));
}

// An empty stream still moves the windows: the core stays busy while an LSTM
// step is in its 14-cycle window.
TEST(ComputeCore, BusyWhileLstmInFlight) {
  Fixture f;
  std::vector<CorePiece> one{lstm(0)};
  PieceStream<CorePiece> s(one);
  int busy = 0;
  while (f.step(s)) ++busy;
  EXPECT_EQ(busy, 15);  // the issue cycle and the 14 cycles of the window
}

TEST(ComputeCore, SyncAndCredits) {
  Fixture f;
  std::vector<CorePiece> waiting{pointwise()};
  waiting[0].wait_sync = true;
  PieceStream<CorePiece> s(waiting);
  f.step(s);
  f.step(s);
  EXPECT_TRUE(s.has_item());
  f.core->sync_count = 1;
  f.step(s);
  EXPECT_FALSE(s.has_item());
  EXPECT_EQ(f.core->sync_count, 0u);

  Fixture small(config::Fabric::Agilex, 1);
  std::vector<CorePiece> two{pointwise(kToHost), pointwise(kToHost)};
  PieceStream<CorePiece> t(two);
  for (int c = 0; c < 20; ++c) small.step(t);
  EXPECT_EQ(t.peek(), &two[1]);  // no credit while the first result waits
  EXPECT_TRUE(small.core->send_queue.pop());
  small.step(t);
  EXPECT_FALSE(t.has_item());
}

// Results leave the pipeline at their minimum latency: pointwise 13,
// matrix-vector 28 and an LSTM step exactly 40 cycles after issue.
TEST(ComputeCore, PipelineLatencies) {
  struct Case {
    CorePiece piece;
    int ready;
  } cases[] = {{pointwise(kToHost), 13}, {[] { auto p = mxv(); p.destinations = kToHost; return p; }(), 28},
               {lstm(0, true, kToHost), 40}};
  for (const auto& c : cases) {
    Fixture f;
    std::vector<CorePiece> one{c.piece};
    PieceStream<CorePiece> s(one);
    int cycle = 0;
    while (f.core->send_queue.empty() && cycle < 100) {
      f.step(s);
      ++cycle;
    }
    EXPECT_EQ(cycle - 1, c.ready);
  }
}

TEST(ComputeCore, WriteBackToSelf) {
  Fixture f;
  std::vector<CorePiece> one{pointwise()};
  one[0].write_back = true;
  one[0].write_back_tensor = 0;
  PieceStream<CorePiece> s(one);
  for (int c = 0; c < 13; ++c) f.step(s);
  EXPECT_EQ(f.core->tensor_ram.pointers(0).write, (Pointer{0, 0}));
  f.step(s);
  EXPECT_EQ(f.core->tensor_ram.pointers(0).write, (Pointer{0, 1}));
  EXPECT_EQ(f.core->tensor_ram.row(0).data.kind, BlockKind::Half);
  EXPECT_TRUE(f.core->send_queue.empty());
}

// A forced read has unknown contents even right after a read of a stored
// row by the piece before it.
TEST(ComputeCore, ForcedReadAfterAStoredRowIsGarbage) {
  Fixture f;
  ASSERT_TRUE(f.core->tensor_ram.try_write(0, Block<NoValue>{std::nullopt, DynBlockData<NoValue>::zeros(32)}));
  CorePiece stored = pointwise();
  stored.input.zeros = false;
  stored.input.tag_len = 1;
  CorePiece forced = pointwise();
  forced.input.zeros = false;
  forced.input.condition = instr::ReadCondition::Force;
  forced.write_back = true;
  std::vector<CorePiece> pieces{stored, forced};
  PieceStream<CorePiece> s(pieces);
  f.step(s);
  EXPECT_STOP(f.step(s), "internal compiler error: should not be outputting garbage data");
}

TEST(ComputeCore, Failures) {
  Read forced;
  forced.zeros = false;
  forced.condition = instr::ReadCondition::Force;
  Read advancing = forced;  // forced, so the empty tensor never makes it wait
  advancing.advancing = true;
  advancing.amount = 1;
  advancing.tag_len = 1;

  auto with = [](CorePiece p, auto edit) {
    edit(p);
    return p;
  };
  struct Case {
    std::vector<CorePiece> pieces;
    const char* message;
  } cases[] = {
      {{with(pointwise(), [&](CorePiece& p) { p.input = forced; p.write_back = true; })},
       "internal compiler error: should not be outputting garbage data"},
      {{with(pointwise(), [&](CorePiece& p) { p.input = advancing; p.read2 = advancing; })},
       "assertion failed: !(instr.input.tensor_id() == read_instr2.tensor_id() && instr.input.advances()\n"
       "            && read_instr2.advances())"},
      {{lstm(0, false, kToHost)}, "LSTM output is set, so we should have no destinations"},
      {{lstm(0), lstm(1), lstm(2), lstm(3)},
       "LSTM counter shouldn't exceed 3 because every fourth instruction should have output set"},
      {{with(mxv(), [](CorePiece& p) { p.identity_weights = true; p.fp8_mode = true; })},
       "bf16 weights should not be read with fp8_mode set"},
      {{with(mxv(), [](CorePiece& p) { p.weight_block = 1; })}, "index out of bounds: the len is 64 but the index is 65"},
  };
  for (const auto& c : cases) {
    Fixture f;
    PieceStream<CorePiece> s(c.pieces);
    // Adjacent LSTM steps on different cells issue one per cycle.
    for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) f.step(s);
    EXPECT_STOP(f.step(s), c.message);
  }
  // An accumulator beyond the store stops with the store's depth.
  Fixture acc;
  const std::size_t depth = acc.core->accumulators.size();
  std::vector<CorePiece> beyond{with(mxv(), [&](CorePiece& p) { p.accumulate_into = depth; })};
  PieceStream<CorePiece> b(beyond);
  EXPECT_STOP(acc.step(b), fmt::format("index out of bounds: the len is {} but the index is {}", depth, depth));
  // A forced read that outputs nothing computes on zeros.
  Fixture quiet;
  std::vector<CorePiece> ok{with(pointwise(), [&](CorePiece& p) { p.input = forced; })};
  PieceStream<CorePiece> s(ok);
  quiet.step(s);
  EXPECT_FALSE(s.has_item());
}

// Four LSTM steps fill one group: the counter runs 1, 2, 3 and the step with
// the output flag returns it to 0.
TEST(ComputeCore, LstmGroup) {
  Fixture f;
  std::vector<CorePiece> group{lstm(0), lstm(1), lstm(2), lstm(3, true)};
  PieceStream<CorePiece> s(group);
  for (std::uint64_t expect : {1, 2, 3, 0}) {
    f.step(s);
    EXPECT_EQ(f.core->lstm_counter, expect);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
