/*
 * Unit tests for Program and InitialDataMemoryElem. A specialization of
 * cycle_summary_per_inference for Program<TensorIndex> replaces the VM engine, so
 * cycle_count_per_inference can be checked against numbers derived directly from its VmOptions and
 * back_to_back arguments. Table-driven tests feed find_or_add_clamp and the accumulator
 * address-space queries a sequence of inputs and compare each result. Small helpers, weight_write
 * and accum, build the write and MxV instructions that the tests place into setup and model
 * phases.
 */
#include "quarn2_compiler_core/program/program.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"

namespace quarn2_compiler_core::program {

// Stands in for the VM engine, which provides this in programs that run: a
// summary that shows the arguments it was given, and an error for model 1.
template <>
base::Result<hw::vm::CycleSummary> Program<hw::instr::TensorIndex>::cycle_summary_per_inference(
    std::size_t model_index, const hw::vm::VmOptions& vm_options, bool back_to_back) const {
  // Only model 0 exists in the programs these tests create, so index 1 yields the error whose text
  // CycleCountPerInference compares exactly.
  if (model_index == 1) return base::error("Model index 1 out of bounds for program with 1 models");
  // Each field depends on an argument, so a caller can see what was passed. With
  // output_buffer_capacity 64 the fourth field is 164. With write_queue_capacity 32 and
  // back_to_back set, the fifth is 200 + 32 + 1000 = 1232.
  return hw::vm::CycleSummary{1, 2, 3, 100 + vm_options.output_buffer_capacity,
                              200 + vm_options.write_queue_capacity + (back_to_back ? 1000 : 0)};
}

namespace {

using namespace hw::instr;
using hw::config::HwConfig;
using hw::core::ClampConfig;
using gir::allocation::buffers::BufferId;

// Infinite and NaN bounds exercise the equality used when searching the clamp table.
const float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(Program, NewAndEmpty) {
  const HwConfig hw = HwConfig::ip_core(3, 32);
  const auto created = Program<>::create(hw);
  EXPECT_EQ(created.cores.size(), 3u);
  // create gives one empty instruction list per core, both in setup and in its single model phase.
  EXPECT_EQ(created.setup, PhaseInstructions<>::create(3));
  EXPECT_EQ(created.model_instructions, std::vector{PhaseInstructions<>::create(3)});
  EXPECT_TRUE(created.initial_data.empty());
  EXPECT_TRUE(created.output_core_tensor_descriptors.empty());
  EXPECT_EQ(created.metadata.version.display(), "28.0.2");
  EXPECT_TRUE(created.metadata.models_metadata.empty());
  EXPECT_FALSE(created.metadata.program_properties.permissive_compatibility);
  EXPECT_EQ(created.hw_config().name, hw.name);

  // empty, unlike create, has no model phase and takes its setup from empty_setup_phase.
  const auto empty = Program<BufferId>::empty(hw);
  EXPECT_EQ(empty.cores.size(), 3u);
  EXPECT_TRUE(empty.model_instructions.empty());
  EXPECT_EQ(empty.setup, PhaseInstructions<BufferId>::empty_setup_phase(hw));
  // Both constructors start from the same metadata.
  EXPECT_EQ(empty.metadata, created.metadata);
}

TEST(Program, FindOrAddClamp) {
  HwConfig hw = HwConfig::ip_core(2, 32);
  // With a depth of 4, the sixth step fills the table exactly, so the next new clamp must fail.
  hw.clamp_store_depth = 4;
  auto p = Program<BufferId>::create(hw);
  const struct {
    ClampConfig clamp;
    std::size_t position;
    std::size_t table_len;
  } steps[] = {
      {{0.0f, 1.0f, false}, 0, 1},
      {{-inf, inf, false}, 1, 2},
      {{-0.0f, 1.0f, false}, 0, 2},  // -0.0 matches 0.0
      {{0.0f, 1.0f, true}, 2, 3},    // another precision is another entry
      {{-inf, inf, false}, 1, 3},
      {{nan, 1.0f, false}, 3, 4},    // a NaN bound never matches
  };
  // Each step checks the index returned and the table size after it. The six steps add at 0 and 1,
  // then find 0 again because -0.0 == 0.0. They add at 2 for the other precision flag, find 1, and
  // add at 3 because NaN compares unequal even to itself.
  for (const auto& s : steps) {
    EXPECT_EQ(p.find_or_add_clamp(1, s.clamp), s.position);
    EXPECT_EQ(p.cores[1].clamps.size(), s.table_len);
  }
  // Clamps go only into the table of the core asked for.
  EXPECT_TRUE(p.cores[0].clamps.empty());
  EXPECT_EQ(p.find_or_add_clamp(1, ClampConfig{0.0f, 1.0f, true}), 2u);  // a full table still finds
  // A NaN bound can never be found, so this call must add a new entry and fails on 4 < 4.
  EXPECT_STOP(p.find_or_add_clamp(1, ClampConfig{nan, 1.0f, false}),
              "assertion `left < right` failed: adding clamp would exceed clamp store depth on core 1\n  left: 4\n "
              "right: 4");
  // The failed add leaves the table as it was.
  EXPECT_EQ(p.cores[1].clamps.size(), 4u);
  // Core 2 does not exist in a two-core program.
  EXPECT_STOP(p.find_or_add_clamp(2, ClampConfig{}), "index out of bounds");
}

// A host write of len blocks into weight memory starting at addr; incr selects whether the address
// advances per block.
WriteInstr<std::size_t> weight_write(std::size_t addr, std::size_t len, bool incr) {
  WriteInstr<std::size_t> w;
  w.from = WriteFrom::Host;
  w.len = len;
  w.write_weights = true;
  w.incr_weight_addr = incr;
  w.weight_addr = addr;
  return w;
}

TEST(Program, DynamicWeightAddresses) {
  auto p = Program<>::create(HwConfig::ip_core(2, 32));
  EXPECT_TRUE(p.dynamic_weight_addresses(0).empty());
  // Setup writes count as well as model-phase writes.
  p.setup.write_instrs[0] = {weight_write(10, 3, true)};
  auto tensor_only = weight_write(50, 2, true);
  tensor_only.write_weights = false;
  tensor_only.write_tensor = true;
  p.model_instructions[0].write_instrs[0] = {weight_write(20, 3, false), tensor_only, weight_write(11, 2, true)};
  // 10 with len 3 and incr gives 10, 11 and 12, and 20 without incr gives only 20. 11 with len 2
  // adds 11 and 12 again, which the set merges. The tensor-only write adds nothing.
  EXPECT_EQ(p.dynamic_weight_addresses(0), (std::unordered_set<std::size_t>{10, 11, 12, 20}));
  EXPECT_TRUE(p.dynamic_weight_addresses(1).empty());
  EXPECT_STOP(p.dynamic_weight_addresses(2), "index out of bounds");
}

// An MxV instruction of len blocks whose accumulator read (with) and write (into) addresses are
// optional and each either fixed or advancing.
CoreInstr<std::size_t> accum(std::size_t len, std::optional<std::size_t> with, bool incr_with,
                             std::optional<std::size_t> into, bool incr_into) {
  CoreInstr<std::size_t> i;
  i.len = len;
  compute_op::MxV m;
  m.accumulate_with = with;
  m.incr_accumulate_with = incr_with;
  m.accumulate_into = into;
  m.incr_accumulate_into = incr_into;
  i.compute_op = m;
  i.output_tag = tag::Tag::absent(len);
  return i;
}

// Each case lists core 0's instructions for each model phase, and results are checked for core 0
// only. For example, the largest-of-the-phases case expects a bias space of 9, one past the
// highest read address 8 of its second phase.
TEST(Program, AccumulatorAddressSpaces) {
  const struct {
    const char* name;
    std::vector<std::vector<CoreInstr<std::size_t>>> phases;  // core 0 of each model phase
    std::size_t bias, non_ephemeral, ephemeral;
  } cases[] = {
      {"read before write", {{accum(1, 5, false, std::nullopt, false), accum(1, std::nullopt, false, 5, false)}}, 0,
       6, 0},
      {"write before read", {{accum(1, std::nullopt, false, 5, false), accum(1, 5, false, std::nullopt, false)}}, 0,
       0, 6},
      {"bias range read into other addresses", {{accum(4, 0, true, 10, true)}}, 4, 4, 10},
      {"fixed bias address", {{accum(4, 3, false, 10, true)}}, 4, 4, 10},
      {"only the last read address is tested",
       {{accum(2, std::nullopt, false, 0, false), accum(2, 0, true, std::nullopt, false)}}, 0, 2, 0},
      {"largest of the phases",
       {{accum(1, 2, false, std::nullopt, false)}, {accum(2, 7, true, 20, false)}}, 9, 9, 12},
      {"pointwise instructions do not count", {{}}, 0, 0, 0},
  };
  const HwConfig hw = HwConfig::ip_core(2, 32);
  for (const auto& c : cases) {
    auto p = Program<>::empty(hw);
    for (const auto& list : c.phases) {
      auto phase = PhaseInstructions<>::create(2);
      phase.core_instrs[0] = list;
      // Every phase also gets a pointwise instruction on core 0 and an accumulate at addresses 30
      // and 40 on core 1; neither may change core 0's results.
      CoreInstr<std::size_t> pw;
      pw.compute_op = compute_op::Pointwise<std::size_t>{};
      phase.core_instrs[0].push_back(pw);
      phase.core_instrs[1] = {accum(3, 30, true, 40, true)};
      p.model_instructions.push_back(phase);
    }
    // The setup phase never counts.
    p.setup.core_instrs[0].push_back(accum(1, 100, false, 200, false));
    EXPECT_EQ(p.bias_accumulator_address_space(0), c.bias) << c.name;
    EXPECT_EQ(p.non_ephemeral_accumulator_address_space(0), c.non_ephemeral) << c.name;
    EXPECT_EQ(p.ephemeral_accumulator_address_space(0), c.ephemeral) << c.name;
  }
  // A program with no model phases reports zero for all three spaces.
  const auto none = Program<>::empty(hw);
  EXPECT_EQ(none.bias_accumulator_address_space(0), 0u);
  EXPECT_EQ(none.non_ephemeral_accumulator_address_space(0), 0u);
  EXPECT_EQ(none.ephemeral_accumulator_address_space(0), 0u);
  // create makes two cores here, so core 5 is out of range.
  EXPECT_STOP(Program<>::create(hw).bias_accumulator_address_space(5), "index out of bounds");
}

TEST(Program, CoreInstrsMutVisitsSetupThenModels) {
  auto p = Program<>::create(HwConfig::ip_core(2, 32));
  p.model_instructions.push_back(PhaseInstructions<>::create(2));
  // accumulate_into values 1 to 4 number the core 1 instructions in the order setup, model 0,
  // model 1, so the recorded list shows the visiting order.
  p.setup.core_instrs[1] = {accum(1, std::nullopt, false, 1, false)};
  p.model_instructions[0].core_instrs[1] = {accum(1, std::nullopt, false, 2, false)};
  p.model_instructions[1].core_instrs[1] = {accum(1, std::nullopt, false, 3, false),
                                            accum(1, std::nullopt, false, 4, false)};
  // This core 0 instruction must not be visited, so its weight_addr stays 0.
  p.model_instructions[1].core_instrs[0] = {accum(1, std::nullopt, false, 9, false)};
  std::vector<std::size_t> order;
  for (CoreInstr<std::size_t>& i : p.core_instrs_mut(1)) {
    // Every core 1 instruction here comes from accum, so the MxV pointer is non-null.
    auto& m = *i.compute_op.get_if<compute_op::MxV>();
    order.push_back(*m.accumulate_into);
    // Writing through the reference checks that the visited instructions are the program's own
    // rather than copies.
    m.weight_addr = 77;
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 2, 3, 4}));
  EXPECT_EQ(p.model_instructions[1].core_instrs[1][1].compute_op.get_if<compute_op::MxV>()->weight_addr, 77u);
  EXPECT_EQ(p.model_instructions[1].core_instrs[0][0].compute_op.get_if<compute_op::MxV>()->weight_addr, 0u);
}

TEST(Program, CombineThenSplitEveryPhase) {
  HwConfig hw = HwConfig::ip_core(1, 32);
  auto p = Program<>::empty(hw);
  p.model_instructions.push_back(PhaseInstructions<>::create(1));
  WriteInstr<std::size_t> w;
  w.write_tensor = true;
  w.len = 3;
  // Setup gets three writes of 3 blocks and the model phase two; combine_instrs_mut merges each
  // list into one write.
  p.setup.write_instrs[0] = {w, w, w};
  p.model_instructions[0].write_instrs[0] = {w, w};
  p.combine_instrs_mut();
  EXPECT_EQ(p.setup.write_instrs[0].size(), 1u);
  EXPECT_EQ(p.model_instructions[0].write_instrs[0].size(), 1u);
  // split_by_block takes the program by value, so p is moved. Blocks of 4 cut the merged 9-block
  // setup write into 4, 4 and 1, and the 6-block model write into two pieces.
  auto split = std::move(p).split_by_block(4);
  std::vector<std::size_t> lens;
  for (const auto& x : split.setup.write_instrs[0]) lens.push_back(x.len);
  EXPECT_EQ(lens, (std::vector<std::size_t>{4, 4, 1}));
  EXPECT_EQ(split.model_instructions[0].write_instrs[0].size(), 2u);
  // The split program's setup input list holds only the setup-done instruction.
  EXPECT_EQ(split.setup.input_instrs, std::vector{InputInstr<std::size_t>::new_setup_done()});
}

