/*
 * Seeds a new weight store with the prior entries and then, in one in-place graph rewrite,
 * replaces each weight reference's id with the store's id for an equal slot. It then drops the
 * store entries that no node references and installs the store on the graph.
 */
#include "quarn2_compiler_core/gir/allocation/busy_alloc/weight_remap.h"

#include <set>
#include <unordered_map>

#include "base/stop.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

void remap_weight_conflicts(Gir& gir, std::map<weights::GirWeightId, weights::WeightSlot> prior) {
  // The check runs before any rewriting, so a refused graph is left untouched.
  for (const Node& node : gir.graph.nodes)
    if (node.core.is_compute()) base::stop("Transformation should not be run after allocation");

  weights::GirWeights store;
  store.id_to_weights = std::move(prior);
  std::set<weights::GirWeightId> used;
  // Every reference to one dynamic slot must keep naming one slot.
  std::unordered_map<weights::GirWeightId, weights::GirWeightId> dynamic_ids;
  gir.graph.rewrite_in_place([&](GirGraph& out, const ml_graph::RewriteIdMap& map, Id old_id, Node&& node) {
    for (GirWeightInfo* info : node.layer.weight_infos_mut()) {
      // The lookup uses the old id, so gir.weights must stay the pre-remap store for the whole
      // rewrite; it is replaced only at the end.
      const weights::WeightSlot& slot = gir.weights.at(info->id);
      weights::GirWeightId id;
      if (slot.as_dynamic() != nullptr) {
        auto it = dynamic_ids.find(info->id);
        id = it != dynamic_ids.end() ? it->second
                                     : dynamic_ids.emplace(info->id, store.find_or_add_weight_slot_ref(slot)).first->second;
      } else {
        id = store.find_or_add_weight_slot_ref(slot);
      }
      info->id = id;
      used.insert(id);
    }
    return std::optional<Id>(out.add_node_mapping_input_ids(map, std::move(node), old_id));
  });
  // Prior entries no node references are dropped as well, so the resulting store holds only this
  // model's weights.
  std::erase_if(store.id_to_weights, [&](const auto& entry) { return !used.contains(entry.first); });
  gir.weights = std::move(store);
}

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
