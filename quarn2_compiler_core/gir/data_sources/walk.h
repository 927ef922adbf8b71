// The potential data-source walk: from one GIR node back along every input
// path through the nodes that only move, select, repeat or delay data, to the
// nodes that produce values, with the largest number of timesteps back at
// which each producer is reached. A callback runs at every visited node and
// may mark the path (graph passes find the edges that need a copy this way).
//
// Header only, generic over the callback and its path state: the walk runs
// from graph passes, the cached GIR view, the drawing, the tracer and the
// allocators, and must cost no indirect call per step.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/stop.h"
#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::gir::data_sources {

// Elements start..end of an activation output, at the output's precision.
struct ElementRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const ElementRange&, const ElementRange&) = default;
  std::string debug() const { return fmt::format("{}..{}", start, end); }
};

// The weight case of a read: a weight is always read whole.
struct WholeWeight {
  friend bool operator==(const WholeWeight&, const WholeWeight&) = default;
  std::string debug() const { return "()"; }
};

// The part of a node's output that is read.
using ReadSlice = ActivationOrWeight<ElementRange, WholeWeight>;

// The whole output of a node.
inline ReadSlice whole_read(const Node& node) {
  if (const auto* f = node.output_features.activation()) return ElementRange{0, f->num_elements};
  return WholeWeight{};
}

enum class SumHandling : std::uint8_t {
  TraceThroughSums,  // walk into every input of a Sum
  PanicAtSums,       // reaching a Sum is a broken invariant
  StopAtSums,        // a Sum is a producer
};

// The state of one step of a path. `extra` is the caller's mark, copied into
// every child step after the callback has run.
template <class E>
struct PathInfo {
  Id id;
  const Node* node = nullptr;
  std::size_t timesteps_back = 0;
  // (user id, input position) of the step that led here; absent at the start.
  std::optional<std::pair<Id, std::size_t>> prev;
  std::size_t depth = 0;
  E extra{};
  // The part of the node asked for at this visit (set by the walk before the
  // callback runs; a RepeatBlock's input is visited under the RepeatBlock's
  // entry, with the input's request here).
  const ReadSlice* read = nullptr;

  // The entry of a walk's start node.
  static PathInfo start(Id id, const Node& node, E extra = {}) {
    return PathInfo{id, &node, 0, std::nullopt, 0, std::move(extra), nullptr};
  }
};

// Producers by node id (index, then generation), each with the largest
// number of timesteps back at which a path reached it.
using Sources = std::map<Id, std::size_t>;

// TimestepSink of each stateful tensor.
using TagToSink = dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, Id>;

struct NoExtra {};

namespace detail {

inline Id sink_of(const TagToSink& map, GirStatefulTensorTag tag) {
  const Id* sink = map.get(tag);
  if (sink == nullptr) [[unlikely]]
    base::stop("no entry found for key");
  return *sink;
}

inline const ElementRange& activation_request(const ReadSlice& r, std::string_view message) {
  return r.expect_activation(message);
}

}  // namespace detail

