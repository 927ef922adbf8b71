/*
 * Tests for the state-reset model. One group of tests checks that the allocators place initial
 * cell states, timestep-buffer values and dynamic-weight lines in constant buffers on the right
 * cores, with the expected layout and record keys. A second group checks that the instruction
 * builders put every reset instruction into `model_instructions[1]`, in the expected order and
 * form. Allocation records are built by hand with `add_buffer`, and `constant_values` reads back
 * the values a `ConstantRead` points at. Broken invariants are checked with `EXPECT_STOP` against
 * a fragment of the stop message.
 */
#include "quarn2_compiler_core/gir/instr_gen/state_reset.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"
#include "quarn2_compiler_core/gir/instr_gen/cell_states.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using allocation::buffers::BufferType;
using allocation::buffers::BufferWriterMode;
using data_sources::testing::TestGir;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::WriteFrom;
using hw::instr::tag::Tag;
using F = ActivationOutputFeatures;
using P = precision::ActivationPrecision;

// The tests expect the first buffer created on an empty core to carry id 0, so allocator output is
// compared against `B0`.
const BufferId B0{0}, B1{1}, B2{2};

// The values a constant read points at, from the constant buffer's entries.
std::vector<float> constant_values(const allocation::CoreAllocationResult& core, const ConstantRead& read) {
  // Looks up the read's tensor, requires it to be a constant buffer, and finds the activation key
  // whose recorded offset equals the read's offset. It then returns the values of the
  // initial-value entry with that activation.
  const auto* t = read.read.tensor();
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(core.buffer_to_type.at(t->tensor_id), BufferType::constant());
  // Each key's first member is an activation id, and the initial-value entries are matched against
  // it, not against the offset.
  for (const auto& [key, offset] : core.buffer_activation_offsets.at(t->tensor_id))
    if (offset == t->read_mode.offset()->offset)
      for (const auto& e : core.buffer_initial_values.at(t->tensor_id))
        if (e.activation == key.first) return e.values.values;
  // Reached when no recorded offset matches the read. The empty result also makes the caller's
  // comparison fail.
  ADD_FAILURE() << "no constant at the read's offset";
  return {};
}

// Registers buffer `b` of a unit's allocation.
void add_buffer(allocation::CoreAllocationResult& c, BufferId b, BufferType type, BufferWriterMode mode,
                std::uint64_t size, std::vector<GirActivationId> members = {}, std::uint64_t end = 0) {
  // Fills every per-buffer map of the unit, so that later `.at(b)` lookups made by the code under
  // test find an entry.
  c.buffer_to_type[b] = type;
  c.buffer_to_writer_mode[b] = mode;
  c.buffer_required_sizes[b] = size;
  c.buffer_initial_end_offsets[b] = end;
  // The second member is the timestep count for a Timestep buffer and 1 otherwise. For example,
  // `timestep(2)` stores 2.
  c.buffer_activations[b] = {std::move(members), type.kind == BufferType::Kind::Timestep ? type.n : 1};
  // `operator[]` default-constructs empty offset and initial-value entries, which callers fill in
  // later or leave empty.
  c.buffer_activation_offsets[b];
  c.buffer_initial_values[b];
}

// Cell state 0 has two initial values and lives on core 1. Cell state 1 has none and lives on core
// 0.
TEST(StateResetConstants, CellStatesStoredInTheirLayout) {
  TestGir t;
  // Two cores with a block size of 64, as the cell fixture below also uses.
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 64);
  auto allocation = allocation::AllocationResult::create(hw);
  allocation.cell_state_cores = {{GirCellStateId{0}, 1}, {GirCellStateId{1}, 0}};
  t.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector({1.5f, -2.0f}));
  ResetProgramConstantAllocations constants;
  ASSERT_TRUE(reset_program_allocate_lstm_cell_constants(t.gir, hw, allocation, constants));
  // Only the cell state with values gets a constant, on its own core.
  ASSERT_EQ(constants.lstm_cell_constants.size(), 1u);
  const ConstantRead& read = constants.lstm_cell_constants.at({GirCellStateId{0}, 1});
  // Two values at four memory elements each make 8 elements, which fit in one block of 64.
  EXPECT_EQ(read.len, 1u);
  EXPECT_EQ(read.read, (InputRead<BufferId>::Tensor{B0, Tag::absent(1), ReadMode::Offset{0}, true, ReadCondition::Wait}));
  // Each value is followed by three zeros, matching the one-value-per-four-elements layout.
  EXPECT_EQ(constant_values(allocation.core_allocations[1], read),
            (std::vector<float>{1.5f, 0, 0, 0, -2.0f, 0, 0, 0}));
  // Cell state 1 has no initial values, so core 0 is given no buffer at all.
  EXPECT_TRUE(allocation.core_allocations[0].buffer_to_type.empty());

  // A core without room fails the allocator with the placement's error.
  hw::config::HwConfig small = hw;
  // A tensor RAM depth of 0 leaves no room for the constant, so the placement fails. Only the
  // error's alternative is checked; the reused `constants` is not.
  small.tensor_ram_depth = 0;
  auto full = allocation::AllocationResult::create(small);
  full.cell_state_cores = {{GirCellStateId{0}, 1}};
  const auto r = reset_program_allocate_lstm_cell_constants(t.gir, small, full, constants);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<allocation::errors::CoreAllocationError>(r.error().variant()));
}

