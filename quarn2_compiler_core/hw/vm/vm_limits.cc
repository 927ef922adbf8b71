/*
 * Decides, before a VM or a compile is set up, whether a hardware configuration and VM options
 * hold sizes the VM can use, and returns the first refusal as an error naming the field and its
 * value. check_compile_config runs check_vm_config in single-precision mode before its own checks.
 * check_vm_config runs the core-count and block-size checks before the RAM, descriptor and store
 * sizes, so the first check that fails decides the message. Sizes whose products overflow 64 bits
 * are refused.
 */
#include "quarn2_compiler_core/hw/vm/vm_limits.h"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "quarn2_compiler_core/hw/vm/bit_accurate/mxv.h"
#include "quarn2_compiler_core/hw/vm/elems.h"

namespace quarn2_compiler_core::hw::vm {

namespace {

// True when a * b fits in 64 unsigned bits; the builtin reports the overflow and the product
// itself is discarded.
bool product_fits(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return !__builtin_mul_overflow(a, b, &r);
}

}  // namespace

base::Result<void> check_vm_options(const VmOptions& options) {
  // A buffer without room stalls the first block sent into it.
  if (options.write_queue_capacity == 0) return base::error("write_queue_capacity must be at least 1");
  if (options.output_buffer_capacity == 0) return base::error("output_buffer_capacity must be at least 1");
  return {};
}

base::Result<void> check_core_count(std::size_t num_cores) {
  // At SIZE_MAX, num_cores + 1 wraps to 0 and 0 * 0 would pass, so that value is refused first; 0
  // cores gives 1 * 1 and is accepted.
  if (num_cores == SIZE_MAX || !product_fits(num_cores + 1, num_cores + 1))
    return base::errorf("num_cores {} is more cores than can be connected", num_cores);
  return {};
}

base::Result<void> check_block_size(const config::HwConfig& hw, VmMode mode) {
  const std::size_t b = hw.block_size;
  if (b == 0) return base::error("block_size must be at least 1");
  if (b > MAX_BLOCK_WORDS)
    return base::errorf("block_size {} exceeds {}, the most values a VM block holds", b, MAX_BLOCK_WORDS);
  // Below 16 any size passes here, e.g. 12. From 16 on only powers of two pass, so 48 is refused
  // and 32 accepted.
  if (b >= 16 && !std::has_single_bit(b))
    return base::errorf("block_size {} is not a power of two, which the VM's pipeline timing needs from 16 on", b);
  if (mode != VmMode::BitAccurate) return {};
  // The bit-accurate Ultrascale check takes any power of two, even below 16: 4 passes and 6 fails.
  if (hw.fabric == config::Fabric::Ultrascale) {
    if (!std::has_single_bit(b))
      return base::errorf("block_size {} is not a power of two, which the bit-accurate Ultrascale adder tree needs",
                          b);
    return {};
  }
  // Other fabrics need whole dot-product groups; with a width of 16, block size 8 is refused,
  // while 32 passes.
  const std::size_t width = bit_accurate::mxv::cascade_length(hw.fabric);
  if (b % width != 0)
    return base::errorf("block_size {} is not a multiple of {}, the dot-product width of the bit-accurate {} VM", b,
                        width, config::name(hw.fabric));
  return {};
}

base::Result<void> check_vm_config(const config::HwConfig& hw, VmMode mode) {
  QTRY(check_core_count(hw.num_cores));
  QTRY(check_block_size(hw, mode));
  // The input core's tensor 0 is the whole RAM, its depth held in 16 bits
  // like every tensor's rows.
  if (hw.tensor_ram_depth == 0)
    return base::errorf("tensor_ram_depth {} leaves the input core's tensor 0 without rows", hw.tensor_ram_depth);
  if (hw.tensor_ram_depth > UINT16_MAX)
    return base::errorf("tensor_ram_depth {} exceeds {}, the most rows a VM tensor counts", hw.tensor_ram_depth,
                        UINT16_MAX);
  if (hw.tensor_descriptor_count == 0)
    return base::error("tensor_descriptor_count must be at least 1: the input core's tensor 0 needs a descriptor");
  // Every core holds a block_size by block_size identity block.
  if (!product_fits(hw.block_size, hw.block_size))
    return base::errorf("block_size {} is too large: a block_size by block_size block cannot be counted",
                        hw.block_size);
  if (!product_fits(hw.accum_store_depth, hw.block_size))
    return base::errorf("accum_store_depth {} blocks of block_size {} values cannot be counted", hw.accum_store_depth,
                        hw.block_size);
  // Integer division: block sizes 1 to 3 give 0 values per row, a product that always fits.
  if (!product_fits(hw.cell_state_depth, hw.block_size / 4))
    return base::errorf("cell_state_depth {} rows of {} values cannot be counted", hw.cell_state_depth,
                        hw.block_size / 4);
  return {};
}

base::Result<void> check_compile_config(const config::HwConfig& hw) {
  // Runs the VM checks first, so a compile reports a size the VM refuses with the same message.
  QTRY(check_vm_config(hw, VmMode::SinglePrecision));
  // Host transfers are cut into io_size pieces and tensor reads into
  // max_read_size blocks; every compute core's program ends with no-ops that
  // use the unclamped setting of its clamp store.
  if (hw.io_size == 0) return base::error("io_size must be at least 1");
  if (hw.max_read_size == 0) return base::error("max_read_size must be at least 1");
  if (hw.clamp_store_depth == 0)
    return base::error("clamp_store_depth must be at least 1: every core's program uses the unclamped setting");
  return {};
}

}  // namespace quarn2_compiler_core::hw::vm
