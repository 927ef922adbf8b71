/*
 * Implements the private helpers that AllocationState::try_allocate uses to judge and book one
 * placement. The const helpers (cell-state demand, weight demand, Sum producer tracing, the
 * single-core Sum test and the pending-Sum queries) only read the record, so a refusal can return
 * before anything changes. The booking helpers (clamp booking and release, settling pending Sums,
 * booking reads) change the record and run only after every resource check has passed. Clamp
 * settings are reference-counted per core in two parallel vectors, `core_clamps` and
 * `core_clamp_users`, which must stay the same length.
 */
#include "quarn2_compiler_core/gir/allocation/allocation_state.h"

#include <algorithm>
#include <cstddef>

#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir::allocation {

// Rounds up to whole cell-state units. For example, 4 output elements with a block size of 4 give
// (16 + 3) / 4 = 4 units.
std::uint64_t AllocationState::cell_state_demand(const Node& node, std::uint64_t block_size) {
  const auto& f = node.output_features.expect_activation("internal compiler error: Sum should output an activation");
  base::check(f.kind == ActivationOutputFeatures::Kind::Half, "Called unwrap_half on single mode tensor");
  // An LSTM cell keeps four values per element.
  return (4 * std::uint64_t{f.num_elements} + block_size - 1) / block_size;
}

std::vector<Id> AllocationState::sum_sources(const CachedGir& cached, Id id, std::size_t block_size) {
  const Gir& gir = cached.gir();
  std::vector<Id> out;
  for (const auto& [p, _] :
       data_sources::detail::sum_producers(gir, id, gir.graph[id], block_size, cached.stateful_tensor_tag_to_sink_map()))
    out.push_back(p);
  return out;
}

WeightUsage AllocationState::weight_demand(const Gir& gir, const Node& node, std::size_t core) const {
  WeightUsage total;
  for (const GirWeightInfo* w : node.layer.weight_infos()) {
    // A weight already in this core's store costs nothing, so nodes that share a weight are
    // charged for it only once.
    if (core_weights[core].contains(w->id)) continue;
    const auto [whole, half] = gir.weights.at(w->id).weight_store_usage();
    // Pending halves pair up, so two E4M3 weights together cost one block.
    total = add_weight_usage(total, {whole, half});
  }
  return total;
}

std::optional<std::size_t> AllocationState::single_core_sum_input(const std::vector<Id>& producers,
                                                                  const layers::Sum& sum, std::size_t core) const {
  // Group the producers by their core in this attempt (none: not placed).
  std::optional<std::optional<std::size_t>> only;
  bool several = false;
  for (const Id p : producers) {
    const std::size_t* c = node_cores.get(p);
    const std::optional<std::size_t> group = c ? std::optional(*c) : std::nullopt;
    if (!only) {
      only = group;
    } else if (*only != group) {
      several = true;
      break;
    }
  }
  // Producers on different cores, or a mix of placed and unplaced producers, mean the Sum is
  // placed like any other node.
  if (several) return std::nullopt;
  // These checks stop on an empty producer list, and on producers that are all unplaced.
  base::check(only.has_value(), "Sum node should have at least one allocated input core");
  base::check(only->has_value(), "Sum node should have at least one allocated input core");
  const std::size_t input_core = **only;
  // With an LSTM post-op, the Sum counts as single-core only when its inputs sit on the offered
  // core.
  if (sum.lstm_post_op && input_core != core) return std::nullopt;
  return input_core;
}

bool AllocationState::may_collapse_later(const std::vector<Id>& producers) const {
  std::optional<std::size_t> placed_core;
  bool unplaced = false;
  for (const Id p : producers) {
    const std::size_t* c = node_cores.get(p);
    if (c == nullptr) {
      unplaced = true;
    } else if (placed_core && *placed_core != *c) {
      return false;
    } else {
      placed_core = *c;
    }
  }
  // Returns false when every producer is placed, and also when the placed producers span two
  // cores.
  return unplaced;
}

std::vector<std::size_t> AllocationState::sums_collapsing_onto(Id id, std::size_t core) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < pending_sums.size(); ++i) {
    const PendingSum& pending = pending_sums[i];
    // Skips Sums already booked on `core`, and Sums that are not waiting on `id`.
    if (pending.core == core || std::ranges::find(pending.producers, id) == pending.producers.end()) continue;
    const bool all_here = std::ranges::all_of(pending.producers, [&](Id p) {
      if (p == id) return true;
      const std::size_t* c = node_cores.get(p);
      return c != nullptr && *c == core;
    });
    if (all_here) out.push_back(i);
  }
  return out;
}

void AllocationState::book_clamp(std::size_t core, const hw::core::ClampConfig& setting) {
  std::vector<hw::core::ClampConfig>& table = core_clamps[core];
  std::vector<std::uint32_t>& users = core_clamp_users[core];
  if (const auto i = program::find_clamp(table, setting)) {
    // The setting is already in the table, so only its user count grows.
    ++users[*i];
    return;
  }
  table.push_back(setting);
  users.push_back(1);
}

void AllocationState::release_clamp(std::size_t core, const hw::core::ClampConfig& setting) {
  std::vector<hw::core::ClampConfig>& table = core_clamps[core];
  std::vector<std::uint32_t>& users = core_clamp_users[core];
  const auto i = program::find_clamp(table, setting);
  base::check(i.has_value() && users[*i] > 0, "internal compiler error: releasing a clamp setting nobody booked");
  // The entry leaves the table only when its last user releases it. Erasing at the same index in
  // both vectors keeps them parallel.
  if (--users[*i] > 0) return;
  table.erase(table.begin() + static_cast<std::ptrdiff_t>(*i));
  users.erase(users.begin() + static_cast<std::ptrdiff_t>(*i));
}

void AllocationState::settle_pending_sums(Id id) {
  std::erase_if(pending_sums, [&](const PendingSum& pending) {
    if (std::ranges::find(pending.producers, id) == pending.producers.end()) return false;
    // This must run after `id` is inserted into `node_cores`; otherwise a Sum whose last producer
    // is `id` would stay pending.
    return std::ranges::all_of(pending.producers, [&](Id p) { return node_cores.get(p) != nullptr; });
  });
}

void AllocationState::book_reads(std::size_t core, const std::vector<buffers::TensorRead>& reads) {
  auto& sizes = result.core_allocations[core].activation_features_and_timesteps;
  for (const buffers::TensorRead& r : reads) {
    const buffers::ActivationBufferSize size{r.features, r.timesteps, r.min_allocated_timesteps};
    auto [it, inserted] = sizes.try_emplace(r.activation, size);
    // A repeated read of the same activation merges into the stored size instead of replacing it.
    if (!inserted) it->second.merge(size);
  }
}

}  // namespace quarn2_compiler_core::gir::allocation
