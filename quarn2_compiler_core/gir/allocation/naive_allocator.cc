#include "quarn2_compiler_core/gir/allocation/naive_allocator.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/allocation_state.h"
#include "quarn2_compiler_core/gir/allocation/finalize.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/interrupt.h"

namespace quarn2_compiler_core::gir::allocation {

namespace {

using errors::CoreAllocationError;

std::uint64_t ceil_div(std::uint64_t x, std::uint64_t d) { return (x + d - 1) / d; }

// The report for a node that no core takes. `verdicts` holds one refusal per
// compute core.
AllocationError failure_report(const Gir& gir, const AllocationState& state, const hw::config::HwConfig& hw_config,
                               const std::vector<CoreAllocationError>& verdicts) {
  using Descriptors = CoreAllocationError::InsufficientTensorDescriptors;
  if (!verdicts.empty() && std::all_of(verdicts.begin(), verdicts.end(),
                                       [](const auto& v) { return v.template get_if<Descriptors>() != nullptr; })) {
    const Descriptors& d = *verdicts.front().get_if<Descriptors>();
    return AllocationError::InsufficientTensorDescriptors{d.limit, d.required};
  }
  const std::uint64_t bs = hw_config.block_size;
  AllocationError::InsufficientComputeCoreRAM e{hw_config, {}, {}, {}};
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    const WeightUsage& w = state.core_weight_usage[k];
    e.core_allocations_at_failure.push_back({0, w.whole + (w.half ? 1 : 0), state.core_cell_state_usage[k]});
  }
  std::set<GirWeightId> placed_weights;
  for (const auto& set : state.core_weights) placed_weights.insert(set.begin(), set.end());
  for (const auto& [id, slot] : gir.weights.id_to_weights)
    if (!placed_weights.contains(id))
      e.required_extra_ram.weight_ram += ceil_div(slot.input_size(), bs) * ceil_div(slot.output_size(), bs);
  std::set<GirCellStateId> cell_states;
  for (const auto& [cs, _] : state.result.cell_state_cores) cell_states.insert(cs);
  for (const Node& node : gir.graph.nodes) {
    if (node.core.kind == GirCore::Kind::Unallocated)
      if (const auto* f = node.output_features.activation())
        e.required_extra_ram.tensor_ram += ceil_div(f->num_memory_elements(), bs);
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr || !sum->lstm_post_op || cell_states.contains(sum->lstm_post_op->cell_state_id)) continue;
    const auto& f = node.output_features.expect_activation("internal compiler error: Sums should output an activation");
    base::check(f.kind == ActivationOutputFeatures::Kind::Half, "Called unwrap_half on single mode tensor");
    // The Sum's own elements, not the four-fold figure a placement charges.
    e.required_extra_ram.cell_state_ram += ceil_div(f.num_elements, bs);
    cell_states.insert(sum->lstm_post_op->cell_state_id);
  }
  for (const CoreAllocationError& v : verdicts) {
    if (const auto r = v.resource()) {
      e.resource_exceeded_per_core.emplace_back(errors::name(*r));
    } else if (v.get_if<Descriptors>() != nullptr) {
      e.resource_exceeded_per_core.emplace_back("Tensor descriptors");
    } else {
      e.resource_exceeded_per_core.emplace_back("Disallowed");
    }
  }
  return e;
}

