// A small node type for exercising the graph container in tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "ml_graph/graph.h"

namespace ml_graph::test_support {

// A test node: a kind, a label, the ids it reads, and for Input and Output nodes their position
// among the model's inputs or outputs.
struct TestNode {
  enum class Kind { Input, Op, Output };
  Kind kind = Kind::Op;
  std::string label;
  std::vector<Id> ins;
  std::optional<std::size_t> io_index;

  static TestNode input(std::size_t model_index, std::string label = "in") {
    return {Kind::Input, std::move(label), {}, model_index};
  }
  static TestNode op(std::string label, std::vector<Id> ins = {}) { return {Kind::Op, std::move(label), std::move(ins), {}}; }
  // An output reads exactly one node and is always labelled "out".
  static TestNode output(std::size_t model_index, Id in) { return {Kind::Output, "out", {in}, model_index}; }

  std::span<const Id> input_ids() const { return ins; }
  std::span<Id> input_ids_mut() { return ins; }
  // io_index is reported only for an Input node, so an Op with io_index set reports nothing here.
  std::optional<std::size_t> model_input_index() const {
    return kind == Kind::Input ? io_index : std::nullopt;
  }
  std::optional<std::size_t> model_output_index() const {
    return kind == Kind::Output ? io_index : std::nullopt;
  }
  // Input and Output nodes survive pruning even when unused, and only Op nodes can be removed.
  bool kept_by_pruning() const { return kind != Kind::Op; }
  std::string display() const { return label; }
  std::string debug() const { return fmt::format("TestNode({})", label); }
  // Equality compares all four fields.
  bool operator==(const TestNode&) const = default;
};

// Trace snapshots in tests are plain texts.
using TestGraph = Graph<TestNode, std::string>;

}  // namespace ml_graph::test_support
