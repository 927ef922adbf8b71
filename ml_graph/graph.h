// The graph container every IR lives in: an append-only list of nodes whose
// inputs are ids of earlier nodes, the sets of model inputs and outputs, the
// generation that issued its ids, and an optional provenance trace.
//
// Structural changes never edit a graph: passes rebuild it node by node into a
// new generation (the rewrite operations below) and get an old-to-new id map.
#pragma once

#include <algorithm>
#include <concepts>
#include <expected>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/report.h"
#include "base/stop.h"
#include "dense_hash_map/map.h"
#include "ml_graph/id.h"
#include "ml_graph/node_trace.h"

namespace ml_graph {

// What a graph needs of its node type: the input ids, read-only and writable
// in place (the count and order are the node's own), and a display text.
template <class N>
concept Node = requires(const N& n, N& m) {
  { n.input_ids() } -> std::convertible_to<std::span<const Id>>;
  { m.input_ids_mut() } -> std::convertible_to<std::span<Id>>;
};

// Model-order listings need the model input/output index of IO nodes.
template <class N>
concept HasModelInputIndex = requires(const N& n) {
  { n.model_input_index() } -> std::convertible_to<std::optional<std::size_t>>;
};
template <class N>
concept HasModelOutputIndex = requires(const N& n) {
  { n.model_output_index() } -> std::convertible_to<std::optional<std::size_t>>;
};
// Pruning keeps nodes of kinds that must survive even when nothing uses them.
template <class N>
concept Prunable = requires(const N& n) {
  { n.kept_by_pruning() } -> std::convertible_to<bool>;
};

// Snapshot type of graphs whose trace points carry no information.
struct NoSnapshot {
  std::string debug() const { return "()"; }
};

// Users of a node: usually one, kept in a small vector.
using UserList = std::vector<Id>;

namespace detail {
inline std::optional<Id> lookup(const RewriteIdMap& map, Id id) { return map.get(id); }
inline std::optional<Id> lookup(const dense_hash_map::map::DenseHashMap<Id, Id>& map, Id id) {
  const Id* v = map.get(id);
  return v ? std::optional<Id>(*v) : std::nullopt;
}
template <class R>
struct expected_traits;
template <class V, class E>
struct expected_traits<std::expected<V, E>> {
  using value_type = V;
  using error_type = E;
};
}  // namespace detail

template <Node N, class T = NoSnapshot>
class Graph {
 public:
  using node_type = N;
  using snapshot_type = T;
  using Trace = node_trace::DisableableNodeTrace<T>;

  std::vector<N> nodes;
  std::set<Id> inputs;
  std::set<Id> outputs;
  std::uint32_t generation;
  Trace node_trace;

  // An empty graph, not tracing, with a fresh generation.
  Graph() : generation(new_generation()) {}
  // An empty graph of a given generation and trace: the start of a rebuild.
  Graph(std::uint32_t gen, Trace trace) : generation(gen), node_trace(std::move(trace)) {}

  std::size_t size() const { return nodes.size(); }
  bool empty() const { return nodes.empty(); }
  Id id_at(std::size_t index) const { return Id{generation, static_cast<std::uint32_t>(index)}; }

  // Appends a node; its input ids must be of this graph's generation. A
  // tracing graph records the sources the node was made from.
  Id add_node(N node, std::span<const Id> sources = {}) {
    for (Id in : std::as_const(node).input_ids())
      if (in.generation != generation)
        base::stop("The graph and the new node input IDs need to have the same generation");
    const Id id = id_at(nodes.size());
    nodes.push_back(std::move(node));
    node_trace.add_sources(id, sources);
    return id;
  }
  Id add_node(N node, std::initializer_list<Id> sources) {
    return add_node(std::move(node), std::span<const Id>(sources.begin(), sources.size()));
  }

  // Appends a node whose input ids still belong to an older graph, mapping
  // each through `map`; the copy is traced to `source`.
  template <class Map>
  Id add_node_mapping_input_ids(const Map& map, N node, Id source) {
    for (Id& in : node.input_ids_mut()) {
      auto mapped = detail::lookup(map, in);
      if (!mapped) base::stop("every input Id should have an entry in the map");
      in = *mapped;
    }
    return add_node(std::move(node), {source});
  }

  void set_input(Id id) {
    check_generation(id);
    inputs.insert(id);
  }

