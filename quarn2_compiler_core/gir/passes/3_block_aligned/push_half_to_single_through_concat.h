// Narrowing conversions moved below concatenations: a SingleToHalf of a
// Concat becomes a Concat of per-input SingleToHalf nodes, so the
// concatenation itself carries half-precision data.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Rewrites in place, then prunes the concatenations nothing reads any more.
// The new conversions carry the combined clamp of the conversion and the
// concatenation. A conversion whose input was itself just rewritten into a
// Concat is pushed as well.
void push_half_to_single_through_concat(Gir& gir);

}  // namespace quarn2_compiler_core::gir
