// A read-only view of one finished GIR that answers the structural questions
// scheduling, allocation and instruction generation ask over and over: who
// uses a node, how deep it lies, which node owns an activation, which
// TimestepSink holds a state, which WeightWrite feeds a dynamic weight, what
// post-compute nodes wait for, how Sums group their products. Each answer is
// built on first request and kept for the life of the view; the GIR must not
// change meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A value built on first request. Asking for it while it is being built is
// a broken invariant (a builder that needs its own result); a builder that
// stops leaves the cache empty.
template <class T>
class LazyCache {
 public:
  template <class Build>
  const T& get(Build&& build) const {
    if (state_ == State::Built) [[likely]]
      return *value_;
    if (state_ == State::Building) base::stop("reentrant init");
    state_ = State::Building;
    try {
      value_.emplace(build());
    } catch (...) {
      state_ = State::Empty;
      throw;
    }
    state_ = State::Built;
    return *value_;
  }
  bool is_built() const { return state_ == State::Built; }

 private:
  enum class State : std::uint8_t { Empty, Building, Built };
  mutable State state_ = State::Empty;
  mutable std::optional<T> value_;
};

// Groups of node ids, with the group of each member.
struct IdGroups {
  std::vector<std::vector<Id>> groups;
  dense_hash_map::map::DenseHashMap<Id, std::size_t> id_to_group;
};

class CachedGir {
 public:
  template <class V>
  using ById = dense_hash_map::map::DenseHashMap<Id, V>;

  explicit CachedGir(const Gir& gir) : gir_(&gir) {}
  const Gir& gir() const { return *gir_; }

  // Every node's distinct users, in increasing index.
  const ById<ml_graph::UserList>& users_map() const;
  // Edges on the longest path from a node without inputs.
  const ById<std::size_t>& node_max_depth() const;
  const dense_hash_map::map::DenseHashMap<GirActivationId, Id>& activation_id_map() const;
  const dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, Id>& stateful_tensor_tag_to_sink_map() const;
  // Node → the WeightWrite producing the weight one of its inputs carries.
  // `block_size` is used by the first call only.
  const std::unordered_map<Id, Id>& user_to_weight_write_map(std::size_t block_size) const;
  const std::unordered_set<Id>& post_compute_ids() const;
  // Post-compute node → the highest-indexed main-compute node it waits for
  // through post-compute nodes only.
  const std::unordered_map<Id, Id>& post_compute_to_last_main_compute_dependency() const;
  // Input of a Sum listed in a BlockAlignedConcat → the smallest position at
  // which such a Sum is listed.
  const std::unordered_map<Id, std::size_t>& sum_block_concat_ixs() const;
  // One group per Sum, in node order: its MxV inputs in input order.
  const IdGroups& sum_direct_mxv_inputs() const;

  // The scheduler's per-node timings join these caches as one more
  // LazyCache slot once scheduling lands.

 private:
  const Gir* gir_;
  LazyCache<ById<ml_graph::UserList>> users_map_;
  LazyCache<ById<std::size_t>> node_max_depth_;
  LazyCache<dense_hash_map::map::DenseHashMap<GirActivationId, Id>> activation_id_map_;
  LazyCache<dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, Id>> stateful_tensor_tag_to_sink_map_;
  LazyCache<std::unordered_map<Id, Id>> user_to_weight_write_map_;
  LazyCache<std::unordered_set<Id>> post_compute_ids_;
  LazyCache<std::unordered_map<Id, Id>> post_compute_to_last_main_compute_dependency_;
  LazyCache<std::unordered_map<Id, std::size_t>> sum_block_concat_ixs_;
  LazyCache<IdGroups> sum_direct_mxv_inputs_;
};

}  // namespace quarn2_compiler_core::gir
