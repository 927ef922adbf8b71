// Builds a small graph, rewrites it and prints both generations: the furthest
// the compile road reaches today.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "ml_graph/graph.h"

namespace {

using ml_graph::Id;

// The node type the graph is built over: its input ids, whether pruning keeps it, and its display
// text.
struct DemoNode {
  std::string what;
  std::vector<Id> ins;
  // Set only on the input and output nodes below.
  bool io = false;
  std::span<const Id> input_ids() const { return ins; }
  std::span<Id> input_ids_mut() { return ins; }
  bool kept_by_pruning() const { return io; }
  std::string display() const { return what; }
};

}  // namespace

int main() {
  ml_graph::Graph<DemoNode> g;
  Id x = g.add_node({"Input x[16]", {}, true});
  Id w = g.add_node({"Linear 16->8", {x}});
  // Reads x, but no other node lists it as an input and its io flag stays false.
  Id unused = g.add_node({"Tanh (unused)", {x}});
  Id act = g.add_node({"Sigmoid", {w}});
  Id out = g.add_node({"Output", {act}, true});
  (void)unused;
  g.set_input(x);
  g.outputs.insert(out);
  fmt::print("Built graph (generation {}):\n{}\n", g.generation, g.display());

  // The generation is printed with each listing, so the two listings can be told apart.
  g.prune();
  fmt::print("After pruning (generation {}):\n{}", g.generation, g.display());
  auto users = g.num_users_map();
  users.for_each([](Id id, std::size_t n) { fmt::print("  {} has {} user(s)\n", id.debug(), n); });
  return 0;
}
