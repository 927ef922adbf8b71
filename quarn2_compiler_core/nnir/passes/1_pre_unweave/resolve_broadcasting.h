// Making implicit broadcasts explicit, so that later passes only meet
// element-wise layers whose inputs already have the layer's shape and matrix
// products whose operands share their batch axes. The pass itself is
// NNIR::resolve_broadcasting; NNIR::replace_reshaped_constants, its last
// step, is defined here too.
#pragma once

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::resolve_broadcasting {

using ml_graph::RewriteIdMap;

// Replaces a MatMul with exactly one 1-D operand by an MxV (and a transpose of
// the matrix when the vector is on the left); copies every other node.
Id matmul_simple_to_mxv(const NNIR::Graph& old, NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node);

// Routes every input of an element-wise layer, and both operands of a batched
// matrix product, through a Broadcast to exactly the shape its consumer
// needs (without comparing shapes: identity broadcasts are removed later).
// Returns the id standing for the node.
Id add_broadcast_layers(const NNIR::Graph& old, NNIR::Graph& out, const RewriteIdMap& map, Id id, const Node& node);

}  // namespace quarn2_compiler_core::nnir::resolve_broadcasting
