/*
 * Merges and compares records of weights already placed on the cores. same_slot decides whether
 * two slots hold equal contents. combine uses it to refuse one id naming different weights, then
 * unions each core's set. Equality uses it entry by entry, in id order.
 */
#include "quarn2_compiler_core/gir/allocation/busy_alloc/prior_info.h"

#include <ranges>

#include "base/debug.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

// A static a matches only a static b. Otherwise both must be dynamic with equal block size, input
// size, output size and order, so an a that is neither never matches.
bool same_slot(const weights::WeightSlot& a, const weights::WeightSlot& b) {
  if (const auto* sa = a.as_static()) {
    const auto* sb = b.as_static();
    return sb != nullptr && sa->same_matrix(*sb);
  }
  const auto* da = a.as_dynamic();
  const auto* db = b.as_dynamic();
  return da != nullptr && db != nullptr && da->block_size == db->block_size && da->input_size == db->input_size &&
         da->output_size == db->output_size && da->order == db->order;
}

PriorGirAllocationInfo PriorGirAllocationInfo::create(const hw::config::HwConfig& config) {
  PriorGirAllocationInfo info;
  info.core_weights.resize(config.num_cores);
  return info;
}

// Stops at the first conflicting id in other's order, and an equal id takes other's slot. Each
// core's set then gains other's ids; for example, {7} on core 1 and {7} on core 2 both stay.
base::Result<PriorGirAllocationInfo> PriorGirAllocationInfo::combine(PriorGirAllocationInfo other) && {
  for (auto& [id, slot] : other.weights) {
    auto it = weights.find(id);
    if (it != weights.end()) {
      if (!same_slot(it->second, slot))
        return base::error("Conflicting weights associated with weight id " + id.debug());
      it->second = std::move(slot);
    } else {
      weights.emplace(id, std::move(slot));
    }
  }
  if (core_weights.size() != other.core_weights.size()) return base::error("The number of cores should match");
  for (std::size_t i = 0; i < core_weights.size(); ++i) core_weights[i].merge(other.core_weights[i]);
  return std::move(*this);
}

bool operator==(const PriorGirAllocationInfo& a, const PriorGirAllocationInfo& b) {
  return a.core_weights == b.core_weights &&
         std::ranges::equal(a.weights, b.weights, [](const auto& x, const auto& y) {
           return x.first == y.first && same_slot(x.second, y.second);
         });
}

std::string PriorGirAllocationInfo::debug() const {
  return base::DebugStruct("PriorGirAllocationInfo")
      .field("weights", weights)
      .field("core_weights", core_weights)
      .finish();
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
