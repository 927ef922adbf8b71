/*
 * Implements debug printing for allocation records and the lookups from an instruction location to
 * a core record. create sizes the per-core list from the configuration. for_location_mut goes
 * through the const lookup, so both share the output-core and bounds rules.
 */
#include "quarn2_compiler_core/gir/allocation/result.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {

std::string BufferInitialValue::debug() const {
  // The precision is printed by name; the activation and the values supply their own debug text.
  return fmt::format("({}, {}, {}, {})", activation.debug(), timestep, values.debug(), precision::name(precision));
}

std::string CoreAllocationResult::debug() const {
  return base::DebugStruct("CoreAllocationResult")
      .field("activation_features_and_timesteps", activation_features_and_timesteps)
      .field("activation_to_writer_mode", activation_to_writer_mode)
      .field("activation_to_buffer_id", activation_to_buffer_id)
      .field("buffer_activations", buffer_activations)
      .field("buffer_initial_end_offsets", buffer_initial_end_offsets)
      .field("buffer_initial_values", buffer_initial_values)
      .field("buffer_activation_offsets", buffer_activation_offsets)
      .field("buffer_to_writer_mode", buffer_to_writer_mode)
      .field("buffer_to_type", buffer_to_type)
      .field("buffer_required_sizes", buffer_required_sizes)
      .finish();
}

AllocationResult AllocationResult::create(const hw::config::HwConfig& hw_config) {
  AllocationResult r;
  // One empty record per compute core; callers fill the tables later.
  r.core_allocations.resize(hw_config.num_cores);
  return r;
}

const CoreAllocationResult& AllocationResult::for_location(const hw::instr::Location& location) const {
  const auto core = location.core();
  // A location without a core index, such as the host, maps to the output core record.
  if (!core) return output_core_allocations;
  // An index at or past the list size, e.g. 2 with two cores, stops instead of reading past the
  // vector.
  if (*core >= core_allocations.size()) base::index_out_of_bounds(*core, core_allocations.size());
  return core_allocations[*core];
}

CoreAllocationResult& AllocationResult::for_location_mut(const hw::instr::Location& location) {
  // Casting away const is well defined here because the record belongs to the non-const *this that
  // called this overload.
  return const_cast<CoreAllocationResult&>(std::as_const(*this).for_location(location));
}

std::string AllocationResult::debug() const {
  return base::DebugStruct("AllocationResult")
      .field("core_allocations", core_allocations)
      .field("output_core_allocations", output_core_allocations)
      .field("cell_state_cores", cell_state_cores)
      .finish();
}

}  // namespace quarn2_compiler_core::gir::allocation
