#include "quarn2_compiler_core/gir/allocation/allocation_state.h"

#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir::allocation {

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
    if (core_weights[core].contains(w->id)) continue;
    const auto [whole, half] = gir.weights.at(w->id).weight_store_usage();
    total = add_weight_usage(total, {whole, half});
  }
  return total;
}

std::optional<std::size_t> AllocationState::single_core_sum_input(const CachedGir& cached, Id id,
                                                                  const layers::Sum& sum, std::size_t core,
                                                                  std::size_t block_size) const {
  // Group the producers by their core in this attempt (none: not placed).
  std::optional<std::optional<std::size_t>> only;
  bool several = false;
  for (const Id p : sum_sources(cached, id, block_size)) {
    const std::size_t* c = node_cores.get(p);
    const std::optional<std::size_t> group = c ? std::optional(*c) : std::nullopt;
    if (!only) {
      only = group;
    } else if (*only != group) {
      several = true;
      break;
    }
  }
  if (several) return std::nullopt;
  base::check(only.has_value(), "Sum node should have at least one allocated input core");
  base::check(only->has_value(), "Sum node should have at least one allocated input core");
  const std::size_t input_core = **only;
  if (sum.lstm_post_op && input_core != core) return std::nullopt;
  return input_core;
}

void AllocationState::book_reads(std::size_t core, const std::vector<buffers::TensorRead>& reads) {
  auto& sizes = result.core_allocations[core].activation_features_and_timesteps;
  for (const buffers::TensorRead& r : reads) {
    const buffers::ActivationBufferSize size{r.features, r.timesteps, r.min_allocated_timesteps};
    auto [it, inserted] = sizes.try_emplace(r.activation, size);
    if (!inserted) it->second.merge(size);
  }
}

}  // namespace quarn2_compiler_core::gir::allocation
