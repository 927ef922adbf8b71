// What the models compiled earlier into the same program have already put
// into the compute cores' weight stores. A later model starts from it, so an
// identical weight is stored once and the space already taken is counted,
// and hands it on extended by its own weights.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/report.h"
#include "quarn2_compiler_core/gir/model/weights.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

// Two weight slots of equal contents: both static with equal sizes,
// precision and values (a NaN never equals itself), or both dynamic with
// equal sizes and order.
bool same_slot(const weights::WeightSlot& a, const weights::WeightSlot& b);

struct PriorGirAllocationInfo {
  // Every weight placed so far, with its contents (a dynamic one: its shape).
  std::map<weights::GirWeightId, weights::WeightSlot> weights;
  // Per compute core, the weights its store holds.
  std::vector<std::set<weights::GirWeightId>> core_weights;

  // No weights, one empty set per compute core.
  static PriorGirAllocationInfo create(const hw::config::HwConfig& config);

  // Both records merged: the union of the weights (one id must name equal
  // slots in both) and of each core's set.
  base::Result<PriorGirAllocationInfo> combine(PriorGirAllocationInfo other) &&;

  friend bool operator==(const PriorGirAllocationInfo& a, const PriorGirAllocationInfo& b);
  // "PriorGirAllocationInfo { weights: {...}, core_weights: [...] }".
  std::string debug() const;
};

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
