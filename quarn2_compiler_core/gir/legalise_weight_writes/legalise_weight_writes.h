// Dynamic weights made schedulable. A WeightWrite turns activations into a
// weight that MxVs read, at once or one timestep later through a
// TimestepSink / PreviousTimestep pair. The write unit can only read values
// that a node owns in this or the previous timestep, one path per producer,
// and a write of the next timestep's weight must not overtake the products
// still reading the current one. These passes prepare the graph for both.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {

// Checks that every WeightWrite feeds only MxVs, or TimestepSinks whose state
// is read back one timestep later by PreviousTimestep nodes that feed only
// MxVs. Stops on the first violation.
void validate_weight_write_positions(const Gir& gir);

// Routes through a new Noop every edge on a path from a dynamic weight back to
// its written values whose producer the write cannot read directly: a
// constant or block view, a value two or more timesteps old, or a producer
// that already serves another path. Each Noop follows the node it copies;
// the graph is renumbered in its new order. Nothing is pruned.
void insert_unsupported_weight_write_input_noops(Gir& gir, std::size_t block_size);

// For every dynamic-weight MxV that reads its weight from an earlier
// timestep, makes the weight-path nodes reading the weight's producers wait
// for it (through a Noop with the MxV as an ordering input, or with the Sum
// that alone reads it), moving them and everything after them behind it. Such
// an MxV that a Sum reads through a state one timestep later keeps its value
// in the state instead, added to the Sum's result: nothing could wait for it.
// So does such an MxV that a Sum reads beside a product of the new weight: the
// Sum could not wait for it. The graph is pruned afterwards.
void insert_weight_write_dependencies(Gir& gir, std::size_t block_size);

}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
