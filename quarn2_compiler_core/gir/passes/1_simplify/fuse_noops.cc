/*
 * Removes Noop nodes that forward a single value by rebuilding the graph in node order and moving
 * each such no-op's clamp onto the nodes that produce the value. The rebuild keeps two side maps
 * keyed by new-graph ids, the user count and the input list of each copied node.
 * get_push_through_locations_inner reads these to find where a clamp can go. On success the clamp
 * is composed into each location, the location takes over the no-op's user count, and the no-op's
 * old id maps to its input. Otherwise the no-op is copied like any other node.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_noops.h"

#include <algorithm>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {

namespace fuse_noops_detail {

bool get_push_through_locations_inner(const GirGraph& graph, Id id,
                                      const dense_hash_map::map::DenseHashMap<Id, std::size_t>& user_counts,
                                      const dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>& inputs,
                                      std::unordered_set<Id>& locations) {
  const std::size_t* users = user_counts.get(id);
  if (users == nullptr) base::stop("no entry found for key");
  // A node read by more than one user cannot take the clamp, since its other readers would see
  // clamped values. The check comes before can_do_clamp, so a shared node is never chosen.
  if (*users > 1) return false;
  if (can_do_clamp(graph, id, inputs)) {
    locations.insert(id);
    return true;
  }
  const Layer& layer = graph[id].layer;
  const auto search = [&](Id next) { return get_push_through_locations_inner(graph, next, user_counts, inputs, locations); };
  // A concatenation succeeds only if every input does. all_of stops at the first failure, leaving
  // earlier inputs' locations behind.
  if (const auto* concat = layer.get_if<layers::BlockAlignedConcat>())
    return std::all_of(concat->inputs.begin(), concat->inputs.end(), search);
  if (const auto* repeat = layer.get_if<layers::RepeatBlock>()) return search(repeat->input);
  if (const auto* slice = layer.get_if<layers::BlockAlignedSlice>()) return search(slice->input);
  return false;
}

}  // namespace fuse_noops_detail

namespace {

// The one value a no-op forwards, when every input is that value.
std::optional<Id> forwarded_value(const Layer& layer) {
  const auto* noop = layer.get_if<layers::Noop>();
  // An empty input list forwards nothing. {p, p} forwards p, while {p, x} forwards nothing, so an
  // extra ordering input keeps the no-op.
  if (noop == nullptr || noop->inputs.empty()) return std::nullopt;
  const Id first = noop->inputs.front();
  if (!std::all_of(noop->inputs.begin(), noop->inputs.end(), [&](Id in) { return in == first; })) return std::nullopt;
  return first;
}

}  // namespace

void fuse_noops(Gir& gir) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  const GirGraph& old = gir.graph;
  const auto old_user_counts = old.num_users_map();
  const auto old_users_of = [&](Id id) {
    const std::size_t* n = old_user_counts.get(id);
    if (n == nullptr) base::stop("no entry found for key");
    return *n;
  };
  rewriter::Rebuild r(gir);
  // Both indexed by the new graph's ids, filled as nodes are added.
  auto user_counts = dense_hash_map::map::DenseHashMap<Id, std::size_t>::with_capacity(old.size());
  auto inputs = dense_hash_map::map::DenseHashMap<Id, ml_graph::UserList>::with_capacity(old.size());

  for (auto [old_id, node] : old.iter()) {
    if (const std::optional<Id> value = forwarded_value(node.layer)) {
      // Nodes are visited in order, so the forwarded value already has its new id.
      const Id x = r.map[*value];
      // A fresh set per no-op, so any part collected before a failure is dropped with it.
      std::unordered_set<Id> locations;
      if (fuse_noops_detail::get_push_through_locations_inner(r.out, x, user_counts, inputs, locations)) {
        // The no-op's users read x, so each location now feeds them.
        for (Id location : locations) {
          Node& target = r.out.index_mut(location);
          // The no-op's clamp is composed over the location's own. For example, a producer at {0,
          // 10} under a no-op at {2, 12} ends at {2, 10}.
          target.clamp = compose_clamps(node.clamp, target.clamp);
          r.out.node_trace.add_sources(location, {old_id});
          // The location now stands for the no-op's users. A later no-op over it therefore sees
          // their count: two users here stop a second clamp from moving onto it.
          user_counts.insert(location, old_users_of(old_id));
        }
        // Users of the no-op are rebuilt through this mapping and so read x directly.
        r.map.insert(old_id, x);
        continue;
      }
    }
    const Id id = r.copy(old_id, node);
    // Every copy, including a no-op that could not move, gets both map entries so later searches
    // can pass through or stop at it.
    user_counts.insert(id, old_users_of(old_id));
    const auto ids = r.out[id].input_ids();
    inputs.insert(id, ml_graph::UserList(ids.begin(), ids.end()));
  }
  gir = std::move(r).finish();
}

}  // namespace quarn2_compiler_core::gir
