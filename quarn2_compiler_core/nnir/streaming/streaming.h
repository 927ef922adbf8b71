// The streaming transform: a network described on whole sequences becomes
// one that is run once per timestep. Every node loses its time axis; layers
// that look along time keep what they need of earlier timesteps in state
// (sequence buffers, streaming LSTMs, timestep inputs and outputs). The entry
// is NNIR::streaming_transform; this header holds its shape helpers and its
// per-node step.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/transform_error.h"

namespace quarn2_compiler_core::nnir::streaming {

using ml_graph::RewriteIdMap;
using transform_error::TransformNodeError;

// ---- Axis helpers ----

// An axis parameter of a layer, counted with the time axis, renumbered for
// the shape without it; the time axis itself has no such number.
base::Result<std::size_t> shift_axis(std::size_t time_axis, std::size_t axis);
// `dim` with one more axis of the given length at the end.
Shape add_time_dim(const Shape& dim, std::size_t length);
// `dim` without axis `time_axis`. Shapes of fewer than two axes are refused:
// a node left without axes is almost never what the user meant.
base::Result<Shape> remove_streaming_axis(const Shape& dim, std::size_t time_axis);
// The positions of the axes of length 1, ascending.
std::vector<std::size_t> unit_axes(const Shape& shape);

// ---- The walk ----

// The checks made before anything is rebuilt: a Scan is read only by
// ScanIndex nodes, a ScanIndex reads only a Scan, and no node reads an
// Output. The first offending node is reported.
std::optional<TransformNodeError> validate_node_inputs(const NNIR& net);
// Every Input node numbers a model input the network describes: registering
// another node as a graph input shifts the numbers of later model inputs past
// the descriptions.
std::optional<base::Report> check_model_input_indices(const NNIR& net);

// What the per-node step shares across the nodes of one transform.
struct WalkState {
  const NNIR& old;
  std::span<const std::size_t> input_axes;  // one per model input
  // Time axis of every handled old node.
  dense_hash_map::map::DenseHashMap<Id, std::size_t> time_axes;
  // One per model output, by model_output_index.
  std::vector<std::optional<std::size_t>> output_axes;
  // Every state of every Scan takes the next tag.
  std::size_t next_timestep_tag = 0;
  // (old Scan, output position) -> the new node yielding that output.
  std::map<std::pair<Id, std::size_t>, Id> scan_outputs;
};

// Rewrites one old node into `out` (records it in `map` and its time axis in
// the state), or refuses it. Broken invariants of the walk or of the
// preparation stop.
std::expected<void, TransformNodeError> streaming_transform_inner(Id id, Node node, NNIR::Graph& out,
                                                                  RewriteIdMap& map, WalkState& state);

}  // namespace quarn2_compiler_core::nnir::streaming