// The writing core comes from the node that produces each activation, and activation ids follow
// node creation order, as the inline comments note.
TEST(StateResetConstants, TimestepBuffersStoredOnTheWritingCore) {
  TestGir t;
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 32);
  const Id in = t.input(F::half(4));                                   // activation 0, input core
  const Id m = t.mxv(in, F::single(4), GirCore::compute(1));           // activation 1, core 1
  const Id z = t.mxv(in, F::half(4), GirCore::compute(1));             // activation 2: zeros only
  const Id lost = t.mxv(in, F::half(4), GirCore::unneeded());          // activation 3
  (void)m, (void)z;
  auto allocation = allocation::AllocationResult::create(hw);
  auto& oc = allocation.output_core_allocations;
  // The output core's two-timestep buffer holds a constant for the input activation and only zeros
  // for activation 2, both at timestep 1.
  add_buffer(oc, B0, BufferType::timestep(2), BufferWriterMode::Noc, 2);
  oc.buffer_initial_values[B0] = {{GirActivationId{0}, 1, ActivationInitialValues::constant({1, 2, 3, 4}), P::Bf16},
                                  {GirActivationId{2}, 1, ActivationInitialValues::zeros(4), P::Bf16}};
  auto& c0 = allocation.core_allocations[0];
  add_buffer(c0, B0, BufferType::scratchpad(), BufferWriterMode::Noc, 1);
  // Core 0 has a scratchpad with no values and a timestep buffer. Its entry for activation 9 names
  // an activation that no node produces.
  add_buffer(c0, B1, BufferType::timestep(1), BufferWriterMode::Noc, 1);
  c0.buffer_initial_values[B1] = {{GirActivationId{1}, 1, ActivationInitialValues::constant({5, 6, 7, 8}), P::F32},
                                  {GirActivationId{9}, 1, ActivationInitialValues::constant({1}), P::Bf16}};

  ResetProgramConstantAllocations constants;
  ASSERT_TRUE(reset_program_allocate_timestep_buffer_constants(CachedGir(t.gir), hw, activation_precision_map(t.gir),
                                                               allocation, constants));
  // The input core's activation goes to core 0, the product's to core 1 in
  // its own precision; zeros and an activation nobody produces get nothing.
  ASSERT_EQ(constants.timestep_buffer_constants.size(), 2u);
  const auto& [w0, r0] = constants.timestep_buffer_constants.at({GirActivationId{0}, 1});
  // The first member is the index of the core that sends the value. The input core's value is
  // stored on core 0.
  EXPECT_EQ(w0, 0u);
  EXPECT_EQ(constant_values(allocation.core_allocations[0], r0), (std::vector<float>{1, 2, 3, 4}));
  const auto& [w1, r1] = constants.timestep_buffer_constants.at({GirActivationId{1}, 1});
  EXPECT_EQ(w1, 1u);
  EXPECT_EQ(r1.len, 1u);  // 4 single-precision values: 8 memory elements
  // The constant that the allocator placed in core 1's buffer `B0` keeps F32 precision.
  EXPECT_EQ(allocation.core_allocations[1].buffer_initial_values.at(B0).at(0).precision, P::F32);

  // A scratchpad with initial values, or an unplaced writer, is a broken invariant.
  auto bad = allocation::AllocationResult::create(hw);
  // A scratchpad given initial values must stop the allocator, not be stored.
  add_buffer(bad.core_allocations[0], B0, BufferType::scratchpad(), BufferWriterMode::Noc, 1);
  bad.core_allocations[0].buffer_initial_values[B0] = {
      {GirActivationId{0}, 0, ActivationInitialValues::constant({1}), P::Bf16}};
  EXPECT_STOP((void)reset_program_allocate_timestep_buffer_constants(CachedGir(t.gir), hw,
                                                                     activation_precision_map(t.gir), bad, constants),
              "internal compiler error: scratchpad shouldn't have initial value");
  auto unplaced = allocation::AllocationResult::create(hw);
  // The activation here belongs to a node on an unneeded core, so its writer has no core to hold
  // the constant.
  add_buffer(unplaced.output_core_allocations, B0, BufferType::timestep(1), BufferWriterMode::Noc, 1);
  unplaced.output_core_allocations.buffer_initial_values[B0] = {
      {t.gir.graph[lost].layer.activation().value(), 1, ActivationInitialValues::constant({1}), P::Bf16}};
  EXPECT_STOP((void)reset_program_allocate_timestep_buffer_constants(
                  CachedGir(t.gir), hw, activation_precision_map(t.gir), unplaced, constants),
              "writer nodes must have a core");
}

