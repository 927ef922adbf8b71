// The tables of one core's tensor RAM as instruction generation reads them:
// where each kept timestep copy of each activation starts inside its buffer,
// where a buffer's write position starts, and what stands in each buffer
// before the first inference.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/initial_values.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

// The activations a core reads, with how many timesteps of each it keeps.
using ActivationSizes = std::map<GirActivationId, buffers::ActivationBufferSize>;

// The tables of a compute core from its buffer assignment.
CoreAllocationResult compute_core_tables(const buffers::CoreBufferAllocationResult& buffers,
                                         const ActivationSizes& sizes, const ActivationInitialValuesMap& initial_values,
                                         const SumSeeds& seeds, std::uint64_t block_size);

// The tables of the output core, whose buffers are formed here: one shared
// scratchpad for the activations kept one timestep, one timestep buffer for
// each count of timesteps the others keep, members in `order` (every
// activation of `sizes`, in the caller's activation order).
std::expected<CoreAllocationResult, FinalizationError> output_core_tables(
    const ActivationSizes& sizes, const std::vector<GirActivationId>& order,
    const ActivationInitialValuesMap& initial_values, const hw::config::HwConfig& hw_config);

}  // namespace quarn2_compiler_core::gir::allocation
