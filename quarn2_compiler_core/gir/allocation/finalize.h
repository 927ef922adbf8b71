// Finalisation: once every node has its final core, the placed graph becomes
// the allocation result that instruction generation reads. It decides which
// activations every core and the output core hold and for how many
// timesteps, collects the values stateful buffers need before the first
// inference, groups each core's activations into buffers and checks them
// against the tensor RAM and the tensor descriptors. The graph is only read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"
#include "quarn2_compiler_core/gir/allocation/core_tables.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/gir_buffer_view.h"
#include "quarn2_compiler_core/gir/allocation/initial_values.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::allocation {

namespace detail {

// Where a placed node's output lives; every node must be placed by now.
std::optional<hw::instr::Location> final_location(const Gir& gir, Id id);

// The activation-size record a tensor read asks for.
inline buffers::ActivationBufferSize size_of_read(const data_sources::PartialInstrInputTensor& t) {
  return {t.source_features, t.timesteps, t.stored_timesteps};
}

void merge_size(ActivationSizes& table, GirActivationId a, const buffers::ActivationBufferSize& size);

// The compute core of every LSTM cell state; the Sum with the highest index wins.
std::map<GirCellStateId, std::uint64_t> final_cell_state_cores(const Gir& gir);

// A core that holds a cell state with initial values loads them in the
// setup phase through a buffer the network writes; a core without one (all
// its reads are zeros or constants) gets an empty buffer of the rows the
// largest of them takes, as long as a tensor descriptor is left for it.
std::optional<FinalizationError> add_cell_state_staging_buffers(
    const Gir& gir, std::vector<buffers::CoreBufferAllocationResult>& buffers, const hw::config::HwConfig& hw_config);
// Every compute core's buffers within the tensor RAM.
std::optional<FinalizationError> check_tensor_ram(const std::vector<buffers::CoreBufferAllocationResult>& buffers,
                                                  const hw::config::HwConfig& hw_config);

}  // namespace detail

// The allocation error of a finalisation failure. Only a tensor-RAM overflow
// with the placement check off is a user error; any other overflow means the
// placement check let through what finalisation refuses.
CompileError finalization_failure(const FinalizationError& e, bool check_tensor_ram);

// `activation_order_key` maps an activation to a totally ordered key: the
// tracer orders the sources of node inputs by it and the output core's
// buffers are formed in its order. `noc` makes every activation arrive over
// the on-chip network.
template <class ActivationKey>
std::expected<AllocationResult, FinalizationError> finalize_allocated_graph(const Gir& gir,
                                                                            ActivationKey&& activation_order_key,
                                                                            const hw::config::HwConfig& hw_config,
                                                                            bool noc) {
  const CachedGir cached(gir);
  const auto& sink_map = cached.stateful_tensor_tag_to_sink_map();
  auto node_location = [&gir](Id id) { return detail::final_location(gir, id); };
  auto& key = activation_order_key;

  const ActivationInitialValuesMap initial_values =
      activation_initial_values(gir, hw_config, node_location, key, sink_map);

  std::vector<ActivationSizes> core_sizes(hw_config.num_cores);
  ActivationSizes output_sizes;
  for (auto [id, node] : gir.graph.iter()) {
    const GirCore& core = node.core;
    base::check(core.kind != GirCore::Kind::Unallocated, "Expected all gir nodes to be allocated");
    const bool is_output = node.layer.kind() == LayerDiscriminants::Output;
    if (core.kind == GirCore::Kind::Unneeded && !is_output) continue;
    std::optional<std::size_t> own;
    if (core.is_compute()) own.emplace(core.core_id);
    const auto inputs = data_sources::instr_inputs(gir, id, own, hw_config, node_location, key, sink_map);
    ActivationSizes* table = &output_sizes;
    if (core.is_compute()) {
      table = &base::at(core_sizes, core.core_id);
    } else if (core.kind == GirCore::Kind::Unneeded) {
      base::check(is_output, "assertion failed: matches!(node.layer, Layer::Output { .. })");
    }
    for (const auto& input : inputs)
      for (const auto& piece : input)
        if (const auto* t = piece.tensor()) detail::merge_size(*table, t->activation, detail::size_of_read(*t));
  }

  const SumSeeds seeds = sum_seeds(gir, hw_config.num_cores, hw_config.block_size, sink_map);

  std::map<std::uint64_t, Id> placed_order;
  for (std::size_t i = 0; i < gir.graph.nodes.size(); ++i) placed_order.emplace(i, gir.graph.id_at(i));
  auto node_index_key = [](Id id) -> std::optional<std::uint64_t> { return id.index; };
  const auto view = make_gir_buffer_view<std::uint64_t>(cached, hw_config, node_location, node_index_key, key);
  auto assigned = buffers::allocate_activations_to_buffers<std::uint64_t>(view, hw_config, placed_order, noc);
  if (!assigned) {
    const errors::CoreAllocationError& e = assigned.error();
    if (const auto* d = e.get_if<errors::CoreAllocationError::InsufficientTensorDescriptors>())
      return std::unexpected(FinalizationError{FinalizationError::InsufficientTensorDescriptors{d->limit, d->required}});
    if (const auto* r = e.get_if<errors::CoreAllocationError::ResourceExceeded>())
      return std::unexpected(FinalizationError{FinalizationError::ResourceExceeded{r->error}});
    base::stop("Core disallowed errors should be caught before finalizing");
  }
  if (auto e = detail::add_cell_state_staging_buffers(gir, *assigned, hw_config)) return std::unexpected(std::move(*e));
  if (auto e = detail::check_tensor_ram(*assigned, hw_config)) return std::unexpected(std::move(*e));

  AllocationResult result;
  result.core_allocations.reserve(hw_config.num_cores);
  for (std::size_t k = 0; k < hw_config.num_cores; ++k)
    result.core_allocations.push_back(
        compute_core_tables((*assigned)[k], core_sizes[k], initial_values, seeds, hw_config.block_size));

  // The output core's buffers follow the activation order (ties: ascending id).
  std::vector<GirActivationId> order;
  for (const auto& [a, _] : output_sizes) order.push_back(a);
  std::stable_sort(order.begin(), order.end(),
                   [&](GirActivationId x, GirActivationId y) { return key(x) < key(y); });
  auto output = output_core_tables(output_sizes, order, initial_values, hw_config);
  if (!output) return std::unexpected(std::move(output.error()));
  result.output_core_allocations = std::move(*output);
  result.cell_state_cores = detail::final_cell_state_cores(gir);
  return result;
}

}  // namespace quarn2_compiler_core::gir::allocation
