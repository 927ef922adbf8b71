// Test-only: a placement in miniature that the buffer assignment can read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/buffer_assignment.h"

namespace quarn2_compiler_core::gir::allocation::buffers::test {

using hw::instr::Location;
using ml_graph::Id;

// A placement in miniature: node i produces activation i (times `spacing`);
// keys are node indices unless a node has none.
struct FakeView {
  struct Node {
    std::optional<Location> loc;
    std::optional<std::uint64_t> key;
    std::vector<TensorRead> reads;
    std::vector<GirActivationId> weight_writes;
    bool constant = false;
    std::uint64_t serial = 1;  // changes whenever `reads` is traced anew
  };
  std::vector<Node> nodes;
  std::uint64_t spacing = 1;

  GirActivationId activation(std::size_t node) const { return GirActivationId{node * spacing}; }

  std::size_t add(std::optional<Location> loc, bool constant = false) {
    nodes.push_back({loc, nodes.size(), {}, {}, constant});
    return nodes.size() - 1;
  }
  void read(std::size_t node, std::size_t src, std::size_t elements, std::uint64_t timesteps = 1,
            std::uint64_t min_timesteps = 1, bool nonzero = false) {
    nodes[node].reads.push_back({activation(src), ActivationOutputFeatures::half(elements), timesteps,
                                 min_timesteps, nonzero, Id{1, static_cast<std::uint32_t>(src)}});
  }
  std::map<std::uint64_t, Id> placed() const {
    std::map<std::uint64_t, Id> out;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].key) out.emplace(*nodes[i].key, id_at(i));
    return out;
  }

  std::size_t num_nodes() const { return nodes.size(); }
  Id id_at(std::size_t i) const { return Id{1, static_cast<std::uint32_t>(i)}; }
  std::optional<Location> location(Id id) const { return nodes.at(id.index).loc; }
  std::vector<TensorRead> reads(Id id, std::size_t) const { return nodes.at(id.index).reads; }
  std::vector<GirActivationId> weight_write_reads(Id id, std::size_t) const { return nodes.at(id.index).weight_writes; }
  Id producer(GirActivationId a) const {
    base::check(a.value % spacing == 0 && a.value / spacing < nodes.size(), "no entry found for key");
    return id_at(a.value / spacing);
  }
  bool is_constant(GirActivationId a) const { return nodes.at(producer(a).index).constant; }
  std::optional<std::uint64_t> key(Id id) const { return nodes.at(id.index).key; }
};

// The same placement through a view that, like the placement check's, lends
// the reads it keeps: here those of every located node but the one on trial.
struct KeepingFakeView : FakeView {
  std::optional<std::size_t> trial;

  const std::vector<TensorRead>* kept_reads(Id id, std::size_t) const {
    const Node& n = nodes.at(id.index);
    if (!n.loc || trial == id.index) return nullptr;
    return &n.reads;
  }
  std::uint64_t kept_serial(Id id) const { return nodes.at(id.index).serial; }
  Id placing() const { return trial ? id_at(*trial) : Id{}; }
  // Which nodes may have weight-write reads at all: here those given some.
  bool may_write_weights(Id id) const { return !nodes.at(id.index).weight_writes.empty(); }

  // Traces a node's reads anew: its first read now keeps two timesteps,
  // or no longer does; with `drop`, its last read is gone instead.
  void retrace(std::size_t node, bool drop = false) {
    Node& n = nodes.at(node);
    if (n.reads.empty()) return;
    if (drop)
      n.reads.pop_back();
    else
      n.reads[0].timesteps = n.reads[0].timesteps > 1 ? 1 : 2;
    ++n.serial;
  }
};

}  // namespace quarn2_compiler_core::gir::allocation::buffers::test
