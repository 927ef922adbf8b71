/*
 * Tests the transform_error helpers on a three-node graph in which C reads inputs A and B. They
 * pin the order in which into_report stacks its context lines over the pass's own report, and
 * check that the Result wrapper calls its input-id callback only on failure. They also fix the
 * exact text of format_error_list and check that rendering an id through a graph of a later
 * generation stops.
 */
#include "quarn2_compiler_core/transform_error.h"

#include <gtest/gtest.h>

#include "ml_graph/test_node.h"

namespace quarn2_compiler_core::transform_error {
namespace {

using ml_graph::test_support::TestGraph;
using ml_graph::test_support::TestNode;

// Members initialize in declaration order, so g exists before the add_node calls and a, b and c
// become Id(0), Id(1) and Id(2).
struct Fixture {
  TestGraph g;
  Id a = g.add_node(TestNode::input(0, "A"));
  Id b = g.add_node(TestNode::input(1, "B"));
  Id c = g.add_node(TestNode::op("C", {a, b}));
};

TEST(TransformError, IntoReportWithAndWithoutInputs) {
  Fixture f;
  // The pass's report already has two levels, "while inferring" over "bad shape"; the lambda reads
  // C's inputs, so the error lists a and b.
  auto e = at_node_with_inputs(base::Report("bad shape").context("while inferring"), f.c,
                               [&] { return f.g[f.c].input_ids(); });
  base::Report r = into_report(std::move(e), "streaming transformation", f.g);
  // The chain runs outermost first: the stage line, then the inputs block with its entries joined
  // by a comma and a newline, then the pass's own context, then its message.
  EXPECT_EQ(r.chain(), (std::vector<std::string>{"streaming transformation failed at node Id(2) : C",
                                                 "at node inputs {\n  Id(0) : A,\n  Id(1) : B\n}",
                                                 "while inferring", "bad shape"}));

  // With an empty input list no inputs block is added, so only the stage line sits over "x" and
  // the depth is 2.
  base::Report plain = into_report(TransformNodeError{f.a, {}, base::Report("x")}, "to_tir", f.g);
  EXPECT_EQ(plain.depth(), 2u);
  EXPECT_EQ(plain.message(), "to_tir failed at node Id(0) : A");
}

TEST(TransformError, ResultWrapCallsInputsOnlyOnFailure) {
  Fixture f;
  bool called = false;
  // A successful Result passes its value through, and the flag shows the callback was never run.
  auto ok = at_node_with_inputs(base::Result<int>(5), f.c, [&] {
    called = true;
    return std::vector<Id>{};
  });
  EXPECT_EQ(ok.value(), 5);
  EXPECT_FALSE(called);
  // On failure the ids come from the callback, not from the graph, so only b is recorded even
  // though C reads a and b.
  auto bad = at_node_with_inputs(base::Result<int>(base::error("no")), f.c, [&] { return std::vector<Id>{f.b}; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().inputs, (std::vector<Id>{f.b}));
}

TEST(TransformError, FormatErrorListLayout) {
  Fixture f;
  std::vector<TransformNodeError> errors;
  errors.push_back({f.c, {f.a, f.b}, base::Report("inner").context("outer")});
  errors.push_back({f.a, {}, base::Report("second")});
  base::Report r = format_error_list(std::move(errors), "unsupported MatMul detection pass", f.g);
  // The whole list is a single message with depth 1; each report is flattened by {:#} into "outer:
  // inner".
  EXPECT_EQ(r.depth(), 1u);
  // Unlike into_report, the inputs here are one per line with no commas, and the node line follows
  // the report instead of preceding it.
  EXPECT_EQ(r.message(),
            "unsupported MatMul detection pass failed with 2 errors:\n"
            "\nouter: inner\nat node Id(2) : C\nat node inputs {\n  Id(0) : A\n  Id(1) : B\n}\n"
            "\nsecond\nat node Id(0) : A\n");
  std::vector<TransformNodeError> one;
  one.push_back({f.a, {}, base::Report("x")});
  // The header keeps the word "errors" for every count, so a single error reads "1 errors".
  EXPECT_TRUE(format_error_list(std::move(one), "p", f.g).message().starts_with("p failed with 1 errors:\n"));
}

TEST(TransformError, StaleIdStops) {
  Fixture f;
  // rewrite builds a graph of a later generation, so the ids held by the fixture no longer match
  // it.
  TestGraph newer = f.g.rewrite([](TestGraph& g, const ml_graph::RewriteIdMap& m, Id id, const TestNode& n) {
    return g.add_node_mapping_input_ids(m, n, id);
  });
  // render_node indexes the newer graph with an id from the older one, and the generation check
  // stops with this message.
  EXPECT_STOP(into_report(TransformNodeError{f.c, {}, base::Report("x")}, "s", newer),
              "Graph and Id generations need to match");
}

}  // namespace
}  // namespace quarn2_compiler_core::transform_error