// The map takes each activation's precision from its producing node: half gives Bf16 and single
// gives F32.
TEST(StateResetConstants, ActivationPrecisions) {
  TestGir t;
  const Id in = t.input(F::half(4));
  t.mxv(in, F::single(4), GirCore::compute(1));
  // Zeros adds no entry to the map.
  t.add(layers::Zeros{4}, F::half(4), GirCore::compute(0));  // produces no activation
  EXPECT_EQ(activation_precision_map(t.gir),
            (ActivationPrecisionMap{{GirActivationId{0}, P::Bf16}, {GirActivationId{1}, P::F32}}));
  // A node with an activation id but weight-shaped output features must stop the map's
  // construction.
  t.add(layers::Noop{{in}, t.act()}, WeightOutputFeatures{{2, 2}}, GirCore::compute(0));
  EXPECT_STOP(activation_precision_map(t.gir), "nodes with an activation id should return an activation");
}

// A dynamic weight of 2 x 4 (rows x columns) fed through state with the given
// initial values, multiplied on `cores`.
struct DynamicWeightFixture {
  // Three cores with a block size of 4. The weight slot is sized from the block size and the 4 x 2
  // shape, in the given order.
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 4);
  GirWeightId weight;

  DynamicWeightFixture(const nd::Array<float>& init, DynamicWeightOrder order, std::vector<std::size_t> cores) {
    const WeightOutputFeatures shape{{2, 4}};
    // Registers the dynamic weight slot and keeps its id, which the tests use as the key into
    // `weight_constants` and `core_weights`.
    weight = t.gir.weights.find_or_add_weight_slot_ref(
        weights::WeightSlot::dynamic_weights({hw.block_size, 4, 2, order}));
    // The weight is read from state tag 5, and the sink on that same tag carries the given initial
    // values.
    const Id p = t.prev(5, 1, shape);
    t.sink(t.add(layers::Zeros{0}, shape, GirCore::unneeded()), 5, {InitialValues(WeightInitialValues{init})});
    const Id x = t.input(F::half(4));
    // One product per listed core. A repeated core gives several products of the same weight on
    // that core.
    for (const std::size_t c : cores)
      t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, p), {weight}, {}, t.act()}, F::half(2),
            GirCore::compute(c));
  }
};