// A Sum that reads a product's value of one step back takes it from the
// product's accumulator: the Sum's own products add onto what the product
// left there, and once the Sum is read the product restarts the accumulator
// for the next step. Instructions follow graph order here, so such a product
// must come after the Sum. Its one user is the state's TimestepSink, so the
// two can move to the end of the graph; the rebuild renumbers activations
// in the new order. A graph where every such product already follows its
// Sum is left untouched.
void defer_products_of_summed_states(Gir& gir) {
  const GirGraph& graph = gir.graph;
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  std::set<Id> deferred;
  for (auto [id, node] : graph.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    for (Id in : sum->inputs) {
      const auto* previous = graph[in].layer.get_if<layers::PreviousTimestep>();
      if (previous == nullptr || previous->timesteps_back != 1) continue;
      const Id* sink = sinks.get(previous->stateful_tensor_tag);
      if (sink == nullptr) continue;
      const Id product = graph[*sink].layer.get_if<layers::TimestepSink>()->input;
      if (product.index < id.index && graph[product].layer.kind() == LayerDiscriminants::MxV) {
        deferred.insert(product);
        deferred.insert(*sink);
      }
    }
  }
  if (deferred.empty()) return;
  rewriter::Rebuild r(gir);
  for (auto [id, node] : r.old.iter())
    if (!deferred.contains(id)) r.copy(id, node);
  // Each product before its sink: ascending id keeps that order.
  for (Id id : deferred) r.copy(id, r.old[id]);
  gir = std::move(r).finish();
}

}  // namespace

std::expected<AllocationResult, CompileError> naive_round_robin_allocator(Gir& gir,
                                                                          const hw::config::HwConfig& hw_config,
                                                                          bool check_tensor_ram) {
  const std::size_t n = hw_config.num_cores;
  defer_products_of_summed_states(gir);
  AllocationState state = AllocationState::create(hw_config);
  std::map<std::uint64_t, Id> placed_order;
  for (std::size_t i = 0; i < gir.graph.nodes.size(); ++i) placed_order.emplace(i, gir.graph.id_at(i));
  auto key_of = [](Id id) -> std::optional<std::uint64_t> { return id.index; };
  {
    const CachedGir cached(gir);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < gir.graph.nodes.size(); ++i) {
      if (INTERRUPT_FLAG.load(std::memory_order_relaxed)) return std::unexpected(CompileError::interrupt());
      const Id id = gir.graph.id_at(i);
      const GirCore core = gir.graph[id].core;
      if (core.kind == GirCore::Kind::Compute) {
        auto placed =
            state.try_allocate<std::uint64_t>(core.core_id, id, cached, hw_config, key_of, placed_order,
                                              check_tensor_ram, false);
        base::check(placed.has_value(), "internal compiler error: failed to allocate to specified core");
        continue;
      }
      if (core.kind != GirCore::Kind::Unallocated) continue;
      const auto& partition = gir.graph[id].meta.core_partition;
      std::vector<std::optional<CoreAllocationError>> verdicts(n);
      bool placed = false;
      for (std::size_t attempts = 0; attempts < n && !placed; ++attempts) {
        const std::size_t c = cursor;
        if (partition && std::find(partition->begin(), partition->end(), c) == partition->end()) {
          verdicts[c] = CoreAllocationError::disallowed();
        } else {
          auto got = state.try_allocate<std::uint64_t>(c, id, cached, hw_config, key_of, placed_order,
                                                       check_tensor_ram, false);
          if (got.has_value()) {
            placed = true;
            break;
          }
          verdicts[c] = std::move(got.error());
        }
        cursor = (c + 1) % n;
      }
      if (!placed) {
        // With no compute core at all there is nothing to report per core.
        std::vector<CoreAllocationError> all;
        for (auto& v : verdicts) all.push_back(v.value_or(CoreAllocationError::disallowed()));
        return std::unexpected(CompileError(failure_report(gir, state, hw_config, all)));
      }
    }
  }

  state.node_cores.for_each([&](Id id, std::size_t core) { gir.graph.index_mut(id).core = GirCore::compute(core); });
  for (Node& node : gir.graph.nodes) {
    if (node.core.kind != GirCore::Kind::Unallocated) continue;
    base::check(node.layer.kind() == LayerDiscriminants::Sum, "assertion failed: matches!(node.layer, Layer::Sum { .. })");
    node.core = GirCore::unneeded();
  }

  auto result = finalize_allocated_graph(
      gir, [](GirActivationId a) { return std::uint64_t{a.value}; }, hw_config, false);
  if (!result) return std::unexpected(finalization_failure(result.error(), check_tensor_ram));
  return std::move(*result);
}

}  // namespace quarn2_compiler_core::gir::allocation
