// Merges WeightWrite nodes that write the same values in the same order, so
// one dynamic weight is written once however many products read it.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// The first WeightWrite of every (inputs, order) key in node order survives;
// later ones with the same key are dropped, and their readers read the
// survivor and its weight slot. No allocation guard.
void dedup_weight_writes(Gir& gir);

}  // namespace quarn2_compiler_core::gir
