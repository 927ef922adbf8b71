// Additions of matrix-vector products as accumulator sums: the products'
// accumulators add them up, which saves a pointwise operation on their
// outputs.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::mxv {

// Rewrites in place every pointwise Add whose two addends may feed a Sum
// (see lints::validate_sum_input; a bias on a product is allowed) and come
// from two different products into a Sum of the two. Each product can become
// the input of one Sum only, since its one user is the Add. No prune follows.
void pointwise_add_to_sum(Gir& gir);

}  // namespace quarn2_compiler_core::gir::mxv
