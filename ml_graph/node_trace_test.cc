/*
 * Tests the node trace's rules for recording where nodes came from. The first traced generation
 * counts as the original: its nodes take no sources. Only the latest traced generation may be
 * edited, and each source must be an already traced node from a generation that is not later than
 * the node's own. Trace points snapshot under the latest generation, and a graph records sources
 * only while tracing.
 */
#include <gtest/gtest.h>

#include "ml_graph/test_node.h"

namespace ml_graph::node_trace {
namespace {

using Trace = NodeTrace<std::string>;

// Traces n sourceless nodes of one generation, which makes it the original generation.
Trace traced_originals(std::uint32_t gen, std::uint32_t n) {
  Trace t;
  for (std::uint32_t i = 0; i < n; ++i) t.add_sources(Id{gen, i}, {});
  return t;
}

// Original nodes may be traced in any index order, and both fall under the one generation.
TEST(NodeTrace, OriginalNodesInAnyOrder) {
  Trace t;
  t.add_sources(Id{3, 2}, {});
  t.add_sources(Id{3, 0}, {});
  EXPECT_EQ(t.generations_traced, (std::set<std::uint32_t>{3}));
  EXPECT_EQ(t.node_to_sources.size(), 2u);
}

TEST(NodeTrace, RefusalsOfAddSources) {
  const Id source{5, 0};
  struct Case {
    const char* name;
    std::function<void(Trace&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"source for the first node", [&](Trace&) { Trace e; e.add_sources(Id{5, 1}, {source}); },
       "Cannot add sources to Id(1v5) as it's the first node being traced so it's in the original graph."},
      {"original graph edited", [&](Trace& t) { t.add_sources(Id{5, 1}, {source}); },
       "Cannot edit the trace of Id(1v5) as it's from the original graph."},
      {"previous graph", [&](Trace& t) { t.add_sources(Id{6, 0}, {source}); t.add_sources(Id{5, 3}, {}); },
       "Cannot edit the trace of Id(3v5) as it's from a previous graph."},
      {"itself", [&](Trace& t) { t.add_sources(Id{6, 0}, {Id{6, 0}}); }, "Cannot trace Id(0v6) to itself."},
      {"later generation", [&](Trace& t) { t.add_sources(Id{6, 0}, {Id{7, 0}}); },
       "Cannot trace Id(0v6) to Id(0v7) as the source is from a later generation (generation 7 > 6)."},
      {"before original", [&](Trace& t) { t.add_sources(Id{6, 0}, {Id{4, 0}}); },
       "Cannot trace Id(0v6) to Id(0v4) as the source is from before the original generation."},
      {"untraced", [&](Trace& t) { t.add_sources(Id{6, 0}, {Id{5, 9}}); },
       "Cannot trace Id(0v6) to Id(9v5) as the source has not been traced."},
      {"circular",
       [&](Trace& t) {
         // Steps 477 to 479 trace 6v0 to an original node, then 6v1 to 6v0; tracing 6v0 back to
         // 6v1 finds 6v0 among 6v1's sources and stops.
         t.add_sources(Id{6, 0}, {source});
         t.add_sources(Id{6, 1}, {Id{6, 0}});
         t.add_sources(Id{6, 0}, {Id{6, 1}});
       },
       "Cannot trace Id(0v6) to Id(1v6) as it would create a circular trace."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from generation 5 with 5v0 and 5v1 traced, so 5 is the original.
    Trace t = traced_originals(5, 2);
    try {
      c.act(t);
      ADD_FAILURE() << "no stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), c.message);
    }
  }
}

TEST(NodeTrace, LatestGenerationMayTraceWithinItself) {
  Trace t = traced_originals(5, 2);
  // Generation 6 is now the latest, so its nodes may take sources from 5 and from 6 itself.
  t.add_sources(Id{6, 0}, {Id{5, 0}});
  t.add_sources(Id{6, 1}, {Id{6, 0}, Id{5, 1}});
  // Tracing a node again adds to its sources instead of replacing them.
  t.add_sources(Id{6, 1}, {Id{5, 0}});  // union of sources
  EXPECT_EQ(t.node_to_sources.at(Id{6, 1}), (std::set<Id>{Id{5, 0}, Id{5, 1}, Id{6, 0}}));
  EXPECT_EQ(t.generations_traced, (std::set<std::uint32_t>{5, 6}));
}

TEST(NodeTrace, TracePoints) {
  Trace empty;
  EXPECT_STOP(empty.register_trace_point("first_tir", "x"),
              "Cannot register a trace point as no nodes have been traced yet");
  Trace t = traced_originals(5, 1);
  t.add_sources(Id{8, 0}, {Id{5, 0}});
  t.register_trace_point("first_tir", "snapshot");
  // The point is stamped with the latest traced generation, 8, not the original 5.
  EXPECT_EQ(t.trace_points.at("first_tir").generation, 8u);
  EXPECT_EQ(*t.trace_points.at("first_tir").information, "snapshot");
  EXPECT_STOP(t.register_trace_point("first_tir", "again"),
              "There is already a registered trace point with name 'first_tir'");
}

TEST(NodeTrace, GraphRecordsSourcesOnlyWhenTracing) {
  test_support::TestGraph g;
  g.add_node(test_support::TestNode::op("a"), {Id{g.generation, 0}});  // not tracing: sources dropped
  EXPECT_EQ(g.node_trace.debug(), "NotTracing");
  // With a fresh trace, b becomes the first traced node, so its generation is the original and c
  // cannot name b as a source.
  g.node_trace = test_support::TestGraph::Trace(Trace{});
  Id b = g.add_node(test_support::TestNode::op("b"));
  // The node is appended before the trace refuses the source.
  EXPECT_STOP(g.add_node(test_support::TestNode::op("c"), {b}), "as it's from the original graph.");
  // Nodes a, b and c are all appended, including c, whose trace was refused.
  EXPECT_EQ(g.size(), 3u);
  auto copy = g;
  // Changing the copy's trace leaves the original's trace as it was.
  copy.node_trace.trace()->generations_traced.insert(99);
  EXPECT_FALSE(g.node_trace.trace()->generations_traced.contains(99));  // deep copy
}

}  // namespace
}  // namespace ml_graph::node_trace
