/*
 * Checks the default pool's race order, seed lists and requested pass pipelines on six cores. It
 * also checks how prior information, extra seeds and an empty seed list change the expansion, and
 * the exact text of the strategy labels.
 */
#include "quarn2_compiler_core/gir/compile/option_pools.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/prior_info.h"

namespace quarn2_compiler_core::nnir {
namespace {

using gir::allocation::busy_alloc::SumGroupStrategy;
using gir::compile::AllocationAlgorithm;
using gir::compile::BusyAlgorithm;

std::vector<std::string> labels(const std::vector<AllocationAlgorithm>& algorithms) {
  std::vector<std::string> out;
  for (const auto& a : algorithms) out.push_back(a.strategy_label());
  return out;
}

TEST(OptionPools, DefaultSequenceOnSixCores) {
  const auto config = hw::config::HwConfig::ip_core(6, 32);
  const auto algorithms = VMRaceOptionsPool::default_for(config).iter_allocation_algorithm(nullptr);
  // Naive, the two fitting rows and the LRU row come first. Then comes the split half of the grid:
  // six strategies, the core-scaled ones using 2 × 6 = 12 and an even spread over 6 groups, each
  // run with ws and then without.
  const std::vector<std::string> first16 = {
      "naive",
      "busy+fit+ws+splitmxv+noc+sum-allornone-max",
      "busy+fit+ws+lmc+splitmxv+sum-allornone-max",
      "busy+lru+wws+splitmxv+splitww+sum-allornone-max",
      "busy+ws+splitmxv+sum-allornone-0",
      "busy+splitmxv+sum-allornone-0",
      "busy+ws+splitmxv+sum-allornone-12",
      "busy+splitmxv+sum-allornone-12",
      "busy+ws+splitmxv+sum-allornone-max",
      "busy+splitmxv+sum-allornone-max",
      "busy+ws+splitmxv+sum-greedy-8",
      "busy+splitmxv+sum-greedy-8",
      "busy+ws+splitmxv+sum-greedy-12",
      "busy+splitmxv+sum-greedy-12",
      "busy+ws+splitmxv+sum-evenspread-6-10",
      "busy+splitmxv+sum-evenspread-6-10",
  };
  std::vector<std::string> want = first16;
  // The unsplit half repeats rows 4 to 15 without "+splitmxv", giving 16 + 12 = 28 labels.
  for (std::size_t row = 4; row < 16; ++row) {
    std::string l = first16[row];
    l.erase(l.find("+splitmxv"), std::string("+splitmxv").size());
    want.push_back(l);
  }
  EXPECT_EQ(labels(algorithms), want);

  // Rows 2 to 4 run once unseeded; the grid runs unseeded and with seed 0.
  using Seeds = std::vector<std::optional<std::uint64_t>>;
  // Starts at 1, past the naive row.
  for (std::size_t i = 1; i < algorithms.size(); ++i) {
    const BusyAlgorithm* b = algorithms[i].busy();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->seeds, i < 4 ? Seeds{std::nullopt} : (Seeds{std::nullopt, 0})) << i;
  }
  // The pass pipeline each row asks for: three distinct ones, first asked
  // by the naive, the prioritise-fitting and the LRU rows.
  EXPECT_EQ(algorithms[0].handle_gir_options(), (gir::compile::HandleGirOptions{false, false}));
  EXPECT_EQ(algorithms[1].handle_gir_options(), (gir::compile::HandleGirOptions{true, false}));
  EXPECT_EQ(algorithms[3].handle_gir_options(), (gir::compile::HandleGirOptions{true, true}));
  // Row 20 lies in the grid's unsplit half (rows 16 to 27) and asks for the same pipeline as the
  // naive row.
  EXPECT_EQ(algorithms[20].handle_gir_options(), (gir::compile::HandleGirOptions{false, false}));
}

TEST(OptionPools, TheRaceRunsEachPipelineOnceInFirstAskedOrder) {
  using gir::compile::HandleGirOptions;
  const auto config = hw::config::HwConfig::ip_core(6, 32);
  const VMRaceOptionsPool pool = VMRaceOptionsPool::default_for(config);
  EXPECT_EQ(gir::compile::distinct_pipelines(pool.iter_allocation_algorithm(nullptr)),
            (std::vector<HandleGirOptions>{{false, false}, {true, false}, {true, true}}));
  // Without the naive allocator the unsplit pipeline is first asked for by
  // the grid's second half.
  const auto prior = std::make_shared<const gir::allocation::busy_alloc::PriorGirAllocationInfo>(
      gir::allocation::busy_alloc::PriorGirAllocationInfo::create(config));
  // With prior information the list opens with the fitting rows, so their pipeline leads. The
  // unsplit pipeline first appears at index 15, where the grid's unsplit half begins.
  EXPECT_EQ(gir::compile::distinct_pipelines(pool.iter_allocation_algorithm(prior)),
            (std::vector<HandleGirOptions>{{true, false}, {true, true}, {false, false}}));
}

TEST(OptionPools, PoolVariations) {
  const auto config = hw::config::HwConfig::ip_core(2, 32);
  const auto prior = std::make_shared<const gir::allocation::busy_alloc::PriorGirAllocationInfo>(
      gir::allocation::busy_alloc::PriorGirAllocationInfo::create(config));

  VMRaceOptionsPool pool = VMRaceOptionsPool::default_for(config);
  // 1 naive + 2 fitting + 1 LRU + 2 splits × 6 strategies × 2 ws settings = 28. The core count
  // changes only the strategy sizes, not the count.
  EXPECT_EQ(pool.iter_allocation_algorithm(nullptr).size(), 28u);

  // With prior information the naive allocator drops out and every busy
  // algorithm carries the record.
  const auto with_prior = pool.iter_allocation_algorithm(prior);
  ASSERT_EQ(with_prior.size(), 27u);
  for (const auto& a : with_prior) {
    ASSERT_NE(a.busy(), nullptr);
    EXPECT_EQ(a.busy()->prior_allocation_info, prior);
  }

  VMRaceOptionsPool seeded = pool;
  // s[1] is a fitting row and keeps its single unseeded run; s[4] is the first grid row and takes
  // the unseeded run plus both added seeds.
  seeded.seeds = {1, 2};
  const auto s = seeded.iter_allocation_algorithm(nullptr);
  EXPECT_EQ(s[1].busy()->seeds, (std::vector<std::optional<std::uint64_t>>{std::nullopt}));
  EXPECT_EQ(s[4].busy()->seeds, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, 2}));

  VMRaceOptionsPool no_grid = pool;
  no_grid.seeds.clear();
  no_grid.unseeded = false;
  // With no unseeded run and no seeds, only naive, the two fitting rows and LRU remain.
  EXPECT_EQ(labels(no_grid.iter_allocation_algorithm(nullptr)).size(), 4u);
}

TEST(OptionPools, Labels) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(AllocationAlgorithm(BusyAlgorithm{.sum_group_strategy = SumGroupStrategy::greedy(8)}).strategy_label(),
            "busy+sum-greedy-8");
  // Only the exact maximum prints as "max"; one below it prints in decimal.
  EXPECT_EQ(AllocationAlgorithm(BusyAlgorithm{.sum_group_strategy = SumGroupStrategy::all_or_none(kMax - 1)})
                .strategy_label(),
            "busy+sum-allornone-18446744073709551614");
  // Only the flags that are set appear, in a fixed label order that differs from the order of the
  // fields.
  EXPECT_EQ(AllocationAlgorithm(BusyAlgorithm{.sum_group_strategy = SumGroupStrategy::even_spread(3, 10),
                                              .ws = true, .wws = true, .fit = true, .lmc = true, .lru = true,
                                              .noc = true, .splitmxv = true, .splitww = true})
                .strategy_label(),
            "busy+fit+lru+ws+wws+lmc+splitmxv+splitww+noc+sum-evenspread-3-10");
  EXPECT_EQ(InstrGenOptionsPool::default_vm_race().variants, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_FALSE(InstrGenOptionsPool::default_vm_race().generate_state_reset);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
