// Removal of no-ops that only forward one value: their clamp moves onto the
// node or nodes that produce the value, when those can apply it and feed
// nothing else, and their users read the value directly.
#pragma once

#include <unordered_set>

#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Rewrites the GIR in place. A Noop qualifies when all its inputs are one
// id; one whose clamp finds no place stays.
void fuse_noops(Gir& gir);

namespace fuse_noops_detail {

// Collects in `locations` the nodes of `graph` that would take the clamp of
// a no-op over `id`: `id` itself when it can clamp, else (through views that
// compute nothing) the nodes behind it. False when some node on the way has
// more than one user or cannot clamp; `locations` may then hold a part.
bool get_push_through_locations_inner(const GirGraph& graph, Id id,
                                      const dense_hash_map::map::DenseHashMap<Id, std::size_t>& user_counts,
                                      const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& inputs,
                                      std::unordered_set<Id>& locations);

}  // namespace fuse_noops_detail

}  // namespace quarn2_compiler_core::gir
