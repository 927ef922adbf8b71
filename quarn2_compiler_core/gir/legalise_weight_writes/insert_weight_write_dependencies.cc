#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {

namespace {

namespace ds = data_sources;

// The ids of `first` followed by `more`, each kept at its first occurrence.
std::vector<Id> joined_without_repeats(std::span<const Id> first, const std::vector<Id>& more) {
  std::vector<Id> out;
  for (std::span<const Id> part : {first, std::span<const Id>(more)})
    for (Id id : part)
      if (std::ranges::find(out, id) == out.end()) out.push_back(id);
  return out;
}

// The producers of the weight a dynamic-weight product reads that it
// reaches one or more timesteps back: their next values are written over the
// weight the product still reads. Empty for any other node.
ds::Sources overwritten_producers(const Gir& gir, const Node& node, std::size_t block_size,
                                  const ds::TagToSink& tags) {
  const auto* m = node.layer.get_if<layers::MxV>();
  if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard || !m->mode.dynamic_weight()) return {};
  ds::Sources producers =
      ds::potential_data_sources(gir, *m->mode.dynamic_weight(), block_size, tags, ds::SumHandling::StopAtSums);
  std::erase_if(producers, [](const auto& p) { return p.second == 0; });
  return producers;
}

// The nodes between every weight write and its producers, the writes
// included: the nodes that wait for the products still reading the weight.
std::vector<char> weight_path_nodes(const Gir& gir, std::size_t block_size, const ds::TagToSink& tags) {
  std::vector<char> on_weight_path(gir.graph.size(), 0);
  for (auto [id, node] : gir.graph.iter()) {
    if (node.layer.kind() != LayerDiscriminants::WeightWrite) continue;
    std::vector<Id> visited;
    const ds::Sources producers =
        ds::potential_data_sources(gir, id, block_size, tags, ds::SumHandling::StopAtSums, ds::NoExtra{},
                                   [&](ds::PathInfo<ds::NoExtra>& info) { visited.push_back(info.id); });
    for (Id v : visited)
      if (!producers.contains(v)) on_weight_path[v.index] = 1;
  }
  return on_weight_path;
}

// Whether `id` depends on a weight-path node reading one of `producers`: a
// write of their next values made to wait for `id` would wait for itself.
bool after_a_write_of(const GirGraph& graph, Id id, const ds::Sources& producers,
                      const std::vector<char>& on_weight_path) {
  std::vector<char> seen(graph.size(), 0);
  std::vector<Id> work{id};
  while (!work.empty()) {
    const Id at = work.back();
    work.pop_back();
    if (seen[at.index]) continue;
    seen[at.index] = 1;
    const std::span<const Id> inputs = graph[at].input_ids();
    if (on_weight_path[at.index] && std::ranges::any_of(inputs, [&](Id in) { return producers.contains(in); }))
      return true;
    work.insert(work.end(), inputs.begin(), inputs.end());
  }
  return false;
}

// A product summed through a state is accumulated at the end of the timestep
// before its Sum's, after that timestep's Sum has taken the accumulator:
// nothing of its timestep finishes after it, and as a Sum input it may have
// no other reader, so no write can be made to wait for it. Such a product
// whose weight a later write replaces has its state kept as a value instead,
// added to the result of the Sum's other inputs. So is such a product that a
// Sum reads directly when the Sum also takes in a product of the new weight
// (both of one timestep, moved to the end of the timestep before): the write
// waits for the product alone, between the two.
void add_waited_for_states_after_their_sums(Gir& gir, std::size_t block_size) {
  const GirGraph& old = gir.graph;
  const ds::TagToSink tags = ds::stateful_tensor_tag_to_sink_map(gir);
  const std::vector<char> on_weight_path = weight_path_nodes(gir, block_size, tags);
  const auto users = old.users_map();
  std::set<Id> taken;
  for (auto [id, node] : old.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr) continue;
    for (Id in : sum->inputs) {
      if (!sum->bias && !sum->lstm_post_op && users.get(in) != nullptr && users.get(in)->size() == 1) {
        const ds::Sources producers = overwritten_producers(gir, old[in], block_size, tags);
        if (!producers.empty() && after_a_write_of(old, id, producers, on_weight_path)) {
          taken.insert(in);
          continue;
        }
      }
      const auto* previous = old[in].layer.get_if<layers::PreviousTimestep>();
      if (previous == nullptr) continue;
      const Id* sink = tags.get(previous->stateful_tensor_tag);
      if (sink == nullptr) base::stop("no entry found for key");
      const auto* stored = old[*sink].layer.get_if<layers::TimestepSink>();
      if (stored == nullptr) base::stop("expected TimestepSink");
      if (overwritten_producers(gir, old[stored->input], block_size, tags).empty()) continue;
      if (sum->bias || sum->lstm_post_op)
        base::stop("internal compiler error: a Sum with a bias or an LSTM step adds a state");
      taken.insert(in);
    }
  }
  if (taken.empty()) return;

  rewriter::Rebuild r(gir);
  for (auto [old_id, node] : old.iter()) {
    const auto* sum = node.layer.get_if<layers::Sum>();
    if (sum == nullptr || std::ranges::none_of(sum->inputs, [&](Id in) { return taken.contains(in); })) {
      r.copy(old_id, node);
      continue;
    }
    std::vector<Id> kept, added;
    for (Id in : sum->inputs) (taken.contains(in) ? added : kept).push_back(r.map[in]);
    const auto add_node = [&](Layer layer, NodeClamp clamp) {
      return r.out.add_node(Node{std::move(layer), clamp, node.output_features, node.core, node.meta}, {old_id});
    };
    // The Sum of the products left, a product alone, or the first state.
    Id acc;
    if (kept.size() > 1) {
      acc = add_node(layers::Sum{std::move(kept), r.rw.builder.new_activation_id(), {}, {}}, NodeClamp{});
    } else if (kept.size() == 1) {
      acc = kept.front();
    } else {
      acc = added.front();
      added.erase(added.begin());
    }
    for (std::size_t k = 0; k < added.size(); ++k)
      acc = add_node(layers::Pointwise{{acc, added[k]}, PointwiseOp::Add, r.rw.builder.new_activation_id()},
                     k + 1 == added.size() ? node.clamp : NodeClamp{});
    r.map.insert(old_id, acc);
  }
  gir = std::move(r).finish();
}

}  // namespace

