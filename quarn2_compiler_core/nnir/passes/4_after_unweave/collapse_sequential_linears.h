// Fuses two linear layers in a row into one whose weight is their product,
// when counting square weight blocks of the configuration's block size says
// the product needs no more of them than it saves.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::collapse_sequential_linears {

// Whether L1 (`l1_rows` × `l1_cols`) then L2 (`l2_rows` × `l1_rows`) are
// worth one layer: with L2 the only user of L1 both go, (A + B)·K ≥ A·B;
// otherwise L1 stays, K ≥ B (A, B: blocks of the pair's output and input
// widths, K: blocks of the width between them).
bool worth_fusing(std::size_t l2_rows, std::size_t l1_rows, std::size_t l1_cols, std::size_t l1_users,
                  std::size_t block_size);

// The rebuilt and pruned network. A `block_size` of 0 counts no blocks and
// fuses nothing; a pair with fp8 weights fuses only when
// `allow_mixed_precision_fusion` lets its weights change, two E4M3 layers
// only when their product stays within E4M3's range, a pair whose product
// or carried bias is not finite stays, and so does a pair whose product the
// interrupt flag cut short.
NNIR run(const NNIR& net, std::size_t block_size, bool allow_mixed_precision_fusion);

}  // namespace quarn2_compiler_core::nnir::collapse_sequential_linears
