/*
 * Checks the three per-position builders over an old network of a single node. The tests cover tag
 * order for TimestepOutput vectors, the vector list plus row of a DynamicLinear, and the
 * dilation-spaced tap choice of UnweavedConv1d. They also check the stops on short tags, positions
 * outside the array and windows of the wrong length.
 */
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_builders.h"

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir::unweave {
namespace {

using namespace rewrite_test_support;
using namespace layers;

// A context over an old network holding only `old_layer` (its node Id(0)),
// building into a fresh graph.
struct Fixture {
  NNIR old;
  DataDimsMap dims;
  NNIR::Graph graph;
  // Context keeps references to `old`, `dims` and `graph`, so those members must stay declared
  // before `cx`, which relies on member initialisation order.
  Context cx{old, dims, graph};
  Id old_id;

  Fixture(Layer old_layer, Shape dim) {
    // The old node's own input plays no part here.
    old.graph.nodes.push_back(Node{"src", std::move(old_layer), std::move(dim), cores({3})});
    old_id = old.graph.id_at(0);
  }
  // Data dimension 0 and the given vector length. The node reference points into `old.graph`, so
  // it is valid only while the fixture lives.
  OldNode node(std::size_t len) { return OldNode{old_id, old.graph[old_id], 0, len}; }
  // `n` vector nodes standing in for earlier vectors, Id(0) to Id(n - 1).
  std::vector<Id> vectors(std::size_t n) {
    std::vector<Id> ids;
    // Each placeholder is an Input of shape [4] with model index i, added in order, so the k-th
    // returned id is the new graph's Id(k).
    for (std::size_t i = 0; i < n; ++i) ids.push_back(graph.add_node(Node{std::nullopt, Input{i, kBf16}, {4}, {}}));
    return ids;
  }
};

TEST(UnweaveBuilders, TimestepOutputsTakeTheTagsInPositionOrder) {
  Fixture f(TimestepOutput{Id{}, 9, kF32}, {2, 3, 4});
  const IdArray inputs = arrange(f.vectors(6), {2, 3});
  // Seven tags for six inputs; the seventh is never read.
  const std::size_t tags[] = {10, 11, 12, 13, 14, 15, 16};
  const std::vector<Id> made = timestep_output_vectors(f.cx, f.node(4), inputs, tags);
  ASSERT_EQ(made.size(), 6u);
  for (std::size_t k = 0; k < 6; ++k) {
    const Node& n = f.graph[made[k]];
    // The name "src" and core 3 come from the old node, and the tag 10 + k pairs with input Id(k).
    EXPECT_EQ(n.display(), fmt::format("(src) TimestepOutput(timestep_tag: {}, input: Id({}), activation_precision: "
                                       "F32) - [4] core(s) 3",
                                       10 + k, k));
  }
  const std::size_t short_tags[] = {1, 2};
  // Two tags for six inputs stop when k reaches 2.
  EXPECT_STOP(timestep_output_vectors(f.cx, f.node(4), inputs, short_tags), "index out of bounds");
}

TEST(UnweaveBuilders, LinearRowInputsListOnePositionsVectorsThenTheRow) {
  const std::vector<Id> ids = [] {
    std::vector<Id> v;
    for (std::uint32_t i = 0; i < 8; ++i) v.push_back(Id{1, i});
    return v;
  }();
  // Row-major [2, 4]: position {1} with the row axis 1 selects the second row, Id{1, 4} through
  // Id{1, 7}, followed by the row id.
  const IdArray input = arrange(ids, {2, 4});
  const std::size_t position[] = {1};
  EXPECT_EQ(linear_row_inputs(input, 1, position, Id{1, 99}),
            (std::vector<Id>{Id{1, 4}, Id{1, 5}, Id{1, 6}, Id{1, 7}, Id{1, 99}}));
  const std::size_t outside[] = {2};
  // Position 2 lies past the length-2 leading axis.
  EXPECT_STOP(linear_row_inputs(input, 1, outside, Id{1, 99}), "index out of bounds");
}

TEST(UnweaveBuilders, ConvolutionsTakeEveryDilationthSlotOfTheirWindow) {
  struct Case {
    std::size_t kernel, dilation, window;
    std::vector<std::uint32_t> taps;  // slots of the first lane
  };
  // Each window is (K - 1)·dilation + 1 slots long: 3·3 + 1 = 10 and 2·2 + 1 = 5. With K = 1 the
  // one slot is the only tap, whatever the dilation.
  const Case cases[] = {{4, 3, 10, {0, 3, 6, 9}}, {3, 2, 5, {0, 2, 4}}, {1, 5, 1, {0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("K = {}, dilation {}", c.kernel, c.dilation));
    const StreamingConv1d conv{
        SharedArray(Array::zeros({2, 3, c.kernel})), WeightPrecision::E4M3, Array::vector({1, 2}), c.dilation, Id{}, 1};
    Fixture f(conv, {2, 1});
    // The placeholders are numbered row-major, so slot s of the second lane is vector window + s.
    const IdArray lanes = arrange(f.vectors(2 * c.window), {2, c.window});
    const std::vector<Id> made = streaming_conv_vectors(f.cx, f.node(2), conv, lanes);
    ASSERT_EQ(made.size(), 2u);
    const auto& first = std::get<UnweavedConv1d>(f.graph[made[0]].layer);
    const auto& second = std::get<UnweavedConv1d>(f.graph[made[1]].layer);
    std::vector<Id> expected, expected_second;
    for (std::uint32_t slot : c.taps) {
      expected.push_back(f.graph.id_at(slot));
      expected_second.push_back(f.graph.id_at(c.window + slot));
    }
    EXPECT_EQ(first.inputs, expected);
    EXPECT_EQ(second.inputs, expected_second);
    // Each vector shares the convolution's weight buffer rather than holding its own copy.
    EXPECT_TRUE(first.weight.shares_buffer_with(conv.weight));
    EXPECT_EQ(first.bias, conv.bias);
    EXPECT_EQ(first.weight_precision, WeightPrecision::E4M3);
    EXPECT_EQ(f.graph[made[0]].dim, Shape{2});
    EXPECT_EQ(f.graph[made[0]].name, "src");
  }
}

TEST(UnweaveBuilders, ConvolutionWindowsOfTheWrongLengthStop) {
  struct Case {
    std::size_t kernel, dilation, window;
    const char* message;
  };
  // At dilation 2, six slots give three taps, which passes the kernel check but fails the window
  // length check (6 against 5). Three slots give two taps against a kernel of three. A zero
  // dilation stops before any tap is read.
  const Case cases[] = {
      {3, 2, 6, "left: 6\n right: 5"},  // three taps, but 6 slots instead of 5
      {3, 2, 3, "left: 2\n right: 3"},  // two taps for a kernel of three
      {3, 0, 5, "assertion failed: step != 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    const StreamingConv1d conv{
        SharedArray(Array::zeros({2, 3, c.kernel})), WeightPrecision::Bf16, {}, c.dilation, Id{}, 1};
    Fixture f(conv, {2, 1});
    const IdArray lanes = arrange(f.vectors(c.window), {1, c.window});
    EXPECT_STOP(streaming_conv_vectors(f.cx, f.node(2), conv, lanes), c.message);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::unweave