// Row-wise order makes 2 lines of 4 values and column-wise order makes 4 lines of 2. A line is
// stored unless all of its bits are +0, so -0 and NaN lines are stored.
TEST(StateResetConstants, DynamicWeightLines) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DynamicWeightOrder order;
    std::vector<float> init;  // 2 x 4, row-major
    std::vector<bool> stored;
  };
  for (const Case& c : {
           // Zero lines are rewritten as +0: a line holding -0 is stored.
           Case{DynamicWeightOrder::RowWise, {1, 2, 3, 4, 0, -0.0f, 0, 0}, {true, true}},
           Case{DynamicWeightOrder::ColWise, {0, 0, -0.0f, nan, 0, 5, 0, 0}, {false, true, true, true}},
           Case{DynamicWeightOrder::RowWise, {0, 0, 0, 0, 1, 0, 0, 0}, {false, true}},
           Case{DynamicWeightOrder::RowWise, {0, 0, 0, 0, 0, 0, 0, 0}, {false, false}},
       }) {
    // Cores {1, 1, 2}: two products on core 1 and one on core 2.
    DynamicWeightFixture f(nd::Array<float>({2, 4}, c.init), c.order, {1, 1, 2});
    auto allocation = allocation::AllocationResult::create(f.hw);
    ResetProgramConstantAllocations constants;
    ASSERT_TRUE(reset_program_allocate_weight_constants(f.t.gir, f.hw, f.t.tags(), allocation, constants));
    // Once per (weight, core): two products on core 1 share one record.
    ASSERT_EQ(constants.weight_constants.size(), 2u);
    for (const std::size_t core : {1u, 2u}) {
      const auto& reads = constants.weight_constants.at({f.weight, core});
      ASSERT_EQ(reads.size(), c.stored.size());
      std::size_t stored = 0;
      for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].len, 1u);
        // An unstored line is read as zeros, so `is_zeros` holds exactly when the case expects no
        // constant.
        EXPECT_EQ(!reads[i].read.is_zeros(), c.stored[i]) << i;
        if (!c.stored[i]) continue;
        ++stored;
        const std::vector<float> line = constant_values(allocation.core_allocations[core], reads[i]);
        for (std::size_t j = 0; j < line.size(); ++j) {
          const float want = c.order == DynamicWeightOrder::RowWise ? c.init[i * 4 + j] : c.init[j * 4 + i];
          // Comparing bits tells -0 apart from +0 and lets a NaN match itself.
          EXPECT_EQ(std::bit_cast<std::uint32_t>(line[j]), std::bit_cast<std::uint32_t>(want));
        }
      }
      // A core with no stored line gets no buffer. Otherwise its `B0` holds one activation entry
      // per stored line.
      EXPECT_EQ(allocation.core_allocations[core].buffer_activations.empty() ? 0u
                                                                             : allocation.core_allocations[core].buffer_activations.at(B0).first.size(),
                stored);
    }
    // No product runs on core 0, so it receives no constant.
    EXPECT_TRUE(allocation.core_allocations[0].buffer_to_type.empty());
  }
}

// Cell states on core 1 of a two-core configuration with block size 64.
struct CellFixture {
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 64);
  allocation::AllocationResult allocation = allocation::AllocationResult::create(hw);
  accumulators::LstmPostOps post_ops;

  // Adds a sum node on core 1 that is an LSTM post-op of cell state `c`. A default feature count
  // of zero means n half-precision elements.
  void post_op(std::size_t n, GirCellStateId c, F f = F::half(0)) {
    const Id id = t.sum({}, f.num_elements == 0 ? F::half(n) : f, GirCore::compute(1));
    post_ops[id] = LstmPostOp{c, false};
  }
};

TEST(StateResetInstructions, CellStateReloads) {
  CellFixture f;
  // 64 values at four elements each are 256 elements, which is 4 rows of 64. Two values are 8
  // elements, which is 1 row.
  f.post_op(64, GirCellStateId{0});  // 4 rows
  f.post_op(2, GirCellStateId{1});   // 1 row
  f.allocation.cell_state_cores = {{GirCellStateId{0}, 1}, {GirCellStateId{1}, 1}};
  // The final `true` enables the state-reset model, whose instructions the tests read from
  // `model_instructions[1]`.
  ProgramBuilder b = ProgramBuilder::create(f.hw, f.t.gir, std::nullopt, true);
  // The addresses of the two cell states on core 1, which the reloads must target.
  b.core_cell_states[1] = {{GirCellStateId{0}, 8}, {GirCellStateId{1}, 12}};
  ResetProgramConstantAllocations constants;
  const ConstantRead stored{
      InputRead<BufferId>::Tensor{B0, Tag::absent(1), ReadMode::Offset{3}, true, ReadCondition::Wait}, 1};
  constants.lstm_cell_constants[{GirCellStateId{1}, 1}] = stored;
  load_reset_cell_states(b, f.t.gir, f.post_ops, f.allocation, constants);
  // Only the state-reset phase gets loads: zeros without a constant, else the constant.
  EXPECT_TRUE(b.program.setup.core_instrs[1].empty());
  EXPECT_TRUE(b.program.initial_data.empty());
  const auto& again = b.program.model_instructions[1].core_instrs[1];
  ASSERT_EQ(again.size(), 2u);
  // The arguments are rows, read, address and 0. Cell state 0 is loaded as 4 rows of zeros at
  // address 8.
  EXPECT_EQ(again[0], make_lstm_cell_load_instr(4, InputRead<BufferId>::Zeros(), 8, 0));
  EXPECT_EQ(again[1], make_lstm_cell_load_instr(1, stored.read, 12, 0));

  // A length of 2 does not match cell state 1's single row, so the reload must stop.
  constants.lstm_cell_constants[{GirCellStateId{1}, 1}].len = 2;
  EXPECT_STOP(load_reset_cell_states(b, f.t.gir, f.post_ops, f.allocation, constants),
              "a cell-state constant should fill its rows");
  // With the address of cell state 0 removed, the lookup fails before any constant is needed.
  b.core_cell_states[1].erase(GirCellStateId{0});
  EXPECT_STOP(load_reset_cell_states(b, f.t.gir, f.post_ops, f.allocation, {}), "Cell state id not found");
}

