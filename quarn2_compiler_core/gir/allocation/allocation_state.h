// The record of one allocation attempt and its single placement decision:
// whether one GIR node fits one candidate compute core, judged by the core's
// cell-state memory, tensor RAM, weight store and clamp store against
// everything placed before it, and the booking of the node when it does. A refusal is an
// ordinary answer and leaves the record exactly as it was, so the callers can
// try one core after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/gir_buffer_view.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/allocation/tensor_ram_handler.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::allocation {

// Weight-store blocks in use: whole blocks, and whether one half block (of
// an E4M3 weight) is pending, waiting for a second half to fill it.
struct WeightUsage {
  std::uint64_t whole = 0;
  bool half = false;
  friend bool operator==(const WeightUsage&, const WeightUsage&) = default;
};

// Adds `more` to `usage`: two pending halves make one whole block.
inline WeightUsage add_weight_usage(WeightUsage usage, WeightUsage more) {
  return {usage.whole + more.whole + (usage.half && more.half ? 1 : 0), usage.half != more.half};
}

// An acceptance. `buffers` is present when the tensor-RAM test needed the
// exact buffer assignment of every core: it then covers every node placed
// so far, this one included.
struct Placement {
  std::optional<buffers::AssignmentSnapshot> buffers;
  friend bool operator==(const Placement&, const Placement&) = default;
};

class AllocationState {
 public:
  using NodeCores = dense_hash_map::map::DenseHashMap<Id, std::size_t>;

  static AllocationState create(const hw::config::HwConfig& hw_config) {
    AllocationState s;
    s.result = AllocationResult::create(hw_config);
    s.core_weights.resize(hw_config.num_cores);
    s.core_weight_usage.resize(hw_config.num_cores);
    s.core_cell_state_usage.assign(hw_config.num_cores, 0);
    // Every core's program ends with no-ops that use the unclamped setting.
    s.core_clamps.assign(hw_config.num_cores, {hw::core::ClampConfig{}});
    s.core_clamp_users.assign(hw_config.num_cores, {1});
    s.tensor_ram_handler = TensorRamHandler::create(hw_config);
    return s;
  }

  // Places node `id` on compute core `core` if it fits. `key_of` gives a
  // node's ordering key (Id -> optional<K>); the node being placed must have
  // one. `placed_order` maps the keys of placed nodes to the nodes; the node
  // is entered on success and has no entry after a refusal. With
  // `check_tensor_ram` false the tensor RAM is neither tested nor booked.
  template <class K, class KeyOf>
  std::expected<Placement, errors::CoreAllocationError> try_allocate(std::size_t core, Id id,
                                                                     const CachedGir& cached,
                                                                     const hw::config::HwConfig& hw_config,
                                                                     KeyOf&& key_of, std::map<K, Id>& placed_order,
                                                                     bool check_tensor_ram, bool noc);

  // The compute core a placed node's output lives on, as the tracer sees a
  // placement in progress: preset cores first, then this attempt's choices.
  std::optional<hw::instr::Location> placed_location(const Gir& gir, Id id) const {
    return data_sources::location_of_core(gir.graph[id].core, [&]() -> std::optional<hw::instr::Location> {
      if (const std::size_t* c = node_cores.get(id)) return hw::instr::Location::compute(*c);
      return std::nullopt;
    });
  }

  AllocationResult result;
  std::vector<std::set<GirWeightId>> core_weights;  // weights already in each core's store
  std::vector<WeightUsage> core_weight_usage;
  std::vector<std::uint64_t> core_cell_state_usage;  // in cell-state memory units
  // The clamp-store settings each core's instructions will use, as
  // instruction generation will add them to the core's table.
  std::vector<std::vector<hw::core::ClampConfig>> core_clamps;
  // How many placed nodes use each of those settings (the unclamped one
  // also counts the closing no-ops).
  std::vector<std::vector<std::uint32_t>> core_clamp_users;
  // A Sum placed before some of its producers, its setting booked on its own
  // core. When the last producer lands and they all sit on one core, the Sum
  // adds up there, and instruction generation gives its setting to that core.
  struct PendingSum {
    Id sum;
    std::size_t core = 0;
    hw::core::ClampConfig setting;
    std::vector<Id> producers;
    friend bool operator==(const PendingSum&, const PendingSum&) = default;
  };
  std::vector<PendingSum> pending_sums;
  NodeCores node_cores;                              // the core chosen for each placed node
  TensorRamHandler tensor_ram_handler;

 private:
  // Tensor reads of placed nodes for the exact tensor-RAM test; a cache only,
  // not part of the state's value.
  ReadsCache reads_cache_;

 public:

  friend bool operator==(const AllocationState& a, const AllocationState& b) {
    return a.result == b.result && a.core_weights == b.core_weights && a.core_weight_usage == b.core_weight_usage &&
           a.core_cell_state_usage == b.core_cell_state_usage && a.core_clamps == b.core_clamps &&
           a.core_clamp_users == b.core_clamp_users && a.pending_sums == b.pending_sums &&
           a.node_cores.entries() == b.node_cores.entries() && a.node_cores.len() == b.node_cores.len() &&
           a.tensor_ram_handler == b.tensor_ram_handler;
  }

