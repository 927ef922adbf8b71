// Spreading products with a dynamic weight over several cores: every dynamic
// weight is cut into bands of output rows, each written by a weight write of
// its own into a smaller slot, and every product reading it becomes one
// product per band, joined by a BlockAlignedConcat.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::split_weight_writes {

// Splits every weight write with at least two multiples of rows (a block,
// four blocks when it feeds the gates of an LSTM Sum) into up to as many
// bands as it may use cores, unless a product of its weight shares a Sum
// with something other than a dynamic-weight product. Expects every
// dynamic-weight product to read its WeightWrite directly. Prunes the graph.
void split_weight_writes(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir::split_weight_writes