TEST(Program, CopySharesWeightArrays) {
  auto p = Program<>::create(HwConfig::ip_core(1, 32));
  p.cores[0].weight_blocks.push_back(
      hw::core::WeightBlockType<float>::Bf16{hw::core::WeightBlock<float>(nd::Array<float>::zeros({32, 32}))});
  // Copying the program must share the weight array, not duplicate it.
  auto copy = p;
  auto& mine = std::get<hw::core::WeightBlockType<float>::Bf16>(copy.cores[0].weight_blocks[0].block).block;
  const auto& theirs = p.cores[0].weight_blocks[0].bf16()->block;
  EXPECT_TRUE(mine.shares_with(theirs));
  // make_mut gives the copy its own storage before the write, so the original still reads 0.
  mine.make_mut().data_mut()[0] = 1.0f;
  EXPECT_EQ(theirs.get().data()[0], 0.0f);
}

TEST(Program, CycleCountPerInference) {
  const auto p = Program<>::create(HwConfig::ip_core(1, 32));
  const hw::vm::VmOptions options{64, 32};
  // With back_to_back false the count is the fourth summary field, 100 + 64.
  EXPECT_EQ(p.cycle_count_per_inference(0, options, false).value(), 164u);  // last_output
  // With back_to_back true the count is the fifth field, 200 + 32 + 1000.
  EXPECT_EQ(p.cycle_count_per_inference(0, options, true).value(), 1232u);  // last_cycle
  const auto err = p.cycle_count_per_inference(1, options, true);
  ASSERT_FALSE(err);
  // The summary's error passes through unchanged.
  EXPECT_EQ(err.error().message(), "Model index 1 out of bounds for program with 1 models");
}

TEST(InitialDataMemoryElem, Kinds) {
  using E = InitialDataMemoryElem;
  EXPECT_EQ(E::SingleLower(0x1234).kind(), E::Kind::SingleLower);
  EXPECT_EQ(E::SingleUpper(7).word(), 7u);
  EXPECT_EQ(E::Half(1.5f).half(), 1.5f);
  EXPECT_EQ(E::Word(0).debug(), "Word(0)");
  EXPECT_EQ(E::Half(2.0f).debug(), "Half(2.0)");
  // Same payload but different kinds compare unequal, so the kind takes part in equality.
  EXPECT_NE(E::SingleUpper(1), E::SingleLower(1));
}

}  // namespace
}  // namespace quarn2_compiler_core::program
