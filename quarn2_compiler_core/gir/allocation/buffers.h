// The vocabulary of a core's tensor-RAM buffers: their ids (also the tensor
// operands instructions carry while instruction generation builds them), how
// they are written, what they hold, and the per-core buffer assignment.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::allocation::buffers {

// One buffer in the tensor RAM of one core.
struct BufferId {
  std::size_t value = 0;

  friend bool operator==(BufferId, BufferId) = default;
  friend auto operator<=>(BufferId, BufferId) = default;

  // "BufferId(3)".
  std::string debug() const { return fmt::format("BufferId({})", value); }
};

// How the activations of a buffer get there: over the on-chip network, or
// written back by the core that computes them.
enum class BufferWriterMode : std::uint8_t { Noc = 0, Writeback = 1 };

// "Noc", "Writeback".
std::string debug_text(BufferWriterMode m);

// What a buffer holds: constants, activations of which `n` timesteps are kept,
// or a first-in first-out scratchpad. Ordered Constant < Timestep(n) <
// Scratchpad, timestep buffers by n.
struct BufferType {
  enum class Kind : std::uint8_t { Constant = 0, Timestep = 1, Scratchpad = 2 };
  Kind kind = Kind::Scratchpad;
  std::uint64_t n = 0;  // only meaningful for Timestep

  static BufferType constant() { return {Kind::Constant, 0}; }
  static BufferType timestep(std::uint64_t n) { return {Kind::Timestep, n}; }
  static BufferType scratchpad() { return {Kind::Scratchpad, 0}; }

  friend bool operator==(const BufferType&, const BufferType&) = default;
  friend auto operator<=>(const BufferType&, const BufferType&) = default;
  // "Constant", "Timestep(3)", "Scratchpad".
  std::string debug() const;
};

// How one activation is written on one core.
struct WriterMode {
  BufferWriterMode buffer_writer_mode = BufferWriterMode::Noc;
  bool write_to_weights = false;  // also feeds dynamic-weight writes on the core

  friend bool operator==(const WriterMode&, const WriterMode&) = default;
  std::string debug() const;
};

// The size record of one activation on one core.
struct ActivationBufferSize {
  ActivationOutputFeatures features;
  std::uint64_t timesteps = 1;                // timesteps one read spans
  std::uint64_t min_allocated_timesteps = 1;  // timesteps a buffer must keep

  // Two records of one activation: equal features (stops otherwise), the
  // larger of each count.
  void merge(const ActivationBufferSize& other);

  friend bool operator==(const ActivationBufferSize&, const ActivationBufferSize&) = default;
  std::string debug() const;
};

// Rows of `block_size` memory elements an activation takes (rounded up).
std::uint64_t rows_of(const ActivationOutputFeatures& f, std::uint64_t block_size);

// The buffer assignment of one compute core.
struct CoreBufferAllocationResult {
  std::map<GirActivationId, BufferId> activation_to_buffer_id;
  // Members in write order; the timestep count is present exactly for a
  // Timestep(n) buffer.
  std::map<BufferId, std::pair<std::vector<GirActivationId>, std::optional<std::uint64_t>>> buffer_activations;
  std::map<BufferId, BufferWriterMode> buffer_to_writer_mode;
  std::map<BufferId, BufferType> buffer_to_type;
  std::map<GirActivationId, WriterMode> activation_to_writer_mode;
  std::map<BufferId, std::uint64_t> buffer_required_sizes;  // rows

  std::size_t num_buffers() const { return buffer_to_writer_mode.size(); }
  friend bool operator==(const CoreBufferAllocationResult&, const CoreBufferAllocationResult&) = default;
  std::string debug() const;
};

// The buffer of a core through which the setup phase loads cell states:
// the first one the network writes that takes any rows. `Alloc` is a
// buffer assignment or a core's allocation result.
template <class Alloc>
std::optional<BufferId> cell_state_staging_buffer(const Alloc& alloc) {
  for (const auto& [b, mode] : alloc.buffer_to_writer_mode) {
    if (mode != BufferWriterMode::Noc) continue;
    const auto size = alloc.buffer_required_sizes.find(b);
    if (size == alloc.buffer_required_sizes.end())
      base::stopf("internal compiler error: buffer {} has no size", b.debug());
    if (size->second != 0) return b;
  }
  return std::nullopt;
}

}  // namespace quarn2_compiler_core::gir::allocation::buffers

template <>
struct fmt::formatter<quarn2_compiler_core::gir::allocation::buffers::BufferWriterMode> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(quarn2_compiler_core::gir::allocation::buffers::BufferWriterMode m, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(quarn2_compiler_core::gir::allocation::buffers::debug_text(m), ctx);
  }
};

template <>
struct std::hash<quarn2_compiler_core::gir::allocation::buffers::BufferId> {
  std::size_t operator()(quarn2_compiler_core::gir::allocation::buffers::BufferId b) const noexcept {
    return std::hash<std::size_t>{}(b.value);
  }
};
