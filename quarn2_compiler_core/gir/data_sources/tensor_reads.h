// Tensor reads: the tensor-RAM reads that the compute instructions of one
// allocated GIR node make for each of its operands, placed in the buffers of
// the node's core and merged where they continue each other.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::data_sources {

using allocation::buffers::BufferId;

// The reads of one instruction input, in operand order.
struct TensorRead {
  std::vector<hw::instr::SizedInputRead<BufferId>> reads;
  friend bool operator==(const TensorRead&, const TensorRead&) = default;
};

// The buffer that holds each activation stored on a core.
using ActivationToBufferId = std::map<GirActivationId, BufferId>;
// Per buffer, where the value of (activation, timesteps back) starts, in blocks.
using BufferActivationOffsets = std::map<BufferId, std::map<std::pair<GirActivationId, std::size_t>, std::size_t>>;

// One TensorRead per instruction input of node `id`, with the tables of the
// core it runs on.
std::vector<TensorRead> tensor_reads(const Gir& gir, Id id, const hw::config::HwConfig& hw_config,
                                     const ActivationToBufferId& activation_to_buffer_id,
                                     const BufferActivationOffsets& buffer_activation_offsets,
                                     const TagToSink& stateful_tensor_tag_to_sink_map);

}  // namespace quarn2_compiler_core::gir::data_sources
