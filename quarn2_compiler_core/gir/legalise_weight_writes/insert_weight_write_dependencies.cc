#include <map>
#include <set>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {

namespace {

namespace ds = data_sources;

// The ids of `first` followed by `more`, each kept at its first occurrence.
std::vector<Id> joined_without_repeats(std::span<const Id> first, const std::vector<Id>& more) {
  std::vector<Id> out;
  for (std::span<const Id> part : {first, std::span<const Id>(more)})
    for (Id id : part)
      if (std::ranges::find(out, id) == out.end()) out.push_back(id);
  return out;
}

}  // namespace

void insert_weight_write_dependencies(Gir& gir, std::size_t block_size) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  const ds::TagToSink tags = ds::stateful_tensor_tag_to_sink_map(gir);

  // The nodes between every weight write and its producers (the writes
  // included), and for each producer the MxVs that must read the weight it
  // feeds before it is overwritten.
  std::vector<char> on_weight_path(old.size(), 0);
  std::map<Id, std::set<Id>> waits_for;
  // A product that a Sum accumulates must have the Sum as its only reader,
  // so the write waits for the Sum instead: it finishes after the product.
  const auto users = old.users_map();
  const auto summed_into = [&](Id mxv) {
    const auto* u = users.get(mxv);
    if (u != nullptr && u->size() == 1 && old[u->front()].layer.kind() == LayerDiscriminants::Sum) return u->front();
    return mxv;
  };
  for (auto [id, node] : old.iter()) {
    if (node.layer.kind() == LayerDiscriminants::WeightWrite) {
      std::vector<Id> visited;
      const ds::Sources producers =
          ds::potential_data_sources(gir, id, block_size, tags, ds::SumHandling::StopAtSums, ds::NoExtra{},
                                     [&](ds::PathInfo<ds::NoExtra>& info) { visited.push_back(info.id); });
      for (Id v : visited)
        if (!producers.contains(v)) on_weight_path[v.index] = 1;
      continue;
    }
    const auto* m = node.layer.get_if<layers::MxV>();
    if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard || !m->mode.dynamic_weight()) continue;
    const ds::Sources producers =
        ds::potential_data_sources(gir, *m->mode.dynamic_weight(), block_size, tags, ds::SumHandling::StopAtSums);
    const Id waiter = summed_into(id);
    for (const auto& [producer, timesteps_back] : producers)
      if (timesteps_back != 0 && !old.is_descendant(producer, waiter)) waits_for[producer].insert(waiter);
  }

  // Place nodes whose inputs (and the waits of their weight-path inputs) are
  // placed, in repeated passes in id order.
  rewriter::Rebuild r(gir);
  const auto try_place = [&](Id old_id) {
    const Node& node = old[old_id];
    const std::span<const Id> inputs = node.input_ids();
    std::vector<std::vector<Id>> waits(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      if (!r.map.contains_key(inputs[j])) return false;
      if (!on_weight_path[old_id.index]) continue;
      const auto it = waits_for.find(inputs[j]);
      if (it == waits_for.end()) continue;
      for (Id m : it->second) {
        const std::optional<Id> placed = r.map.get(m);
        if (!placed) return false;
        waits[j].push_back(*placed);
      }
    }
    std::vector<Id> new_inputs;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const Id y = r.map[inputs[j]];
      if (waits[j].empty()) {
        new_inputs.push_back(y);
        continue;
      }
      // A Noop producer is widened rather than wrapped: its copy gains the
      // waits as ordering inputs.
      const Node& producer = r.out[y];
      Node noop{layers::Noop{{}, r.rw.builder.new_activation_id()}, NodeClamp{}, producer.output_features,
                GirCore::unallocated(), producer.meta};
      if (const auto* n = producer.layer.get_if<layers::Noop>()) {
        if (n->inputs.empty()) base::stop("internal compiler error: Noop should have at least one input");
        noop.layer.get_if_mut<layers::Noop>()->inputs = joined_without_repeats(n->inputs, waits[j]);
        noop.clamp = producer.clamp;
      } else {
        noop.layer.get_if_mut<layers::Noop>()->inputs = joined_without_repeats(std::span<const Id>(&y, 1), waits[j]);
      }
      new_inputs.push_back(r.out.add_node(std::move(noop), {y}));
    }
    Node copy = r.rw.map(node);
    std::ranges::copy(new_inputs, copy.input_ids_mut().begin());
    r.map.insert(old_id, r.out.add_node(std::move(copy), {old_id}));
    return true;
  };
  std::set<Id> remaining;
  for (auto [id, node] : old.iter()) remaining.insert(id);
  while (!remaining.empty()) {
    std::vector<Id> placed;
    for (Id id : remaining)
      if (try_place(id)) placed.push_back(id);
    if (placed.empty()) base::stop("internal compiler error: couldn't insert dependencies for WeightWrite inputs");
    for (Id id : placed) remaining.erase(id);
  }
  gir = std::move(r).finish();
  gir.prune();
}

}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