TEST(StateResetInstructions, TimestepBufferRefills) {
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 4);
  // Only the pointwise feature is offered, so no-ops use the pointwise unit.
  hw.features = hw::config::HwFeaturesStatic::from({"pw"});
  const GirActivationId a{10}, b{11}, own{12};
  auto allocation = allocation::AllocationResult::create(hw);
  // Output core: a Timestep(2) buffer of a (2 blocks) and b (1 block); the
  // constant of (a, 1) lives on core 2, everything else is zeros from core 0.
  auto& oc = allocation.output_core_allocations;
  // `a` is 5 half values, which is 2 blocks of 4. `b` is 2 single values, which is 4 elements or 1
  // block. Over two timesteps that makes (2+1)*2 = 6 blocks, matching the required size.
  add_buffer(oc, B1, BufferType::timestep(2), BufferWriterMode::Noc, 6, {a, b}, 3);
  oc.activation_features_and_timesteps[a] = {F::half(5), 1, 2};
  oc.activation_features_and_timesteps[b] = {F::single(2), 1, 2};
  oc.buffer_initial_values[B1] = {{a, 1, ActivationInitialValues::zeros(5), P::Bf16}};
  // Core 1: a write-back Timestep(1) buffer of its own activation.
  auto& c1 = allocation.core_allocations[1];
  // `own` is 2 blocks, and the one-timestep write-back buffer is exactly that size. `B2` is a
  // constant buffer on the same core.
  add_buffer(c1, B0, BufferType::timestep(1), BufferWriterMode::Writeback, 2, {own}, 2);
  add_buffer(c1, B2, BufferType::constant(), BufferWriterMode::Noc, 3);
  c1.activation_features_and_timesteps[own] = {F::half(5), 1, 1};
  c1.buffer_initial_values[B0] = {{own, 1, ActivationInitialValues::zeros(5), P::Bf16}};
  ResetProgramConstantAllocations constants;
  const ConstantRead stored{InputRead<BufferId>::Tensor{B2, Tag::absent(2), ReadMode::Offset{1}, true, ReadCondition::Wait}, 2};
  // The constant for (a, 1) is sent by core 2.
  constants.timestep_buffer_constants[{a, 1}] = {2, stored};

  program::Program<BufferId> p = ProgramBuilder::create(hw, Gir{}, std::nullopt, true).program;
  add_reset_timestep_buffer_instrs(p, constants, allocation, hw);
  const auto& phase = p.model_instructions[1];

  // Pointers first: the output core's, then core 1's.
  ASSERT_EQ(phase.output_instrs.size(), 1u);
  // The output core's pointer moves back by a forced advance of the whole buffer, 6 blocks.
  EXPECT_EQ(phase.output_instrs[0].read,
            (InputRead<BufferId>::Tensor{B1, Tag::absent(1), ReadMode::Advancing{6}, true, ReadCondition::Force}));
  EXPECT_FALSE(phase.output_instrs[0].to_host || phase.output_instrs[0].last || phase.output_instrs[0].slice.single);
  const auto& core1 = phase.core_instrs[1];
  ASSERT_EQ(core1.size(), 2u);
  // Core 1's pointer advance equals its buffer size, 2.
  EXPECT_EQ(core1[0].input,
            (InputRead<BufferId>::Tensor{B0, Tag::absent(1), ReadMode::Advancing{2}, true, ReadCondition::Force}));
  // Core 1's own buffer is written back from zeros ...
  EXPECT_TRUE(core1[1].input.is_zeros() && core1[1].write_output && core1[1].destinations.empty());
  EXPECT_EQ(core1[1].output_tensor_id, B0);
  // The write-back refill is tagged with the 2 consecutive blocks of `own`.
  EXPECT_EQ(core1[1].output_tag, Tag::consecutive(own.value, 0, 2));
  // ... then the output core's is refilled oldest first: (a, 2), (b, 2), (a, 1), (b, 1).
  struct Refill {
    std::size_t core;
    bool zeros;
    Tag tag;
    bool operator==(const Refill&) const = default;
  };
  std::vector<Refill> got;
  // Gathers every instruction that sends a block. Each one is expected to go to `Location::Host`
  // with a length equal to its tag's.
  for (std::size_t k = 0; k < 3; ++k)
    for (const auto& i : phase.core_instrs[k])
      if (!i.destinations.empty()) {
        EXPECT_EQ(i.destinations[0], Location::Host);
        EXPECT_EQ(i.len, i.output_tag.len());
        got.push_back({k, i.input.is_zeros(), i.output_tag});
      }
  // Core 0 sends zeros for (a,2), (b,2) and (b,1). Core 2 sends the constant for (a,1). Each
  // core's list keeps only its own order.
  const std::vector<Refill> want{{0, true, Tag::consecutive(10, 0, 2)},
                                 {0, true, Tag::consecutive(11, 0, 1)},
                                 {0, true, Tag::consecutive(11, 0, 1)},
                                 {2, false, Tag::consecutive(10, 0, 2)}};
  EXPECT_TRUE(got == want);
  ASSERT_EQ(phase.output_write_instrs.size(), 4u);
  // The output core's writes give the order across cores.
  const std::vector<std::pair<WriteFrom, std::size_t>> writes{
      {WriteFrom::compute(0), 2}, {WriteFrom::compute(0), 1}, {WriteFrom::compute(2), 2}, {WriteFrom::compute(0), 1}};
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = phase.output_write_instrs[i];
    EXPECT_EQ((std::pair<WriteFrom, std::size_t>(w.from, w.len)), writes[i]) << i;
    EXPECT_TRUE(w.write_tensor && w.tensor_id == B1 && !w.write_weights) << i;
  }
  // Core 1's refill goes through its own output as a write-back, so its write unit gets nothing.
  EXPECT_TRUE(phase.write_instrs[1].empty());
  // Core 2's refill reads the stored constant unchanged.
  EXPECT_EQ(phase.core_instrs[2].back().input, stored.read);

  // The buffer's precision is that of its first initial value: single
  // precision sets the output core's flag, and a compute core needs a unit
  // that passes single-precision blocks: the pointwise unit when the
  // configuration offers neither (the program then needs a feature it lacks).
  oc.buffer_initial_values[B1][0].precision = P::F32;
  c1.buffer_initial_values[B0][0].precision = P::F32;
  program::Program<BufferId> single = ProgramBuilder::create(hw, Gir{}, std::nullopt, true).program;
  add_reset_timestep_buffer_instrs(single, constants, allocation, hw);
  EXPECT_TRUE(single.model_instructions[1].output_instrs[0].slice.single);
  // With the slice unit offered, a constant travels through it, bit for
  // bit; zeros still come from the noop.
  hw::config::HwConfig with_slice = hw;
  with_slice.features = hw::config::HwFeaturesStatic::from({"pw", "slice"});
  program::Program<BufferId> sliced = ProgramBuilder::create(with_slice, Gir{}, std::nullopt, true).program;
  add_reset_timestep_buffer_instrs(sliced, constants, allocation, with_slice);
  for (std::size_t k = 0; k < 3; ++k)
    for (const auto& i : sliced.model_instructions[1].core_instrs[k]) {
      if (i.destinations.empty()) continue;
      const auto* slice = i.compute_op.template get_if<hw::instr::compute_op::Slice>();
      // A slice op is expected exactly when the input is not zeros.
      EXPECT_EQ(slice != nullptr, !i.input.is_zeros()) << k;
      if (slice != nullptr) {
        // A default `SliceOp` passes the block through unchanged.
        EXPECT_EQ(slice->slice, hw::instr::SliceOp{});
      }
    }
  EXPECT_EQ(sliced.model_instructions[1].core_instrs[2].back().input, stored.read);
  hw::config::HwConfig matrix_only = hw;
  // Only fp8 is offered, so there is neither a pointwise nor a slice unit.
  matrix_only.features = hw::config::HwFeaturesStatic::from({"fp8"});
  program::Program<BufferId> unit_less = ProgramBuilder::create(matrix_only, Gir{}, std::nullopt, true).program;
  add_reset_timestep_buffer_instrs(unit_less, constants, allocation, matrix_only);
  const auto& advance = unit_less.model_instructions[1].core_instrs[1];
  ASSERT_FALSE(advance.empty());
  // Even so, core 1's single-precision pointer advance uses a pointwise op, as the comment above
  // states.
  EXPECT_TRUE(advance.front().compute_op.template get_if<hw::instr::compute_op::Pointwise<BufferId>>());

  // A buffer whose timesteps do not fill it exactly is a broken invariant.
  oc.buffer_required_sizes[B1] = 5;
  EXPECT_STOP(add_reset_timestep_buffer_instrs(p, constants, allocation, hw), "hold its timesteps exactly");
  // `B2` is a constant buffer, so refilling it must stop.
  EXPECT_STOP(reset_program_timestep_buffer_reinit(constants, allocation, hw, p, Location::compute(1), B2),
              "only call on timestep buffer");
  // A write-back buffer refilled from another core's constant.
  constants.timestep_buffer_constants[{own, 1}] = {2, stored};
  EXPECT_STOP(reset_program_timestep_buffer_reinit(constants, allocation, hw, p, Location::compute(1), B0),
              "can only be refilled by its own core");
}

