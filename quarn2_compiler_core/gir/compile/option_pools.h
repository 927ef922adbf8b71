// What a compile races: the pool of race options and its expansion into the
// ordered sequence of allocation algorithms. The order matters: among equally
// good candidates the race keeps the earliest.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/sum_groups.h"
#include "quarn2_compiler_core/gir/compile/allocation_algorithm.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::nnir {

// One prioritise-fitting busy algorithm.
struct PrioritiseFittingOptions {
  bool lmc = false;
  bool noc = false;
};

// The instruction-generation options raced for each allocation: one per
// weight-layout variant, in list order.
struct InstrGenOptionsPool {
  std::vector<std::uint8_t> variants;
  bool generate_state_reset = false;

  // Variants [0, 1, 2], no state reset.
  static InstrGenOptionsPool default_vm_race();
};

struct VMRaceOptionsPool {
  std::vector<PrioritiseFittingOptions> prioritise_fitting;
  std::vector<std::uint64_t> seeds;
  bool unseeded = false;
  std::vector<bool> split_mxv_options;
  std::vector<gir::allocation::busy_alloc::SumGroupStrategy> sum_group_strategies;
  std::vector<bool> ws_options;
  InstrGenOptionsPool instr_gen;
  bool include_naive = false;
  bool include_lru = false;

  // The pool every default compile races; the Sum-group sizes scale with the
  // configuration's core count.
  static VMRaceOptionsPool default_for(const hw::config::HwConfig& config);

  // Every algorithm of the pool, in race order: naive (only without prior
  // information), the prioritise-fitting ones, the LRU one, then every
  // (split, Sum-group strategy, ws) combination with the seed list. Each busy
  // algorithm carries `prior`.
  std::vector<gir::compile::AllocationAlgorithm> iter_allocation_algorithm(
      const std::shared_ptr<const gir::allocation::busy_alloc::PriorGirAllocationInfo>& prior) const;
};

}  // namespace quarn2_compiler_core::nnir
