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
#include <memory>
#include <optional>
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
#include "quarn2_compiler_core/gir/allocation/exact_answers.h"
#include "quarn2_compiler_core/gir/allocation/gir_buffer_view.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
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
    if (buffer_alloc_mode_) return exact_test<K>(core, id, view, hw_config, node_cores, placed_order, noc);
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
    return exact_test<K>(core, id, view, hw_config, node_cores, placed_order, noc);
  }

  // Reads and gives the exact test's answers through `answers`, shared with
  // other attempts on copies of the network `cached` reads, while the view
  // of every test is the one the placement itself gives (node locations from
  // `node_cores` and the network's preset cores, keys from the view); none
  // stops. Not part of the handler's value, and a copy starts without.
  template <class K>
  void share_exact_answers(std::shared_ptr<ExactAnswers<K>> answers, const CachedGir* cached) {
    if (!answers) {
      sharing_.value.reset();
      return;
    }
    sharing_.value.emplace<Sharing<K>>(Sharing<K>{std::move(answers), cached});
  }
  // Tells the shared answers that node `id` was accepted: on compute core
  // `core` (none: it runs on no compute core), under `key`, and entered in
  // the placed order or not.
  template <class K>
  void note_placed(ml_graph::Id id, std::optional<std::size_t> core, const std::optional<K>& key, bool ordered) {
    auto* sharing = std::any_cast<Sharing<K>>(&sharing_.value);
    if (sharing == nullptr || sharing->at == nullptr) return;
    const std::size_t i = ml_graph::dense_index(id);
    auto& seen = sharing->seen;
    if (i >= seen.cores.size()) {
      sharing->at = nullptr;
      return;
    }
    const typename ExactAnswers<K>::Step step{i, core ? static_cast<std::uint32_t>(*core + 1) : 0u, key, ordered};
    sharing->placed += (step.core != 0) - (seen.cores[i] != 0);
    sharing->ordered += step.ordered - (seen.ordered[i] != 0);
    seen.cores[i] = step.core;
    seen.keys[i] = key;
    seen.ordered[i] = step.ordered;
    sharing->at = sharing->answers->next(sharing->at, step);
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

  // A value that a copy does not take.
  struct Uncopied {
    Uncopied() = default;
    Uncopied(const Uncopied&) {}
    Uncopied(Uncopied&&) = default;
    Uncopied& operator=(const Uncopied&) {
      value.reset();
      return *this;
    }
    Uncopied& operator=(Uncopied&&) = default;
    std::any value;
  };

  // The exact test's assignments of the cores whose reads did not change
  // since the latest tests; not part of the handler's value, and a copy of
  // the handler starts without them.
  class ExactTestCache {
   public:
    template <class K>
    buffers::BufferAssignmentCache<K>& get() {
      std::any& cache = cache_.value;
      if (cache.type() != typeid(buffers::BufferAssignmentCache<K>)) cache.emplace<buffers::BufferAssignmentCache<K>>();
      return std::any_cast<buffers::BufferAssignmentCache<K>&>(cache);
    }

   private:
    Uncopied cache_;
  };

  // An attempt's walk through the shared answers.
  template <class K>
  struct Sharing {
    std::shared_ptr<ExactAnswers<K>> answers;
    const CachedGir* cached = nullptr;
    // The state walked to (none: not walking yet, or lost) and its
    // placement, with the counts of placed and ordered nodes in it.
    const typename ExactAnswers<K>::State* at = nullptr;
    typename ExactAnswers<K>::Placement seen{};
    std::size_t placed = 0, ordered = 0;
  };

  // A passing answer read from the shared answers: the assignment is made
  // again from the stored placement when asked for.
  template <class K>
  struct Replayed final : buffers::AssignmentSnapshot::Source {
    std::shared_ptr<const ExactAnswers<K>> answers;
    const typename ExactAnswers<K>::State* at = nullptr;
    typename ExactAnswers<K>::Step trial;
    const CachedGir* cached = nullptr;

    std::vector<buffers::CoreBufferAllocationResult> results() const override {
      const auto placement = answers->placement(at, &trial);
      const CachedGir& c = *cached;
      const Gir& gir = c.gir();
      const hw::config::HwConfig& hw_config = answers->hw_config();
      const ml_graph::Id trial_id = gir.graph.id_at(trial.node);
      auto location_of = [&](ml_graph::Id n) -> std::optional<hw::instr::Location> {
        if (n == trial_id) return hw::instr::Location::compute(trial.core - 1);
        return data_sources::location_of_core(gir.graph[n].core, [&]() -> std::optional<hw::instr::Location> {
          const std::size_t i = ml_graph::dense_index(n);
          if (i < placement.cores.size() && placement.cores[i] != 0)
            return hw::instr::Location::compute(placement.cores[i] - 1);
          return std::nullopt;
        });
      };
      auto key_of = [&](ml_graph::Id n) -> std::optional<K> {
        const std::size_t i = ml_graph::dense_index(n);
        return i < placement.keys.size() ? placement.keys[i] : std::nullopt;
      };
      auto activation_key = [&](GirActivationId a) { return key_of(producer_of(c, a)); };
      auto view = make_gir_buffer_view<K>(c, hw_config, location_of, key_of, activation_key);
      std::map<K, ml_graph::Id> order;
      for (std::size_t i = 0; i < placement.ordered.size(); ++i)
        if (placement.ordered[i]) order.emplace(buffers::detail::present_or_stop(placement.keys[i], "placed nodes have keys"),
                                                gir.graph.id_at(i));
      auto out = buffers::allocate_activations_to_buffers<K>(view, hw_config, order, placement.noc);
      base::check(out.has_value(), "a placement that fitted keeps fitting");
      return *std::move(out);
    }
  };

  // The walk's state for the test of `id` on `core`: the state walked to
  // when the placement the test sees is still its placement (with the trial
  // on top), a root made from what the test sees otherwise; none when the
  // placement names nodes outside the view.
  template <class K, class View>
  const typename ExactAnswers<K>::State* walk(Sharing<K>& s, std::size_t core, ml_graph::Id id, const View& view,
                                              const dense_hash_map::map::DenseHashMap<ml_graph::Id, std::size_t>& node_cores,
                                              const std::map<K, ml_graph::Id>& placed_order, bool noc) const {
    (void)core;
    const std::size_t n = view.num_nodes();
    const std::size_t t = ml_graph::dense_index(id);
    if (t >= n || view.id_at(t) != id) return nullptr;
    auto& seen = s.seen;
    // The trial is on no core yet and in the placed order only as the trial.
    if (s.at != nullptr && seen.noc == noc && seen.cores.size() == n && seen.cores[t] == 0 && !seen.ordered[t] &&
        node_cores.len() == s.placed && placed_order.size() == s.ordered + 1) {
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = i == t || view.key(view.id_at(i)) == seen.keys[i];
      if (same) return s.at;
    }
    s.at = nullptr;
    typename ExactAnswers<K>::Placement p;
    p.noc = noc;
    p.cores.assign(n, 0);
    p.keys.assign(n, std::nullopt);
    p.ordered.assign(n, 0);
    std::size_t placed = 0, ordered = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const ml_graph::Id node = view.id_at(i);
      if (const std::size_t* c = node_cores.get(node)) {
        p.cores[i] = static_cast<std::uint32_t>(*c + 1);
        ++placed;
      }
      if (i != t) p.keys[i] = view.key(node);
    }
    if (node_cores.len() != placed || p.cores[t] != 0) return nullptr;
    for (const auto& [key, node] : placed_order) {
      if (node == id) continue;
      const std::size_t i = ml_graph::dense_index(node);
      if (i >= n || view.id_at(i) != node || p.ordered[i] || p.keys[i] != key) return nullptr;
      p.ordered[i] = 1;
      ++ordered;
    }
    if (placed_order.size() != ordered + 1) return nullptr;
    s.at = s.answers->root(p);
    s.seen = std::move(p);
    s.placed = placed;
    s.ordered = ordered;
    return s.at;
  }

  template <class K, class View>
  std::expected<CheckAddResult, errors::CoreAllocationError> exact_test(
      std::size_t core, ml_graph::Id id, const View& view, const hw::config::HwConfig& hw_config,
      const dense_hash_map::map::DenseHashMap<ml_graph::Id, std::size_t>& node_cores,
      const std::map<K, ml_graph::Id>& placed_order, bool noc) const {
    using Answers = ExactAnswers<K>;
    auto* sharing = std::any_cast<Sharing<K>>(&sharing_.value);
    const typename Answers::State* at = nullptr;
    typename Answers::Step trial;
    if (sharing != nullptr && sharing->answers->hw_config() == hw_config) {
      at = walk<K>(*sharing, core, id, view, node_cores, placed_order, noc);
      if (at != nullptr) {
        trial = {ml_graph::dense_index(id), static_cast<std::uint32_t>(core + 1), view.key(id), true};
        if (auto known = sharing->answers->answer(at, trial)) {
          if (*known) return std::unexpected(**known);
          auto source = std::make_shared<Replayed<K>>();
          source->answers = sharing->answers;
          source->at = at;
          source->trial = trial;
          source->cached = sharing->cached;
          return BufferAlloc{buffers::AssignmentSnapshot(std::move(source))};
        }
      }
    }
    auto tested = exact_test_afresh<K>(view, hw_config, placed_order, noc);
    if (at != nullptr)
      sharing->answers->remember(at, trial,
                                 tested ? std::nullopt : std::optional<errors::CoreAllocationError>(tested.error()));
    return tested;
  }

  template <class K, class View>
  std::expected<CheckAddResult, errors::CoreAllocationError> exact_test_afresh(
      const View& view, const hw::config::HwConfig& hw_config, const std::map<K, ml_graph::Id>& placed_order,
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
  mutable Uncopied sharing_;
};

}  // namespace quarn2_compiler_core::gir::allocation
