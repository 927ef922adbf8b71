/*
 * Places state-reset constants into one compute core's Constant buffer. It reuses the lowest-id
 * buffer of that type, or registers a new buffer with the next free id in all seven buffer-keyed
 * tables. It then checks the descriptor and tensor RAM limits, appends the rows after the buffer's
 * current end, and records a fresh activation id with its offset and values. The entry helper
 * looks up a buffer-keyed table and stops if the buffer is missing.
 */
#include "quarn2_compiler_core/gir/allocation/reset_constants.h"

#include <vector>

#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation {

namespace {

// Returns a reference so the caller can update the entry in place; a miss stops rather than
// inserting, because the target is expected to be in every buffer-keyed table.
template <class M>
auto& entry(M& map, buffers::BufferId b) {
  auto it = map.find(b);
  if (it == map.end()) base::stop("no entry found for key");
  return it->second;
}

}  // namespace

std::expected<ConstantPlace, errors::CoreAllocationError> activation_reset_alloc_const_buffer(
    AllocationResult& result, const hw::config::HwConfig& hw_config, std::size_t core, std::span<const float> values,
    precision::ActivationPrecision precision) {
  CoreAllocationResult& c = base::at(result.core_allocations, core);
  std::optional<buffers::BufferId> target;
  for (const auto& [b, type] : c.buffer_to_type)
    if (type == buffers::BufferType::constant()) {
      target = b;
      break;
    }
  if (!target) {
    // Ids are ordered map keys, so the new id is one past the highest one, or 0 on an empty core;
    // hitting the addressable descriptor count fails before any table is touched.
    const buffers::BufferId id{c.buffer_required_sizes.empty() ? 0 : c.buffer_required_sizes.rbegin()->first.value + 1};
    if (id.value == hw_config.addressable_tensor_descriptors())
      return std::unexpected(errors::CoreAllocationError::InsufficientTensorDescriptors{id.value, id.value + 1});
    c.buffer_activations[id] = {{}, 1};
    c.buffer_initial_end_offsets[id] = 0;
    c.buffer_initial_values[id] = {};
    c.buffer_activation_offsets[id] = {};
    c.buffer_to_writer_mode[id] = buffers::BufferWriterMode::Noc;
    c.buffer_to_type[id] = buffers::BufferType::constant();
    c.buffer_required_sizes[id] = 0;
    target = id;
  }
  // The precision is a shift on the element count: Bf16 keeps the count and F32 doubles it. Rows
  // round up, so 5 F32 values with block size 4 give 10 elements and 3 rows.
  const std::uint64_t elements = std::uint64_t{values.size()} << static_cast<unsigned>(precision);
  const std::uint64_t size = (elements + hw_config.block_size - 1) / hw_config.block_size;
  std::uint64_t used = 0;
  // The limit covers every buffer on the core, not just the target. This check runs after
  // registration, so a failure here leaves a new buffer in place with 0 rows.
  for (const auto& [b, rows] : c.buffer_required_sizes) used += rows;
  if (used + size > hw_config.tensor_ram_depth)
    return std::unexpected(
        errors::ResourceExceededError{errors::Resource::TensorRAM, used, size, hw_config.tensor_ram_depth});
  std::uint64_t& required = entry(c.buffer_required_sizes, *target);
  const std::uint64_t offset = required;
  required = offset + size;
  auto& members = entry(c.buffer_activations, *target).first;
  // The id is the complement of the member count: the first member gets all ones, and a buffer
  // already holding 2 members gives ~2.
  const GirActivationId activation{~std::uint64_t{members.size()}};
  members.push_back(activation);
  if (!entry(c.buffer_activation_offsets, *target).emplace(std::pair(activation, std::uint64_t{0}), offset).second)
    base::stop("constant activation id already has an offset in its buffer");
  entry(c.buffer_initial_values, *target)
      .push_back({activation, 0, ActivationInitialValues::constant(std::vector<float>(values.begin(), values.end())),
                  precision});
  return ConstantPlace{*target, offset, size};
}

}  // namespace quarn2_compiler_core::gir::allocation
