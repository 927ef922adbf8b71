// Broadcasts moved towards the data. A broadcast (a Slice that fills one
// block with one element of its input) and a repeat block (one block
// repeated over a longer vector) widen one value or one block into many; the
// earlier the widening happens, the less work the nodes before it do.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::optimise_broadcasts {

// One round: every broadcast whose input has no other user is absorbed into
// that input's producer. A dense product then computes only the broadcast
// row, a one-operand (or squaring) pointwise operation works on one
// broadcast block, and a slice or a model input reads the element directly.
// True when anything was absorbed; the caller repeats the round (and prunes
// the producers left without users) until nothing is.
bool push_broadcasts_up_step(Gir& gir, std::size_t block_size);

// A pointwise operation whose two operands are both repeat blocks is applied
// to the two blocks once and its result repeated. The repeat blocks stay for
// other users; a prune removes them otherwise.
void push_pointwise_through_repeat_block(Gir& gir);

}  // namespace quarn2_compiler_core::gir::optimise_broadcasts
