/*
 * Converts allocation counts into bytes and formats them for error and debug text. Every memory is
 * sized at 2 bytes per element from the configured block size. Both display functions print each
 * count beside its byte size; one also prints the configured depth next to it.
 */
#include "quarn2_compiler_core/gir/allocation/metrics.h"

#include <fmt/format.h>

#include "base/bytesize.h"
#include "base/debug.h"

namespace quarn2_compiler_core::gir::allocation {

// A tensor-RAM row holds block_size 16-bit elements: 3 rows at block size 4 take 3 × 4 × 2 = 24
// bytes.
std::uint64_t tensor_ram_bytes(std::uint64_t rows, std::uint64_t block_size) { return rows * block_size * 2; }

std::uint64_t weight_ram_bytes(std::uint64_t blocks, std::uint64_t block_size) {
  // A weight block is block_size × block_size elements: at block size 4, one block takes 4 × 4 × 2
  // = 32 bytes.
  return (block_size * block_size * 2) * blocks;
}

std::uint64_t cell_state_ram_bytes(std::uint64_t units, std::uint64_t block_size) {
  // For 4 units at block size 4: 4 × 4 = 16, / 4 = 4, × 2 = 8 bytes. Since the division comes
  // first, 1 unit at block size 2 gives 0 bytes.
  return units * block_size / 4 * 2;
}

std::string AllocationMetrics::display_with_bytes(const hw::config::HwConfig& config) const {
  const std::uint64_t bs = config.block_size;
  return fmt::format("Tensor RAM: {} ({}), Weight RAM: {} ({}), Cell State RAM: {} ({})\n", tensor_ram,
                     base::byte_size_text(tensor_ram_bytes(tensor_ram, bs)), weight_ram,
                     base::byte_size_text(weight_ram_bytes(weight_ram, bs)), cell_state_ram,
                     base::byte_size_text(cell_state_ram_bytes(cell_state_ram, bs)));
}

std::string AllocationMetrics::display_against_config(const hw::config::HwConfig& config) const {
  const std::uint64_t bs = config.block_size;
  // The depths are converted with the same byte formulas as the used counts, so each line reads
  // used / capacity twice, in units and in bytes.
  const std::uint64_t tr = config.tensor_ram_depth, wr = config.weight_store_depth, cs = config.cell_state_depth;
  std::string out;
  fmt::format_to(std::back_inserter(out), "Tensor RAM: {} / {} ({} / {})\n", tensor_ram, tr,
                 base::byte_size_text(tensor_ram_bytes(tensor_ram, bs)),
                 base::byte_size_text(tensor_ram_bytes(tr, bs)));
  fmt::format_to(std::back_inserter(out), "Weight RAM: {} / {} ({} / {})\n", weight_ram, wr,
                 base::byte_size_text(weight_ram_bytes(weight_ram, bs)),
                 base::byte_size_text(weight_ram_bytes(wr, bs)));
  fmt::format_to(std::back_inserter(out), "Cell State RAM: {} / {} ({} / {})\n", cell_state_ram, cs,
                 base::byte_size_text(cell_state_ram_bytes(cell_state_ram, bs)),
                 base::byte_size_text(cell_state_ram_bytes(cs, bs)));
  return out;
}

std::string AllocationMetrics::debug() const {
  return base::DebugStruct("AllocationMetrics")
      .field("tensor_ram", tensor_ram)
      .field("weight_ram", weight_ram)
      .field("cell_state_ram", cell_state_ram)
      .finish();
}

}  // namespace quarn2_compiler_core::gir::allocation
