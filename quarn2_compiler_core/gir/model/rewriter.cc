/*
 * Carries a GIR's layers into fresh stores, renumbering their ids on the way. Each id kind goes
 * through its own cache, so the first reference to an old weight, bias, cell state or stateful tag
 * decides its new id, and later references reuse that id. Activation ids, by contrast, are drawn
 * anew for every layer mapped. Rebuild pairs the rewriter with an empty graph and an old-to-new
 * node map: each copy translates the node's inputs through the map as it stands at that moment.
 * Its finish then carries the input and output sets over and hands the graph to the rewriter's
 * finish.
 */
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::rewriter {

// The metadata is copied here so that finish can move it out while the borrowed old GIR stays
// untouched.
GirRewriter::GirRewriter(const Gir& old)
    : old_(old), inputs_metadata_(old.inputs_metadata), outputs_metadata_(old.outputs_metadata) {}

Node GirRewriter::map(Node node) {
  node.layer = map(std::move(node.layer));
  return node;
}

Layer GirRewriter::map(Layer layer) {
  // There is no cache for activations, so mapping the same layer twice yields two different
  // activation ids.
  if (GirActivationId* a = layer.activation_mut()) *a = builder.new_activation_id();
  for (GirWeightInfo* w : layer.weight_infos_mut()) w->id = map(w->id);
  if (GirBiasId* b = layer.bias_mut()) *b = map(*b);
  // Only a Sum that carries an LSTM post-op refers to a cell state.
  if (auto* s = layer.get_if_mut<layers::Sum>(); s != nullptr && s->lstm_post_op)
    s->lstm_post_op->cell_state_id = map(s->lstm_post_op->cell_state_id);
  // A PreviousTimestep and its TimestepSink share one tag, and the shared tag cache keeps the pair
  // matched in the new GIR.
  if (auto* p = layer.get_if_mut<layers::PreviousTimestep>()) p->stateful_tensor_tag = map(p->stateful_tensor_tag);
  if (auto* t = layer.get_if_mut<layers::TimestepSink>()) t->stateful_tensor_tag = map(t->stateful_tensor_tag);
  return layer;
}

GirWeightId GirRewriter::map(GirWeightId id) {
  if (auto it = weight_cache_.find(id); it != weight_cache_.end()) return it->second;
  // Equal static matrices collapse into one entry, so two old ids can map to one new id; at()
  // stops if the old id has no entry.
  const GirWeightId out = weights.find_or_add_weight_slot_ref(old_.weights.at(id));
  weight_cache_.emplace(id, out);
  return out;
}

GirBiasId GirRewriter::map(GirBiasId id) {
  if (auto it = bias_cache_.find(id); it != bias_cache_.end()) return it->second;
  const GirBiasId out = biases.find_or_add_bias(old_.biases.at(id));
  bias_cache_.emplace(id, out);
  return out;
}

GirCellStateId GirRewriter::map(GirCellStateId id) {
  if (auto it = cell_state_cache_.find(id); it != cell_state_cache_.end()) return it->second;
  const GirCellStateId out = builder.new_cell_state_id();
  // The initial value is copied only when the old GIR had one for this cell state.
  if (const nd::Array<float>* init = old_.cell_state_initialisations.get(id))
    cell_state_initialisations_.insert(out, *init);
  cell_state_cache_.emplace(id, out);
  return out;
}

GirStatefulTensorTag GirRewriter::map(GirStatefulTensorTag tag) {
  if (auto it = tag_cache_.find(tag); it != tag_cache_.end()) return it->second;
  const GirStatefulTensorTag out = builder.new_stateful_tensor_tag();
  tag_cache_.emplace(tag, out);
  return out;
}

// Callable only on an rvalue, because it moves the stores out of the rewriter.
Gir GirRewriter::finish(GirGraph graph) && {
  return Gir{std::move(graph),
             std::move(weights),
             std::move(biases),
             old_.activation_funcs,
             std::move(cell_state_initialisations_),
             std::move(inputs_metadata_),
             std::move(outputs_metadata_)};
}

void renumber(Gir& gir) {
  Rebuild r(gir);
  // Nodes are copied in the old graph's iteration order, which fixes the order in which fresh ids
  // are handed out.
  for (auto [old_id, node] : r.old.iter()) r.copy(old_id, node);
  gir = std::move(r).finish();
}

GirRewriter::GirRewriter(GirRewriter&&) noexcept = default;
GirRewriter::~GirRewriter() = default;

Rebuild::Rebuild(const Gir& old_gir)
    : old(old_gir.graph), rw(old_gir), out(ml_graph::new_generation(), old.node_trace),
      map(ml_graph::RewriteIdMap::with_capacity(old.size(), old.generation, out.generation)) {
  out.nodes.reserve(old.size());
}

Id Rebuild::copy(Id old_id, Node node) {
  const Id id = out.add_node_mapping_input_ids(map, rw.map(std::move(node)), old_id);
  // Recorded after the copy, so later nodes that read `old_id` are translated to the new id.
  map.insert(old_id, id);
  return id;
}

Gir Rebuild::finish() && {
  // An old input or output with no copy in the map is dropped from the new sets.
  for (Id id : old.inputs)
    if (auto n = map.get(id)) out.set_input(*n);
  for (Id id : old.outputs)
    if (auto n = map.get(id)) out.insert_output(*n);
  return std::move(rw).finish(std::move(out));
}

void check_not_allocated(const Gir& gir, std::string_view message) {
  // Stops at the first node placed on a compute core.
  for (const Node& n : gir.graph.nodes)
    if (n.core.is_compute()) base::stop(std::string(message));
}

}  // namespace quarn2_compiler_core::gir::rewriter
