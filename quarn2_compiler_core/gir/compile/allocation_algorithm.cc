#include "quarn2_compiler_core/gir/compile/allocation_algorithm.h"

#include <fmt/format.h>

#include <algorithm>

namespace quarn2_compiler_core::gir::compile {

std::string AllocationAlgorithm::strategy_label() const {
  const BusyAlgorithm* b = busy();
  if (b == nullptr) return "naive";
  std::string label = "busy";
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

std::vector<HandleGirOptions> distinct_pipelines(std::span<const AllocationAlgorithm> algorithms) {
  std::vector<HandleGirOptions> out;
  for (const AllocationAlgorithm& a : algorithms) {
    const HandleGirOptions o = a.handle_gir_options();
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::compile
