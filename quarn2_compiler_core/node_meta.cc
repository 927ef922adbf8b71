/*
 * Builds the text forms of NodeMetaValidError and NodeMeta, merges two nodes' core partitions and
 * checks a partition against a configuration's core count.
 */
#include "quarn2_compiler_core/node_meta.h"

#include <fmt/ranges.h>

#include <algorithm>

#include "base/debug.h"

namespace quarn2_compiler_core::node_meta {

std::string NodeMetaValidError::display() const {
  if (kind_ == Kind::LimitToCoresEmpty) return "Core partition is empty";
  return fmt::format("Core in partition {} exceeds config limit {}", core_, config_limit_);
}

std::string NodeMetaValidError::debug() const {
  if (kind_ == Kind::LimitToCoresEmpty) return "LimitToCoresEmpty";
  return base::DebugStruct("CoreExceedsConfigLimit").field("core", core_).field("config_limit", config_limit_).finish();
}

// If either side has no limit, the merge has none. Otherwise a's cores then b's are copied,
// skipping any already taken (found by a linear search). So {1, 0} with {0, 2} gives {1, 0, 2},
// and repeats inside one side also fold: {3, 3} with {} gives {3}.
NodeMeta NodeMeta::union_of(NodeMeta a, NodeMeta b) {
  if (!a.core_partition || !b.core_partition) return NodeMeta{};
  std::vector<std::size_t> out;
  for (const auto* list : {&*a.core_partition, &*b.core_partition})
    for (std::size_t core : *list)
      if (std::find(out.begin(), out.end(), core) == out.end()) out.push_back(core);
  return NodeMeta{std::move(out)};
}

std::expected<void, NodeMetaValidError> NodeMeta::validate(const hw::config::HwConfig& config) const {
  if (!core_partition) return {};
  // An empty partition is refused before any core is compared, whatever the core count.
  if (core_partition->empty()) return std::unexpected(NodeMetaValidError::limit_to_cores_empty());
  for (std::size_t core : *core_partition)
    if (core >= config.num_cores)
      return std::unexpected(NodeMetaValidError::core_exceeds_config_limit(core, config.num_cores));
  return {};
}

std::string NodeMeta::display() const {
  if (!core_partition) return "";
  // An empty partition still gives "core(s) " with its trailing space.
  return fmt::format("core(s) {}", fmt::join(*core_partition, ", "));
}

std::string NodeMeta::debug() const {
  return base::DebugStruct("NodeMeta").field("core_partition", core_partition).finish();
}

}  // namespace quarn2_compiler_core::node_meta
