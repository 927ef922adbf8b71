/*
 * Builds the debug strings for the buffer vocabulary, combines two size records of one activation,
 * and counts the rows an activation fills. The struct debug methods print every field through
 * base::DebugStruct, so a field added to a struct must be added here too.
 */
#include "quarn2_compiler_core/gir/allocation/buffers.h"

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation::buffers {

// Only Noc gets its own text; any other value prints as "Writeback".
std::string debug_text(BufferWriterMode m) { return m == BufferWriterMode::Noc ? "Noc" : "Writeback"; }

std::string BufferType::debug() const {
  switch (kind) {
    case Kind::Constant: return "Constant";
    case Kind::Timestep: return fmt::format("Timestep({})", n);
    case Kind::Scratchpad: return "Scratchpad";
  }
  // Reached only when kind holds a value outside the three enumerators, and then the text is
  // empty.
  return {};
}

std::string WriterMode::debug() const {
  return fmt::format("WriterMode {{ buffer_writer_mode: {}, write_to_weights: {} }}", debug_text(buffer_writer_mode),
                     write_to_weights);
}

void ActivationBufferSize::merge(const ActivationBufferSize& other) {
  base::assert_eq(features, other.features, "activation features of two reads must agree");
  // Each count keeps the larger of the two, so merging reads that span 2 and 5 timesteps gives 5.
  timesteps = std::max(timesteps, other.timesteps);
  min_allocated_timesteps = std::max(min_allocated_timesteps, other.min_allocated_timesteps);
}

std::string ActivationBufferSize::debug() const {
  return base::DebugStruct("ActivationBufferSize")
      .field("features", features)
      .field("timesteps", timesteps)
      .field("min_allocated_timesteps", min_allocated_timesteps)
      .finish();
}

std::uint64_t rows_of(const ActivationOutputFeatures& f, std::uint64_t block_size) {
  const std::uint64_t m = f.num_memory_elements();
  // Ceiling division, so a partly filled block still takes a whole row: 20 elements with
  // block_size 8 give (20 + 7) / 8 = 3 rows. block_size must be nonzero.
  return (m + block_size - 1) / block_size;
}

std::string CoreBufferAllocationResult::debug() const {
  return base::DebugStruct("CoreBufferAllocationResult")
      .field("activation_to_buffer_id", activation_to_buffer_id)
      .field("buffer_activations", buffer_activations)
      .field("buffer_to_writer_mode", buffer_to_writer_mode)
      .field("buffer_to_type", buffer_to_type)
      .field("activation_to_writer_mode", activation_to_writer_mode)
      .field("buffer_required_sizes", buffer_required_sizes)
      .finish();
}

}  // namespace quarn2_compiler_core::gir::allocation::buffers
