// The naive round-robin allocator: every GIR node that still needs a compute
// core gets one, visiting the nodes once in graph order and the cores through
// one rotating cursor that stays on a core until it refuses a node. No
// timeline, no seed; the cores are written into the nodes and the placed
// graph is finalised.
#pragma once

#include <expected>

#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

// Places and finalises `gir`, writing the chosen cores into its nodes (only
// on success). `check_tensor_ram` runs the exact tensor-RAM test on every
// placement; it is set unless a quick compilation was asked for.
std::expected<AllocationResult, CompileError> naive_round_robin_allocator(Gir& gir,
                                                                          const hw::config::HwConfig& hw_config,
                                                                          bool check_tensor_ram);

}  // namespace quarn2_compiler_core::gir::allocation
