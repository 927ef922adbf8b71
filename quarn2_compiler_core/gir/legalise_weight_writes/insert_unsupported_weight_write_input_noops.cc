/*
 * Legalises the inputs of dynamic weight writes. It first checks that each WeightWrite output is
 * used only by MxVs or through a TimestepSink whose PreviousTimestep readers are one step back and
 * feed only MxVs. It then traces the data sources of the dynamic weight of every standard MxV and
 * records each path edge where the path first reaches an activation the write unit cannot take, or
 * one another path already claimed. The graph is rebuilt with a Noop copy on each recorded edge,
 * sorted so every Noop comes after the producer it copies, and renumbered.
 */
#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {

namespace {

namespace ds = data_sources;

bool is_mxv(const Node& n) { return n.layer.kind() == LayerDiscriminants::MxV; }

// Set on a path once it has passed a producer the write cannot read: nothing
// further along it is claimed.
struct PathTracingInfo {
  // Copied along a path, so blocking one path does not affect others.
  bool blocked = false;
};

// Whether the write unit can take values from `node` reached `timesteps_back`
// steps back on the path.
bool usable(const Node& node, std::size_t timesteps_back) {
  switch (node.layer.kind()) {
    case LayerDiscriminants::Output:
      base::stop("internal compiler error: Layer::Output shouldn't have any user nodes");
    case LayerDiscriminants::Constant:
    case LayerDiscriminants::Zeros:
    case LayerDiscriminants::RepeatBlock:
    case LayerDiscriminants::BlockAlignedConcat:
    case LayerDiscriminants::BlockAlignedSlice:
      return false;
    case LayerDiscriminants::PreviousTimestep:
      return timesteps_back + node.layer.get_if<layers::PreviousTimestep>()->timesteps_back < 2;
    default:
      return timesteps_back < 2;
  }
}

// Where each node of the rebuilt graph goes: after the old node it stands
// for (a Noop after the producer it copies, ordered by its consumer).
using SortKey = std::pair<Id, std::optional<Id>>;

}  // namespace

void validate_weight_write_positions(const Gir& gir) {
  const GirGraph& g = gir.graph;
  const auto users = g.users_map();
  // PreviousTimestep nodes grouped by stateful tensor tag, so a sink's tag finds every node that
  // reads the stored weight back.
  dense_hash_map::map::DenseHashMap<GirStatefulTensorTag, std::vector<Id>> readers;
  for (auto [id, node] : g.iter())
    if (const auto* p = node.layer.get_if<layers::PreviousTimestep>())
      readers.get_or_insert_with_mut(p->stateful_tensor_tag, [] { return std::vector<Id>{}; }).push_back(id);

  constexpr std::string_view kBadPosition = "internal compiler error: WeightWrite used in incorrect position";
  for (auto [id, node] : g.iter()) {
    if (node.layer.kind() != LayerDiscriminants::WeightWrite) continue;
    for (Id user : *users.get(id)) {
      const Node& u = g[user];
      if (is_mxv(u)) continue;
      // Besides MxVs, the only allowed user of a WeightWrite is a TimestepSink.
      const auto* sink = u.layer.get_if<layers::TimestepSink>();
      if (sink == nullptr) base::stop(std::string(kBadPosition));
      const std::vector<Id>* prevs = readers.get(sink->stateful_tensor_tag);
      if (prevs == nullptr) base::stop("no entry found for key");
      for (Id p : *prevs) {
        const auto* prev = g[p].layer.get_if<layers::PreviousTimestep>();
        if (prev == nullptr) base::stop("internal compiler error: expected PreviousTimestep");
        // A written weight may only be read back exactly one step later, and only by MxVs.
        base::assert_eq(prev->timesteps_back, std::size_t{1});
        for (Id reader : *users.get(p))
          if (!is_mxv(g[reader])) base::stop(std::string(kBadPosition));
      }
    }
  }
}

