/*
 * Groups node ids by placement: the input core first, then each compute core in ascending core id,
 * each group in graph iteration order. Unneeded nodes are dropped and an Unallocated node stops.
 */
#include <map>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/lints/lints.h"

namespace quarn2_compiler_core::gir::lints {

std::vector<std::vector<Id>> nodes_by_core(const Gir& gir) {
  std::vector<Id> input_core;
  std::map<std::size_t, std::vector<Id>> compute_cores;  // ordered by core id
  for (auto [id, node] : gir.graph.iter()) {
    switch (node.core.kind) {
      case GirCore::Kind::Unallocated: base::stop("all nodes should be allocated");
      case GirCore::Kind::Input: input_core.push_back(id); break;
      case GirCore::Kind::Compute: compute_cores[node.core.core_id].push_back(id); break;
      case GirCore::Kind::Unneeded: break;
    }
  }
  std::vector<std::vector<Id>> groups;
  // The input group is always first, even when it is empty.
  groups.push_back(std::move(input_core));
  for (auto& [core, ids] : compute_cores) groups.push_back(std::move(ids));
  return groups;
}

}  // namespace quarn2_compiler_core::gir::lints
