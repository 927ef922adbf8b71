#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"

#include <set>
#include <unordered_set>

#include "quarn2_compiler_core/gir/model/rewriter.h"
#include "quarn2_compiler_core/gir/passes/4_states/sink_paths.h"

namespace quarn2_compiler_core::gir {

namespace {

struct Path {
  sink_paths::SinkTrail trail;
};

}  // namespace

void insert_noop_copies(Gir& gir, const std::set<std::pair<Id, std::size_t>>& noop_edges) {
  rewriter::Rebuild r(gir);
  const GirGraph& old = gir.graph;
  for (auto [id, node] : old.iter()) {
    Layer layer = node.layer;
    const std::span<Id> inputs = layer.input_ids_mut();
    if (inputs.size() != node.input_ids().size())
      base::stop("internal compiler error: incorrect number of inputs generated");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Id input = r.map[inputs[i]];
      if (!noop_edges.contains({id, i})) {
        inputs[i] = input;
        continue;
      }
      const Node& source = r.out[input];
      // The copy's activation id comes before its reader's.
      inputs[i] = r.out.add_node(Node{layers::Noop{{input}, r.rw.builder.new_activation_id()}, NodeClamp{},
                                      source.output_features, GirCore::unallocated(), source.meta},
                                 {input});
    }
    r.map.insert(
        id,
        r.out.add_node(Node{r.rw.map(std::move(layer)), node.clamp, node.output_features, node.core, node.meta}, {id}));
  }
  gir = std::move(r).finish();
}

void insert_multiple_timestep_sinks_noops(Gir& gir, std::size_t block_size) {
  std::unordered_set<Id> reached;
  std::set<std::pair<Id, std::size_t>> noop_edges;
  sink_paths::trace_every_sink<Path>(gir, block_size, [&](data_sources::PathInfo<Path>& info, Id) {
    // A state keeps its values in the activations it stores. A constant's
    // activation holds its values from the setup phase on, so it cannot also
    // hold the earlier timesteps a state starts from, and zeros have no
    // activation at all: the state stores a copy made every timestep.
    const LayerDiscriminants kind = info.node->layer.kind();
    const auto* zeros = info.node->layer.get_if<layers::Zeros>();
    const bool copied = kind == LayerDiscriminants::Constant || (zeros && zeros->len != 0);
    if (!info.node->layer.activation() && !copied) return;
    if (reached.insert(info.id).second && !copied) return;
    if (!info.prev) base::stop("internal compiler error: should not be triggered by TimestepSink");
    noop_edges.insert(*info.prev);
  });

  insert_noop_copies(gir, noop_edges);
}

}  // namespace quarn2_compiler_core::gir
