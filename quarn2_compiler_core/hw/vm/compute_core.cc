/*
 * Computes the compute pipeline's latency in cycles from the fabric and the block size. It also
 * provides the stop that is raised when a block with no data would be output.
 */
#include "quarn2_compiler_core/hw/vm/compute_core.h"

namespace quarn2_compiler_core::hw::vm {

std::uint64_t core_delay(const config::HwConfig& config, DelayKind kind) {
  if (kind == DelayKind::Elementwise) return 13;
  std::uint64_t d = 30;
  if (config.block_size >= 16) {
    base::check(std::has_single_bit(config.block_size), "assertion failed: config.block_size.is_power_of_two()");
    // l is log2 of block_size; for 32 on Agilex, d = 9 + 2*5 = 19.
    const std::uint64_t l = static_cast<std::uint64_t>(std::countr_zero(config.block_size));
    switch (config.fabric) {
      case config::Fabric::Agilex: d = 9 + 2 * l; break;
      case config::Fabric::Versal: d = 4 + 2 * l; break;
      case config::Fabric::Ultrascale: d = 9 + 4 * l; break;
    }
  }
  // Adds 9 for matrix-vector (28 in that example) and 21 otherwise (40).
  return kind == DelayKind::MatrixVector ? d + 9 : d + 21;
}

void garbage_output() { base::stop("internal compiler error: should not be outputting garbage data"); }

}  // namespace quarn2_compiler_core::hw::vm
