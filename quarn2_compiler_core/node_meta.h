// Metadata the user attaches to a layer and every lowering carries along:
// the compute cores the node is limited to.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::node_meta {

// Why a node's core partition cannot be honoured by a configuration.
class NodeMetaValidError {
 public:
  enum class Kind { LimitToCoresEmpty, CoreExceedsConfigLimit };

  static NodeMetaValidError limit_to_cores_empty() { return NodeMetaValidError(Kind::LimitToCoresEmpty, 0, 0); }
  static NodeMetaValidError core_exceeds_config_limit(std::size_t core, std::size_t config_limit) {
    return NodeMetaValidError(Kind::CoreExceedsConfigLimit, core, config_limit);
  }

  Kind kind() const { return kind_; }
  // Only meaningful for CoreExceedsConfigLimit.
  std::size_t core() const { return core_; }
  std::size_t config_limit() const { return config_limit_; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const NodeMetaValidError&) const = default;

 private:
  NodeMetaValidError(Kind kind, std::size_t core, std::size_t config_limit)
      : kind_(kind), core_(core), config_limit_(config_limit) {}

  Kind kind_;
  std::size_t core_;
  std::size_t config_limit_;
};

struct NodeMeta {
  // Compute cores the node is limited to, in the user's order; absent means
  // no limit.
  std::optional<std::vector<std::size_t>> core_partition;

  // Merge of the metadata of nodes folded into one: no limit if either has
  // none, otherwise a's cores then b's, each at its first occurrence only.
  static NodeMeta union_of(NodeMeta a, NodeMeta b);

  // Refuses an empty partition and the first core the configuration lacks.
  // Repeated cores are accepted.
  std::expected<void, NodeMetaValidError> validate(const hw::config::HwConfig& config) const;

  // Empty without a partition, else "core(s) " and the cores joined by ", ".
  std::string display() const;
  std::string debug() const;
  bool operator==(const NodeMeta&) const = default;
};

}  // namespace quarn2_compiler_core::node_meta

template <>
struct fmt::formatter<quarn2_compiler_core::node_meta::NodeMetaValidError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::node_meta::NodeMetaValidError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

template <>
struct fmt::formatter<quarn2_compiler_core::node_meta::NodeMeta> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const quarn2_compiler_core::node_meta::NodeMeta& m, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(m.display(), ctx);
  }
};
