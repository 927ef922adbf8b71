// Removes every unclamped Slice that takes exactly one piece of a
// BlockAlignedConcat: its users read the piece directly.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A Slice with a clamp is kept; metadata is not consulted. No allocation
// guard; prunes what is left unused.
void fold_concat_slices(Gir& gir);

}  // namespace quarn2_compiler_core::gir
