// The walk back from every TimestepSink to the values it stores, as the
// passes that keep views and shared values off a sink's path run it.
#pragma once

#include <cstddef>
#include <limits>
#include <tuple>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::sink_paths {

// The sinks on a path so far, each with the part of it the path asked for.
using SinkTrail = std::vector<std::tuple<Id, std::size_t, std::size_t>>;

// Walks back from every TimestepSink in index order (Sums are producers),
// calling on_visit(info, traced sink id) at every node. `E` is the caller's
// path mark and carries a `SinkTrail trail`. A path that reaches a sink it
// already passed with the same request would go round forever: such a state
// feeds back into itself through views and states only and is refused.
template <class E, class F>
void trace_every_sink(const Gir& gir, std::size_t block_size, F&& on_visit) {
  const data_sources::TagToSink tag_to_sink = data_sources::stateful_tensor_tag_to_sink_map(gir);
  for (auto [sink, node] : gir.graph.iter()) {
    if (node.layer.kind() != LayerDiscriminants::TimestepSink) continue;
    auto guarded = [&, sink = sink](data_sources::PathInfo<E>& info) {
      if (info.node->layer.kind() == LayerDiscriminants::TimestepSink) {
        constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
        const auto* r = info.read->activation();
        const std::tuple<Id, std::size_t, std::size_t> key{info.id, r ? r->start : kWhole, r ? r->end : kWhole};
        if (std::ranges::find(info.extra.trail, key) != info.extra.trail.end())
          base::stopf(
              "internal compiler error: the state of TimestepSink {} feeds back into it through views and states "
              "only",
              info.id.index);
        info.extra.trail.push_back(key);
      }
      on_visit(info, sink);
    };
    data_sources::potential_data_sources(gir, sink, block_size, tag_to_sink, data_sources::SumHandling::StopAtSums,
                                         E{}, guarded);
  }
}

}  // namespace quarn2_compiler_core::gir::sink_paths
