/*
 * Analyses `WeightWrite` nodes and the standard products that read dynamic weights.
 * `dynamic_weight_map` traces each write input to the activations that fill each line, grouping
 * the lines by weight and recording element counts. `calculate_syncs` first validates the writes,
 * then traces every reader's weight input and builds per-core sync sets. One pairs the latest
 * current-inference source with its reader: the write sends and the compute waits. The other pairs
 * each source read one inference back with its last reader on that core: the compute sends and the
 * write waits.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/placement.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::DataSource;

// The weight input of a standard product with a dynamic weight.
std::optional<Id> dynamic_weight_input(const Node& node) {
  // Returns nothing for any layer other than a standard product, and for a standard product whose
  // weight is static.
  const auto* m = node.layer.get_if<layers::MxV>();
  if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard) return std::nullopt;
  return m->mode.dynamic_weight();
}

// `visit` is passed through to `data_sources_inner` so callers can check the traced nodes. The
// four-argument overload passes a visitor that does nothing.
template <class Visit>
std::vector<DataSource> trace(const Gir& gir, Id id, const hw::config::HwConfig& hw,
                              const data_sources::TagToSink& sinks, Visit&& visit) {
  const NodePlacementKey location_of{&gir};
  const NoCollapsibleSumsKey key_of;
  return data_sources::data_sources_inner(gir, true, id, std::nullopt, hw, location_of, key_of, sinks, 0, visit);
}

std::vector<DataSource> trace(const Gir& gir, Id id, const hw::config::HwConfig& hw,
                              const data_sources::TagToSink& sinks) {
  return trace(gir, id, hw, sinks, [](Id, const Node&, std::size_t) {});
}

// Stops with the given message when the node's layer has no activation id.
GirActivationId activation_of(const Gir& gir, Id id, std::string_view message) {
  const auto a = gir.graph[id].layer.activation();
  if (!a) base::stop(std::string(message));
  return *a;
}

// The compute core of a dynamic-weight reader.
std::size_t reader_core(const Node& node, std::string_view unneeded) {
  // Every core kind except compute stops. Callers pass their own message for an unneeded reader.
  switch (node.core.kind) {
    case GirCore::Kind::Compute: return node.core.core_id;
    case GirCore::Kind::Unallocated: base::stop("internal compiler error: expected all nodes to be allocated");
    case GirCore::Kind::Input: base::stop("internal compiler error: MxVs should not be on input core");
    case GirCore::Kind::Unneeded: base::stop(std::string(unneeded));
  }
  base::unreachable();
}

constexpr std::string_view kUnallocatedReader =
    "internal compiler error: users of a WeightWrite should be allocated to a core";
constexpr std::string_view INPUT_WITHOUT_ACTIVATION = "internal compiler error: inputs to WeightWrite should have an activation id";

void validate_weight_writes(const Gir& gir, const hw::config::HwConfig& hw, const data_sources::TagToSink& sinks) {
  // These sets span the whole graph, so a second write of the same weight stops. So does any
  // activation reached by two traced write sources, even within one write.
  std::unordered_set<GirWeightId> written;
  std::unordered_set<GirActivationId> traced;
  for (auto [id, node] : gir.graph.iter()) {
    if (const auto w = dynamic_weight_input(node)) {
      // A reader's weight input is traced only to check it against the product's weight info; the
      // sources themselves are discarded.
      data_sources::CheckWeightInfo check{node.layer.get_if<layers::MxV>()->weights};
      (void)trace(gir, *w, hw, sinks, check);
      continue;
    }
    const auto* write = node.layer.get_if<layers::WeightWrite>();
    if (write == nullptr) continue;
    if (!written.insert(write->weight.id).second)
      base::stop("internal compiler error: a weight should be written to at most once per timestep");
    for (Id input : write->inputs)
      for (const DataSource& s : trace(gir, input, hw, sinks, data_sources::check_supported_weight_write_source)) {
        const GirActivationId a = activation_of(gir, s.node, INPUT_WITHOUT_ACTIVATION);
        if (!traced.insert(a).second)
          base::stop(
              "internal compiler error: activations should not have more than one onward traced path that goes "
              "through a WeightWrite");
        if (s.timesteps_back > 1)
          base::stop("internal compiler error: WeightWrites should not be read from more than 1 timestep back");
      }
  }
}

}  // namespace

DynamicWeightMappings dynamic_weight_map(const Gir& gir, const hw::config::HwConfig& hw_config,
                                         const data_sources::TagToSink& stateful_tensor_tag_to_sink_map) {
  DynamicWeightMappings out;
  for (auto [id, node] : gir.graph.iter()) {
    const auto* write = node.layer.get_if<layers::WeightWrite>();
    if (write == nullptr) continue;
    // The written weight must be a dynamic slot whose order name matches the write's orientation.
    const auto* slot = gir.weights.at(write->weight.id).as_dynamic();
    if (slot == nullptr) base::stop("internal compiler error: WeightWrite should target dynamic weights");
    base::assert_eq(name(slot->order), name(write->dynamic_weight_order),
                    "internal compiler error: dynamic weight layout should match WeightWrite orientation");
    for (Id input : write->inputs) {
      gir.graph.check_generation(input);
      std::vector<GirActivationId> line;
      for (const DataSource& s : trace(gir, input, hw_config, stateful_tensor_tag_to_sink_map)) {
        // Only half-precision reads are accepted, since `activation_num_elements` records a plain
        // element count per activation.
        if (s.read_features.kind != ActivationOutputFeatures::Kind::Half)
          base::stop("weight write inputs should have half precision output features");
        const GirActivationId a = activation_of(gir, s.node, "weight write inputs should have activations");
        // If an activation is traced more than once, the count from the last trace is kept.
        out.activation_num_elements[a] = s.read_features.num_elements;
        line.push_back(a);
      }
      for (const GirActivationId a : line) {
        // An activation may feed several lines of the same weight but stops if it also feeds a
        // different weight.
        const auto [it, fresh] = out.activation_weight_ids.try_emplace(a, write->weight.id);
        if (!fresh && it->second != write->weight.id) base::stop("a given activation should only write to one weight id");
      }
      // Each weight has one entry holding its order and its lines, appended in input order, so a
      // line's index is the index of its write input.
      auto& entry = out.writes_by_weight.try_emplace(write->weight.id, write->dynamic_weight_order,
                                                     std::vector<std::vector<GirActivationId>>{})
                        .first->second;
      entry.second.push_back(std::move(line));
    }
  }
  return out;
}

WeightWriteSyncs calculate_syncs(const Gir& gir, const hw::config::HwConfig& hw_config,
                                 const data_sources::TagToSink& sinks) {
  // The position lint of the pass pipeline joins here once it exists.
  validate_weight_writes(gir, hw_config, sinks);

  // Sources read one inference back, each with its (last) reader on every
  // core that reads it: each core's copy of the weight is written apart.
  std::map<std::pair<Id, std::size_t>, Id> previous_readers;
  for (auto [id, node] : gir.graph.iter()) {
    const auto w = dynamic_weight_input(node);
    if (!w) continue;
    for (const DataSource& s : trace(gir, *w, hw_config, sinks)) {
      if (s.timesteps_back > 1)
        base::stop("internal compiler error: WeightWrite inputs must be at most one timestep back");
      // Assignment keeps the reader visited last for each pair of source and reader core. Each
      // core's copy of the weight gets its own entry.
      if (s.timesteps_back == 1) previous_readers[{s.node, reader_core(node, kUnallocatedReader)}] = id;
    }
  }

  struct CurrentUser {
    Id latest_input;
    GirActivationId input_activation, user_activation;
  };
  struct NextInput {
    Id reader;
    GirActivationId reader_activation, input_activation;
  };
  std::map<std::size_t, std::vector<CurrentUser>> current;
  std::map<std::size_t, std::vector<NextInput>> next;
  for (auto [id, node] : gir.graph.iter()) {
    const auto w = dynamic_weight_input(node);
    if (!w) continue;
    std::optional<Id> latest;
    for (const DataSource& s : trace(gir, *w, hw_config, sinks))
      if (s.timesteps_back == 0) latest = latest ? std::max(*latest, s.node) : s.node;
    if (!latest) continue;
    const GirActivationId input = activation_of(gir, *latest, INPUT_WITHOUT_ACTIVATION);
    const std::size_t core = reader_core(node, "internal compiler error: MxVs should be allocated to a core");
    current[core].push_back({*latest, input, *node.layer.activation()});
  }
  for (const auto& [key, reader] : previous_readers) {
    const Id source = key.first;
    const GirActivationId input = activation_of(gir, source, INPUT_WITHOUT_ACTIVATION);
    const GirActivationId reader_activation =
        activation_of(gir, reader, "internal compiler error: users of a WeightWrite should have an activation id");
    next[key.second].push_back({reader, reader_activation, input});
  }

  // Per core, one sync per increase of the awaited node.
  WeightWriteSyncs out;
  // Takes an entry only if its key is larger than the last one taken on that core, in insertion
  // order. For example, keys 3, 3, 5, 4 take 3 and 5. An entry awaiting the same or an earlier
  // node adds no sync.
  auto select = [](const auto& per_core, auto key, auto take) {
    for (const auto& [core, entries] : per_core) {
      std::optional<Id> last;
      for (const auto& e : entries)
        if (!last || key(e) > *last) {
          take(hw::instr::Location::compute(core), e);
          last = key(e);
        }
    }
  };
  select(current, [](const CurrentUser& u) { return u.latest_input; },
         [&](hw::instr::Location l, const CurrentUser& u) {
           // All four outputs are sets, so identical sends or waits from different cores or
           // entries merge into one.
           out.current_inference_write_sends.insert({l, u.input_activation});
           out.current_inference_compute_waits.insert(u.user_activation);
         });
  select(next, [](const NextInput& n) { return n.reader; },
         [&](hw::instr::Location l, const NextInput& n) {
           out.next_inference_write_waits.insert({l, n.input_activation});
           out.next_inference_compute_sends.insert(n.reader_activation);
         });
  return out;
}

}  // namespace quarn2_compiler_core::gir::instr_gen
