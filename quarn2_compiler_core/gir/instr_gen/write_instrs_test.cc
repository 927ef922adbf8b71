/*
 * Tests for the write-instruction generator. They build a core allocation, dynamic weight mapping
 * and sync sets by hand, run gen_write_instructions_for_core for one unit, and check each write's
 * source, length, targets, weight address and sync flags. Further tests check the activation
 * tables given to every core and the stops on producers without a usable core.
 */
#include "quarn2_compiler_core/gir/instr_gen/write_instrs.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using hw::instr::Location;
using hw::instr::WriteFrom;
using Mode = allocation::buffers::BufferWriterMode;

// The mapping, placed weights and syncs stay empty unless a test fills them, so by default only
// buffer writes are produced.
struct WriteFixture {
  TestGir t;
  allocation::CoreAllocationResult core;
  DynamicWeightMappings dw;
  std::map<GirWeightId, PlacedWeight> core_weights;
  WeightWriteSyncs syncs;

  GirActivationId act_of(Id id) const { return *t.gir.graph[id].layer.activation(); }
  // Activation `id` stored in buffer b (mode, end position).
  void store(Id id, std::size_t b, Mode mode = Mode::Noc, std::size_t end = 4) {
    const GirActivationId a = act_of(id);
    const auto& f = t.gir.graph[id].output_features.unwrap_activation();
    core.activation_features_and_timesteps[a] = allocation::buffers::ActivationBufferSize{f, 1, 1};
    core.activation_to_buffer_id[a] = BufferId{b};
    core.buffer_activations[BufferId{b}].first.push_back(a);
    core.buffer_to_writer_mode[BufferId{b}] = mode;
    core.buffer_initial_end_offsets[BufferId{b}] = end;
  }
  // Runs with block size 64, as compute core 1 by default, ordered by activation id unless another
  // key is given.
  std::vector<hw::instr::WriteInstr<BufferId>> run(Location unit = Location::compute(1),
                                                   ActivationOrderKey key = activation_id_order) {
    std::vector<hw::instr::WriteInstr<BufferId>> out;
    gen_write_instructions_for_core(core, unit, key, dw, core_weights, 64, t.gir, out, syncs,
                                    t.gir.activation_id_map());
    return out;
  }
};

TEST(WriteInstructions, TensorWrites) {
  WriteFixture f;
  const Id x = f.t.input(F::half(100));                                  // a model input kept on a core
  const Id m = f.t.mxv(x, F::half(100), GirCore::compute(2));
  const Id s = f.t.mxv(x, F::single(100), GirCore::compute(2));
  const Id own = f.t.mxv(x, F::half(100), GirCore::compute(1));
  const Id late = f.t.mxv(x, F::half(100), GirCore::compute(1));
  f.store(s, 0);
  f.store(m, 1);
  // x and m share buffer 1, one write each.
  f.store(x, 1);
  f.store(own, 2, Mode::Writeback);  // written by the core itself
  f.store(late, 3, Mode::Noc, 0);    // not written during an inference
  const auto w = f.run();
  // own (Writeback buffer) and late (end offset 0) produce no writes.
  ASSERT_EQ(w.size(), 3u);  // in activation order: x, m, s
  EXPECT_EQ(w[0].from, WriteFrom::Host);
  EXPECT_EQ(w[1].from, WriteFrom::compute(2));
  // half(100) fits in two 64-element blocks.
  EXPECT_EQ(w[1].len, 2u);
  EXPECT_TRUE(w[1].write_tensor);
  EXPECT_EQ(w[1].tensor_id, BufferId{1});
  EXPECT_EQ(w[2].len, 4u);  // 200 memory elements
  EXPECT_EQ(w[2].tensor_id, BufferId{0});
  for (const auto& i : w) EXPECT_TRUE(i.incr_weight_addr && !i.write_weights && !i.wait_sync && !i.signal_sync);

  // Reversed order key: the list follows it.
  const auto r = f.run(Location::compute(1), [](GirActivationId a) { return 100 - a.value; });
  EXPECT_EQ(r[0].tensor_id, BufferId{0});
  EXPECT_EQ(r[2].from, WriteFrom::Host);

  WriteFixture empty;
  // An allocation with no buffers and no weights gives no writes.
  EXPECT_TRUE(empty.run().empty());
}

