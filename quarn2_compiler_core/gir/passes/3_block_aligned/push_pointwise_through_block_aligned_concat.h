// Moves element-wise operations below block-aligned concatenations: an
// operation whose inputs are block-aligned concatenations with matching
// pieces, constants or zeros becomes a block-aligned concatenation of one
// copy of the operation per piece, so each copy works on whole blocks.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Pointwise, Cmp, single-input Noop and HalfToSingle nodes without a core
// partition are pushed; a chain is pushed in one run. The concatenations,
// constants and zeros left without users stay for the prune that follows.
void push_pointwise_through_block_aligned_concat(Gir& gir);

}  // namespace quarn2_compiler_core::gir
