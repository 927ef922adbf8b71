// Tensor descriptors: every buffer allocation placed in a unit's tensor RAM
// becomes one descriptor (first block, size, mode), laid out back to back
// from block 0 in buffer order; and the move of a whole program from buffer
// ids to descriptor indexes once generation is done.
#pragma once

#include <cstddef>
#include <map>
#include <utility>

#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;

// Fills the descriptor tables of every compute core and of the output core,
// replacing what they held.
void generate_tensor_descriptors(program::Program<BufferId>& program,
                                 const allocation::AllocationResult& allocation,
                                 const hw::config::HwConfig& hw_config);

// The table keyed by mapped index: buffers mapped to one index share the
// descriptor of the first of them, as large as the largest; the result is
// laid out back to back from block 0 in index order.
template <class F>
std::map<hw::instr::TensorIndex, hw::core::TensorDescriptor> collapse_tensor_descriptors(
    std::map<BufferId, hw::core::TensorDescriptor> table, F&& mapping) {
  std::map<hw::instr::TensorIndex, hw::core::TensorDescriptor> out;
  for (const auto& [buffer, d] : table) {
    const hw::instr::TensorIndex k = mapping(buffer);
    auto [it, fresh] = out.try_emplace(k, d);
    if (!fresh) it->second.size = std::max(it->second.size, d.size);
  }
  std::uint16_t offset = 0;
  for (auto& [_, d] : out) {
    d.start = offset;
    offset = static_cast<std::uint16_t>(offset + d.size);
  }
  return out;
}

// The program with every buffer id replaced by `mapping` of it.
template <class F>
program::Program<hw::instr::TensorIndex> map_tensor_ids(program::Program<BufferId>&& program, F&& mapping) {
  program::Program<hw::instr::TensorIndex> out;
  out.cores.reserve(program.cores.size());
  for (auto& core : program.cores)
    out.cores.push_back(hw::core::Core<hw::instr::TensorIndex>{
        collapse_tensor_descriptors(std::move(core.tensor_descriptors), mapping), std::move(core.weight_blocks),
        std::move(core.accum_blocks), std::move(core.clamps), std::move(core.paf_configs)});
  out.output_core_tensor_descriptors =
      collapse_tensor_descriptors(std::move(program.output_core_tensor_descriptors), mapping);
  out.setup = std::move(program.setup).map_tensor_id(mapping);
  for (auto& phase : program.model_instructions) out.model_instructions.push_back(std::move(phase).map_tensor_id(mapping));
  out.initial_data = std::move(program.initial_data);
  out.metadata = std::move(program.metadata);
  return out;
}

// Buffer n becomes descriptor n.
inline hw::instr::TensorIndex buffer_number(BufferId b) { return b.value; }

}  // namespace quarn2_compiler_core::gir::instr_gen
