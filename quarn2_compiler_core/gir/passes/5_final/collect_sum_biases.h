// Biases of summed products gathered onto their Sum.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Every bias of a product whose output a Sum adds up (directly, through
// views, other Sums or earlier timesteps) moves onto that Sum: the Sum's
// bias becomes the sum of its own and theirs, the products lose theirs, and
// the initial values of a state a Sum reads such a product through lose the
// bias, so every timestep still sees the same values. `block_size` measures
// block-aligned slices on the way.
void collect_sum_biases(Gir& gir, std::size_t block_size);

}  // namespace quarn2_compiler_core::gir
