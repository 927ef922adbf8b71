#include "quarn2_compiler_core/gir/passes/4_states/insert_repeat_block_padding_noops.h"

#include <set>
#include <utility>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir {

namespace {

using data_sources::PathInfo;
using data_sources::NoExtra;

// The node adds up all lanes of every block it reads.
bool adds_up_lanes(const Layer& layer) {
  return layer.kind() == LayerDiscriminants::MxV || layer.kind() == LayerDiscriminants::SubtractMean;
}

// The visit reads the last block of a RepeatBlock whose length is not a
// whole number of blocks. (A RepeatBlock's input is visited under the
// RepeatBlock's entry too, with the input's request, which never ends where
// such a RepeatBlock does: the input is one whole block.)
bool reads_repeated_padding(const PathInfo<NoExtra>& at, std::size_t block_size) {
  if (at.node->layer.kind() != LayerDiscriminants::RepeatBlock) return false;
  const ActivationOutputFeatures& f =
      at.node->output_features.expect_activation("internal compiler error: RepeatBlock should output an activation");
  const std::size_t block = precision::num_memory_elements_to_num_elements(f.precision(), block_size);
  const data_sources::ElementRange* r = at.read->activation();
  return f.num_elements % block != 0 && r != nullptr && r->start < r->end && r->end == f.num_elements;
}

}  // namespace

void insert_repeat_block_padding_noops(Gir& gir, std::size_t block_size) {
  const data_sources::TagToSink tag_to_sink = data_sources::stateful_tensor_tag_to_sink_map(gir);
  std::set<std::pair<Id, std::size_t>> edges;
  auto on_visit = [&](PathInfo<NoExtra>& at) {
    if (reads_repeated_padding(at, block_size)) {
      if (!at.prev) base::stop("internal compiler error: a RepeatBlock reached without an edge");
      edges.insert(*at.prev);
    }
  };
  for (auto [id, node] : gir.graph.iter()) {
    if (!adds_up_lanes(node.layer)) continue;
    const auto inputs = node.input_ids();
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      const Node& input = gir.graph[inputs[i]];
      // A dynamic weight's lanes are its rows or columns, written whole.
      if (input.output_features.activation() == nullptr) continue;
      PathInfo<NoExtra> info{inputs[i], &input, 0, std::pair(id, i), 1, {}, nullptr};
      data_sources::Sources sources;
      data_sources::potential_data_sources_inner(gir, inputs[i], data_sources::whole_read(input), block_size,
                                                 tag_to_sink, data_sources::SumHandling::StopAtSums, sources, info,
                                                 on_visit);
    }
  }
  if (!edges.empty()) insert_noop_copies(gir, edges);
}

}  // namespace quarn2_compiler_core::gir
