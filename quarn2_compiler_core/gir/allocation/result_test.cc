/*
 * Tests AllocationResult: the empty result for zero and three cores, and reading and writing by
 * location, including the host and an out-of-range core. It also checks that a copy owns
 * independent nested tables and that the debug text names fields in map order.
 */
#include "quarn2_compiler_core/gir/allocation/result.h"

#include <gtest/gtest.h>

#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using buffers::BufferId;
using hw::instr::Location;

// A default configuration with only the core count set, which is all that create reads here.
hw::config::HwConfig cores(std::size_t n) {
  hw::config::HwConfig c;
  c.num_cores = n;
  return c;
}

TEST(AllocationResult, EmptyForAConfiguration) {
  const auto none = AllocationResult::create(cores(0));
  EXPECT_TRUE(none.core_allocations.empty());
  EXPECT_EQ(none.output_core_allocations, CoreAllocationResult{});
  EXPECT_TRUE(none.cell_state_cores.empty());
  const auto three = AllocationResult::create(cores(3));
  ASSERT_EQ(three.core_allocations.size(), 3u);
  for (const auto& c : three.core_allocations) EXPECT_EQ(c, CoreAllocationResult{});
}

TEST(AllocationResult, LookupByLocation) {
  auto r = AllocationResult::create(cores(2));
  // A write for compute core 1 lands in core_allocations[1], and a write for the host lands in the
  // output core record; core 0 stays empty.
  r.for_location_mut(Location::compute(1)).buffer_required_sizes[BufferId{0}] = 7;
  r.for_location_mut(Location::Host).buffer_required_sizes[BufferId{0}] = 3;
  EXPECT_EQ(r.core_allocations[1].buffer_required_sizes.at(BufferId{0}), 7u);
  EXPECT_TRUE(r.core_allocations[0].buffer_required_sizes.empty());
  EXPECT_EQ(r.output_core_allocations.buffer_required_sizes.at(BufferId{0}), 3u);
  // Index 2 equals the core count, so the lookup stops.
  EXPECT_THROW((void)r.for_location(Location::compute(2)), base::Stop);
}

TEST(AllocationResult, CopyIsIndependent) {
  auto r = AllocationResult::create(cores(1));
  auto& c = r.core_allocations[0];
  const GirActivationId a{4};
  c.buffer_activations[BufferId{0}] = {{a}, 3};
  c.buffer_activation_offsets[BufferId{0}][{a, 2}] = 10;
  c.buffer_initial_values[BufferId{0}].push_back({a, 1, ActivationInitialValues::constant({1.5f, 2.0f}),
                                                  precision::ActivationPrecision::F32});
  r.cell_state_cores[GirCellStateId{0}] = 0;
  // The copy is taken after nested offsets, initial values and a cell state are set. Later edits
  // to r then show whether the copy shares any of them.
  const AllocationResult copy = r;
  EXPECT_EQ(copy, r);
  c.buffer_activation_offsets[BufferId{0}][{a, 2}] = 11;
  c.buffer_initial_values[BufferId{0}][0].values.values[0] = 9.0f;
  r.cell_state_cores[GirCellStateId{1}] = 0;
  EXPECT_EQ(copy.core_allocations[0].buffer_activation_offsets.at(BufferId{0}).at({a, 2}), 10u);
  EXPECT_EQ(copy.core_allocations[0].buffer_initial_values.at(BufferId{0})[0].values.values[0], 1.5f);
  EXPECT_EQ(copy.cell_state_cores.size(), 1u);
  EXPECT_NE(copy, r);
  // The debug text prints each field name followed by its map, with buffer ids and initial values
  // in key order.
  EXPECT_NE(copy.debug().find("buffer_initial_values: {BufferId(0): [(GirActivationId(4), 1, "), std::string::npos)
      << copy.debug();
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
