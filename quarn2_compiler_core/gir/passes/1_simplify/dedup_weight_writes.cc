#include "quarn2_compiler_core/gir/passes/1_simplify/dedup_weight_writes.h"

#include <map>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace {

struct Survivor {
  Id new_id;
  GirWeightId old_slot;
};

}  // namespace

void dedup_weight_writes(Gir& gir) {
  const GirGraph& old = gir.graph;
  rewriter::Rebuild r(gir);
  // Written inputs (old ids) and order -> the WeightWrite kept for them.
  // Ordered, and only looked up.
  std::map<std::pair<std::vector<Id>, DynamicWeightOrder>, Survivor> survivors;
  // The slot of a dropped WeightWrite -> the slot of its survivor, both in
  // the old store: every later reference to the dropped slot is carried over
  // as one to the survivor's, so the dropped slot leaves the store.
  std::map<GirWeightId, GirWeightId> merged_slots;

  for (auto [old_id, node] : old.iter()) {
    Node copy = node;
    for (GirWeightInfo* w : copy.layer.weight_infos_mut())
      if (auto it = merged_slots.find(w->id); it != merged_slots.end()) w->id = it->second;
    const auto* write = copy.layer.get_if<layers::WeightWrite>();
    if (write == nullptr) {
      r.copy(old_id, std::move(copy));
      continue;
    }
    auto key = std::make_pair(write->inputs, write->dynamic_weight_order);
    if (auto found = survivors.find(key); found != survivors.end()) {
      if (r.out[found->second.new_id].layer.get_if<layers::WeightWrite>() == nullptr)
        base::stop("internal error: entered unreachable code");
      merged_slots.emplace(write->weight.id, found->second.old_slot);
      r.map.insert(old_id, found->second.new_id);
      continue;
    }
    const GirWeightId old_slot = write->weight.id;
    // Traced to the values it writes.
    const std::vector<Id> sources = write->inputs;
    Node mapped = r.rw.map(std::move(copy));
    for (Id& in : mapped.input_ids_mut()) {
      const auto n = r.map.get(in);
      if (!n) base::stop("every input Id should have an entry in the map");
      in = *n;
    }
    const Id added = r.out.add_node(std::move(mapped), sources);
    survivors.emplace(std::move(key), Survivor{added, old_slot});
    r.map.insert(old_id, added);
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
