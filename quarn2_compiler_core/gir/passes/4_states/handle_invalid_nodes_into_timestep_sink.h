// Views cleared from the paths along which states take their values.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// One round. Every TimestepSink is traced back to the values it stores
// (Sums are producers); on each path only the first view met is handled:
//  - a BlockAlignedSlice becomes a computed Slice;
//  - a RepeatBlock that is the sink's own input, when every initial value of
//    the state repeats with the block length, moves behind the state: the
//    sink stores one block (initial values cut to one block) and every
//    reader reads one block and repeats it;
//  - any other RepeatBlock gets a Noop copy on the edge the path came by.
// The GIR is rebuilt and fully pruned; returns whether anything changed.
// A state that feeds back into itself through views and states only is
// refused.
bool handle_invalid_nodes_into_timestep_sink_step(Gir& gir, std::size_t block_size);

// Rounds until one changes nothing.
void handle_invalid_nodes_into_timestep_sink(Gir& gir, std::size_t block_size);

}  // namespace quarn2_compiler_core::gir