TEST(StateResetInstructions, AccumulatorReloads) {
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 4);
  accumulators::AccumulatorAllocation acc;
  // Core 1 keeps a reset copy at row 7 of 5 values for accumulator row 2.
  acc.accum_initial_values = {{}, {{7, nd::Array<float>::vector({1, 2, 3, 4, 5})}}};
  acc.core_accum_addr_to_reset_addr = {{}, {{2, 7}}};
  program::Program<BufferId> without = ProgramBuilder::create(hw, Gir{}, std::nullopt, false).program;
  // A reset copy without a state-reset model must stop.
  EXPECT_STOP(add_reset_accumulator_instrs(without, acc, hw, false), "accumulator reset copies without a state-reset model");

  program::Program<BufferId> p = ProgramBuilder::create(hw, Gir{}, std::nullopt, true).program;
  add_reset_accumulator_instrs(p, acc, hw, true);
  const auto& list = p.model_instructions[1].core_instrs[1];
  ASSERT_EQ(list.size(), 1u);
  // 5 values in blocks of 4 need 2 blocks.
  EXPECT_EQ(list[0].len, 2u);
  EXPECT_TRUE(list[0].input.is_zeros() && list[0].destinations.empty());
  const auto* m = list[0].compute_op.get_if<hw::instr::compute_op::MxV>();
  ASSERT_NE(m, nullptr);
  // An identity matrix op on a zero input accumulates row 7 into row 2, incrementing both rows, to
  // restore the state.
  EXPECT_TRUE(m->identity && m->incr_accumulate_with && m->incr_accumulate_into);
  EXPECT_EQ(m->accumulate_with, std::optional<std::size_t>(7));
  EXPECT_EQ(m->accumulate_into, std::optional<std::size_t>(2));
  EXPECT_TRUE(p.model_instructions[1].core_instrs[0].empty());

  // The mapping to row 7 remains but its values are gone, so the reload must stop.
  acc.accum_initial_values[1].clear();
  EXPECT_STOP(add_reset_accumulator_instrs(p, acc, hw, true), "allocate_reset_accumulators should do this");
}

