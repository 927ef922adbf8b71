// The GIR pass pipeline: the fixed sequence of graph rewrites that turns a
// freshly lowered GIR into the form scheduling, allocation and instruction
// generation expect.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::compile {

// The pass groups an allocation algorithm switches on or off.
struct HandleGirOptions {
  bool split_mxvs = false;
  bool split_weight_writes = false;
  friend bool operator==(const HandleGirOptions&, const HandleGirOptions&) = default;
  std::string debug() const;
};

// Calls `step` until it reports no change; stops when the `max_rounds`-th
// call still changed something (no limit when absent).
void run_to_fixed_point(const std::function<bool()>& step, std::optional<std::size_t> max_rounds);

// Rewrites the GIR in place through every pass in order; ids of the entry
// graph are invalid afterwards. Broken invariants stop. Without
// `allow_mixed_precision_fusion` no pass changes E4M3 weights.
void handle(Gir& gir, const hw::config::HwConfig& config, HandleGirOptions options,
            bool allow_mixed_precision_fusion = true);

}  // namespace quarn2_compiler_core::gir::compile

template <>
struct std::hash<quarn2_compiler_core::gir::compile::HandleGirOptions> {
  std::size_t operator()(const quarn2_compiler_core::gir::compile::HandleGirOptions& o) const noexcept {
    return (std::size_t{o.split_mxvs} << 8) | std::size_t{o.split_weight_writes};
  }
};
