// The data-source tracer: for one GIR node and a range of its output, the
// ordered physical sources of those values — which stored activation, from
// which block, how many inferences back, and which initial values stand in
// for inferences before that history exists. It looks through the nodes that
// keep nothing of their own in tensor RAM (block-aligned views, state,
// weight writes, Sums that complete on one core).
//
// Generic over the caller's location function (node → optional Location),
// key function (activation → ordered key) and per-node visitor: allocators
// and instruction generation each supply their own, without indirect calls.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::data_sources {

using hw::instr::Location;

// One physical source of part of a node input.
struct DataSource {
  // Precision and number of elements this source contributes to the read.
  ActivationOutputFeatures read_features;
  // The source activation as stored (0 elements for a Zeros source).
  ActivationOutputFeatures source_features;
  // One entry per inference back passed through an activation-outputting
  // PreviousTimestep: what stands in for the value before it exists.
  std::vector<ActivationInitialValues> initial_values;
  Id node;
  // First block of the stored activation that is read.
  std::size_t block_offset = 0;
  std::size_t timesteps_back = 0;
  // One block is read over and over (through a RepeatBlock).
  bool repeat = false;

  friend bool operator==(const DataSource&, const DataSource&) = default;
  std::string debug() const;
};

// Restricts sources that together cover a node's whole output, in element
// order, to `slice`; reuses the list's storage.
std::vector<DataSource> read_slice_of_data_sources(std::vector<DataSource> sources, const ReadSlice& slice,
                                                   std::size_t block_size);

// The location functions every caller builds alike: Input → host, Compute →
// that core, Unneeded → none; `unallocated` decides the rest.
template <class Unallocated>
std::optional<Location> location_of_core(const GirCore& core, Unallocated&& unallocated) {
  switch (core.kind) {
    case GirCore::Kind::Input: return Location::Host;
    case GirCore::Kind::Compute: return Location::compute(core.core_id);
    case GirCore::Kind::Unneeded: return std::nullopt;
    case GirCore::Kind::Unallocated: return unallocated();
  }
  base::unreachable();
}

namespace detail {

// The producers of a Sum: the walk through its inputs, whole output.
inline Sources sum_producers(const Gir& gir, Id id, const Node& node, std::size_t block_size,
                             const TagToSink& stateful_tensor_tag_to_sink_map) {
  PathInfo<NoExtra> info = PathInfo<NoExtra>::start(id, node);
  Sources sources;
  auto nothing = [](PathInfo<NoExtra>&) {};
  potential_data_sources_inner(gir, id, whole_read(node), block_size, stateful_tensor_tag_to_sink_map,
                               SumHandling::TraceThroughSums, sources, info, nothing);
  return sources;
}

inline bool contains(const std::vector<Id>& ids, Id id) {
  for (Id x : ids)
    if (x == id) return true;
  return false;
}

inline GirActivationId activation_of(const Node& node, std::string_view message) {
  auto a = node.layer.activation();
  if (!a) [[unlikely]]
    base::stop(std::string(message));
  return *a;
}

[[noreturn]] void missing_direct_sum_input();

// Whether n is a multiple of m; only 0 is a multiple of 0.
inline bool is_multiple_of(std::size_t n, std::size_t m) { return m == 0 ? n == 0 : n % m == 0; }

DataSource own_source(Id id, const ActivationOutputFeatures& f, std::size_t timesteps_back);

// Appends the sink's initial values to sources read k inferences back.
void attach_initial_values(std::vector<DataSource>& sources, const layers::TimestepSink& sink, std::size_t k);

}  // namespace detail

