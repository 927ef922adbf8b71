/*
 * Tests pruning, descendant checks and the two user maps of TestGraph. Each test builds a small
 * graph with add_node, whose ids pair the graph's generation with a node index. Afterwards it
 * checks labels, input lists, the input and output sets and the generation counter. Whether an
 * operation took generations is seen by making a new TestGraph afterwards, which is given the
 * generation after the last one taken.
 */
#include <gtest/gtest.h>

#include "ml_graph/test_node.h"

namespace ml_graph {
namespace {

using test_support::TestGraph;
using test_support::TestNode;

TEST(Prune, NothingDeadLeavesGraphUntouched) {
  TestGraph g;
  Id a = g.add_node(TestNode::input(0));
  Id b = g.add_node(TestNode::op("b", {a}));
  g.add_node(TestNode::output(0, b));
  // Pruning here has nothing to remove: b feeds the output and a feeds b.
  const auto gen = g.generation;
  g.prune();
  EXPECT_EQ(g.generation, gen);
  TestGraph next;
  // The new graph's generation is the one right after g's, so prune took none.
  EXPECT_EQ(next.generation, gen + 1);  // no generation was taken
}

// Indices before pruning: unused 0, a 1, dead 2, live 3, out 4. Removing dead shifts live to 2 and
// out to 3, and live's input stays at index 1.
TEST(Prune, RemovesDeadNodesAndShiftsLiveOnes) {
  TestGraph g;
  Id unused_input = g.add_node(TestNode::input(1, "unused"));
  Id a = g.add_node(TestNode::input(0, "a"));
  g.add_node(TestNode::op("dead", {a}));
  Id live = g.add_node(TestNode::op("live", {a}));
  Id out = g.add_node(TestNode::output(0, live));
  // unused feeds nothing but survives, since Input nodes are kept by pruning whatever their users.
  g.set_input(unused_input);
  g.set_input(a);
  g.outputs.insert(out);
  // A trace with empty sources for every node, so that prune has a trace to carry forward.
  g.node_trace = TestGraph::Trace(node_trace::NodeTrace<std::string>{});
  for (auto [id, n] : g.iter()) g.node_trace.add_sources(id, {});

  const auto gen = g.generation;
  g.prune();
  // A prune that removes nodes takes two generations.
  EXPECT_EQ(g.generation, gen + 2);
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g.nodes[0].label, "unused");  // always kept
  EXPECT_EQ(g.nodes[2].label, "live");
  EXPECT_EQ(g.nodes[2].ins, (std::vector<Id>{g.id_at(1)}));
  EXPECT_EQ(g.inputs, (std::set<Id>{g.id_at(0), g.id_at(1)}));
  EXPECT_EQ(g.outputs, (std::set<Id>{g.id_at(3)}));
  // In the pruned trace, the shifted node's only source is its id from before pruning.
  EXPECT_EQ(g.node_trace.trace()->node_to_sources.at(g.id_at(2)), (std::set<Id>{live}));
}

// Neither node is an Input or an Output and there are no outputs, so both go, and two generations
// are still taken for an empty result.
TEST(Prune, NoOutputsAndNothingKeptRemovesEverything) {
  TestGraph g;
  Id a = g.add_node(TestNode::op("a"));
  g.add_node(TestNode::op("b", {a}));
  const auto gen = g.generation;
  g.prune();
  EXPECT_TRUE(g.empty());
  EXPECT_EQ(g.generation, gen + 2);
}

// is_descendant(x, y) holds when y is x itself or can be reached from x through input lists. c
// reads only a, so b is not reached from it.
TEST(IsDescendant, FollowsInputChains) {
  TestGraph g;
  Id a = g.add_node(TestNode::op("a"));
  Id b = g.add_node(TestNode::op("b"));
  Id c = g.add_node(TestNode::op("c", {a}));
  Id d = g.add_node(TestNode::op("d", {b, c}));
  EXPECT_TRUE(g.is_descendant(a, a));
  EXPECT_TRUE(g.is_descendant(d, a));
  EXPECT_FALSE(g.is_descendant(c, b));
  // A lower index never depends on a higher one; no node is looked at.
  EXPECT_FALSE(g.is_descendant(Id{g.generation + 50, 0}, d));
}

// y reads x twice but counts as one user. x's users are y and z, y's is z, and z has none.
TEST(UserMaps, CountDistinctUsersOnce) {
  TestGraph g;
  Id x = g.add_node(TestNode::op("x"));
  Id y = g.add_node(TestNode::op("y", {x, x}));
  Id z = g.add_node(TestNode::op("z", {y, x}));
  auto counts = g.num_users_map();
  EXPECT_EQ(*counts.get(x), 2u);
  EXPECT_EQ(*counts.get(y), 1u);
  EXPECT_EQ(*counts.get(z), 0u);
  auto users = g.users_map();
  // Users are listed in index order.
  EXPECT_EQ(*users.get(x), (UserList{y, z}));
  EXPECT_TRUE(users.get(z)->empty());
  // The map holds an entry for every node, users or not.
  EXPECT_EQ(users.len(), 3u);
}

// Node 0 is given an input at index 1, a node that comes after it. Both maps stop instead of
// counting.
TEST(UserMaps, RefuseInputsAfterTheirUsers) {
  TestGraph g;
  g.add_node(TestNode::op("a"));
  g.nodes[0].ins = {Id{g.generation, 1}};
  g.add_node(TestNode::op("b"));
  EXPECT_STOP(g.num_users_map(), "nodes should be serialised after their inputs");
  EXPECT_STOP(g.users_map(), "nodes should be serialised after their inputs");
}

}  // namespace
}  // namespace ml_graph
