// Merges a Noop that reads a BlockAlignedSlice with the view into one Slice
// of the view's own input, counted in elements again.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

// Only Noops with a single input are merged. The view stays for the prune
// that follows. Reads only the block size.
void collapse_block_aligned_slice_into_noop(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir
