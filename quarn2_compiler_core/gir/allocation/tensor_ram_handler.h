// The tensor-RAM account of one allocation attempt. A running row count per
// core answers most placement tests with a few additions; when the count says
// a core would overflow, the exact buffer assignment of every core decides,
// and once an acceptance has needed that, every later test is exact too.
#pragma once

#include <algorithm>
#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "ml_graph/id.h"
#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

struct IdHash {
  std::size_t operator()(ml_graph::Id id) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{id.generation} << 32) | id.index);
  }
};
struct ActivationIdHash {
  std::size_t operator()(GirActivationId a) const noexcept { return std::hash<std::uint64_t>{}(a.value); }
};

class TensorRamHandler {
 public:
  // A simple-mode acceptance: rows to add per core, booked once the node is accepted.
  struct Uncommitted {
    std::vector<std::pair<std::size_t, std::uint64_t>> increases;
    friend bool operator==(const Uncommitted&, const Uncommitted&) = default;
  };
  // An exact acceptance: the buffer assignment of every compute core.
  struct BufferAlloc {
    buffers::AssignmentSnapshot buffers;
    friend bool operator==(const BufferAlloc&, const BufferAlloc&) = default;
  };
  using CheckAddResult = std::variant<Uncommitted, BufferAlloc>;

  static TensorRamHandler create(const hw::config::HwConfig& hw_config);

  // Whether node `id`, placed on `core` with tensor reads `reads`, still fits
  // the tensor RAM of every core involved. `node_cores` holds the cores of the
  // nodes placed so far; the view, `placed_order` (with `id` already entered)
  // and `noc` are those of the exact buffer assignment. Changes nothing.
  template <class K, buffers::BufferView<K> View>
  std::expected<CheckAddResult, errors::CoreAllocationError> check_add_activations(
      std::size_t core, ml_graph::Id id, const std::vector<buffers::TensorRead>& reads, const Gir& gir,
      const View& view, const hw::config::HwConfig& hw_config,
      const dense_hash_map::map::DenseHashMap<ml_graph::Id, std::size_t>& node_cores,
      const std::map<K, ml_graph::Id>& placed_order, bool noc) const {
    if (buffer_alloc_mode_) return exact_test<K>(view, hw_config, placed_order, noc);
    const std::uint64_t depth = hw_config.tensor_ram_depth;
    std::optional<std::pair<std::size_t, std::uint64_t>> partner;  // (core, rows)
    bool partner_fits = true;
    if (auto it = post_compute_map_.find(id); it != post_compute_map_.end()) {
      const auto [sum, timesteps] = it->second;
      const std::size_t sum_core = sum == id ? core : placed_sum_core(gir, sum, node_cores);
      if (sum_core != core) {
        const auto& features = gir.graph[id].output_features;
        base::check(features.is_activation(), "internal compiler error: input to Sum should be an activation");
        const std::uint64_t rows = buffers::rows_of(features.unwrap_activation(), hw_config.block_size) * timesteps;
        partner.emplace(sum_core, rows);
        partner_fits = usage_at(sum_core) + rows <= depth;
      }
    }
    if (reads.empty() && !partner) return Uncommitted{};
    const std::uint64_t demand = simple_demand(core, reads, hw_config.block_size);
    if (usage_at(core) + demand <= depth && partner_fits) {
      Uncommitted u{{{core, demand}}};
      if (partner) u.increases.push_back(*partner);
      return u;
    }
    return exact_test<K>(view, hw_config, placed_order, noc);
  }

  // Books a simple-mode acceptance; stops once the handler is exact.
  void add_to_uncommitted_changes(std::size_t core, const std::vector<buffers::TensorRead>& reads,
                                  const std::vector<std::pair<std::size_t, std::uint64_t>>& increases);
  // Switches to exact mode for good, dropping the simple-mode tables.
  void set_to_buffer_alloc(const hw::config::HwConfig& hw_config);
  // Records the producers that Sum `sum` reads through its PreviousTimestep
  // inputs, with the timesteps to keep. `sources_of` gives the producers that
  // may feed a PreviousTimestep node, in ascending id order. Other nodes are
  // ignored.
  void add_to_post_compute_map(ml_graph::Id sum, const Gir& gir,
                               const std::function<std::vector<ml_graph::Id>(ml_graph::Id)>& sources_of);

