// Makes every concatenation block-aligned: a Concat becomes a
// BlockAlignedConcat (a view that computes nothing) over groups of its
// inputs whose lengths fill whole blocks, each group one node of its own.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

// Reads only the configuration's block size. A Concat that forms a single
// group is replaced by that group's node. Does not prune.
void concat_to_block_aligned_concat(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir
