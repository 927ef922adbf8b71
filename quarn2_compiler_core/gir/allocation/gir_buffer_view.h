// The buffer assignment's view of a real GIR: node locations and allocation
// keys come from the caller (a trial placement or a finished one), tensor
// reads from the data-source tracer. The same adapter serves the placement
// check, which asks about a node before it is booked, and finalisation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"

namespace quarn2_compiler_core::gir::allocation {

// The producer of an activation; an activation no node produces stops.
inline Id producer_of(const CachedGir& cached, GirActivationId a) {
  const Id* p = cached.activation_id_map().get(a);
  base::check(p != nullptr, "no entry found for key");
  return *p;
}

// The pieces of `inputs` that read tensor RAM, in operand and piece order.
inline std::vector<buffers::TensorRead> tensor_reads_of(const CachedGir& cached,
                                                        const std::vector<data_sources::InstrInput>& inputs) {
  std::vector<buffers::TensorRead> out;
  for (const auto& input : inputs)
    for (const auto& piece : input)
      if (const auto* t = piece.tensor())
        out.push_back({t->activation, t->source_features, t->timesteps, t->stored_timesteps,
                       t->nonzero_initial_values, producer_of(cached, t->activation)});
  return out;
}

namespace detail {
template <class T>
bool is_missing(const T& key) {
  if constexpr (requires { key.has_value(); })
    return !key.has_value();
  else
    return false;
}
}  // namespace detail

// The tensor reads of placed nodes, kept across the placement checks of one
// attempt. A node's reads are a function of the locations and keys the
// tracer asks for; once every answer it got was a placed node's (which never
// changes) or that of a node running on no core, the reads stay valid for
// the rest of the attempt. Reads that saw an unplaced node, or the node being
// placed (whose core and key are still trial values), are traced again next
// time.
class ReadsCache {
 public:
  // A copy starts empty: the cache is no part of the value it serves.
  ReadsCache() = default;
  ReadsCache(const ReadsCache&) {}
  ReadsCache(ReadsCache&&) = default;
  ReadsCache& operator=(const ReadsCache&) {
    entries_.clear();
    return *this;
  }
  ReadsCache& operator=(ReadsCache&&) = default;

  // The kept reads stay where they are while others are stored, so a
  // caller may hold on to several at once.
  const std::vector<buffers::TensorRead>* find(Id id, std::size_t core) const {
    if (id.index >= entries_.size()) return nullptr;
    const Entry& e = entries_[id.index];
    return e.reads && e.core == core ? e.reads.get() : nullptr;
  }
  // A number that changes whenever the node's entry is stored again.
  std::uint64_t serial(Id id) const { return id.index < entries_.size() ? entries_[id.index].serial : 0; }
  void store(Id id, std::size_t core, std::vector<buffers::TensorRead> reads) {
    if (id.index >= entries_.size()) entries_.resize(std::size_t{id.index} + 1);
    Entry& e = entries_[id.index];
    if (!e.reads) e.reads = std::make_unique<std::vector<buffers::TensorRead>>();
    e.core = core;
    // Unique across caches, so that no entry, whatever cache holds it, can
    // be taken for an earlier one at the same address.
    static std::atomic<std::uint64_t> stores{0};
    e.serial = stores.fetch_add(1, std::memory_order_relaxed) + 1;
    *e.reads = std::move(reads);
  }

 private:
  // The core and serial sit in the table itself: a look-up reads no entry.
  struct Entry {
    std::size_t core = 0;
    std::uint64_t serial = 0;
    std::unique_ptr<std::vector<buffers::TensorRead>> reads;
  };
  std::vector<Entry> entries_;
};

// `LocationOf`: Id -> optional<Location>; `NodeKey`: Id -> optional<K>;
// `ActivationKey`: GirActivationId -> an ordered key for the tracer.
template <class K, class LocationOf, class NodeKey, class ActivationKey>
class GirBufferView {
 public:
  GirBufferView(const CachedGir& cached, const hw::config::HwConfig& hw_config, LocationOf location_of,
                NodeKey node_key, ActivationKey activation_key)
      : cached_(&cached),
        hw_config_(&hw_config),
        location_of_(std::move(location_of)),
        node_key_(std::move(node_key)),
        activation_key_(std::move(activation_key)) {}