TEST(StateResetInstructions, DynamicWeightRewrite) {
  for (const DynamicWeightOrder order : {DynamicWeightOrder::RowWise, DynamicWeightOrder::ColWise}) {
    DynamicWeightFixture f(nd::Array<float>::full({2, 4}, 1.0f), order, {1});
    const bool row_wise = order == DynamicWeightOrder::RowWise;
    ProgramBuilder b = ProgramBuilder::create(f.hw, f.t.gir, std::nullopt, true);
    // The weight is placed at address 5 on core 1, which every write must use.
    b.core_weights[1][f.weight] = PlacedWeight{false, false, 5};
    ResetProgramConstantAllocations constants;
    const ConstantRead line{InputRead<BufferId>::Tensor{B0, Tag::absent(1), ReadMode::Offset{0}, true, ReadCondition::Wait}, 1};
    // Recorded: one line; the padded count is one block of lines (4).
    constants.weight_constants[{f.weight, 1}] = {line};
    add_reset_weight_instrs(b, f.t.gir, constants);
    const auto& compute = b.program.model_instructions[1].core_instrs[1];
    const auto& writes = b.program.model_instructions[1].write_instrs[1];
    // Four line writes plus one final wait. Both orders pad to 4 lines because the block size is
    // 4.
    ASSERT_EQ(compute.size(), 5u);
    ASSERT_EQ(writes.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(compute[i].input.is_zeros(), i > 0);
      // The stored line passes the slice unit unchanged; zeros the noop.
      EXPECT_EQ(compute[i].compute_op.get_if<hw::instr::compute_op::Slice>() != nullptr, i == 0) << i;
      EXPECT_EQ(compute[i].destinations[0], Location::compute(1));
      EXPECT_EQ(writes[i].from, WriteFrom::compute(1));
      EXPECT_TRUE(writes[i].write_weights && !writes[i].write_tensor && writes[i].incr_weight_addr);
      EXPECT_EQ(writes[i].weight_addr, 5u);
      // The line index counts up from 0 while the weight address stays at 5 with increment set.
      EXPECT_EQ(writes[i].weight_line, i);
      EXPECT_EQ(writes[i].line_is_row, row_wise);
    }
    // Then the core waits for its write unit's signal.
    EXPECT_TRUE(compute[4].wait_sync && compute[4].input.is_zeros() && compute[4].destinations.empty());
    EXPECT_TRUE(writes[4].signal_sync && writes[4].from == WriteFrom::Zeros && !writes[4].incr_weight_addr);

    // Five lines exceed the weight's padded 4, so the rewrite must stop.
    constants.weight_constants[{f.weight, 1}] = std::vector<ConstantRead>(5, line);
    EXPECT_STOP(add_reset_weight_instrs(b, f.t.gir, constants), "more weight lines than the weight holds");
  }
}

