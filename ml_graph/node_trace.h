// Provenance of nodes across graph generations: for each traced node, the
// nodes of earlier (or the same) generations it was made from, plus named
// snapshots of the whole IR at fixed points of the compile road.
//
// Snapshots are immutable once registered, so copies of a trace share them:
// this is what lets an IR type hold a graph whose trace holds snapshots of
// that same IR type.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/debug.h"
#include "base/stop.h"
#include "ml_graph/id.h"

namespace ml_graph::node_trace {

template <class T>
struct TracePoint {
  std::uint32_t generation;
  std::shared_ptr<const T> information;

  std::string debug() const {
    auto d = base::DebugStruct("TracePoint").field("generation", generation);
    if constexpr (requires(const T& t) { base::dbg(t); }) {
      d.field("information", *information);
    }
    return d.finish();
  }
};

template <class T>
class NodeTrace {
 public:
  std::unordered_map<Id, std::set<Id>> node_to_sources;
  std::set<std::uint32_t> generations_traced;
  std::unordered_map<std::string, TracePoint<T>> trace_points;

  // Records a node and the nodes it was made from.
  void add_sources(Id node, std::span<const Id> sources) {
    if (!generations_traced.empty() && node.generation < *generations_traced.rbegin())
      base::stopf("Cannot edit the trace of {} as it's from a previous graph.", node.debug());
    if (!sources.empty()) {
      if (generations_traced.empty())
        base::stopf(
            "Cannot add sources to {} as it's the first node being traced so it's in the original graph.",
            node.debug());
      if (node.generation == *generations_traced.begin())
        base::stopf("Cannot edit the trace of {} as it's from the original graph.", node.debug());
    }
    auto [it, fresh] = node_to_sources.try_emplace(node);
    if (fresh) generations_traced.insert(node.generation);
    for (Id source : sources) {
      validate_source(node, source);
      it->second.insert(source);
    }
  }

  void add_sources(Id node, std::initializer_list<Id> sources) {
    add_sources(node, std::span<const Id>(sources.begin(), sources.size()));
  }

  void validate_source(Id node, Id source) const {
    if (source == node) base::stopf("Cannot trace {} to itself.", node.debug());
    if (source.generation > node.generation)
      base::stopf("Cannot trace {} to {} as the source is from a later generation (generation {} > {}).",
                  node.debug(), source.debug(), source.generation, node.generation);
    if (generations_traced.empty()) base::stop("This can only be reached if there's already a traced id");
    if (source.generation < *generations_traced.begin())
      base::stopf("Cannot trace {} to {} as the source is from before the original generation.", node.debug(),
                  source.debug());
    auto it = node_to_sources.find(source);
    if (it == node_to_sources.end())
      base::stopf("Cannot trace {} to {} as the source has not been traced.", node.debug(), source.debug());
    if (it->second.contains(node))
      base::stopf("Cannot trace {} to {} as it would create a circular trace.", node.debug(), source.debug());
  }

  void register_trace_point(std::string name, T snapshot) {
    if (generations_traced.empty()) base::stop("Cannot register a trace point as no nodes have been traced yet");
    if (trace_points.contains(name))
      base::stopf("There is already a registered trace point with name '{}'", name);
    trace_points.emplace(std::move(name), TracePoint<T>{*generations_traced.rbegin(),
                                                        std::make_shared<const T>(std::move(snapshot))});
  }

  std::string debug() const {
    // Hash-map contents are listed in key order so the text is reproducible.
    std::map<Id, std::set<Id>> sources(node_to_sources.begin(), node_to_sources.end());
    std::map<std::string, TracePoint<T>> points(trace_points.begin(), trace_points.end());
    return base::DebugStruct("NodeTrace")
        .field("node_to_sources", sources)
        .field("generations_traced", generations_traced)
        .field("trace_points", points)
        .finish();
  }
};

// A graph's trace: either tracing (a boxed NodeTrace) or not. Copies are deep.
template <class T>
class DisableableNodeTrace {
 public:
  DisableableNodeTrace() = default;
  explicit DisableableNodeTrace(NodeTrace<T> trace) : trace_(std::make_unique<NodeTrace<T>>(std::move(trace))) {}
  DisableableNodeTrace(const DisableableNodeTrace& o)
      : trace_(o.trace_ ? std::make_unique<NodeTrace<T>>(*o.trace_) : nullptr) {}
  DisableableNodeTrace(DisableableNodeTrace&&) noexcept = default;
  DisableableNodeTrace& operator=(const DisableableNodeTrace& o) {
    if (this != &o) trace_ = o.trace_ ? std::make_unique<NodeTrace<T>>(*o.trace_) : nullptr;
    return *this;
  }
  DisableableNodeTrace& operator=(DisableableNodeTrace&&) noexcept = default;

  static DisableableNodeTrace not_tracing() { return {}; }

  bool is_tracing() const { return trace_ != nullptr; }
  NodeTrace<T>* trace() { return trace_.get(); }
  const NodeTrace<T>* trace() const { return trace_.get(); }

  void add_sources(Id node, std::span<const Id> sources) {
    if (trace_) trace_->add_sources(node, sources);
  }
  void add_sources(Id node, std::initializer_list<Id> sources) {
    add_sources(node, std::span<const Id>(sources.begin(), sources.size()));
  }

  std::string debug() const { return trace_ ? "Tracing(" + trace_->debug() + ")" : "NotTracing"; }

 private:
  std::unique_ptr<NodeTrace<T>> trace_;
};

}  // namespace ml_graph::node_trace