  const N& operator[](Id id) const {
    check_generation(id);
    return base::at(nodes, id.index);
  }
  N& index_mut(Id id) {
    check_generation(id);
    return base::at(nodes, id.index);
  }

  // Every node with its id, in index order.
  auto iter() const {
    return std::views::iota(std::size_t{0}, nodes.size()) | std::views::transform([this](std::size_t i) {
             return std::pair<Id, const N&>(id_at(i), nodes[i]);
           });
  }

  std::vector<Id> iter_inputs_model_order() const
    requires HasModelInputIndex<N>
  {
    return sorted_by_model_index(inputs, [](const N& n) { return n.model_input_index(); },
                                 "Graph input nodes should have a model input index");
  }
  std::vector<Id> iter_outputs_model_order() const
    requires HasModelOutputIndex<N>
  {
    return sorted_by_model_index(outputs, [](const N& n) { return n.model_output_index(); },
                                 "Graph output nodes should have a model output index");
  }

  // "Inputs: [..]\nOutputs: [..]\n" and one "{id:?} - {node}\n" line per node.
  std::string display() const {
    std::string out = fmt::format("Inputs: {}\nOutputs: {}\n", id_list(inputs), id_list(outputs));
    for (auto [id, node] : iter()) out += fmt::format("{} - {}\n", id.debug(), node.display());
    return out;
  }

  std::string debug() const {
    return base::DebugStruct("Graph")
        .field("nodes", nodes)
        .field("inputs", inputs)
        .field("outputs", outputs)
        .field("generation", generation)
        .field("node_trace", node_trace)
        .finish();
  }

  // ---- Rewriting into a new generation ----
  //
  // Read-only rewrites call step(new_graph, map_so_far, old_id, old_node) for
  // every old node in index order; the step adds the node(s) standing for the
  // old node and returns the id of the one that stands for it from then on.

  template <class M = N, class F>
  auto try_rewrite_with_map(F&& step) const {
    using R = std::invoke_result_t<F&, Graph<M, T>&, const RewriteIdMap&, Id, const N&>;
    using E = typename detail::expected_traits<R>::error_type;
    using Out = std::expected<std::pair<Graph<M, T>, RewriteIdMap>, E>;
    Graph<M, T> out(0, node_trace);  // the trace is deep-copied before the generation is taken
    out.generation = new_generation();
    auto map = RewriteIdMap::with_capacity(nodes.size(), generation, out.generation);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Id old_id = id_at(i);
      R r = step(out, std::as_const(map), old_id, nodes[i]);
      if (!r) return Out(std::unexpect, std::move(r).error());
      map.insert(old_id, *r);
    }
    carry_io(inputs, outputs, map, out);
    return Out(std::in_place, std::move(out), std::move(map));
  }

  template <class M = N, class F>
  std::pair<Graph<M, T>, RewriteIdMap> rewrite_with_map(F&& step) const {
    auto r = try_rewrite_with_map<M>([&](Graph<M, T>& g, const RewriteIdMap& m, Id id, const N& n) {
      return std::expected<Id, Never>(step(g, m, id, n));
    });
    return *std::move(r);
  }

  template <class M = N, class F>
  auto try_rewrite(F&& step) const {
    auto r = try_rewrite_with_map<M>(std::forward<F>(step));
    using E = typename decltype(r)::error_type;
    if (!r) return std::expected<Graph<M, T>, E>(std::unexpect, std::move(r).error());
    return std::expected<Graph<M, T>, E>(std::move(r->first));
  }

  template <class M = N, class F>
  Graph<M, T> rewrite(F&& step) const {
    return std::move(rewrite_with_map<M>(std::forward<F>(step)).first);
  }

  // In-place rewrites hand each old node to step(new_graph, map_so_far,
  // old_id, N&& node), which returns the id standing for it, or nothing when
  // the node is dropped (its uses as input or output go with it).
  template <class F>
  auto try_rewrite_in_place(F&& step) {
    using R = std::invoke_result_t<F&, Graph&, const RewriteIdMap&, Id, N&&>;
    using E = typename detail::expected_traits<R>::error_type;
    Graph old = std::exchange(*this, Graph(new_generation(), Trace()));
    Graph out(new_generation(), std::move(old.node_trace));
    auto map = RewriteIdMap::with_capacity(old.nodes.size(), old.generation, out.generation);
    for (std::size_t i = 0; i < old.nodes.size(); ++i) {
      const Id old_id = old.id_at(i);
      R r = step(out, std::as_const(map), old_id, std::move(old.nodes[i]));
      if (!r) return std::expected<void, E>(std::unexpect, std::move(r).error());
      if (r->has_value()) map.insert(old_id, **r);
    }
    carry_io(old.inputs, old.outputs, map, out);
    *this = std::move(out);
    return std::expected<void, E>();
  }

