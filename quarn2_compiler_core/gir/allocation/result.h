// What allocation hands to instruction generation: for every compute core and
// the output core, where each activation lives in tensor RAM (buffers, their
// members, offsets, initial values and sizes), and the core of every LSTM cell
// state. Every table is an ordered map, so ids decide layout order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir::allocation {

// A value that must stand in a buffer before the first inference: which
// activation, which kept timestep (0 the current one, t the value t steps
// back), the values (zeros for a gap) and the precision they are stored in.
struct BufferInitialValue {
  GirActivationId activation;
  std::uint64_t timestep = 0;
  ActivationInitialValues values;
  precision::ActivationPrecision precision = precision::ActivationPrecision::Bf16;

  friend bool operator==(const BufferInitialValue&, const BufferInitialValue&) = default;
  // "(GirActivationId(3), 1, Zeros(32), Bf16)".
  std::string debug() const;
};

// The tables of one core's tensor RAM. The seven buffer-keyed tables share
// their key set: every buffer of the core has an entry in each.
struct CoreAllocationResult {
  std::map<GirActivationId, buffers::ActivationBufferSize> activation_features_and_timesteps;
  std::map<GirActivationId, buffers::WriterMode> activation_to_writer_mode;
  std::map<GirActivationId, buffers::BufferId> activation_to_buffer_id;
  // Members in write order and the timestep count: n for Timestep(n), else 1.
  std::map<buffers::BufferId, std::pair<std::vector<GirActivationId>, std::uint64_t>> buffer_activations;
  std::map<buffers::BufferId, std::uint64_t> buffer_initial_end_offsets;  // rows
  std::map<buffers::BufferId, std::vector<BufferInitialValue>> buffer_initial_values;
  // Row offset of each kept (activation, timestep) copy inside its buffer.
  std::map<buffers::BufferId, std::map<std::pair<GirActivationId, std::uint64_t>, std::uint64_t>>
      buffer_activation_offsets;
  std::map<buffers::BufferId, buffers::BufferWriterMode> buffer_to_writer_mode;
  std::map<buffers::BufferId, buffers::BufferType> buffer_to_type;
  std::map<buffers::BufferId, std::uint64_t> buffer_required_sizes;  // rows

  friend bool operator==(const CoreAllocationResult&, const CoreAllocationResult&) = default;
  std::string debug() const;
};

struct AllocationResult {
  std::vector<CoreAllocationResult> core_allocations;  // index i is compute core i
  CoreAllocationResult output_core_allocations;
  std::map<GirCellStateId, std::uint64_t> cell_state_cores;  // the compute core holding each cell state

  // The empty result for a configuration: one empty record per compute core.
  static AllocationResult create(const hw::config::HwConfig& hw_config);

  // The record of a location: compute core i, or the output core for the
  // host side. A core index beyond the list stops.
  const CoreAllocationResult& for_location(const hw::instr::Location& location) const;
  CoreAllocationResult& for_location_mut(const hw::instr::Location& location);

  friend bool operator==(const AllocationResult&, const AllocationResult&) = default;
  std::string debug() const;
};

}  // namespace quarn2_compiler_core::gir::allocation