TEST(StateResetInstructions, DummyInputAndOutput) {
  struct Case {
    std::size_t block_size, io_size, padded, blocks;
  };
  // The blocks are the padded IO size divided by the block size: 64/32 = 2, 64/64 = 1 and 48/16 =
  // 3.
  for (const Case& c : {Case{32, 64, 64, 2}, Case{64, 64, 64, 1}, Case{16, 48, 48, 3}}) {
    hw::config::HwConfig hw = hw::config::HwConfig::ip_core(1, c.block_size);
    hw.io_size = c.io_size;
    program::Program<BufferId> p = ProgramBuilder::create(hw, Gir{}, std::nullopt, true).program;
    add_reset_model_input(p, hw);
    add_reset_model_output(p, hw);
    const auto& phase = p.model_instructions[1];
    ASSERT_EQ(phase.io_instrs.size(), 2u);
    // Input and output are both declared with the padded size in Bf16.
    EXPECT_EQ(phase.io_instrs[0], program::IOInstruction::Input({0, 0, 1, c.padded, P::Bf16}));
    EXPECT_EQ(phase.io_instrs[1], program::IOInstruction::Output({0, 0, 1, c.padded, P::Bf16}));
    ASSERT_EQ(phase.input_instrs.size(), 1u);
    // The dummy input is read through buffer `B0` and advances by every block it read.
    EXPECT_EQ(phase.input_instrs[0].read, (InputRead<BufferId>::Tensor{B0, Tag::absent(c.blocks),
                                                                       ReadMode::Advancing{c.blocks}, true,
                                                                       ReadCondition::Wait}));
    // No destinations: the input is read and dropped.
    EXPECT_TRUE(phase.input_instrs[0].destinations.empty());
    ASSERT_EQ(phase.output_instrs.size(), 1u);
    EXPECT_EQ(phase.output_instrs[0].len, c.blocks);
    // The dummy output sends that many zero blocks to the host and is marked last.
    EXPECT_TRUE(phase.output_instrs[0].read.is_zeros() && phase.output_instrs[0].to_host && phase.output_instrs[0].last);
    // Only the state-reset phase gets the dummy IO.
    EXPECT_TRUE(p.model_instructions[0].io_instrs.empty());
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
