// Copies of the values that several state paths store.
#pragma once

#include <cstddef>
#include <set>
#include <utility>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Every TimestepSink is traced back to the activations it stores (through
// views and earlier timesteps, stopping at Sums). The first path to reach an
// activation keeps it; every later arrival gets a Noop copy of it on the
// edge it came by, so no activation is stored by two states (or twice by
// one). A Constant or Zeros on a state's path is always read through a
// copy.
void insert_multiple_timestep_sinks_noops(Gir& gir, std::size_t block_size);

// Rebuilds the graph with a Noop copy of the input on every (reader, input
// position) edge listed; the copy's activation id comes before its reader's.
void insert_noop_copies(Gir& gir, const std::set<std::pair<Id, std::size_t>>& noop_edges);

}  // namespace quarn2_compiler_core::gir
