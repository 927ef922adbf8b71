// Inverse pairs of precision conversions cancelled: a HalfToSingle over a
// SingleToHalf (dropping the bf16 rounding between them) or a SingleToHalf
// over a HalfToSingle (which changes no value) is replaced by the value from
// before the pair.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Rewrites in place. The users of a cancelled pair read the value before
// it, or a Noop over that value carrying the pair's combined clamp; the
// pass ends by pruning and fusing no-ops, which folds such a clamp into
// the value's producer where it can.
void cancel_inverse_precision_conversions(Gir& gir);

}  // namespace quarn2_compiler_core::gir
