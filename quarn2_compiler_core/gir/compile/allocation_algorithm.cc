/*
 * Derives from an AllocationAlgorithm its user-facing label and the pass-pipeline options it
 * needs. It also decides whether two algorithms allocate alike and which distinct pipelines a set
 * of algorithms needs. Each function branches on whether busy() returns null (naive) or a
 * BusyAlgorithm.
 */
#include "quarn2_compiler_core/gir/compile/allocation_algorithm.h"

#include <fmt/format.h>

#include <algorithm>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"

namespace quarn2_compiler_core::gir::compile {

std::string AllocationAlgorithm::strategy_label() const {
  const BusyAlgorithm* b = busy();
  if (b == nullptr) return "naive";
  std::string label = "busy";
  // The order is fixed, whatever order the flags were set in, so equal flag sets give equal
  // labels: fit, ws and noc set gives "busy+fit+ws+noc+sum-" followed by the strategy name.
  const std::pair<bool, const char*> pieces[] = {
      {b->fit, "fit"}, {b->lru, "lru"}, {b->ws, "ws"}, {b->wws, "wws"}, {b->lmc, "lmc"},
      {b->splitmxv, "splitmxv"}, {b->splitww, "splitww"}, {b->noc, "noc"},
  };
  for (const auto& [set, piece] : pieces) {
    if (set) label += fmt::format("+{}", piece);
  }
  return label + "+sum-" + b->sum_group_strategy.name();
}

HandleGirOptions AllocationAlgorithm::handle_gir_options() const {
  const BusyAlgorithm* b = busy();
  if (b == nullptr) return {};
  return HandleGirOptions{.split_mxvs = b->splitmxv, .split_weight_writes = b->splitww};
}

bool allocates_alike(const AllocationAlgorithm& a, const AllocationAlgorithm& b,
                     const allocation::busy_alloc::OptionsInEffect& effect) {
  const BusyAlgorithm* x = a.busy();
  const BusyAlgorithm* y = b.busy();
  // Two naive algorithms are alike, and a naive algorithm is never alike to a busy one.
  if (x == nullptr || y == nullptr) return x == y;
  // The pipeline flags, seeds, prior info, wws, lru and noc are always compared; sum group, fit,
  // lmc and ws are compared only when effect marks them as in effect. Prior info is compared as
  // shared_ptr, that is, by pointer.
  return x->splitmxv == y->splitmxv && x->splitww == y->splitww && x->seeds == y->seeds &&
         x->prior_allocation_info == y->prior_allocation_info && x->wws == y->wws && x->lru == y->lru &&
         x->noc == y->noc && (!effect.sum_group_strategy || x->sum_group_strategy == y->sum_group_strategy) &&
         (!effect.fit || x->fit == y->fit) && (!effect.lmc || x->lmc == y->lmc) && (!effect.ws || x->ws == y->ws);
}

std::vector<HandleGirOptions> distinct_pipelines(std::span<const AllocationAlgorithm> algorithms) {
  std::vector<HandleGirOptions> out;
  for (const AllocationAlgorithm& a : algorithms) {
    const HandleGirOptions o = a.handle_gir_options();
    // A linear search keeps each pipeline at its first-requested position and drops later repeats.
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::compile