// One visit of node `id`, asked for `read_slice`, on the path described by
// `info`. Every path is walked separately: a node reached twice is visited
// twice and keeps the larger offset in `sources`.
template <class E, class F>
void potential_data_sources_inner(const Gir& gir, Id id, const ReadSlice& read_slice, std::size_t block_size,
                                  const TagToSink& stateful_tensor_tag_to_sink_map, SumHandling sum_handling,
                                  Sources& sources, PathInfo<E>& info, F& on_visit) {
  const Node& node = gir.graph[id];
  info.read = &read_slice;
  on_visit(info);

  auto step = [&](Id child, std::size_t position, const ReadSlice& request, std::size_t more_timesteps) {
    const Node& child_node = gir.graph[child];
    PathInfo<E> child_info{child,      &child_node,    info.timesteps_back + more_timesteps,
                           std::pair(id, position), info.depth + 1, info.extra, nullptr};
    potential_data_sources_inner(gir, child, request, block_size, stateful_tensor_tag_to_sink_map, sum_handling,
                                 sources, child_info, on_visit);
  };
  auto record = [&] {
    auto [it, fresh] = sources.try_emplace(id, info.timesteps_back);
    if (!fresh && it->second < info.timesteps_back) it->second = info.timesteps_back;
  };

  const Layer& layer = node.layer;
  switch (layer.kind()) {
    case LayerDiscriminants::Sum: {
      if (sum_handling == SumHandling::PanicAtSums)
        base::stop("internal compiler error: traced to a Sum in PanicAtSums mode");
      if (sum_handling == SumHandling::StopAtSums) return record();
      const auto& inputs = layer.get_if<layers::Sum>()->inputs;
      for (std::size_t i = 0; i < inputs.size(); ++i) step(inputs[i], i, read_slice, 0);
      return;
    }
    case LayerDiscriminants::PreviousTimestep: {
      const auto* l = layer.get_if<layers::PreviousTimestep>();
      step(detail::sink_of(stateful_tensor_tag_to_sink_map, l->stateful_tensor_tag), 0, read_slice,
           l->timesteps_back);
      return;
    }
    case LayerDiscriminants::TimestepSink:
      step(layer.get_if<layers::TimestepSink>()->input, 0, read_slice, 0);
      return;
    case LayerDiscriminants::WeightWrite: {
      if (read_slice.is_activation()) base::stop("internal compiler error: WeightWrite should output a weight");
      const auto& inputs = layer.get_if<layers::WeightWrite>()->inputs;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& f = gir.graph[inputs[i]].output_features.expect_activation(
            "internal compiler error: input to WeightWrite should be an activation");
        step(inputs[i], i, ElementRange{0, f.num_elements}, 0);
      }
      return;
    }
    case LayerDiscriminants::RepeatBlock: {
      // The input is visited under the RepeatBlock's own path entry: the
      // callback sees the RepeatBlock again and the depth does not grow.
      const Id input = layer.get_if<layers::RepeatBlock>()->input;
      const auto& f = gir.graph[input].output_features.expect_activation(
          "internal compiler error: RepeatBlock input should be an activation");
      potential_data_sources_inner(gir, input, ReadSlice(ElementRange{0, f.num_elements}), block_size,
                                   stateful_tensor_tag_to_sink_map, sum_handling, sources, info, on_visit);
      return;
    }
    case LayerDiscriminants::BlockAlignedConcat: {
      const ElementRange& r =
          detail::activation_request(read_slice, "internal compiler error: BlockAlignedConcat should output an activation");
      const auto& inputs = layer.get_if<layers::BlockAlignedConcat>()->inputs;
      std::size_t offset = 0;
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::size_t len = gir.graph[inputs[i]]
                                    .output_features
                                    .expect_activation("internal compiler error: BlockAlignedConcat input should be an activation")
                                    .num_elements;
        // An input that ends exactly at the start is still visited, with an
        // empty range.
        if (offset < r.end && offset + len >= r.start) {
          const std::size_t start = offset > r.start ? 0 : r.start - offset;
          step(inputs[i], i, ElementRange{start, std::min(len, r.end - offset)}, 0);
        }
        offset += len;
      }
      return;
    }
    case LayerDiscriminants::BlockAlignedSlice: {
      constexpr std::string_view message = "internal compiler error: BlockAlignedSlice should output an activation";
      const auto& f = node.output_features.expect_activation(message);
      const ElementRange& r = detail::activation_request(read_slice, message);
      const auto* l = layer.get_if<layers::BlockAlignedSlice>();
      const auto p = f.precision();
      const std::size_t p0 = precision::num_memory_elements_to_num_elements(p, l->slice_blocks.start * block_size);
      const std::size_t p1 = precision::num_memory_elements_to_num_elements(p, l->slice_blocks.end * block_size);
      base::assert_le(r.start, r.end);
      base::assert_le(p0, p1);
      base::assert_le(r.end - r.start, p1 - p0);
      step(l->input, 0, ElementRange{r.start + p0, r.end + p0}, 0);
      return;
    }
    default:
      return record();
  }
}

// The walk from `start`, reading its whole output, with `extra` as the start
// mark; gives the producers.
template <class E, class F>
Sources potential_data_sources(const Gir& gir, Id start, std::size_t block_size,
                               const TagToSink& stateful_tensor_tag_to_sink_map, SumHandling sum_handling, E extra,
                               F&& on_visit) {
  const Node& node = gir.graph[start];
  PathInfo<E> info = PathInfo<E>::start(start, node, std::move(extra));
  Sources sources;
  potential_data_sources_inner(gir, start, whole_read(node), block_size, stateful_tensor_tag_to_sink_map,
                               sum_handling, sources, info, on_visit);
  return sources;
}

// The producers of `start` alone, without a callback.
inline Sources potential_data_sources(const Gir& gir, Id start, std::size_t block_size,
                                      const TagToSink& stateful_tensor_tag_to_sink_map, SumHandling sum_handling) {
  return potential_data_sources(gir, start, block_size, stateful_tensor_tag_to_sink_map, sum_handling, NoExtra{},
                                [](PathInfo<NoExtra>&) {});
}

// For every TimestepSink, its stateful tensor tag → its id.
inline TagToSink stateful_tensor_tag_to_sink_map(const Gir& gir) {
  TagToSink out;
  for (auto [id, node] : gir.graph.iter())
    if (const auto* s = node.layer.get_if<layers::TimestepSink>()) out.insert(s->stateful_tensor_tag, id);
  return out;
}

}  // namespace quarn2_compiler_core::gir::data_sources
