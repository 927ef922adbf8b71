/*
 * Finds every edge by which an Output reads a Constant directly and passes that set to
 * insert_noop_copies, so each such input is read through its own Noop copy.
 */
#include "quarn2_compiler_core/gir/passes/4_states/insert_output_constant_noops.h"

#include <set>
#include <utility>

#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"

namespace quarn2_compiler_core::gir {

void insert_output_constant_noops(Gir& gir) {
  std::set<std::pair<Id, std::size_t>> edges;
  for (auto [id, node] : gir.graph.iter()) {
    if (node.layer.kind() != LayerDiscriminants::Output) continue;
    const auto inputs = node.input_ids();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (gir.graph[inputs[i]].layer.kind() == LayerDiscriminants::Constant) edges.insert({id, i});
  }
  // Skips the rebuild entirely when no Output reads a Constant.
  if (!edges.empty()) insert_noop_copies(gir, edges);
}

}  // namespace quarn2_compiler_core::gir