 private:
  static std::uint64_t cell_state_demand(const Node& node, std::uint64_t block_size);
  // The producers a Sum may read, in ascending id order.
  static std::vector<Id> sum_sources(const CachedGir& cached, Id id, std::size_t block_size);
  // The pending Sums that placing `id` on `core` completes with all their
  // producers on `core` while their setting is booked elsewhere.
  std::vector<std::size_t> sums_collapsing_onto(Id id, std::size_t core) const;
  // Whether a Sum placed now, with these producers, may still add up where
  // they are: some are not placed yet and the placed ones share one core.
  bool may_collapse_later(const std::vector<Id>& producers) const;
  void book_clamp(std::size_t core, const hw::core::ClampConfig& setting);
  void release_clamp(std::size_t core, const hw::core::ClampConfig& setting);
  // Drops the pending Sums whose producers are all placed once `id` is.
  void settle_pending_sums(Id id);
  // The weight-store demand of the node's weights not yet on `core`.
  WeightUsage weight_demand(const Gir& gir, const Node& node, std::size_t core) const;
  // The input core of a Sum whose traced producers all sit on one core, or
  // none when the Sum is placed like any other node.
  std::optional<std::size_t> single_core_sum_input(const std::vector<Id>& producers, const layers::Sum& sum,
                                                   std::size_t core) const;
  void book_reads(std::size_t core, const std::vector<buffers::TensorRead>& reads);
};

