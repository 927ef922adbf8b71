/*
 * Tests for `cell_state_rows` and `load_cell_states` on small graphs whose LSTM updates all sit on
 * core 1. `CellFixture` keeps a test graph, its LSTM post-ops and an allocation in step: `update`
 * adds one matrix-vector node and ties its cell state to core 1, and `run` gives every cell state
 * a cell-state address in a fresh builder before the setup loads are generated. The expectations
 * on rows and initial data imply a block of 64 memory elements.
 */
#include "quarn2_compiler_core/gir/instr_gen/cell_states.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using Mode = allocation::buffers::BufferWriterMode;

struct CellFixture {
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 64);
  accumulators::LstmPostOps ops;
  allocation::AllocationResult allocation = allocation::AllocationResult::create(hw);

  // An LSTM update of n elements of cell state `cell` on core 1.
  void update(std::size_t n, std::uint64_t cell) {
    // The update node reads an 8-element half-precision input and produces `n` half-precision
    // elements on compute core 1.
    const Id m = t.mxv(t.input(F::half(8)), F::half(n), GirCore::compute(1));
    ops[m] = LstmPostOp{GirCellStateId{cell}, false};
    allocation.cell_state_cores[GirCellStateId{cell}] = 1;
  }
  ProgramBuilder run(std::size_t address = 3) {
    ProgramBuilder b = ProgramBuilder::create(hw, t.gir, std::nullopt, false);
    // `load_cell_states` looks up each cell state's address in `core_cell_states`, so `run` must
    // fill it first; every cell state gets the same `address`.
    for (const auto& [cell, core] : allocation.cell_state_cores) b.core_cell_states[core][cell] = address;
    load_cell_states(b, t.gir, ops, allocation);
    return b;
  }
};

TEST(CellStates, RowsPerCellState) {
  CellFixture f;
  // Cell 0 is updated twice with 64 elements, which still gives it one entry: 64 × 4 = 256 memory
  // elements are 4 rows, while cell 1's 2 × 4 = 8 elements round up to 1 row.
  f.update(64, 0);
  f.update(64, 0);
  f.update(2, 1);
  EXPECT_EQ(cell_state_rows(f.t.gir, f.ops, f.hw),
            (std::map<GirCellStateId, std::size_t>{{GirCellStateId{0}, 4}, {GirCellStateId{1}, 1}}));
  // A third update of cell 0 with 32 elements gives it two output sizes, which stops.
  f.update(32, 0);
  EXPECT_STOP(cell_state_rows(f.t.gir, f.ops, f.hw), "one cell state can't be used by nodes with different output sizes");
}

TEST(CellStates, SetupLoads) {
  CellFixture f;
  f.update(2, 0);
  f.update(64, 1);
  // Only cell 0 has initial values, so cell 1 is loaded from zeros.
  f.t.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector({1.5f, 2.0f}));
  auto& core = f.allocation.core_allocations[1];
  // Buffer 2 is the only Noc-mode buffer with a nonzero size, so it is the one the initial values
  // are streamed through.
  core.buffer_to_writer_mode = {{BufferId{0}, Mode::Writeback}, {BufferId{1}, Mode::Noc}, {BufferId{2}, Mode::Noc}};
  core.buffer_required_sizes = {{BufferId{0}, 4}, {BufferId{1}, 0}, {BufferId{2}, 4}};
  const ProgramBuilder b = f.run();

  using program::InitialDataMemoryElem;
  ASSERT_EQ(b.program.initial_data.size(), 64u);
  // Per these expectations each value starts a group of four memory elements, the others in the
  // group being zero: 1.5 at element 0, 2.0 at element 4.
  EXPECT_EQ(b.program.initial_data[0], InitialDataMemoryElem::Half(1.5f));
  EXPECT_EQ(b.program.initial_data[3], InitialDataMemoryElem::Half(0.0f));
  EXPECT_EQ(b.program.initial_data[4], InitialDataMemoryElem::Half(2.0f));
  EXPECT_EQ(b.program.initial_data[8], InitialDataMemoryElem::Word(0));
  ASSERT_EQ(b.program.setup.write_instrs[1].size(), 1u);
  EXPECT_EQ(b.program.setup.write_instrs[1][0].tensor_id, BufferId{2});

  const auto& loads = b.program.setup.core_instrs[1];
  ASSERT_EQ(loads.size(), 2u);
  // Cell 0's 2 elements fill one row, read from buffer 2 with an advancing read.
  EXPECT_EQ(loads[0].len, 1u);
  EXPECT_EQ(loads[0].input.tensor()->tensor_id, BufferId{2});
  EXPECT_EQ(loads[0].input.tensor()->read_mode, hw::instr::ReadMode::Advancing{1});
  const auto& m = *loads[0].compute_op.get_if<hw::instr::compute_op::MxV>();
  EXPECT_TRUE(m.identity && !m.accumulate_with && !m.accumulate_into);
  // The first field is the address 3 that `run` gave every cell state.
  EXPECT_EQ(m.lstm_inst, (hw::instr::LstmInstr{3, 0, true, false, true, true}));
  EXPECT_EQ(loads[1].len, 4u);  // no initial values: zeros
  EXPECT_TRUE(loads[1].input.is_zeros());

  // With buffer 2's size set to zero, no Noc buffer can carry cell 0's initial values.
  core.buffer_required_sizes[BufferId{2}] = 0;
  EXPECT_STOP(f.run(), "Core with cell state initialisation should have some Noc buffer");
  CellFixture g;
  g.update(4, 0);
  ProgramBuilder b2 = ProgramBuilder::create(g.hw, g.t.gir, std::nullopt, false);
  // This builder's `core_cell_states` was never filled, so the cell state has no address.
  EXPECT_STOP(load_cell_states(b2, g.t.gir, g.ops, g.allocation), "Cell state id not found");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
