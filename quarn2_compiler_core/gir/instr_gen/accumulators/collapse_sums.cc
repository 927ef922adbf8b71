/*
 * Collapses Sum layers into accumulator groups while rewriting the GIR graph into a new
 * generation. A Collapser walks every node through `rewrite_with_map`: MxV and SubtractMean
 * products are noted as provisionally ungrouped, and each Sum traces its sources, splits them by
 * core and emits one group per core. When all of a Sum's sources share one core, the Sum node is
 * dropped and its readers are rewired to its last product. After the walk, group members are
 * remapped to new ids and each product that no Sum claimed becomes a single-member group. The
 * lints must run before any of this.
 */
#include "quarn2_compiler_core/gir/instr_gen/accumulators/collapse_sums.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/lints/lint_precision.h"
#include "quarn2_compiler_core/gir/lints/lints.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {
namespace {

using data_sources::SumHandling;

// Returns the element count of a half-mode activation; stops with `not_activation` if the node is
// not an activation, and stops if it is in single mode.
std::size_t half_elements(const Node& node, std::string_view not_activation) {
  const auto& f = node.output_features.expect_activation(not_activation);
  if (f.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
  return f.num_elements;
}

bool contains(std::span<const Id> ids, Id id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

std::vector<float> initial_activation_values(const ActivationInitialValues& v) {
  // A Zeros value carries only its count, so it is expanded to `count` zeros so it can be summed
  // element by element with constant values.
  return v.kind == ActivationInitialValues::Kind::Zeros ? std::vector<float>(v.count, 0.0f) : v.values;
}

// A core as an ordered key, so groups can be kept in a map.
std::pair<GirCore::Kind, std::size_t> core_key(const GirCore& c) {
  // Non-compute cores all map to (kind, 0), so every non-compute core of one kind shares one key;
  // `sum` stops on any such group.
  return {c.kind, c.is_compute() ? c.core_id : 0};
}

class Collapser {
 public:
  // The per-core vectors are sized to `num_cores` and indexed by `core_id`.
  Collapser(const Gir& gir, const hw::config::HwConfig& hw)
      : gir_(gir),
        hw_(hw),
        ungrouped_(hw.num_cores),
        grouped_(hw.num_cores),
        groups_(hw.num_cores),
        sinks_(data_sources::stateful_tensor_tag_to_sink_map(gir)),
        initial_values_(gir.stateful_tensor_tag_to_initial_values_map()) {}

  // `gir` is the GIR this collapser reads; its graph is replaced at the end.
  CollapsedSums run(Gir&& gir) {
    // `step` returns the new id for each old id; a collapsed Sum returns its representative's id,
    // so every later reader of the Sum is rewired to that product.
    auto [graph, map] = gir_.graph.rewrite_with_map([&](GirGraph& g, const ml_graph::RewriteIdMap& m, Id id,
                                                        const Node& node) { return step(g, m, id, node); });
    // Members were recorded with input-graph ids, and Previous members may not have been rewritten
    // when their group formed, so all of them are remapped only after the walk.
    for (auto& list : groups_)
      for (AccumulatorGroup& group : list)
        for (auto& member : group.members) member.second = map[member.second];
    // In `collapse_sums`, `gir_` and `gir` are the same object, so the graph may be replaced only
    // once the rewrite has finished reading `gir_.graph`.
    gir.graph = std::move(graph);
    // Each product no Sum claimed becomes its own Current group, appended after that core's Sum
    // groups and in input-id order, since the sets are ordered.
    for (std::size_t k = 0; k < ungrouped_.size(); ++k)
      for (Id old : ungrouped_[k]) {
        const Id v = map[old];
        std::optional<weights::BiasType> bias;
        // This runs after the graph swap, so the bias is looked up by the new id in the new graph.
        if (auto b = gir.bias(v)) bias = std::move(b->bias_type);
        groups_[k].push_back(AccumulatorGroup{std::move(bias), {{InferenceStep::Current, v}}, std::nullopt});
      }
    return CollapsedSums{std::move(gir), std::move(groups_), std::move(lstm_post_ops_)};
  }

 private:
  Id step(GirGraph& g, const ml_graph::RewriteIdMap& map, Id id, const Node& node) {
    switch (node.layer.kind()) {
      case LayerDiscriminants::MxV:
      case LayerDiscriminants::SubtractMean: {
        if (!node.core.is_compute()) base::stop("Expected Mxv to be Compute core");
        const std::size_t c = node.core.core_id;
        // A product already claimed by an earlier Sum (a Previous member reached through state) is
        // skipped; otherwise it stays ungrouped unless a later Sum erases it.
        if (!base::at(grouped_, c).contains(id)) base::at(ungrouped_, c).insert(id);
        return g.add_node_mapping_input_ids(map, node, id);
      }
      case LayerDiscriminants::Sum:
        return sum(g, map, id, node);
      default:
        return g.add_node_mapping_input_ids(map, node, id);
    }
  }

  Id sum(GirGraph& g, const ml_graph::RewriteIdMap& map, Id s, const Node& node) {
    const auto& layer = *node.layer.get_if<layers::Sum>();
    // Tracing goes through nested Sums, and through PreviousTimestep inputs to the producers that
    // feed their sinks.
    const data_sources::Sources sources =
        data_sources::potential_data_sources(gir_, s, hw_.block_size, sinks_, SumHandling::TraceThroughSums);

    // Sources grouped by core, each group in ascending id.
    std::map<std::pair<GirCore::Kind, std::size_t>, std::pair<GirCore, std::vector<Id>>> by_core;
    for (const auto& [src, _] : sources) {
      const GirCore& c = gir_.graph[src].core;
      by_core.try_emplace(core_key(c), c, std::vector<Id>{}).first->second.second.push_back(src);
    }
    // A Sum collapses when all sources sit on one core and, if it has an LSTM post op, that core
    // is also the Sum's own. Otherwise the Sum itself joins the group on its core, merging with
    // any sources already there.
    const bool collapses =
        by_core.size() == 1 && (!layer.lstm_post_op || by_core.begin()->second.first == node.core);
    if (!collapses) by_core.try_emplace(core_key(node.core), node.core, std::vector<Id>{}).first->second.second.push_back(s);

    if (layer.inputs.empty()) base::stop("Sum should have at least one input");
    const std::size_t n =
        half_elements(gir_.graph[layer.inputs[0]], "internal compiler error: Sum should output an activation");
    const std::optional<weights::Bias> bias = gir_.bias(s);
    // A source on the Sum's own compute core that is not a direct input was reached through
    // carried state; this is what decides below whether the bias is folded into the initial
    // values.
    bool state_condition = false;
    if (node.core.is_compute())
      for (const auto& [src, _] : sources)
        if (gir_.graph[src].core == node.core && !contains(layer.inputs, src)) state_condition = true;

    for (auto& [_, entry] : by_core) {
      const GirCore& gc = entry.first;
      if (!gc.is_compute()) base::stop("Expected traced Sum inputs to be Compute cores");
      const std::size_t c = gc.core_id;
      AccumulatorGroup group;
      for (Id m : entry.second) {
        // An already visited member may sit in `ungrouped_`; one not yet visited is caught later
        // by the `grouped_` check in `step`.
        if (map.contains_key(m)) base::at(ungrouped_, c).erase(m);
        base::at(grouped_, c).insert(m);
        // Sources found only by tracing through state are Previous, because they contribute to the
        // next inference's sum.
        group.members.emplace_back(
            m == s || contains(layer.inputs, m) ? InferenceStep::Current : InferenceStep::Previous, m);
      }
      std::vector<std::vector<float>> state_values;
      for (Id in : layer.inputs) {
        const Node& input = gir_.graph[in];
        if (input.layer.kind() == LayerDiscriminants::MxV) continue;  // no state of its own
        const auto* prev = input.layer.get_if<layers::PreviousTimestep>();
        if (prev == nullptr)
          base::stopf("internal compiler error: Sum inputs should be MxV or PreviousTimestep, found {}",
                      input.layer.layer_type_name());
        base::assert_eq(prev->timesteps_back, std::size_t{1},
                        "internal compiler error: Sum state inputs should look back one timestep");
        const data_sources::Sources traced =
            data_sources::potential_data_sources(gir_, in, hw_.block_size, sinks_, SumHandling::TraceThroughSums);
        base::assert_eq(traced.size(), std::size_t{1},
                        "internal compiler error: Sum state input should trace to one source");
        // State whose traced source lies on another core does not seed this core's accumulator.
        if (!(gir_.graph[traced.begin()->first].core == gc)) continue;
        const auto* const* values = initial_values_.get(prev->stateful_tensor_tag);
        if (values == nullptr || (*values)->empty())
          base::stop("internal compiler error: Sum state input should have initial values");
        // Only the first initial-values entry of the tag is used.
        const InitialValues& first = (**values)[0];
        if (!first.is_activation()) base::stop("Sum inputs should be activations");
        state_values.push_back(initial_activation_values(*first.activation()));
      }
      std::optional<std::vector<float>> init;
      // The state inputs' initial values are summed element by element, e.g. [1, 1] and [2, 3]
      // give [3, 4]; every one must have length `n`.
      if (!state_values.empty()) {
        init.emplace(n, 0.0f);
        for (const auto& v : state_values) {
          base::assert_eq(v.size(), n, "internal compiler error: Sum state initial values should match its length");
          for (std::size_t i = 0; i < n; ++i) (*init)[i] += v[i];
        }
      }
      const bool own_core = gc == node.core && node.core.is_compute();
      // The Previous member restarts later sums from the bias, so the first inference's bias is
      // folded into the initial value; e.g. init [1, 1, …] plus bias [1, 2, …] gives [2, 3, …].
      if (state_condition && own_core && bias) {
        const nd::Array<float> b = bias->bias_type.slice(n);
        if (!init) init.emplace(n, 0.0f);
        for (std::size_t i = 0; i < n; ++i) (*init)[i] += b.data()[i];
      }
      // Only the group on the Sum's own core gets the bias, so it is added once across cores.
      if (own_core && bias) group.bias = bias->bias_type;
      if (init) group.initial_values = nd::Array<float>::vector(std::move(*init));
      base::at(groups_, c).push_back(std::move(group));
    }

    std::optional<Id> copy;
    if (!collapses) copy = g.add_node_mapping_input_ids(map, node, s);

    // The representative input: the last-added direct input among the sources.
    std::optional<Id> r;
    // `r` is the largest new id among direct inputs that are also sources, i.e. the last-added
    // product; every direct input was visited before the Sum, so `map[in]` is valid.
    for (Id in : layer.inputs)
      if (sources.contains(in)) r = r ? std::max(*r, map[in]) : map[in];
    if (!r) base::stop("internal compiler error: a Sum should read at least one of its sources directly");
    const std::size_t m = half_elements(g[*r], "internal compiler error: inputs to Sum should be activations");

    if (collapses) {
      Node& rep = g.index_mut(*r);
      if (layer.lstm_post_op) {
        lstm_post_ops_[*r] = *layer.lstm_post_op;
        // The representative's output length is quartered for the LSTM update, e.g. 16 becomes 4;
        // a length such as 18 stops.
        if (m % 4 != 0) base::stop("LSTM input must be divisible by 4");
        rep.output_features = ActivationOutputFeatures::half(m / 4);
      }
      // The Sum disappears, so its clamp moves onto the product its readers now use.
      rep.clamp = node.clamp;
      return *r;
    }
    // A kept Sum carries the LSTM post op itself, with no length change.
    if (layer.lstm_post_op) lstm_post_ops_[*copy] = *layer.lstm_post_op;
    return *copy;
  }

  const Gir& gir_;
  const hw::config::HwConfig& hw_;
  std::vector<std::set<Id>> ungrouped_;  // ids of the input graph
  std::vector<std::set<Id>> grouped_;    // ids of the input graph already in a group
  AccumulatorGroups groups_;             // members hold input-graph ids until the end
  data_sources::TagToSink sinks_;
  // Initial values keyed by stateful tensor tag, read when a Sum input is a PreviousTimestep.
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, const std::vector<InitialValues>*> initial_values_;
  // Keyed by new-graph ids.
  LstmPostOps lstm_post_ops_;
};

}  // namespace

CollapsedSums collapse_sums(Gir gir, const hw::config::HwConfig& hw_config) {
  // A Sum whose products are read elsewhere, carry a bias or clamp would
  // leave its partial sums where other readers see them.
  lints::assert_no_invalid_clamps(gir);
  assert_consistent_precisions(gir);
  lints::validate_sum_inputs(gir);
  // `gir` stays alive and unmoved while the collapser holds a reference to it; `std::move` here
  // only binds it to `run`'s rvalue reference.
  Collapser collapser(gir, hw_config);
  return collapser.run(std::move(gir));
}

}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