template <class K, class KeyOf>
std::expected<Placement, errors::CoreAllocationError> AllocationState::try_allocate(
    std::size_t core, Id id, const CachedGir& cached, const hw::config::HwConfig& hw_config, KeyOf&& key_of,
    std::map<K, Id>& placed_order, bool check_tensor_ram, bool noc) {
  const Gir& gir = cached.gir();
  const Node& node = gir.graph[id];
  if (node.core.kind == GirCore::Kind::Input || node.core.kind == GirCore::Kind::Unneeded) {
    tensor_ram_handler.note_placed<K>(id, std::nullopt, key_of(id), false);
    return Placement{};
  }
  if (core >= hw_config.num_cores) base::index_out_of_bounds(core, hw_config.num_cores);

  auto own_key = [&]() -> K {
    std::optional<K> k = key_of(id);
    base::check(k.has_value(), "id should have an ordering");
    return *std::move(k);
  };
  auto placed_node_key = [&](Id n) { return placed_location(gir, n); };
  auto node_key = [&, core](Id n) -> std::optional<hw::instr::Location> {
    if (n == id) return hw::instr::Location::compute(core);
    return placed_location(gir, n);
  };
  auto activation_key = [&](GirActivationId a) { return key_of(producer_of(cached, a)); };

  const std::vector<buffers::TensorRead> reads = tensor_reads_of(
      cached, data_sources::instr_inputs(gir, id, core, hw_config, placed_node_key, activation_key,
                                         cached.stateful_tensor_tag_to_sink_map()));

  const auto* sum = node.layer.get_if<layers::Sum>();
  // The input core of a Sum that adds up where its inputs already are.
  std::size_t input_core = 0;
  bool single_core = false;
  std::vector<Id> producers;
  if (sum) {
    producers = sum_sources(cached, id, hw_config.block_size);
    if (const auto c = single_core_sum_input(producers, *sum, core)) {
      single_core = true;
      input_core = *c;
    }
  }

  // Cell state: charged once, on the core that first takes it.
  std::uint64_t cell_state_booking = 0;
  if (sum && sum->lstm_post_op) {
    const auto& cell_state_cores = result.cell_state_cores;
    if (auto it = cell_state_cores.find(sum->lstm_post_op->cell_state_id); it != cell_state_cores.end()) {
      if (it->second != core) return std::unexpected(errors::CoreAllocationError::disallowed());
    } else {
      const std::uint64_t demand = cell_state_demand(node, hw_config.block_size);
      const std::uint64_t current = core_cell_state_usage[core];
      if (current + demand > hw_config.cell_state_depth)
        return std::unexpected(errors::ResourceExceededError{errors::Resource::CellStateRAM, current, demand,
                                                             hw_config.cell_state_depth});
      cell_state_booking = demand;
    }
  }

  const WeightUsage demand = weight_demand(gir, node, core);

  // The buffer assignment must see the node as placed while it decides.
  std::optional<std::expected<TensorRamHandler::CheckAddResult, errors::CoreAllocationError>> tensor_ram;
  placed_order.insert_or_assign(own_key(), id);
  if (check_tensor_ram) {
    auto view = make_gir_buffer_view<K>(cached, hw_config, node_key, key_of, activation_key);
    view.use_cache(reads_cache_, id);
    tensor_ram.emplace(tensor_ram_handler.check_add_activations<K>(core, id, reads, gir, view, hw_config, node_cores,
                                                                   placed_order, noc));
  }
  placed_order.erase(own_key());
  if (tensor_ram && !tensor_ram->has_value()) return std::unexpected(std::move(tensor_ram->error()));

  const WeightUsage usage = core_weight_usage[core];
  const WeightUsage after = add_weight_usage(usage, demand);
  if (after.whole > hw_config.weight_store_depth ||
      (after.whole == hw_config.weight_store_depth && after.half)) {
    const std::uint64_t current = usage.whole + (usage.half ? 1 : 0);
    return std::unexpected(errors::ResourceExceededError{
        errors::Resource::WeightRAM, current, after.whole + (after.half ? 1 : 0) - current,
        hw_config.weight_store_depth});
  }

  // The node's clamp setting goes to the core that runs it: a Sum that adds
  // up where its inputs are clamps on their core. A producer that completes
  // a pending Sum on its own core brings the Sum's setting with it.
  const std::size_t clamp_core = single_core ? input_core : core;
  std::optional<hw::core::ClampConfig> own_clamp;
  if (const auto* f = node.output_features.activation()) own_clamp = clamp_setting(node.clamp, f->precision());
  const std::vector<std::size_t> collapsing = sum ? std::vector<std::size_t>{} : sums_collapsing_onto(id, core);
  {
    const std::vector<hw::core::ClampConfig>& table = core_clamps[clamp_core];
    std::vector<hw::core::ClampConfig> fresh;
    auto need = [&](const hw::core::ClampConfig& setting) {
      if (!program::find_clamp(table, setting) && !program::find_clamp(fresh, setting)) fresh.push_back(setting);
    };
    if (own_clamp) need(*own_clamp);
    for (const std::size_t i : collapsing) need(pending_sums[i].setting);
    if (!fresh.empty() && table.size() + fresh.size() > hw_config.clamp_store_depth)
      return std::unexpected(errors::ResourceExceededError{errors::Resource::ClampStore, table.size(), fresh.size(),
                                                           hw_config.clamp_store_depth});
  }

  // Accepted: book it.
  core_cell_state_usage[core] += cell_state_booking;
  if (own_clamp) book_clamp(clamp_core, *own_clamp);
  for (const std::size_t i : collapsing) {
    release_clamp(pending_sums[i].core, pending_sums[i].setting);
    book_clamp(core, pending_sums[i].setting);
  }
  if (sum && own_clamp && !single_core && !sum->lstm_post_op && may_collapse_later(producers))
    pending_sums.push_back({id, core, *own_clamp, std::move(producers)});
  Placement placement;
  if (tensor_ram) {
    if (auto* u = std::get_if<TensorRamHandler::Uncommitted>(&**tensor_ram)) {
      tensor_ram_handler.add_to_uncommitted_changes(core, reads, u->increases);
    } else {
      tensor_ram_handler.set_to_buffer_alloc(hw_config);
      placement.buffers = std::move(std::get<TensorRamHandler::BufferAlloc>(**tensor_ram).buffers);
    }
  }
  if (sum) {
    const auto& sink_map = cached.stateful_tensor_tag_to_sink_map();
    tensor_ram_handler.add_to_post_compute_map(id, gir, [&](Id prev) {
      std::vector<Id> out;
      for (const auto& [p, _] : data_sources::potential_data_sources(gir, prev, hw_config.block_size, sink_map,
                                                                     data_sources::SumHandling::TraceThroughSums))
        out.push_back(p);
      return out;
    });
  }

  if (single_core) {
    // It takes nothing of its own.
    if (sum->lstm_post_op) {
      auto [it, inserted] = result.cell_state_cores.try_emplace(sum->lstm_post_op->cell_state_id, input_core);
      base::check(inserted || it->second == input_core,
                  "assertion failed: insert_result.is_none() || insert_result == Some(input_core)");
    }
    base::check(!sum->inputs.empty(), "Sum should have at least one input");
    const std::size_t* first_input = node_cores.get(sum->inputs.front());
    base::check(first_input != nullptr, "Sum input should already be allocated to a core");
    // A copy: the insertion below may move the map's entries.
    const std::size_t first_input_core = *first_input;
    node_cores.insert(id, first_input_core);
    tensor_ram_handler.note_placed<K>(id, first_input_core, key_of(id), false);
    return placement;
  }

  core_weight_usage[core] = after;
  book_reads(core, reads);
  for (const GirWeightInfo* w : node.layer.weight_infos()) core_weights[core].insert(w->id);
  if (sum && sum->lstm_post_op) result.cell_state_cores[sum->lstm_post_op->cell_state_id] = core;
  node_cores.insert(id, core);
  settle_pending_sums(id);
  placed_order.insert_or_assign(own_key(), id);
  tensor_ram_handler.note_placed<K>(id, core, key_of(id), true);
  return placement;
}

}  // namespace quarn2_compiler_core::gir::allocation
