// The constants of the state-reset program (initial cell states, constant
// initial values of timestep buffers, rows of dynamic weights' initial
// values) are read from a core's Constant buffer: each is appended after the
// constants already there, with a buffer created when the core has none.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir::allocation {

struct ConstantPlace {
  buffers::BufferId buffer;
  std::uint64_t offset = 0;  // rows into the buffer
  std::uint64_t size = 0;    // rows
  friend bool operator==(const ConstantPlace&, const ConstantPlace&) = default;
};

// Appends `values` to the Constant buffer of compute core `core` and says
// where they lie. The constant gets an activation id of its own that no
// graph node produces: the complement of the buffer's member count. Fails
// when a new buffer needs a descriptor the core does not have (nothing is
// changed) or when the core's tensor RAM cannot take the rows (a newly
// registered buffer stays, empty).
std::expected<ConstantPlace, errors::CoreAllocationError> activation_reset_alloc_const_buffer(
    AllocationResult& result, const hw::config::HwConfig& hw_config, std::size_t core, std::span<const float> values,
    precision::ActivationPrecision precision);

}  // namespace quarn2_compiler_core::gir::allocation