  template <class F>
  void rewrite_in_place(F&& step) {
    auto r = try_rewrite_in_place([&](Graph& g, const RewriteIdMap& m, Id id, N&& n) {
      return std::expected<std::optional<Id>, Never>(step(g, m, id, std::move(n)));
    });
    (void)r;
  }

  // Maps every node, in index order, to a node of another type through
  // f(id, N&& node) without changing any input id; the graph then moves to a
  // fresh generation (every id keeps its index) and, when tracing, new node i
  // is traced to old node i. No id map: indices do not change.
  template <class M, class F>
  Graph<M, T> mapv_into(F&& f) && {
    Graph<M, T> out(0, std::move(node_trace));
    out.nodes.reserve(nodes.size());
    std::vector<Id> before;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto ins = std::as_const(nodes[i]).input_ids();
      before.assign(ins.begin(), ins.end());
      M mapped = f(id_at(i), std::move(nodes[i]));
      auto after = std::as_const(mapped).input_ids();
      if (!std::ranges::equal(before, after))
        base::assert_eq(before, std::vector<Id>(after.begin(), after.end()),
                        "mapv_into is not intended to be used for changing the number of node inputs or their IDs");
      out.nodes.push_back(std::move(mapped));
    }
    const std::uint32_t old_generation = generation;
    out.generation = new_generation();
    auto retag = [&](Id id) {
      base::assert_eq(id.generation, old_generation);
      return Id{out.generation, id.index};
    };
    for (M& node : out.nodes)
      for (Id& in : node.input_ids_mut()) in = retag(in);
    for (Id id : inputs) out.inputs.insert(retag(id));
    for (Id id : outputs) out.outputs.insert(retag(id));
    if (out.node_trace.is_tracing())
      for (std::size_t i = 0; i < out.nodes.size(); ++i) out.node_trace.add_sources(out.id_at(i), {id_at(i)});
    nodes.clear();
    inputs.clear();
    outputs.clear();
    return out;
  }

  // Replaces nodes in place: f(graph, id, node) may give a replacement, which
  // must have exactly the same input ids.
  template <class F>
  void fix(F&& f) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      std::optional<N> replacement = f(std::as_const(*this), id_at(i), std::as_const(nodes[i]));
      if (!replacement) continue;
      std::span<const Id> a = std::as_const(*replacement).input_ids();
      std::span<const Id> b = std::as_const(nodes[i]).input_ids();
      base::assert_eq(std::vector<Id>(a.begin(), a.end()), std::vector<Id>(b.begin(), b.end()),
                      "fix is not intended to be used for changing the number of node inputs or their IDs");
      nodes[i] = std::move(*replacement);
    }
  }

  // Rebuilds the graph with its nodes ordered stably by key(id, node); fails
  // when the order would put a node before one of its inputs.
  template <class F>
  static base::Result<std::pair<Graph, RewriteIdMap>> dag_sorted_by_key(Graph old, F&& key) {
    using K = std::invoke_result_t<F&, Id, const N&>;
    std::vector<std::pair<K, std::size_t>> order;
    order.reserve(old.nodes.size());
    for (std::size_t i = 0; i < old.nodes.size(); ++i) order.emplace_back(key(old.id_at(i), old.nodes[i]), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Graph out(new_generation(), std::move(old.node_trace));
    auto map = RewriteIdMap::with_capacity(old.nodes.size(), old.generation, out.generation);
    for (const auto& [k, i] : order) {
      for (Id in : std::as_const(old.nodes[i]).input_ids())
        if (!map.contains_key(in)) return base::error("Ordering function does not respect the DAG ordering");
      const Id old_id = old.id_at(i);
      map.insert(old_id, out.add_node_mapping_input_ids(map, std::move(old.nodes[i]), old_id));
    }
    for (Id id : old.inputs) out.set_input(map[id]);
    for (Id id : old.outputs) out.insert_output(map[id]);
    return std::pair<Graph, RewriteIdMap>(std::move(out), std::move(map));
  }

  // ---- Pruning and structure queries ----

  // Drops every node that no output needs, keeping always-kept kinds. A graph
  // with nothing dead is left untouched (no generation is taken).
  void prune()
    requires Prunable<N>
  {
    std::unordered_set<Id> live;
    std::vector<Id> work;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].kept_by_pruning()) work.push_back(id_at(i));
    work.insert(work.end(), outputs.begin(), outputs.end());
    while (!work.empty()) {
      const Id id = work.back();
      work.pop_back();
      if (!live.insert(id).second) continue;
      for (Id in : (*this)[id].input_ids()) work.push_back(in);
    }
    if (live.size() == nodes.size()) return;
    rewrite_in_place([&](Graph& g, const RewriteIdMap& map, Id old_id, N&& node) -> std::optional<Id> {
      if (!live.contains(old_id)) return std::nullopt;
      return g.add_node_mapping_input_ids(map, std::move(node), old_id);
    });
  }

  // Whether a is b or depends on b through a chain of inputs.
  bool is_descendant(Id a, Id b) const {
    if (a.index < b.index) return false;
    if (a == b) return true;
    for (Id in : (*this)[a].input_ids())
      if (is_descendant(in, b)) return true;
    return false;
  }

  // For every node, the distinct nodes that use it, in index order.
  dense_hash_map::map::DenseHashMap<Id, UserList> users_map() const {
    dense_hash_map::map::DenseHashMap<Id, UserList> users = decltype(users)::with_capacity(nodes.size());
    for_each_distinct_input(
        [&](Id id) { users.insert(id, {}); }, [&](Id user, Id input) { users.get_mut(input)->push_back(user); },
        [&](Id input) { return users.contains_key(input); });
    return users;
  }

  // For every node, the number of distinct nodes that use it.
  dense_hash_map::map::DenseHashMap<Id, std::size_t> num_users_map() const {
    dense_hash_map::map::DenseHashMap<Id, std::size_t> counts = decltype(counts)::with_capacity(nodes.size());
    for_each_distinct_input([&](Id id) { counts.insert(id, 0); }, [&](Id, Id input) { ++*counts.get_mut(input); },
                            [&](Id input) { return counts.contains_key(input); });
    return counts;
  }

  // Inserts an output, checking its generation.
  void insert_output(Id id) {
    check_generation(id);
    outputs.insert(id);
  }

  void check_generation(Id id) const {
    base::assert_eq(id.generation, generation, "Graph and Id generations need to match");
  }

 private:
  struct Never {};

  template <class Key>
  std::vector<Id> sorted_by_model_index(const std::set<Id>& ids, Key key, const char* missing) const {
    std::vector<Id> out(ids.begin(), ids.end());
    auto index_of = [&](Id id) {
      auto k = key((*this)[id]);
      if (!k) base::stop(missing);
      return *k;
    };
    std::stable_sort(out.begin(), out.end(), [&](Id a, Id b) { return index_of(a) < index_of(b); });
    return out;
  }

  template <class Enter, class Use, class Known>
  void for_each_distinct_input(Enter enter, Use use, Known known) const {
    std::vector<Id> ins;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Id id = id_at(i);
      enter(id);
      auto span = nodes[i].input_ids();
      ins.assign(span.begin(), span.end());
      std::sort(ins.begin(), ins.end());
      ins.erase(std::unique(ins.begin(), ins.end()), ins.end());
      for (Id in : ins) {
        if (!known(in)) base::stop("nodes should be serialised after their inputs");
        use(id, in);
      }
    }
  }

  template <class M>
  static void carry_io(const std::set<Id>& old_inputs, const std::set<Id>& old_outputs, const RewriteIdMap& map,
                       Graph<M, T>& out) {
    for (Id id : old_inputs)
      if (auto n = map.get(id)) out.set_input(*n);
    for (Id id : old_outputs)
      if (auto n = map.get(id)) out.insert_output(*n);
  }

  static std::string id_list(const std::set<Id>& ids) {
    std::string out = "[";
    for (Id id : ids) {
      if (out.size() > 1) out += ", ";
      out += id.debug();
    }
    return out + "]";
  }

  template <Node, class>
  friend class Graph;
};

}  // namespace ml_graph
