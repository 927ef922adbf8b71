/*
 * Implements each `CachedGir` query as a builder run once through that query's `LazyCache` slot.
 * Some builders call other queries: the weight-write map uses the sink map, and the post-compute
 * dependencies use the post-compute set. Because those results sit in their own slots, these calls
 * never re-enter a slot that is still being built. Builders that walk `graph.iter()` in index
 * order rely on every input preceding its user.
 */
#include "quarn2_compiler_core/gir/model/cached_gir.h"

#include <algorithm>

#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir {

const CachedGir::ById<ml_graph::UserList>& CachedGir::users_map() const {
  return users_map_.get([&] { return gir_->graph.users_map(); });
}

const CachedGir::ById<std::size_t>& CachedGir::node_max_depth() const {
  return node_max_depth_.get([&] {
    const auto& g = gir_->graph;
    // A node with no inputs has depth 0, and every other node has one more than its deepest input.
    // For example, inputs of depths 1 and 0 give depth 2. An input not yet seen, one that comes
    // later in the graph, stops the build.
    auto depth = ById<std::size_t>::with_capacity(g.size());
    for (auto [id, node] : g.iter()) {
      std::optional<std::size_t> deepest;
      for (Id in : node.input_ids()) {
        const std::size_t* d = depth.get(in);
        if (d == nullptr) base::stop("no entry found for key");
        deepest = std::max(deepest.value_or(0), *d);
      }
      depth.insert(id, deepest ? *deepest + 1 : 0);
    }
    return depth;
  });
}

const dense_hash_map::map::DenseHashMap<GirActivationId, Id>& CachedGir::activation_id_map() const {
  return activation_id_map_.get([&] { return gir_->activation_id_map(); });
}

const dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, Id>& CachedGir::stateful_tensor_tag_to_sink_map() const {
  return stateful_tensor_tag_to_sink_map_.get([&] { return data_sources::stateful_tensor_tag_to_sink_map(*gir_); });
}

const std::unordered_map<Id, Id>& CachedGir::user_to_weight_write_map(std::size_t block_size) const {
  return user_to_weight_write_map_.get([&] {
    const auto& tags = stateful_tensor_tag_to_sink_map();
    std::unordered_map<Id, Id> out;
    for (auto [id, node] : gir_->graph.iter()) {
      for (Id in : node.input_ids()) {
        // Only inputs that carry something other than an activation are traced to a WeightWrite.
        if (gir_->graph[in].output_features.is_activation()) continue;
        std::optional<Id> found;
        auto on_visit = [&](data_sources::PathInfo<data_sources::NoExtra>& info) {
          // Every node reached by the walk is visited, and only WeightWrite nodes are kept. A
          // second one anywhere on the traced paths stops.
          if (info.node->layer.kind() != LayerDiscriminants::WeightWrite) return;
          if (found)
            base::stopf("internal compiler error: Expected single WeightWrite on traced path: {}", info.id.debug());
          found = info.id;
        };
        data_sources::potential_data_sources(*gir_, in, block_size, tags,
                                             data_sources::SumHandling::TraceThroughSums, data_sources::NoExtra{},
                                             on_visit);
        if (!found) base::stop("internal compiler error: Expected Weight input to trace to a WeightWrite node");
        out[id] = *found;
      }
    }
    return out;
  });
}

const std::unordered_set<Id>& CachedGir::post_compute_ids() const {
  return post_compute_ids_.get([&] { return gir_->graph_post_compute_ids(); });
}

const std::unordered_map<Id, Id>& CachedGir::post_compute_to_last_main_compute_dependency() const {
  return post_compute_to_last_main_compute_dependency_.get([&] {
    const auto& post = post_compute_ids();
    const auto& g = gir_->graph;
    auto last = ById<Id>::with_capacity(g.size());
    std::unordered_map<Id, Id> out;
    for (auto [id, node] : g.iter()) {
      // Main-compute nodes stand for themselves in `last`, so a post-compute user can take them as
      // a dependency.
      if (!post.contains(id)) {
        last.insert(id, id);
        continue;
      }
      std::optional<Id> latest;
      for (Id in : node.input_ids())
        if (const Id* l = last.get(in); l != nullptr && (!latest || !(*l < *latest))) latest = *l;
      // A node with no main-compute dependency gets no entry in `last`, so its own users skip it
      // too.
      if (!latest) continue;
      last.insert(id, *latest);
      out.emplace(id, *latest);
    }
    return out;
  });
}

const std::unordered_map<Id, std::size_t>& CachedGir::sum_block_concat_ixs() const {
  return sum_block_concat_ixs_.get([&] {
    std::unordered_map<Id, std::size_t> out;
    for (const Node& node : gir_->graph.nodes) {
      const auto* cat = node.layer.get_if<layers::BlockAlignedConcat>();
      if (cat == nullptr) continue;
      for (std::size_t p = 0; p < cat->inputs.size(); ++p) {
        const auto* sum = gir_->graph[cat->inputs[p]].layer.get_if<layers::Sum>();
        if (sum == nullptr) continue;
        // Every input of the Sum is recorded, not only products. An input listed through several
        // positions keeps the smallest one.
        for (Id m : sum->inputs) {
          (void)gir_->graph[m];
          auto [it, fresh] = out.try_emplace(m, p);
          if (!fresh) it->second = std::min(it->second, p);
        }
      }
    }
    return out;
  });
}

const IdGroups& CachedGir::sum_direct_mxv_inputs() const {
  return sum_direct_mxv_inputs_.get([&] {
    IdGroups out;
    for (const Node& node : gir_->graph.nodes) {
      const auto* sum = node.layer.get_if<layers::Sum>();
      if (sum == nullptr) continue;
      std::vector<Id> group;
      for (Id in : sum->inputs)
        if (gir_->graph[in].layer.kind() == LayerDiscriminants::MxV) group.push_back(in);
      const std::size_t g = out.groups.size();
      // An id that feeds several Sums ends up mapped to the group of the last of them.
      for (Id m : group) out.id_to_group.insert(m, g);
      // A Sum with no MxV inputs still adds an empty group, so group numbers follow Sum order.
      out.groups.push_back(std::move(group));
    }
    return out;
  });
}

}  // namespace quarn2_compiler_core::gir
