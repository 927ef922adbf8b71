// Memory figures of one compute core (or of what is still to be placed) for
// the message a user reads when a network does not fit: counts in the units of
// the configuration's depths, shown with their sizes in bytes.
#pragma once

#include <cstdint>
#include <string>

#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

struct AllocationMetrics {
  std::uint64_t tensor_ram = 0;      // tensor-RAM rows
  std::uint64_t weight_ram = 0;      // weight-store blocks
  std::uint64_t cell_state_ram = 0;  // cell-state memory units

  // "Tensor RAM: {} ({}), Weight RAM: {} ({}), Cell State RAM: {} ({})\n".
  std::string display_with_bytes(const hw::config::HwConfig& config) const;
  // Three lines "Tensor RAM: {} / {} ({} / {})\n", "Weight RAM: ...",
  // "Cell State RAM: ...", each count against its configured depth.
  std::string display_against_config(const hw::config::HwConfig& config) const;

  std::string debug() const;
  friend bool operator==(const AllocationMetrics&, const AllocationMetrics&) = default;
};

// Bytes of each memory, in wrapping 64-bit arithmetic. A cell-state unit is a
// quarter row of 16-bit elements; the quotient is truncated before doubling.
std::uint64_t tensor_ram_bytes(std::uint64_t rows, std::uint64_t block_size);
std::uint64_t weight_ram_bytes(std::uint64_t blocks, std::uint64_t block_size);
std::uint64_t cell_state_ram_bytes(std::uint64_t units, std::uint64_t block_size);

}  // namespace quarn2_compiler_core::gir::allocation
