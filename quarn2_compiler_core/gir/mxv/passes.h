// The rewrites of matrix-vector products: fusion of products in a row and
// the choice of each product's most compact block layout.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::mxv {

// One round of fusion: every product whose input is another product (with
// no clamp, and that every one of its users can absorb) becomes one product
// when that costs no more weight-store space and, over all users of the
// first product, no more block products. A pair with E4M3 weights on either
// side fuses only when `allow_mixed_precision_fusion` lets fp8 weights
// change, and two E4M3 products only when their product stays within E4M3's
// range (beyond it stored weights saturate); no pair fuses whose product or
// bias would not be finite. Returns whether anything fused; the caller
// repeats until nothing does. Once the interrupt flag is set the round
// changes nothing and returns false.
bool fuse_mxvs_step(Gir& gir, std::size_t block_size, bool allow_mixed_precision_fusion);

// Every Standard product with static weights takes the most compact mode its
// matrix allows.
void simplify_standard_mxvs(Gir& gir);

}  // namespace quarn2_compiler_core::gir::mxv