void insert_weight_write_dependencies(Gir& gir, std::size_t block_size) {
  rewriter::check_not_allocated(gir, rewriter::kGuardPublic);
  add_waited_for_states_after_their_sums(gir, block_size);
  const GirGraph& old = gir.graph;
  const ds::TagToSink tags = ds::stateful_tensor_tag_to_sink_map(gir);

  // The nodes between every weight write and its producers (the writes
  // included), and for each producer the MxVs that must read the weight it
  // feeds before it is overwritten.
  const std::vector<char> on_weight_path = weight_path_nodes(gir, block_size, tags);
  std::map<Id, std::set<Id>> waits_for;
  // A product that a Sum accumulates must have the Sum as its only reader,
  // so the write waits for the Sum instead: it finishes after the product.
  const auto users = old.users_map();
  const auto summed_into = [&](Id mxv) {
    const auto* u = users.get(mxv);
    if (u != nullptr && u->size() == 1 && old[u->front()].layer.kind() == LayerDiscriminants::Sum) return u->front();
    return mxv;
  };
  for (auto [id, node] : old.iter()) {
    const Id waiter = summed_into(id);
    for (const auto& [producer, timesteps_back] : overwritten_producers(gir, node, block_size, tags))
      if (!old.is_descendant(producer, waiter)) waits_for[producer].insert(waiter);
  }

  // Place nodes whose inputs (and the waits of their weight-path inputs) are
  // placed, in repeated passes in id order.
  rewriter::Rebuild r(gir);
  const auto try_place = [&](Id old_id) {
    const Node& node = old[old_id];
    const std::span<const Id> inputs = node.input_ids();
    std::vector<std::vector<Id>> waits(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      if (!r.map.contains_key(inputs[j])) return false;
      if (!on_weight_path[old_id.index]) continue;
      const auto it = waits_for.find(inputs[j]);
      if (it == waits_for.end()) continue;
      for (Id m : it->second) {
        const std::optional<Id> placed = r.map.get(m);
        if (!placed) return false;
        waits[j].push_back(*placed);
      }
    }
    std::vector<Id> new_inputs;
    for (std::size_t j = 0; j < inputs.size(); ++j) {
      const Id y = r.map[inputs[j]];
      if (waits[j].empty()) {
        new_inputs.push_back(y);
        continue;
      }
      // A Noop producer is widened rather than wrapped: its copy gains the
      // waits as ordering inputs.
      const Node& producer = r.out[y];
      Node noop{layers::Noop{{}, r.rw.builder.new_activation_id()}, NodeClamp{}, producer.output_features,
                GirCore::unallocated(), producer.meta};
      if (const auto* n = producer.layer.get_if<layers::Noop>()) {
        if (n->inputs.empty()) base::stop("internal compiler error: Noop should have at least one input");
        noop.layer.get_if_mut<layers::Noop>()->inputs = joined_without_repeats(n->inputs, waits[j]);
        noop.clamp = producer.clamp;
      } else {
        noop.layer.get_if_mut<layers::Noop>()->inputs = joined_without_repeats(std::span<const Id>(&y, 1), waits[j]);
      }
      new_inputs.push_back(r.out.add_node(std::move(noop), {y}));
    }
    Node copy = r.rw.map(node);
    std::ranges::copy(new_inputs, copy.input_ids_mut().begin());
    r.map.insert(old_id, r.out.add_node(std::move(copy), {old_id}));
    return true;
  };
  std::set<Id> remaining;
  for (auto [id, node] : old.iter()) remaining.insert(id);
  while (!remaining.empty()) {
    std::vector<Id> placed;
    for (Id id : remaining)
      if (try_place(id)) placed.push_back(id);
    if (placed.empty()) base::stop("internal compiler error: couldn't insert dependencies for WeightWrite inputs");
    for (Id id : placed) remaining.erase(id);
  }
  gir = std::move(r).finish();
  gir.prune();
}

}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