void insert_unsupported_weight_write_input_noops(Gir& gir, std::size_t block_size) {
  // Must run before allocation, since the new Noops are left unallocated.
  rewriter::check_not_allocated(gir, rewriter::kGuardInternal);
  validate_weight_write_positions(gir);
  const GirGraph& old = gir.graph;
  const ds::TagToSink tags = ds::stateful_tensor_tag_to_sink_map(gir);

  // Trace every dynamic weight once, sharing the claims over all walks.
  std::set<Id> traced;
  // Indexed by old node index and shared by all walks: an activation is claimed by the first path
  // that can use it directly, and any later path reaching it gets a Noop copy instead.
  std::vector<char> claimed(old.size(), 0);
  // Each entry is (consumer id, input index), the edge just before the node that could not be
  // claimed.
  std::set<std::pair<Id, std::size_t>> noop_edges;
  auto on_visit = [&](ds::PathInfo<PathTracingInfo>& info) {
    const Node& n = *info.node;
    const bool ok = usable(n, info.timesteps_back);
    // Weight-outputting nodes on the path are passed through, never claimed or copied, but must be
    // usable.
    if (!n.output_features.is_activation()) {
      if (!ok)
        base::stop(
            "internal compiler error: found a weight-outputting node that cannot trace to a dynamic weight input. "
            "This probably means an invariant has not been upheld");
      return;
    }
    // Once a path is blocked, the nodes further back are neither claimed nor given Noops.
    if (info.extra.blocked) return;
    if (ok && !claimed[info.id.index]) {
      claimed[info.id.index] = 1;
      return;
    }
    info.extra.blocked = true;
    if (!info.prev)
      base::stop(
          "internal compiler error: should only be reachable after we've traced through the WeightWrite, so there "
          "should be a previous node in the path");
    noop_edges.insert(*info.prev);
  };
  for (const Node& node : old.nodes) {
    const auto* m = node.layer.get_if<layers::MxV>();
    // Only standard-mode MxVs with a dynamic weight input are traced, and each weight input only
    // once.
    if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard) continue;
    const std::optional<Id> w = m->mode.dynamic_weight();
    if (!w || !traced.insert(*w).second) continue;
    ds::potential_data_sources(gir, *w, block_size, tags, ds::SumHandling::StopAtSums, PathTracingInfo{}, on_visit);
  }

  // Rebuild with a Noop on every recorded edge.
  rewriter::Rebuild r(gir);
  std::vector<SortKey> keys;
  for (auto [old_id, node] : old.iter()) {
    Node copy = node;
    const std::span<const Id> inputs = node.input_ids();
    std::vector<Id> new_inputs;
    new_inputs.reserve(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      // r.map maps each old id to its node in the rebuilt graph; producers are always rebuilt
      // before their consumers here.
      const Id y = r.map[inputs[j]];
      if (!noop_edges.contains({old_id, j})) {
        new_inputs.push_back(y);
        continue;
      }
      const Node& producer = r.out[y];
      // The Noop takes a fresh activation id, copies the producer's features and meta and is
      // unallocated, so later allocation places it.
      Node noop{layers::Noop{{y}, r.rw.builder.new_activation_id()}, NodeClamp{}, producer.output_features,
                GirCore::unallocated(), producer.meta};
      new_inputs.push_back(r.out.add_node(std::move(noop), {y}));
      // Keys are pushed in the same order as nodes are added to the rebuilt graph, which
      // keys.at(id.index) relies on; a Noop's key (producer, consumer) sorts just after the
      // producer's (producer, nullopt), with several Noops of one producer ordered by consumer.
      keys.emplace_back(inputs[j], old_id);
    }
    copy = r.rw.map(std::move(copy));
    // Replaces the mapped inputs with those that route through the Noops.
    std::ranges::copy(new_inputs, copy.input_ids_mut().begin());
    r.map.insert(old_id, r.out.add_node(std::move(copy), {old_id}));
    keys.emplace_back(old_id, std::nullopt);
  }
  gir = std::move(r).finish();

  // Each Noop directly after the node it copies, then fresh ids in that order.
  auto sorted = GirGraph::dag_sorted_by_key(std::move(gir.graph),
                                            [&](Id id, const Node&) { return keys.at(id.index); });
  if (!sorted) base::stopf("internal compiler error: order should be valid: {}", sorted.error().message());
  gir.graph = std::move(sorted->first);
  // Ids are reassigned to follow the sorted order.
  rewriter::renumber(gir);
}

}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
