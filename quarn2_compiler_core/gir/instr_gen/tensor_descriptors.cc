/*
 * Builds each unit's descriptor table from its allocation. Buffers with a nonzero size are laid
 * out one after another in buffer-id order from block 0, each with a mode derived from its initial
 * end position. Compute cores also use the writer mode; the output core uses only the end
 * position.
 */
#include "quarn2_compiler_core/gir/instr_gen/tensor_descriptors.h"

#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

// Gives the map's entry for a buffer, stopping with "buffer … has no <what>" when it is absent.
template <class K, class V>
const V& buffer_entry(const std::map<K, V>& m, const K& k, std::string_view what) {
  const auto it = m.find(k);
  if (it == m.end()) base::stopf("internal compiler error: buffer {} has no {}", k.debug(), what);
  return it->second;
}

}  // namespace

void generate_tensor_descriptors(program::Program<BufferId>& program,
                                 const allocation::AllocationResult& allocation,
                                 const hw::config::HwConfig& hw_config) {
  using Mode = allocation::buffers::BufferWriterMode;
  for (std::size_t c = 0; c < hw_config.num_cores; ++c) {
    const allocation::CoreAllocationResult& core = base::at(allocation.core_allocations, c);
    std::map<BufferId, hw::core::TensorDescriptor> table;
    std::size_t offset = 0;
    for (const auto& [buffer, size] : core.buffer_required_sizes) {
      const std::uint64_t end = buffer_entry(core.buffer_initial_end_offsets, buffer, "end position");
      const Mode wm = buffer_entry(core.buffer_to_writer_mode, buffer, "writer mode");
      // Mode 2 when the end position fits within the size, else 1 for Noc writers and 0 for
      // others; for example, size 4 with end 6 and a Noc writer gives 1.
      const std::uint8_t mode = end <= size ? 2 : wm == Mode::Noc ? 1 : 0;
      // The lookups come first, so even a zero-size buffer must have an end position and a writer
      // mode; it simply takes no blocks.
      if (size == 0) continue;
      table[buffer] = {static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(size), mode};
      offset += size;
    }
    base::at(program.cores, c).tensor_descriptors = std::move(table);
  }
  const allocation::CoreAllocationResult& output = allocation.output_core_allocations;
  std::map<BufferId, hw::core::TensorDescriptor> table;
  std::size_t offset = 0;
  for (const auto& [buffer, size] : output.buffer_required_sizes) {
    const std::uint64_t end = buffer_entry(output.buffer_initial_end_offsets, buffer, "end position");
    if (size == 0) continue;
    table[buffer] = {static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(size),
                     static_cast<std::uint8_t>(end < size ? 2 : 1)};
    offset += size;
  }
  program.output_core_tensor_descriptors = std::move(table);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
