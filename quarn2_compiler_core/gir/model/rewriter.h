// Carries layers from an old GIR into a new one. A structural pass rebuilds
// the graph node by node and hands every layer it keeps to the rewriter, which
// renumbers the layer's identifiers densely: store entries are copied into
// fresh stores on first reference (equal static weights and biases collapse
// into one), cell states and stateful tensors get new ids on first sight, and
// every activation-producing layer gets the next activation id. Entries no
// kept layer refers to are left behind.
#pragma once

#include <unordered_map>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::rewriter {

class GirRewriter {
 public:
  // Borrows `old` until finish; nothing of it is changed.
  explicit GirRewriter(const Gir& old);
  GirRewriter(GirRewriter&&) noexcept;
  ~GirRewriter();

  // A node with its layer carried over; clamp, features, core and meta are
  // kept, and so are its input ids (the graph rewrite translates those).
  Node map(Node node);
  Layer map(Layer layer);
  GirWeightId map(GirWeightId id);
  GirBiasId map(GirBiasId id);
  GirCellStateId map(GirCellStateId id);
  GirStatefulTensorTag map(GirStatefulTensorTag tag);

  // The new GIR around `graph`; the activation functions are copied unchanged
  // so every Paf index stays valid.
  Gir finish(GirGraph graph) &&;

  // Open to the pass for the nodes it makes itself.
  GirBuilder builder;
  weights::GirWeights weights;
  weights::GirBiases biases;

 private:
  const Gir& old_;
  std::vector<program::IOMetadata> inputs_metadata_;
  std::vector<program::IOMetadata> outputs_metadata_;
  dense_hash_map::map::DenseHashMap<GirCellStateId, nd::Array<float>> cell_state_initialisations_;
  // Only looked up, never iterated.
  std::unordered_map<GirWeightId, GirWeightId> weight_cache_;
  std::unordered_map<GirBiasId, GirBiasId> bias_cache_;
  std::unordered_map<GirCellStateId, GirCellStateId> cell_state_cache_;
  std::unordered_map<GirStatefulTensorTag, GirStatefulTensorTag> tag_cache_;
};

// Rebuilds the whole GIR copying every node in its order, so activation ids,
// tags, cell states and store entries are handed out afresh in graph order
// and entries nothing refers to are left behind.
void renumber(Gir& gir);

// One node-by-node rebuild of a GIR: the rewriter, the new graph (empty, of
// a fresh generation, carrying a copy of the old graph's trace) and the
// old-to-new id map together. `finish` carries the old input and output sets
// over through the map, in ascending order of the old ids and leaving
// unmapped ids out, and assembles the new GIR. The old GIR is borrowed until
// then.
struct Rebuild {
  explicit Rebuild(const Gir& old_gir);
  // Copies the old node `old_id` unchanged but for its layer, carried over,
  // and its inputs, translated; maps `old_id` to the copy and returns it.
  Id copy(Id old_id, Node node);
  Gir finish() &&;

  const GirGraph& old;
  GirRewriter rw;
  GirGraph out;
  ml_graph::RewriteIdMap map;
};

// The two wordings of the allocation guard.
inline constexpr std::string_view kGuardPublic = "Transformation should not be run after allocation";
inline constexpr std::string_view kGuardInternal =
    "internal compiler error: transformation should not be run after allocation";

// Rewrites are for the graph before placement: a node on a compute core
// stops them with `message`.
void check_not_allocated(const Gir& gir, std::string_view message = kGuardPublic);

}  // namespace quarn2_compiler_core::gir::rewriter