  // Keeps stable reads in `cache`; `placing` is the node whose placement is
  // being checked.
  void use_cache(ReadsCache& cache, Id placing) {
    cache_ = &cache;
    placing_ = placing;
  }

  std::size_t num_nodes() const { return cached_->gir().graph.nodes.size(); }
  Id id_at(std::size_t index) const {
    return cached_->gir().graph.id_at(index);
  }
  std::optional<hw::instr::Location> location(Id id) const { return location_of_(id); }
  // The cached reads of a node other than the one being placed, without a
  // copy; null when they must be traced.
  const std::vector<buffers::TensorRead>* kept_reads(Id id, std::size_t core) const {
    if (cache_ == nullptr || id == placing_) return nullptr;
    return cache_->find(id, core);
  }
  std::uint64_t kept_serial(Id id) const { return cache_ == nullptr ? 0 : cache_->serial(id); }
  // The node whose placement is being checked (none without a cache).
  Id placing() const { return placing_; }
  std::vector<buffers::TensorRead> reads(Id id, std::size_t core) const {
    if (cache_ == nullptr)
      return tensor_reads_of(*cached_, data_sources::instr_inputs(cached_->gir(), id, core, *hw_config_, location_of_,
                                                                  activation_key_,
                                                                  cached_->stateful_tensor_tag_to_sink_map()));
    if (id != placing_)
      if (const auto* hit = cache_->find(id, core)) return *hit;
    bool stable = id != placing_;
    auto location_of = [&](Id n) {
      auto l = location_of_(n);
      // Only a node without a fixed core can still gain a location.
      if ((!l && cached_->gir().graph[n].core.kind == GirCore::Kind::Unallocated) || n == placing_) stable = false;
      return l;
    };
    auto activation_key = [&](GirActivationId a) {
      auto k = activation_key_(a);
      if (detail::is_missing(k) || producer(a) == placing_) stable = false;
      return k;
    };
    auto out = tensor_reads_of(*cached_, data_sources::instr_inputs(cached_->gir(), id, core, *hw_config_, location_of,
                                                                    activation_key,
                                                                    cached_->stateful_tensor_tag_to_sink_map()));
    if (stable) cache_->store(id, core, out);
    return out;
  }
  // Whether the node can have weight-write reads at all: only a Standard
  // product with a dynamic weight has.
  bool may_write_weights(Id id) const {
    const auto* product = cached_->gir().graph[id].layer.template get_if<layers::MxV>();
    return product != nullptr && product->mode.kind() == mxv::MxVMode::Kind::Standard &&
           product->mode.dynamic_weight();
  }
  std::vector<GirActivationId> weight_write_reads(Id id, std::size_t) const {
    if (!may_write_weights(id)) return {};
    return data_sources::weight_write_source_activations(cached_->gir(), id, *hw_config_, location_of_,
                                                         activation_key_, cached_->stateful_tensor_tag_to_sink_map());
  }
  Id producer(GirActivationId a) const { return producer_of(*cached_, a); }
  bool is_constant(GirActivationId a) const {
    return cached_->gir().graph[producer(a)].layer.kind() == LayerDiscriminants::Constant;
  }
  std::optional<K> key(Id id) const { return node_key_(id); }

 private:
  const CachedGir* cached_;
  const hw::config::HwConfig* hw_config_;
  LocationOf location_of_;
  NodeKey node_key_;
  ActivationKey activation_key_;
  ReadsCache* cache_ = nullptr;
  Id placing_;
};

template <class K, class LocationOf, class NodeKey, class ActivationKey>
GirBufferView<K, LocationOf, NodeKey, ActivationKey> make_gir_buffer_view(const CachedGir& cached,
                                                                          const hw::config::HwConfig& hw_config,
                                                                          LocationOf location_of, NodeKey node_key,
                                                                          ActivationKey activation_key) {
  return {cached, hw_config, std::move(location_of), std::move(node_key), std::move(activation_key)};
}

}  // namespace quarn2_compiler_core::gir::allocation
