/*
 * Tests rewriting a graph into a new one, rewriting in place, fix and dag_sorted_by_key. A rewrite
 * step receives the graph being built, the map from old ids to new ones filled so far, the old id
 * and its node, and returns the new id that stands for that node. The tests check the generations
 * taken, that ids are valid only in their own generation, how inputs, outputs and trace sources
 * are translated, and how failures end a rewrite.
 */
#include <gtest/gtest.h>

#include "ml_graph/test_node.h"

namespace ml_graph {
namespace {

using test_support::TestGraph;
using test_support::TestNode;

// a -> b -> c (output), a is the input.
TestGraph chain() {
  TestGraph g;
  Id a = g.add_node(TestNode::input(0, "a"));
  Id b = g.add_node(TestNode::op("b", {a}));
  Id c = g.add_node(TestNode::output(0, b));
  g.set_input(a);
  g.outputs.insert(c);
  return g;
}

// Copies a node into the new graph with its inputs translated through m. The old id is passed so
// that, when tracing, the new node records it as its source.
auto copy_step = [](TestGraph& g, const RewriteIdMap& m, Id id, const TestNode& n) {
  return g.add_node_mapping_input_ids(m, n, id);
};

// Rewriting an empty graph still gives the new graph the next generation.
TEST(Rewrite, EmptyGraphTakesOneOrTwoGenerations) {
  TestGraph g;
  auto [fresh, map] = g.rewrite_with_map(copy_step);
  EXPECT_TRUE(fresh.empty());
  EXPECT_EQ(fresh.generation, g.generation + 1);
  EXPECT_EQ(map.len(), 0u);

  TestGraph probe;
  TestGraph h;
  // probe has generation P and h has P+1. The in-place rewrite takes P+2 and P+3 and leaves h with
  // the last.
  h.rewrite_in_place([](TestGraph&, const RewriteIdMap&, Id, TestNode&&) { return std::optional<Id>(); });
  TestGraph after;
  EXPECT_EQ(h.generation, probe.generation + 3);  // h took one at creation, then two
  // A graph made afterwards gets the next generation, so the in-place rewrite took exactly those
  // two.
  EXPECT_EQ(after.generation, h.generation + 1);
}

TEST(Rewrite, ReadOnlyRewriteKeepsOldGraphValid) {
  TestGraph g = chain();
  // The rewrite builds a separate graph and leaves g readable.
  auto [fresh, map] = g.rewrite_with_map(copy_step);
  const Id b{g.generation, 1};
  EXPECT_EQ(g[b].label, "b");
  // An id from g's generation stops when used on the new graph.
  EXPECT_STOP(fresh[b], "Graph and Id generations need to match");
  // copy_step adds nodes in source order, so b keeps index 1 in the new generation.
  EXPECT_EQ(map[b], (Id{fresh.generation, 1}));
  EXPECT_EQ(fresh[map[b]].ins, (std::vector<Id>{map[Id{g.generation, 0}]}));
  EXPECT_EQ(fresh.inputs, (std::set<Id>{Id{fresh.generation, 0}}));
  EXPECT_EQ(fresh.outputs, (std::set<Id>{Id{fresh.generation, 2}}));
}

// Six unconnected nodes with indices 0 to 5.
TEST(Rewrite, FailingStepStopsAtItsNode) {
  TestGraph g;
  for (int i = 0; i < 6; ++i) g.add_node(TestNode::op(std::to_string(i)));
  std::vector<std::uint32_t> visited;
  auto r = g.try_rewrite_with_map([&](TestGraph& ng, const RewriteIdMap& m, Id id,
                                      const TestNode& n) -> base::Result<Id> {
    visited.push_back(id.index);
    // Failing at index 3 ends the rewrite: indices 4 and 5 are never visited and the step's error
    // is returned.
    if (id.index == 3) return base::error("step failed");
    return ng.add_node_mapping_input_ids(m, n, id);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "step failed");
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // The source graph keeps all six nodes after the failure.
  EXPECT_EQ(g.size(), 6u);
}

TEST(Rewrite, FoldedNodeMapsToEarlierNode) {
  TestGraph g = chain();
  // b is folded into a: its users now read a's copy.
  TestGraph fresh = g.rewrite([](TestGraph& ng, const RewriteIdMap& m, Id id, const TestNode& n) {
    // Returning a's new id for b adds no node, so c's input translates to a's copy.
    if (n.label == "b") return m[n.ins[0]];
    return ng.add_node_mapping_input_ids(m, n, id);
  });
  // Only a and c remain, with c at index 1 reading index 0.
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh.nodes[1].ins, (std::vector<Id>{fresh.id_at(0)}));
}

TEST(Rewrite, ToAnotherNodeType) {
  // A different node type with nothing but an input list and the two accessors that
  // add_node_mapping_input_ids uses here.
  struct Other {
    std::vector<Id> ins;
    std::span<const Id> input_ids() const { return ins; }
    std::span<Id> input_ids_mut() { return ins; }
  };
  TestGraph g = chain();
  // The rewrite builds a Graph<Other, std::string> from the same TestGraph, keeping the trace
  // type.
  auto r = g.try_rewrite<Other>([](Graph<Other, std::string>& ng, const RewriteIdMap& m, Id id,
                                   const TestNode& n) -> base::Result<Id> {
    return ng.add_node_mapping_input_ids(m, Other{n.ins}, id);
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 3u);
}

TEST(Rewrite, InPlaceDropsOutputsAndInputsWithoutCounterpart) {
  TestGraph g = chain();
  const auto old_gen = g.generation;
  g.rewrite_in_place([](TestGraph& ng, const RewriteIdMap& m, Id id, TestNode&& n) -> std::optional<Id> {
    // Input and Output nodes are given no counterpart, and b loses its input.
    if (n.kind != TestNode::Kind::Op) return std::nullopt;
    n.ins.clear();
    return ng.add_node_mapping_input_ids(m, std::move(n), id);
  });
  EXPECT_EQ(g.generation, old_gen + 2);
  EXPECT_EQ(g.size(), 1u);
  // The input and output sets lose every id whose node was dropped.
  EXPECT_TRUE(g.inputs.empty());
  EXPECT_TRUE(g.outputs.empty());
}

TEST(Rewrite, FailedInPlaceLeavesEmptyPlaceholder) {
  TestGraph g = chain();
  // A step that always fails.
  auto r = g.try_rewrite_in_place(
      [](TestGraph&, const RewriteIdMap&, Id, TestNode&&) -> base::Result<std::optional<Id>> {
        return base::error("no");
      });
  EXPECT_FALSE(r.has_value());
  // After the failure, g is left as an empty graph.
  EXPECT_TRUE(g.empty());
}

TEST(Fix, ReplacesNodesButNotInputs) {
  TestGraph g = chain();
  const auto gen = g.generation;
  // fix replaces b's node in place and takes no new generation.
  g.fix([](const TestGraph&, Id, const TestNode& n) -> std::optional<TestNode> {
    if (n.label != "b") return std::nullopt;
    TestNode r = n;
    r.label = "b2";
    return r;
  });
  EXPECT_EQ(g.nodes[1].label, "b2");
  EXPECT_EQ(g.generation, gen);

  TestGraph h;
  Id x = h.add_node(TestNode::op("x"));
  Id y = h.add_node(TestNode::op("y"));
  h.add_node(TestNode::op("z", {x, y}));
  // Swapping z's two inputs changes which ids it reads, so fix stops.
  EXPECT_STOP(h.fix([&](const TestGraph&, Id, const TestNode& n) -> std::optional<TestNode> {
    if (n.label != "z") return std::nullopt;
    return TestNode::op("z", {y, x});
  }),
              "fix is not intended to be used for changing the number of node inputs or their IDs");
}

TEST(DagSortedByKey, ReordersOrRefuses) {
  // Indices a 0, b 1, c 2, with c reading a. The outputs are c and b.
  TestGraph g;
  Id a = g.add_node(TestNode::op("a"));
  Id b = g.add_node(TestNode::op("b"));
  Id c = g.add_node(TestNode::op("c", {a}));
  g.outputs = {c, b};

  // Constant key: same order.
  auto same = TestGraph::dag_sorted_by_key(g, [](Id, const TestNode&) { return 0; });
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->first.nodes[0].label, "a");
  EXPECT_EQ(same->first.nodes[2].label, "c");

  // b last.
  auto moved = TestGraph::dag_sorted_by_key(g, [](Id id, const TestNode&) { return id.index == 1 ? 1 : 0; });
  ASSERT_TRUE(moved.has_value());
  const auto& ng = moved->first;
  EXPECT_EQ(ng.nodes[1].label, "c");
  EXPECT_EQ(ng.nodes[1].ins, (std::vector<Id>{ng.id_at(0)}));
  EXPECT_EQ(moved->second[b], ng.id_at(2));
  EXPECT_EQ(ng.outputs, (std::set<Id>{ng.id_at(1), ng.id_at(2)}));

  // c before its input a.
  auto bad = TestGraph::dag_sorted_by_key(g, [](Id id, const TestNode&) { return id.index == 0 ? 1 : 0; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Ordering function does not respect the DAG ordering");
}

TEST(Rewrite, TracingCopiesTraceAndRecordsOrigins) {
  TestGraph g = chain();
  g.node_trace = TestGraph::Trace(node_trace::NodeTrace<std::string>{});
  for (auto [id, n] : g.iter()) g.node_trace.add_sources(id, {});
  auto [fresh, map] = g.rewrite_with_map(copy_step);
  // The old graph's trace covers only its own generation.
  EXPECT_EQ(g.node_trace.trace()->generations_traced, (std::set<std::uint32_t>{g.generation}));
  const auto* t = fresh.node_trace.trace();
  ASSERT_NE(t, nullptr);
  // The new trace covers both generations.
  EXPECT_EQ(t->generations_traced, (std::set<std::uint32_t>{g.generation, fresh.generation}));
  // Each new node's sources are exactly the old id it was copied from.
  for (auto [id, n] : g.iter()) EXPECT_EQ(t->node_to_sources.at(map[id]), (std::set<Id>{id}));
}

}  // namespace
}  // namespace ml_graph
