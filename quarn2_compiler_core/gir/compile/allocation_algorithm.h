// The allocation strategies a compile races against each other, and their
// labels (what a user sees as the winning strategy).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/sum_groups.h"
#include "quarn2_compiler_core/gir/compile/handle.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {
struct PriorGirAllocationInfo;
struct OptionsInEffect;
}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc

namespace quarn2_compiler_core::gir::compile {

struct NaiveAlgorithm {};

struct BusyAlgorithm {
  allocation::busy_alloc::SumGroupStrategy sum_group_strategy = allocation::busy_alloc::SumGroupStrategy::all_or_none(0);
  // Scheduler flags.
  bool ws = false;
  bool wws = false;
  bool fit = false;
  bool lmc = false;
  bool lru = false;
  bool noc = false;
  // Pass-pipeline flags.
  bool splitmxv = false;
  bool splitww = false;
  // The scheduler runs once per entry; an absent seed runs it without a
  // random generator.
  std::vector<std::optional<std::uint64_t>> seeds = {};
  // What earlier models of a multi-model program placed; shared read-only
  // between the algorithms of one race.
  std::shared_ptr<const allocation::busy_alloc::PriorGirAllocationInfo> prior_allocation_info = nullptr;
};

class AllocationAlgorithm {
 public:
  AllocationAlgorithm(NaiveAlgorithm n) : v_(n) {}               // NOLINT(google-explicit-constructor)
  AllocationAlgorithm(BusyAlgorithm b) : v_(std::move(b)) {}     // NOLINT(google-explicit-constructor)

  bool is_naive() const { return std::holds_alternative<NaiveAlgorithm>(v_); }
  const BusyAlgorithm* busy() const { return std::get_if<BusyAlgorithm>(&v_); }

  // "naive", or "busy" with the set flags in a fixed order and the Sum-group
  // policy, joined with "+": "busy+fit+ws+splitmxv+noc+sum-allornone-max".
  std::string strategy_label() const;

  // The pass pipeline this algorithm needs: nothing split for the naive
  // allocator; the busy one's splitmxv and splitww flags.
  HandleGirOptions handle_gir_options() const;

 private:
  std::variant<NaiveAlgorithm, BusyAlgorithm> v_;
};

// Whether `a` and `b` allocate the network of their common pipeline alike,
// given the options that network leaves in effect: both naive, or both busy
// with the same pipeline, seeds, prior allocations and scheduler flags, the
// fields the network leaves idle apart.
bool allocates_alike(const AllocationAlgorithm& a, const AllocationAlgorithm& b,
                     const allocation::busy_alloc::OptionsInEffect& effect);

// The pass pipelines a race over `algorithms` needs: each distinct one once,
// in the order the algorithms first ask for it.
std::vector<HandleGirOptions> distinct_pipelines(std::span<const AllocationAlgorithm> algorithms);

}  // namespace quarn2_compiler_core::gir::compile