// Traces elements of node `id` (the whole output when `read_slice` is
// absent) to their sources. `visit_node(id, node, timesteps_back)` runs once
// per traced node once its range is known to be non-empty, and for the
// TimestepSink a PreviousTimestep reaches.
template <class LocationOf, class KeyOf, class Visit>
std::vector<DataSource> data_sources_inner(const Gir& gir, bool trace_weight_writes, Id id,
                                           const std::optional<ReadSlice>& read_slice,
                                           const hw::config::HwConfig& hw_config, LocationOf& location_of,
                                           KeyOf& key_of, const TagToSink& stateful_tensor_tag_to_sink_map,
                                           std::size_t timesteps_back, Visit& visit_node) {
  const std::size_t block_size = hw_config.block_size;
  const Node& node = gir.graph[id];
  const ActivationOutputFeatures* features = node.output_features.activation();

  // Resolve the read.
  ReadSlice resolved = WholeWeight{};
  if (features == nullptr) {
    if (read_slice) (void)read_slice->unwrap_weight();
  } else {
    const ElementRange r = read_slice ? read_slice->unwrap_activation() : ElementRange{0, features->num_elements};
    const auto p = features->precision();
    base::check(detail::is_multiple_of(precision::num_elements_to_num_memory_elements(p, r.start), block_size),
                "assertion failed: output_features.precision().num_elements_to_num_memory_elements(read_slice.start)"
                ".is_multiple_of(hw_config.block_size)");
    base::check(detail::is_multiple_of(precision::num_elements_to_num_memory_elements(p, r.end), block_size) ||
                    r.end == features->num_elements,
                "assertion failed: output_features.precision().num_elements_to_num_memory_elements(read_slice.end)"
                ".is_multiple_of(hw_config.block_size)\n    || read_slice.end == output_features.num_elements()");
    base::assert_le(r.start, r.end);
    if (r.start == r.end) return {};
    resolved = r;
  }

  visit_node(id, node, timesteps_back);

  auto trace_whole = [&](Id input, std::size_t tb) {
    return data_sources_inner(gir, trace_weight_writes, input, std::nullopt, hw_config, location_of, key_of,
                              stateful_tensor_tag_to_sink_map, tb, visit_node);
  };
  auto finish = [&](std::vector<DataSource> sources) {
    return read_slice_of_data_sources(std::move(sources), resolved, block_size);
  };
  auto own = [&] {
    std::vector<DataSource> out;
    out.push_back(detail::own_source(id, *features, timesteps_back));
    return finish(std::move(out));
  };

  const Layer& layer = node.layer;
  switch (layer.kind()) {
    case LayerDiscriminants::MxV:
    case LayerDiscriminants::Pointwise:
    case LayerDiscriminants::Cmp:
    case LayerDiscriminants::Slice:
    case LayerDiscriminants::Concat:
    case LayerDiscriminants::SubtractMean:
    case LayerDiscriminants::Noop:
    case LayerDiscriminants::Input:
    case LayerDiscriminants::Constant:
    case LayerDiscriminants::Output:
    case LayerDiscriminants::HalfToSingle:
    case LayerDiscriminants::SingleToHalf:
      if (features == nullptr)
        base::stop("internal compiler error: data_sources shouldn't return a weight-outputting node");
      return own();

    case LayerDiscriminants::Sum: {
      if (features == nullptr) base::stop("Sum should output an activation");
      const auto* sum = layer.get_if<layers::Sum>();
      const Sources producers =
          detail::sum_producers(gir, id, node, block_size, stateful_tensor_tag_to_sink_map);
      // Group by location: only the number of groups and the single key
      // matter, so no group lists are built.
      std::optional<std::optional<Location>> first;
      bool several = false;
      bool host = false;
      for (const auto& [p, _] : producers) {
        const std::optional<Location> loc = location_of(p);
        if (loc && loc->is_host()) host = true;
        if (!first) first = loc;
        else if (*first != loc) several = true;
      }
      base::check(!host, "assertion failed: !inputs_grouped_by_core.contains_key(&Some(Location::Host))");
      const bool single_core = first && !several && first->has_value() &&
                               (!sum->lstm_post_op || location_of(id) == **first);
      if (!single_core) return own();
      if (!first) base::stop("Expected at least one core");
      if (!first->has_value()) base::stop("Expected core to be allocated");
      if (!(*first)->core()) base::stop("Expected core to be a compute core");

      // The direct input with the greatest key; on equal keys the greatest
      // id. A lone producer needs no key.
      std::optional<Id> chosen;
      if (producers.size() == 1) {
        const Id only = producers.begin()->first;
        if (detail::contains(sum->inputs, only)) chosen = only;
      } else {
        using K = std::decay_t<decltype(key_of(std::declval<GirActivationId>()))>;
        std::optional<K> best;
        for (const auto& [p, _] : producers) {
          K k = key_of(detail::activation_of(gir.graph[p], "Expected activation id"));
          if (detail::contains(sum->inputs, p) && (!best || !(k < *best))) {
            best = std::move(k);
            chosen = p;
          }
        }
      }
      if (!chosen) detail::missing_direct_sum_input();
      if (gir.graph[*chosen].layer.kind() != LayerDiscriminants::MxV)
        base::stop("Traced inputs to Sums should be MxVs");
      std::vector<DataSource> out;
      out.push_back(detail::own_source(*chosen, *features, timesteps_back));
      return finish(std::move(out));
    }

    case LayerDiscriminants::PreviousTimestep: {
      const auto* l = layer.get_if<layers::PreviousTimestep>();
      const Id sink_id = detail::sink_of(stateful_tensor_tag_to_sink_map, l->stateful_tensor_tag);
      const Node& sink_node = gir.graph[sink_id];
      const auto* sink = sink_node.layer.get_if<layers::TimestepSink>();
      if (sink == nullptr) base::stop("expected TimestepSink");
      const std::size_t k = l->timesteps_back;
      visit_node(sink_id, sink_node, timesteps_back + k);
      std::vector<DataSource> sources = trace_whole(sink->input, timesteps_back + k);
      if (features != nullptr) detail::attach_initial_values(sources, *sink, k);
      return finish(std::move(sources));
    }

    case LayerDiscriminants::TimestepSink:
      base::stop(
          "internal error: entered unreachable code: TimestepSink tracing should be handled at the corresponding "
          "PreviousTimestep(s)");

    case LayerDiscriminants::WeightWrite: {
      if (!trace_weight_writes) return {};
      if (features != nullptr) base::stop("internal compiler error: WeightWrite should output a weight");
      std::vector<DataSource> out;
      for (Id input : layer.get_if<layers::WeightWrite>()->inputs) {
        std::vector<DataSource> part = trace_whole(input, timesteps_back);
        out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
      return finish(std::move(out));
    }

    case LayerDiscriminants::RepeatBlock: {
      const Id input = layer.get_if<layers::RepeatBlock>()->input;
      const auto& in = gir.graph[input].output_features.expect_activation(
          "internal compiler error: RepeatBlock input should be an activation");
      base::assert_le(in.num_memory_elements(), block_size);
      if (features == nullptr) base::stop("should trace to an activation");
      std::vector<DataSource> sources = trace_whole(input, timesteps_back);
      for (DataSource& s : sources) {
        s.read_features = *features;
        s.repeat = true;
      }
      return finish(std::move(sources));
    }

    case LayerDiscriminants::BlockAlignedConcat: {
      std::vector<DataSource> out;
      for (Id input : layer.get_if<layers::BlockAlignedConcat>()->inputs) {
        std::vector<DataSource> part = trace_whole(input, timesteps_back);
        if (out.empty()) out = std::move(part);
        else out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      }
      return finish(std::move(out));
    }

    case LayerDiscriminants::BlockAlignedSlice: {
      if (features == nullptr) base::stop("internal compiler error: BlockAlignedSlice should output an activation");
      const auto* l = layer.get_if<layers::BlockAlignedSlice>();
      const auto p = features->precision();
      const ElementRange r{precision::num_memory_elements_to_num_elements(p, l->slice_blocks.start * block_size),
                           precision::num_memory_elements_to_num_elements(p, l->slice_blocks.end * block_size)};
      return finish(data_sources_inner(gir, trace_weight_writes, l->input, std::optional<ReadSlice>(r), hw_config,
                                       location_of, key_of, stateful_tensor_tag_to_sink_map, timesteps_back,
                                       visit_node));
    }

    case LayerDiscriminants::Zeros: {
      if (features == nullptr) base::stop("internal compiler error: Zeros should output an activation");
      const std::size_t len = layer.get_if<layers::Zeros>()->len;
      base::assert_eq(features->num_elements, len);
      std::vector<DataSource> out;
      out.push_back(DataSource{ActivationOutputFeatures::of(features->precision(), len),
                               ActivationOutputFeatures::of(features->precision(), 0),
                               {},
                               id,
                               0,
                               timesteps_back,
                               false});
      return finish(std::move(out));
    }
  }
  base::unreachable();
}

// Visitor of weight-write validation: the values feeding a weight write may
// come only from nodes that hold them, at most one inference back.
void check_supported_weight_write_source(Id id, const Node& node, std::size_t timesteps_back);

// Visitor of weight-write validation for a dynamic-weight reader: every
// WeightWrite traced must write the weight the reader reads.
struct CheckWeightInfo {
  GirWeightInfo expected;
  void operator()(Id id, const Node& node, std::size_t timesteps_back) const;
};

// The same trace with a visitor that does nothing.
template <class LocationOf, class KeyOf>
std::vector<DataSource> data_sources(const Gir& gir, bool trace_weight_writes, Id id,
                                     const std::optional<ReadSlice>& read_slice, const hw::config::HwConfig& hw_config,
                                     LocationOf&& location_of, KeyOf&& key_of,
                                     const TagToSink& stateful_tensor_tag_to_sink_map) {
  auto nothing = [](Id, const Node&, std::size_t) {};
  return data_sources_inner(gir, trace_weight_writes, id, read_slice, hw_config, location_of, key_of,
                            stateful_tensor_tag_to_sink_map, 0, nothing);
}

// The activations whose values node `id` writes into its dynamic weight when
// it is a Standard MxV with one, in source order; nothing for other nodes.
template <class LocationOf, class KeyOf>
std::vector<GirActivationId> weight_write_source_activations(const Gir& gir, Id id,
                                                             const hw::config::HwConfig& hw_config,
                                                             LocationOf& location_of, KeyOf& key_of,
                                                             const TagToSink& stateful_tensor_tag_to_sink_map) {
  std::vector<GirActivationId> out;
  const auto* product = gir.graph[id].layer.template get_if<layers::MxV>();
  if (product == nullptr || product->mode.kind() != mxv::MxVMode::Kind::Standard || !product->mode.dynamic_weight())
    return out;
  auto nothing = [](Id, const Node&, std::size_t) {};
  for (const DataSource& s : data_sources_inner(gir, true, *product->mode.dynamic_weight(), std::nullopt, hw_config,
                                                location_of, key_of, stateful_tensor_tag_to_sink_map, 0, nothing))
    out.push_back(detail::activation_of(gir.graph[s.node], "called unwrap on a missing activation id"));
  return out;
}

// For every node that `location_of` places on a compute core and that is a
// Standard MxV with a dynamic weight: (that core, activation of each source
// of the weight), in graph order and source order. The allocators keep these
// activations on that core for the weight writes.
template <class LocationOf, class KeyOf>
std::vector<std::pair<std::size_t, GirActivationId>> required_activations_for_weight_writes(
    const Gir& gir, const hw::config::HwConfig& hw_config, LocationOf&& location_of, KeyOf&& key_of,
    const TagToSink& stateful_tensor_tag_to_sink_map) {
  std::vector<std::pair<std::size_t, GirActivationId>> out;
  for (auto [id, node] : gir.graph.iter()) {
    const auto* product = node.layer.template get_if<layers::MxV>();
    if (product == nullptr || product->mode.kind() != mxv::MxVMode::Kind::Standard ||
        !product->mode.dynamic_weight())
      continue;
    const std::optional<Location> loc = location_of(id);
    if (!loc || !loc->core()) continue;
    for (const GirActivationId a :
         weight_write_source_activations(gir, id, hw_config, location_of, key_of, stateful_tensor_tag_to_sink_map))
      out.emplace_back(*loc->core(), a);
  }
  return out;
}

}  // namespace quarn2_compiler_core::gir::data_sources
