/*
 * Tests descriptor generation and the remapping to descriptor indexes. Allocation results are
 * built from per-buffer specs (id, size, end position, writer mode), run through
 * generate_tensor_descriptors, and compared with expected {start, size, mode} tables.
 * collapse_tensor_descriptors and map_tensor_ids are checked with identity, merging and shifting
 * mappings.
 */
#include "quarn2_compiler_core/gir/instr_gen/tensor_descriptors.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::core::TensorDescriptor;
using Mode = allocation::buffers::BufferWriterMode;
using Table = std::map<BufferId, TensorDescriptor>;
using IndexTable = std::map<hw::instr::TensorIndex, TensorDescriptor>;

hw::config::HwConfig config(std::size_t cores) {
  hw::config::HwConfig c = hw::config::HwConfig::ip_core(cores, 4);
  return c;
}

// The writer mode defaults to Noc, so only Writeback buffers need to name it.
struct BufferSpec {
  std::size_t id, size, end;
  Mode mode = Mode::Noc;
};

// Fills all three per-buffer maps the generator reads, so every buffer has a size, an end position
// and a writer mode.
allocation::CoreAllocationResult core(std::vector<BufferSpec> buffers) {
  allocation::CoreAllocationResult r;
  for (const auto& b : buffers) {
    r.buffer_required_sizes[BufferId{b.id}] = b.size;
    r.buffer_initial_end_offsets[BufferId{b.id}] = b.end;
    r.buffer_to_writer_mode[BufferId{b.id}] = b.mode;
  }
  return r;
}

TEST(TensorDescriptors, LaidOutBackToBackWithTheirModes) {
  const hw::config::HwConfig hw = config(2);
  allocation::AllocationResult a = allocation::AllocationResult::create(hw);
  // Buffer 0 has end 6 past size 4 and a Noc writer, giving mode 1 at block 0. Buffer 1 has size 0
  // and gets no descriptor. Buffer 2 has end 0 ≤ 3, giving mode 2 at block 4. Buffer 3 is
  // Writeback, giving mode 0 at block 7. Buffer 4 has end 4 ≤ 4, giving mode 2 at block 11.
  a.core_allocations[0] = core({{0, 4, 6}, {1, 0, 0}, {2, 3, 0}, {3, 4, 6, Mode::Writeback}, {4, 4, 4}});
  a.output_core_allocations = core({{0, 4, 4}, {1, 4, 3}});
  program::Program<BufferId> p;
  p.cores.resize(2);
  p.cores[1].tensor_descriptors[BufferId{9}] = {1, 1, 1};  // replaced
  generate_tensor_descriptors(p, a, hw);
  EXPECT_EQ(p.cores[0].tensor_descriptors, (Table{{BufferId{0}, {0, 4, 1}},
                                                  {BufferId{2}, {4, 3, 2}},
                                                  {BufferId{3}, {7, 4, 0}},
                                                  {BufferId{4}, {11, 4, 2}}}));
  // Core 1's allocation lists no buffers, so its earlier entry is dropped rather than kept.
  EXPECT_TRUE(p.cores[1].tensor_descriptors.empty());
  // An output-core buffer whose end equals its size is mode 1.
  EXPECT_EQ(p.output_core_tensor_descriptors, (Table{{BufferId{0}, {0, 4, 1}}, {BufferId{1}, {4, 4, 2}}}));

  a.core_allocations[1] = core({{0, 4, 6}});
  // A writer mode is looked up for every compute-core buffer, so a missing one stops generation.
  a.core_allocations[1].buffer_to_writer_mode.clear();
  EXPECT_STOP(generate_tensor_descriptors(p, a, hw), "has no writer mode");
}

TEST(CollapseTensorDescriptors, Mappings) {
  EXPECT_EQ(collapse_tensor_descriptors(Table{{BufferId{0}, {0, 4, 2}}, {BufferId{2}, {4, 3, 1}}}, buffer_number),
            (IndexTable{{0, {0, 4, 2}}, {2, {4, 3, 1}}}));
  // Starts are recomputed from 0 in key order: buffer 1 moves from block 10 to 0, and buffer 5
  // from block 0 to 2.
  EXPECT_EQ(collapse_tensor_descriptors(Table{{BufferId{1}, {10, 2, 0}}, {BufferId{5}, {0, 3, 0}}}, buffer_number),
            (IndexTable{{1, {0, 2, 0}}, {5, {2, 3, 0}}}));
  // Buffers 0 and 1 share index 0, which keeps buffer 0's mode 2 but takes size max(4,6) = 6;
  // index 1 follows at block 6.
  auto shared = [](BufferId b) -> hw::instr::TensorIndex { return b.value < 2 ? 0 : 1; };
  EXPECT_EQ(collapse_tensor_descriptors(
                Table{{BufferId{0}, {0, 4, 2}}, {BufferId{1}, {4, 6, 0}}, {BufferId{2}, {10, 3, 1}}}, shared),
            (IndexTable{{0, {0, 6, 2}}, {1, {6, 3, 1}}}));
  EXPECT_TRUE(collapse_tensor_descriptors(Table{}, buffer_number).empty());
}

TEST(MapTensorIds, EveryTensorReferenceIsMapped) {
  program::Program<BufferId> p;
  p.cores.resize(1);
  p.cores[0].tensor_descriptors[BufferId{3}] = {0, 2, 1};
  p.cores[0].clamps.push_back({});
  p.model_instructions.push_back(program::PhaseInstructions<BufferId>::create(1));
  hw::instr::CoreInstr<BufferId> c;
  c.input = hw::instr::InputRead<BufferId>::Tensor{BufferId{3}, hw::instr::tag::Tag::absent(1),
                                                  hw::instr::ReadMode::Offset{0}, true, hw::instr::ReadCondition::Wait};
  c.write_output = true;
  c.output_tensor_id = BufferId{3};
  p.model_instructions[0].core_instrs[0].push_back(c);
  hw::instr::WriteInstr<BufferId> w;
  w.write_tensor = true;
  w.tensor_id = BufferId{3};
  p.model_instructions[0].write_instrs[0].push_back(w);
  // Adding 10 must reach the descriptor keys, the core instruction's input and output tensors and
  // the write instruction, while the clamps are carried over unchanged.
  const program::Program<> q = map_tensor_ids(std::move(p), [](BufferId b) { return b.value + 10; });
  EXPECT_EQ(q.cores[0].tensor_descriptors, (IndexTable{{13, {0, 2, 1}}}));
  EXPECT_EQ(q.cores[0].clamps.size(), 1u);
  const auto& mapped = q.model_instructions[0].core_instrs[0][0];
  EXPECT_EQ(mapped.input.tensor()->tensor_id, 13u);
  EXPECT_EQ(mapped.output_tensor_id, 13u);
  EXPECT_EQ(q.model_instructions[0].write_instrs[0][0].tensor_id, 13u);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