TEST(WriteInstructions, DynamicWeightLines) {
  WriteFixture f;
  const Id x = f.t.input(F::half(100));
  std::vector<Id> lines;
  // 71 lines span two groups of 64, so the address step of the second group is exercised.
  for (std::size_t i = 0; i < 71; ++i) lines.push_back(f.t.mxv(x, F::half(100), GirCore::compute(2)));
  f.t.gir.weights.id_to_weights.emplace(
      GirWeightId{4}, weights::WeightSlot::dynamic_weights({64, 100, 71, DynamicWeightOrder::RowWise}));
  // The weight starts at row 10 of this core's weight store.
  f.core_weights[GirWeightId{4}] = PlacedWeight{false, false, 10};
  std::vector<std::vector<GirActivationId>> per_line;
  for (Id id : lines) {
    f.dw.activation_weight_ids[f.act_of(id)] = GirWeightId{4};
    per_line.push_back({f.act_of(id)});
  }
  f.dw.writes_by_weight[GirWeightId{4}] = {DynamicWeightOrder::RowWise, per_line};
  for (Id id : lines) f.dw.activation_num_elements[f.act_of(id)] = 100;
  // Line 70 is also kept in a buffer: one write with both targets.
  f.store(lines[70], 0);
  f.syncs.current_inference_write_sends.insert({Location::compute(1), f.act_of(lines[70])});
  f.syncs.next_inference_write_waits.insert({Location::compute(1), f.act_of(lines[3])});
  // Recorded for compute core 0, so the run as core 1 must ignore it.
  f.syncs.next_inference_write_waits.insert({Location::compute(0), f.act_of(lines[4])});  // another core's

  const auto w = f.run();
  // One write per line plus the closing write.
  ASSERT_EQ(w.size(), 72u);
  const auto& last_line = w[70];
  EXPECT_TRUE(last_line.write_weights && last_line.write_tensor && last_line.line_is_row);
  EXPECT_EQ(last_line.weight_addr, 12u);  // 10 + (70 / 64) * ceil(100 / 64)
  EXPECT_EQ(last_line.weight_line, 6u);
  EXPECT_TRUE(last_line.signal_sync);
  EXPECT_EQ(last_line.len, 2u);
  EXPECT_TRUE(w[3].wait_sync);
  EXPECT_FALSE(w[4].wait_sync);
  EXPECT_EQ(w[0].weight_addr, 10u);
  const auto& close = w.back();
  EXPECT_EQ(close.from, WriteFrom::Zeros);
  EXPECT_TRUE(close.wait_sync && close.incr_weight_addr && !close.write_weights && !close.write_tensor);

  // The output core holds no weights: no line writes, no closing write.
  f.core_weights.clear();
  EXPECT_EQ(f.run(Location::Host).size(), 1u);
}

TEST(WriteInstructions, ActivationTablesOnEveryCore) {
  WriteFixture f;
  // Three compute cores, with block size 64.
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 64);
  f.t.gir.activation_funcs.activation_funcs = {activation_functions::ActivationFunction::tanh(), activation_functions::ActivationFunction::sigmoid()};
  ProgramBuilder b = ProgramBuilder::create(hw, f.t.gir, std::nullopt, false);
  b.program.cores[2].paf_configs.push_back(hw::paf::PafConfigEntry::owned(hw::paf::PafConfig{}));  // replaced
  const Id x = f.t.input(F::half(8));
  // x is placed on compute core 0 but stored only in the output core's allocation.
  f.t.gir.graph.nodes[x.index].core = GirCore::compute(0);
  allocation::AllocationResult a = allocation::AllocationResult::create(hw);
  f.store(x, 0);
  a.output_core_allocations = f.core;
  generate_write_instructions_and_tables(b, a, activation_id_order, f.dw, f.syncs, f.t.gir.activation_id_map(),
                                         f.t.gir);
  for (const auto& core : b.program.cores) {
    ASSERT_EQ(core.paf_configs.size(), 2u);
    EXPECT_EQ(&core.paf_configs[0].get(), &f.t.gir.activation_funcs.activation_funcs[0].paf_config());
    EXPECT_EQ(&core.paf_configs[1].get(), &f.t.gir.activation_funcs.activation_funcs[1].paf_config());
  }
  // Only the output core receives the activation.
  EXPECT_EQ(b.program.model_instructions[0].output_write_instrs.size(), 1u);
  // The compute cores' allocations have no buffers, so their lists stay empty.
  for (const auto& list : b.program.model_instructions[0].write_instrs) EXPECT_TRUE(list.empty());
}

TEST(WriteInstructions, Stops) {
  WriteFixture f;
  const Id x = f.t.input(F::half(8), GirCore::unallocated());
  f.store(x, 0);
  // The producer's core kind is checked when its write is built.
  EXPECT_STOP(f.run(), "internal compiler error: encountered unallocated node");
  f.t.gir.graph.nodes[x.index].core = GirCore::unneeded();
  EXPECT_STOP(f.run(), "internal compiler error unneeded core");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
