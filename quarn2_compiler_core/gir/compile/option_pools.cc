/*
 * Builds the pool a default compile races and expands any pool into the ordered list of allocation
 * algorithms. default_for fills the option lists, scaling two Sum-group strategies with the core
 * count. iter_allocation_algorithm emits a fixed prefix (naive, prioritise-fitting, LRU) whose
 * settings ignore the pool's grid lists, then a grid over those lists.
 */
#include "quarn2_compiler_core/gir/compile/option_pools.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace quarn2_compiler_core::nnir {

using gir::allocation::busy_alloc::SumGroupStrategy;
using gir::compile::AllocationAlgorithm;
using gir::compile::BusyAlgorithm;
using gir::compile::NaiveAlgorithm;

InstrGenOptionsPool InstrGenOptionsPool::default_vm_race() {
  return InstrGenOptionsPool{.variants = {0, 1, 2}, .generate_state_reset = false};
}

VMRaceOptionsPool VMRaceOptionsPool::default_for(const hw::config::HwConfig& config) {
  // With 6 cores the strategies below become all_or_none(12) and even_spread(6, 10).
  const std::uint64_t c = config.num_cores;
  // Sums spread evenly over the cores, at least one group: a configuration
  // without cores still compiles a network without compute, and refuses one
  // with compute in allocation.
  const std::uint64_t groups = std::max<std::uint64_t>(c, 1);
  // The all-or-none limit with no bound; the labels print this exact value as "max".
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return VMRaceOptionsPool{
      .prioritise_fitting = {{.lmc = false, .noc = true}, {.lmc = true, .noc = false}},
      .seeds = {0},
      .unseeded = true,
      .split_mxv_options = {true, false},
      .sum_group_strategies = {SumGroupStrategy::all_or_none(0), SumGroupStrategy::all_or_none(2 * c),
                               SumGroupStrategy::all_or_none(kMax), SumGroupStrategy::greedy(8),
                               SumGroupStrategy::greedy(12), SumGroupStrategy::even_spread(groups, 10)},
      .ws_options = {true, false},
      .instr_gen = InstrGenOptionsPool::default_vm_race(),
      .include_naive = true,
      .include_lru = true,
  };
}

std::vector<AllocationAlgorithm> VMRaceOptionsPool::iter_allocation_algorithm(
    const std::shared_ptr<const gir::allocation::busy_alloc::PriorGirAllocationInfo>& prior) const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<AllocationAlgorithm> out;
  // Naive is raced only without prior information; with it the default pool's 28 algorithms drop
  // to 27.
  if (prior == nullptr && include_naive) out.emplace_back(NaiveAlgorithm{});
  for (const PrioritiseFittingOptions& p : prioritise_fitting) {
    // Each fitting row fixes all-or-none without a limit, ws, splitmxv and one unseeded run; only
    // lmc and noc come from the pool entry.
    out.emplace_back(BusyAlgorithm{.sum_group_strategy = SumGroupStrategy::all_or_none(kMax),
                                   .ws = true,
                                   .fit = true,
                                   .lmc = p.lmc,
                                   .noc = p.noc,
                                   .splitmxv = true,
                                   .seeds = {std::nullopt},
                                   .prior_allocation_info = prior});
  }
  // The LRU row also runs once unseeded and is the only row that sets wws and splitww.
  if (include_lru) {
    out.emplace_back(BusyAlgorithm{.sum_group_strategy = SumGroupStrategy::all_or_none(kMax),
                                   .wws = true,
                                   .lru = true,
                                   .splitmxv = true,
                                   .splitww = true,
                                   .seeds = {std::nullopt},
                                   .prior_allocation_info = prior});
  }
  // The seeds each grid algorithm runs with: unseeded first, then the pool's seeds in order, so
  // {nullopt, 0} by default.
  std::vector<std::optional<std::uint64_t>> seed_list;
  if (unseeded) seed_list.emplace_back(std::nullopt);
  for (const std::uint64_t s : seeds) seed_list.emplace_back(s);
  // An empty seed list drops the whole grid and leaves only the prefix, 4 algorithms on the
  // default pool.
  if (seed_list.empty()) return out;
  // Split is the outer loop and ws the inner one, so every split row precedes every unsplit row,
  // and each strategy runs with ws before without. By default the grid has 2 × 6 × 2 = 24 rows.
  for (const bool split : split_mxv_options) {
    for (const SumGroupStrategy& s : sum_group_strategies) {
      for (const bool ws : ws_options) {
        out.emplace_back(BusyAlgorithm{.sum_group_strategy = s,
                                       .ws = ws,
                                       .splitmxv = split,
                                       .seeds = seed_list,
                                       .prior_allocation_info = prior});
      }
    }
  }
  return out;
}

}  // namespace quarn2_compiler_core::nnir
