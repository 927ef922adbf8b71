// Work that depends only on earlier timesteps, moved to the end of the
// timestep before. A node whose every input is a PreviousTimestep (and that
// is not already post-compute work, nor a model output) is computed after
// the main computation of timestep t, for t + 1, and stored as a new state;
// a PreviousTimestep of that state takes its place. Its value for the first
// timestep is computed at compile time from the initial values it reads.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/gir/model/node_eval.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::post_compute {

// The pass: moves to a fixed point, then drops the states nothing reads any
// more and the initial values no reader reaches. The LSTM cell states the
// compile-time steps advanced become the GIR's cell-state initialisations.
void pre_compute_to_post_compute(Gir& gir, const hw::config::HwConfig& config);

// One round of moves; returns whether anything moved. `cell_states` is the
// caller's working cell-state map, keyed by the GIR's cell-state ids: the
// compile-time evaluation of an LSTM step advances it, and it is re-keyed to
// the rebuilt GIR's ids.
bool pre_compute_to_post_compute_step(Gir& gir, CellStates& cell_states, const hw::config::HwConfig& config);

// Drops every TimestepSink whose state no PreviousTimestep reads.
void prune_unneeded_timestep_sinks(Gir& gir);

// Cuts every sink's initial values to what its furthest reader reaches.
void prune_unneeded_initial_values(Gir& gir);

}  // namespace quarn2_compiler_core::gir::post_compute
