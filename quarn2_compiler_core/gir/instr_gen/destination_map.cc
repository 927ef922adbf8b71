/*
 * Works out, for every node whose output must travel, the set of locations it is sent to. Each
 * compute-allocated consumer traces every data input back through views to the nodes that actually
 * produce it, skips Zeros producers, and adds its own core to each producer's set. Sum nodes are
 * handled apart by sum_destinations, which picks one sender per foreign core. The sources behind
 * each Output node get the host. Unallocated nodes, non-compute Sum producers, and outputs that
 * are not Output nodes stop the run.
 */
#include "quarn2_compiler_core/gir/instr_gen/destination_map.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/instr_gen/placement.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::DataSource;

// Producers are traced through nested sums and grouped by core; a std::map keeps the cores in
// ascending order. Producers on the Sum's own core get no destination here. For each other core,
// exactly one producer is marked to send to the Sum's core. It is the maximum under key, which
// ranks producers listed directly in the Sum's inputs above those reached only through a view, and
// breaks ties by the larger Id. For example, direct a and b on core 0 give b.
void sum_destinations(const Gir& gir, Id s, const Node& node, const hw::config::HwConfig& hw_config,
                      const data_sources::TagToSink& sinks, DestinationMap& out) {
  const auto& inputs = node.layer.get_if<layers::Sum>()->inputs;
  const data_sources::Sources producers = data_sources::potential_data_sources(
      gir, s, hw_config.block_size, sinks, data_sources::SumHandling::TraceThroughSums);
  std::map<std::size_t, std::vector<Id>> by_core;
  for (const auto& [p, _] : producers) {
    const GirCore& core = gir.graph[p].core;
    // Every producer a Sum can accumulate must sit on a compute core, since only there does it
    // have an accumulator to send.
    if (!core.is_compute()) base::stop("Expected Sum input to be Compute core allocated node");
    by_core[core.core_id].push_back(p);
  }
  // A Sum off the compute cores passes only when it has no producer; otherwise there would be no
  // core to send to.
  if (!node.core.is_compute()) {
    if (!by_core.empty()) base::stop("Expected sum node to be allocated to a real core");
    return;
  }
  const std::size_t c = node.core.core_id;
  for (auto& [k, group] : by_core) {
    if (k == c) continue;  // these accumulate on the Sum's own core
    auto key = [&](Id p) { return std::tuple(std::find(inputs.begin(), inputs.end(), p) != inputs.end(), p); };
    const Id sender = *std::max_element(group.begin(), group.end(), [&](Id a, Id b) { return key(a) < key(b); });
    out[sender].insert(Location::compute(c));
  }
}

}  // namespace

DestinationMap destination_map(const Gir& gir, const hw::config::HwConfig& hw_config,
                               const data_sources::TagToSink& stateful_tensor_tag_to_sink_map) {
  DestinationMap out;
  const NodePlacementKey location_of{&gir};
  const NoCollapsibleSumsKey key_of;
  auto nothing = [](Id, const Node&, std::size_t) {};
  for (auto [id, node] : gir.graph.iter()) {
    if (node.core.kind == GirCore::Kind::Unallocated)
      base::stopf("Expected all nodes to be allocated but this node wasn't: ({}, {})", id.debug(), node.debug());
    if (node.layer.kind() == LayerDiscriminants::Sum) {
      sum_destinations(gir, id, node, hw_config, stateful_tensor_tag_to_sink_map, out);
      continue;
    }
    // Input-core and unneeded consumers add no destination, even though they read the producer.
    if (!node.core.is_compute()) continue;
    const std::span<const Id> inputs = node.data_input_ids();
    const std::vector<std::optional<SliceOrBroadcast>> slices = node.data_input_slices(hw_config.block_size);
    base::assert_eq(inputs.size(), slices.size(), "data inputs and input slices differ in number");
    // A set, so two inputs fed by the same producer add the consumer's core once (for example,
    // pointwise(p, p)).
    std::set<Id> producers;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const std::optional<data_sources::ReadSlice> read =
          data_sources::detail::prepared_read(gir.graph[inputs[i]], slices[i], hw_config.block_size);
      for (const DataSource& s : data_sources::data_sources_inner(gir, true, inputs[i], read, hw_config, location_of,
                                                                  key_of, stateful_tensor_tag_to_sink_map, 0, nothing))
        if (gir.graph[s.node].layer.kind() != LayerDiscriminants::Zeros) producers.insert(s.node);
    }
    // The consumer's own core is added even when it equals the producer's core.
    for (Id p : producers) out[p].insert(Location::compute(node.core.core_id));
  }
  // Each source behind a model output is sent to the host; these traces pass no read slice, so the
  // whole input is traced.
  for (Id o : gir.graph.outputs) {
    const Node& node = gir.graph[o];
    if (node.layer.kind() != LayerDiscriminants::Output) base::stop("Expected all outputs to be Output nodes");
    for (Id input : node.input_ids())
      for (const DataSource& s : data_sources::data_sources_inner(gir, false, input, std::nullopt, hw_config,
                                                                  location_of, key_of,
                                                                  stateful_tensor_tag_to_sink_map, 0, nothing))
        out[s.node].insert(Location::Host);
  }
  return out;
}

// Copies the set in its ascending order, so the listed destinations are deterministic; an id
// absent from the map yields an empty list.
hw::instr::Destinations destinations_of(const DestinationMap& map, Id id) {
  hw::instr::Destinations out;
  if (const auto it = map.find(id); it != map.end())
    for (const Location& l : it->second) out.push_back(l);
  return out;
}

}  // namespace quarn2_compiler_core::gir::instr_gen
