// Lets concatenations read through slices: a Concat that takes part of a
// Slice takes the matching part of the Slice's own input instead.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Looks one level deep; a Slice with a clamp or in broadcast form is kept.
// Slices left without users stay in the graph for the prune that follows.
void fuse_slices_into_concat(Gir& gir);

}  // namespace quarn2_compiler_core::gir
