/*
 * Implements the handler's simple-mode bookkeeping. create sizes the per-core tables,
 * simple_demand prices a node's reads against what its core already holds, and
 * add_to_uncommitted_changes books an accepted node's row increases and merges its reads.
 * set_to_buffer_alloc empties those tables and switches to exact mode, after which booking stops.
 * The post-compute map ties each producer to the Sum that reads it back through PreviousTimestep
 * inputs.
 */
#include "quarn2_compiler_core/gir/allocation/tensor_ram_handler.h"

namespace quarn2_compiler_core::gir::allocation {

TensorRamHandler TensorRamHandler::create(const hw::config::HwConfig& hw_config) {
  TensorRamHandler h;
  h.core_activations_.resize(hw_config.num_cores);
  h.core_usage_.assign(hw_config.num_cores, 0);
  return h;
}

std::uint64_t TensorRamHandler::simple_demand(std::size_t core, const std::vector<buffers::TensorRead>& reads,
                                              std::uint64_t block_size) const {
  const auto& held = core_activations_[core];
  std::uint64_t demand = 0;
  // Reads of one activation by one node count separately.
  for (const auto& r : reads) {
    const auto it = held.find(r.activation);
    // Only timesteps beyond those already held cost rows: 64 half elements at block size 32 held
    // for 1 timestep and read for 3 add 2 rows × 2 = 4.
    const std::uint64_t kept = it == held.end() ? 0 : it->second.min_allocated_timesteps;
    if (r.min_allocated_timesteps > kept)
      demand += buffers::rows_of(r.features, block_size) * (r.min_allocated_timesteps - kept);
  }
  return demand;
}

std::size_t TensorRamHandler::placed_sum_core(
    const Gir& gir, ml_graph::Id sum, const dense_hash_map::map::DenseHashMap<ml_graph::Id, std::size_t>& node_cores) {
  const GirCore& c = gir.graph[sum].core;
  // A preset compute core wins; an unallocated Sum falls through to the placement lookup, and any
  // other kind stops.
  switch (c.kind) {
    case GirCore::Kind::Compute: return c.core_id;
    case GirCore::Kind::Input: base::stop("internal error: entered unreachable code");
    case GirCore::Kind::Unallocated: break;
    case GirCore::Kind::Unneeded: base::stop("Sum should already be allocated to a core");
  }
  const std::size_t* placed = node_cores.get(sum);
  base::check(placed != nullptr, "Sum should already be allocated to a core");
  return *placed;
}

void TensorRamHandler::add_to_uncommitted_changes(std::size_t core, const std::vector<buffers::TensorRead>& reads,
                                                  const std::vector<std::pair<std::size_t, std::uint64_t>>& increases) {
  base::check(!buffer_alloc_mode_,
              "add_to_uncommitted_changes should not be called after real buffer allocation is set");
  // Increases may name cores other than `core`, such as the Sum's core that a producer charges.
  for (const auto& [c, rows] : increases) {
    if (c >= core_usage_.size()) base::index_out_of_bounds(c, core_usage_.size());
    core_usage_[c] += rows;
  }
  if (core >= core_activations_.size()) base::index_out_of_bounds(core, core_activations_.size());
  auto& held = core_activations_[core];
  for (const auto& r : reads) {
    // A repeated activation keeps the larger of each timestep count, so later demands compare
    // against the most already held.
    auto [it, inserted] = held.try_emplace(r.activation, r);
    if (!inserted) {
      it->second.timesteps = std::max(it->second.timesteps, r.timesteps);
      it->second.min_allocated_timesteps = std::max(it->second.min_allocated_timesteps, r.min_allocated_timesteps);
    }
  }
}

void TensorRamHandler::set_to_buffer_alloc(const hw::config::HwConfig& hw_config) {
  // assign, not resize, so every core's held activations and usage restart from empty and zero.
  core_activations_.assign(hw_config.num_cores, {});
  core_usage_.assign(hw_config.num_cores, 0);
  buffer_alloc_mode_ = true;
}

void TensorRamHandler::add_to_post_compute_map(
    ml_graph::Id sum, const Gir& gir, const std::function<std::vector<ml_graph::Id>(ml_graph::Id)>& sources_of) {
  const auto* s = gir.graph[sum].layer.get_if<layers::Sum>();
  if (s == nullptr) return;
  for (const ml_graph::Id input : s->inputs) {
    const auto* prev = gir.graph[input].layer.get_if<layers::PreviousTimestep>();
    if (prev == nullptr) continue;
    // The current timestep plus timesteps_back earlier ones: timesteps_back 1 keeps 2 timesteps.
    const std::uint64_t timesteps = prev->timesteps_back + 1;
    for (const ml_graph::Id producer : sources_of(input)) {
      auto [it, inserted] = post_compute_map_.try_emplace(producer, sum, timesteps);
      // A later Sum takes the producer over, but the timestep count never shrinks.
      if (!inserted) it->second = {sum, std::max(timesteps, it->second.second)};
    }
  }
}

std::optional<std::pair<ml_graph::Id, std::uint64_t>> TensorRamHandler::post_compute_entry(
    ml_graph::Id producer) const {
  const auto it = post_compute_map_.find(producer);
  if (it == post_compute_map_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quarn2_compiler_core::gir::allocation
