// Whether a VM can be built for a configuration. Configurations load
// without any check of their sizes; the sizes a VM is built from are
// checked here, where a VM is asked for, so that a size it cannot use is
// refused with the field's name rather than met inside the construction.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/vm/vm_options.h"

namespace quarn2_compiler_core::hw::vm {

// The VM's modes, as far as their limits differ.
enum class VmMode : std::uint8_t { NoCompute, SinglePrecision, BitAccurate };

base::Result<void> check_vm_options(const VmOptions& options);
// Each sender keeps a receive buffer at each receiver: (num_cores + 1)^2.
base::Result<void> check_core_count(std::size_t num_cores);
// The block sizes a VM of `mode` runs: from 1 to the 64 values a block
// holds, a power of two from 16 on (the pipeline timing counts its adder
// levels), and in the bit-accurate mode whole groups of the fabric's
// dot-product width.
base::Result<void> check_block_size(const config::HwConfig& hw, VmMode mode);
base::Result<void> check_vm_config(const config::HwConfig& hw, VmMode mode);
// A compile for the VM: what a single-precision VM needs (the compile times
// its candidates on a VM), and the sizes every program is cut by or uses,
// at least 1.
base::Result<void> check_compile_config(const config::HwConfig& hw);

}  // namespace quarn2_compiler_core::hw::vm
