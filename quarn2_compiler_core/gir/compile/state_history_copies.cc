#include "quarn2_compiler_core/gir/compile/state_history_copies.h"

#include <optional>
#include <set>
#include <utility>

#include "quarn2_compiler_core/gir/allocation/initial_values.h"
#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"
#include "quarn2_compiler_core/gir/passes/4_states/sink_paths.h"

namespace quarn2_compiler_core::gir::compile {

namespace {

struct Path {
  sink_paths::SinkTrail trail;
};

// The states whose reads disagree with another read of the same history.
// Before placement no node has a location, so every Sum is its own source;
// once placement puts all of a Sum's products on one core, one of them is
// the source instead. Placement decides which holds, so both are checked.
std::set<GirStatefulTensorTag> conflicting_states(const Gir& gir, const hw::config::HwConfig& config) {
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  auto nowhere = [](Id) -> std::optional<hw::instr::Location> { return std::nullopt; };
  auto one_core = [](Id) -> std::optional<hw::instr::Location> { return hw::instr::Location::compute(0); };
  auto by_id = [](GirActivationId a) { return a.value; };
  std::set<GirStatefulTensorTag> out =
      allocation::states_of_conflicting_initial_values(gir, config, nowhere, by_id, sinks);
  out.merge(allocation::states_of_conflicting_initial_values(gir, config, one_core, by_id, sinks));
  return out;
}

// The sinks of `states`, each with its one input edge.
std::set<std::pair<Id, std::size_t>> sink_edges(const Gir& gir, const std::set<GirStatefulTensorTag>& states) {
  std::set<std::pair<Id, std::size_t>> out;
  for (auto [id, node] : gir.graph.iter())
    if (const auto* sink = node.layer.get_if<layers::TimestepSink>();
        sink != nullptr && states.contains(sink->stateful_tensor_tag))
      out.insert({id, 0});
  return out;
}

}  // namespace

void copy_conflicting_state_histories(Gir& gir, const hw::config::HwConfig& config) {
  const std::set<GirStatefulTensorTag> conflicts = conflicting_states(gir, config);
  if (conflicts.empty()) return;

  // The edges by which a state's path first reaches another state's
  // earlier values.
  std::set<std::pair<Id, std::size_t>> edges;
  sink_paths::trace_every_sink<Path>(gir, config.block_size, [&](data_sources::PathInfo<Path>& info, Id) {
    if (info.node->layer.kind() == LayerDiscriminants::PreviousTimestep && info.extra.trail.size() == 1 && info.prev)
      edges.insert(*info.prev);
  });
  // No state stores another's, yet two read one activation's history (an
  // LSTM's hidden state and a buffer of its output): each state in conflict
  // stores a copy of what it reads, a history of its own. States outside the
  // conflict keep their input: a recurrent product's state must go on
  // storing the product itself, whose bias moves to the Sum reading it.
  if (edges.empty()) edges = sink_edges(gir, conflicts);
  if (!edges.empty()) insert_noop_copies(gir, edges);

  // Two states can also store one activation through a view both read (the
  // bands of a split product gathered once for a buffer and for a buffer of
  // that buffer): the copies above then leave them one history. Each state
  // still in disagreement stores a copy of its whole input, a history no
  // other state reads.
  const std::set<GirStatefulTensorTag> left = conflicting_states(gir, config);
  if (!left.empty()) insert_noop_copies(gir, sink_edges(gir, left));
}

}  // namespace quarn2_compiler_core::gir::compile