  bool buffer_alloc_mode() const { return buffer_alloc_mode_; }
  std::uint64_t core_usage(std::size_t core) const { return usage_at(core); }
  // The (Sum, timesteps) a producer is registered under, if any.
  std::optional<std::pair<ml_graph::Id, std::uint64_t>> post_compute_entry(ml_graph::Id producer) const;

  friend bool operator==(const TensorRamHandler& a, const TensorRamHandler& b) {
    return a.core_activations_ == b.core_activations_ && a.core_usage_ == b.core_usage_ &&
           a.post_compute_map_ == b.post_compute_map_ && a.buffer_alloc_mode_ == b.buffer_alloc_mode_;
  }

 private:
  std::uint64_t usage_at(std::size_t core) const {
    if (core >= core_usage_.size()) base::index_out_of_bounds(core, core_usage_.size());
    return core_usage_[core];
  }
  std::uint64_t simple_demand(std::size_t core, const std::vector<buffers::TensorRead>& reads,
                              std::uint64_t block_size) const;
  static std::size_t placed_sum_core(const Gir& gir, ml_graph::Id sum,
                                     const dense_hash_map::map::DenseHashMap<ml_graph::Id, std::size_t>& node_cores);

  // The exact test's assignments of the cores whose reads did not change
  // since the latest tests; not part of the handler's value, and a copy of
  // the handler starts without them.
  class ExactTestCache {
   public:
    ExactTestCache() = default;
    ExactTestCache(const ExactTestCache&) {}
    ExactTestCache(ExactTestCache&&) = default;
    ExactTestCache& operator=(const ExactTestCache&) {
      cache_.reset();
      return *this;
    }
    ExactTestCache& operator=(ExactTestCache&&) = default;
    template <class K>
    buffers::BufferAssignmentCache<K>& get() {
      if (cache_.type() != typeid(buffers::BufferAssignmentCache<K>)) cache_.emplace<buffers::BufferAssignmentCache<K>>();
      return std::any_cast<buffers::BufferAssignmentCache<K>&>(cache_);
    }

   private:
    std::any cache_;
  };

  template <class K, class View>
  std::expected<CheckAddResult, errors::CoreAllocationError> exact_test(const View& view,
                                                                        const hw::config::HwConfig& hw_config,
                                                                        const std::map<K, ml_graph::Id>& placed_order,
                                                                        bool noc) const {
    auto& cache = exact_cache_.get<K>();
    auto rows = cache.rows(view, hw_config, placed_order, noc);
    if (!rows) return std::unexpected(std::move(rows.error()));
    base::check(rows->size() >= hw_config.num_cores, "every compute core needs a buffer assignment");
    std::uint64_t largest = 0;
    for (std::size_t c = 0; c < hw_config.num_cores; ++c) largest = std::max(largest, (*rows)[c]);
    if (largest > hw_config.tensor_ram_depth)
      return std::unexpected(errors::ResourceExceededError{errors::Resource::TensorRAM, 0, largest,
                                                           hw_config.tensor_ram_depth});
    return BufferAlloc{cache.snapshot()};
  }

  // Per core, the activations held in simple mode (largest timestep counts).
  std::vector<std::unordered_map<GirActivationId, buffers::TensorRead, ActivationIdHash>> core_activations_;
  std::vector<std::uint64_t> core_usage_;
  // Producer -> (Sum that reads it through PreviousTimestep inputs, timesteps to keep).
  std::unordered_map<ml_graph::Id, std::pair<ml_graph::Id, std::uint64_t>, IdHash> post_compute_map_;
  bool buffer_alloc_mode_ = false;
  mutable ExactTestCache exact_cache_;
};

}  // namespace quarn2_compiler_core::gir::allocation
