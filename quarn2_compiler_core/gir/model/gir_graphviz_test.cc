/*
 * Checks the Graphviz text drawn for a Gir. Each drawing opens with a fixed digraph header, and
 * each node becomes a label made from its layer text, clamp, id and features, followed by the
 * edges into it. The tests fix the fill colour per compute core, dashed edges for non-data inputs
 * and the thicker outline on timestep sinks. A PreviousTimestep is coloured after the node that
 * stores its tag, and drawing stops when no sink stores that tag.
 */
#include "quarn2_compiler_core/gir/model/graphviz.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir {
namespace {

using data_sources::testing::F;
using data_sources::testing::TestGir;

// Both full expected texts below begin with this prelude and end with a closing brace.
constexpr std::string_view HEADER = "digraph {\n  rankdir=LR\n  node [ shape=box, style=\"rounded,filled\" ]\n";

std::string draw(const Gir& gir) {
  const auto config = data_sources::testing::config(16);
  return GraphvizWrapper{gir, config}.display();
}

TEST(GirGraphviz, EmptyGraph) {
  EXPECT_EQ(draw(Gir{}), "digraph {\n  rankdir=LR\n  node [ shape=box, style=\"rounded,filled\" ]\n}\n");
}

TEST(GirGraphviz, NodesEdgesColoursAndClamps) {
  TestGir t;
  const Id x = t.input(F::half(128), GirCore::input());                                       // 0
  const Id m = t.mxv(x, F::half(128), GirCore::compute(2));                                    // 1
  t.gir.graph.index_mut(m).clamp = NodeClamp{0.0f, 6.0f};
  const Id n = t.add(layers::Noop{{m, x}, t.act()}, F::half(128), GirCore::compute(9));       // 2
  t.gir.graph.index_mut(n).clamp = NodeClamp{std::nullopt, 1.5f};
  const Id s = t.sink(m, 0);                                                                    // 3
  const Id p = t.prev(0, 1, F::half(128));                                                      // 4
  t.add(layers::Output{0, {n, p}}, F::half(128), GirCore::unneeded());                         // 5
  (void)s;
  // Nodes 0 and 4 have no incoming edges, so their lines end without a newline. The Noop's second
  // input x is not a data input, so its edge is dashed. PrevTS for tag 0 takes crimson, the colour
  // of core 2, because sink 3 stores that tag from the MxV on core 2.
  const std::string expected = std::string(HEADER) +
                               "  0 [label=\"Input - (0) a128h\"];"
                               "  1 [label=\"MxV W0 C(0,6) - (1) a128h\", fillcolor=\"crimson\"]; 0 -> 1;\n"
                               "  2 [label=\"Noop C(_,1.5) - (2) a128h\", fillcolor=\"lightblue\"]; 1 -> 2 0 -> 2 "
                               "[style=dashed];\n"
                               "  3 [label=\"TimestepSink [T0] - (3) a128h\", penwidth = 3.0]; 1 -> 3;\n"
                               "  4 [label=\"PrevTS (1) [T0] - (4) a128h\", fillcolor=\"crimson\"];"
                               "  5 [label=\"Output - (5) a128h\"]; 2 -> 5 4 -> 5;\n"
                               "}\n";
  EXPECT_EQ(draw(t.gir), expected);
}

TEST(GirGraphviz, StateFromSeveralProducersIsNotFilled) {
  TestGir t;
  const Id x = t.input(F::half(16));
  const Id a = t.mxv(x, F::half(16), GirCore::compute(0));
  const Id b = t.mxv(x, F::half(16), GirCore::compute(0));
  t.sink(t.concat({a, b}, F::half(32)), 0);
  t.prev(0, 1, F::half(32));
  t.sink(x, 1);
  t.prev(1, 1, F::half(16));  // its producer is on the host side
  const std::string text = draw(t.gir);
  // Tag 0 is stored from a Concat of two MxVs and tag 1 straight from the Input, and neither
  // PrevTS gets a fillcolor. The indices count every node: x 0, a 1, b 2, concat 3, sink 4, prev
  // 5, sink 6, prev 7.
  EXPECT_NE(text.find("  5 [label=\"PrevTS (1) [T0] - (5) a32h\"];"), std::string::npos) << text;
  EXPECT_NE(text.find("  7 [label=\"PrevTS (1) [T1] - (7) a16h\"];"), std::string::npos) << text;

  TestGir orphan;
  orphan.prev(3, 1, F::half(8));
  // No TimestepSink stores tag 3, so the lookup for that tag finds no entry and drawing stops.
  EXPECT_STOP(draw(orphan.gir), "no entry found for key");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
