// Turns every Slice that starts on a block boundary and ends on one (or at
// the end of its input) into a BlockAlignedSlice: a view of whole blocks of
// its input that computes nothing.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

// A Slice's clamp moves to a Noop after the view. Reads only the block size;
// does not prune.
void slice_to_block_aligned_slice(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir
