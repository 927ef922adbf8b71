/*
 * Tests normalise_slices, collapse_concats and collapse_concats_into_outputs. Each test builds a
 * small net, keeps a copy and runs the pass. It then checks the merged layer with its name and
 * metadata, and finally checks exact equivalence to the copy with zero tolerance.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using equivalence_test_support::expect_equivalent;

// A half-open range [begin, end) along the slice axis.
SliceIndex range(std::size_t begin, std::size_t end) { return SliceIndex{SliceIndex::Slice{begin, end}}; }
SliceIndex index(std::size_t ix) { return SliceIndex{SliceIndex::Index{ix}}; }

// ---- Slices ----

TEST(NormaliseSlices, ASliceOfASliceAlongTheSameAxisIsOneSlice) {
  struct Case {
    const char* name;
    SliceIndex inner, outer;
    SliceIndex merged;
  };
  // The merged begin is the inner start plus the outer start, and the length is the outer's: 10 +
  // 2 = 12 and 12 + 4 = 16. An index counts as a one-element range, so index 3 of 10..20 is
  // 13..14.
  const Case cases[] = {
      {"range of a range", range(10, 20), range(2, 6), range(12, 16)},
      {"index of a range", range(10, 20), index(3), range(13, 14)},
      {"range of an index", index(5), range(0, 1), range(5, 6)},
      {"index of an index", index(5), index(0), range(5, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, {3, 24}, kF32);
    // The inner slice is f32 and the outer bf16; the merged slice keeps the outer's precision,
    // name and shape.
    const Id inner = add(net, Slice{x, c.inner, 1, kF32}, "inner", cores({1}));
    const Id outer = add(net, Slice{inner, c.outer, 1, kBf16}, "outer", cores({2}));
    output(net, {outer});
    const NNIR before = net;
    net.normalise_slices();
    // Without pruning, the merged slice sits third, after x and the inner slice.
    const Node& merged = net.graph.nodes[2];
    EXPECT_EQ(std::get<Slice>(merged.layer), (Slice{net.graph.id_at(0), c.merged, 1, kBf16}));
    EXPECT_EQ(merged.name, "outer");
    EXPECT_EQ(merged.dim, before.graph[outer].dim);
    // The metadata is the union with the outer slice's cores first, then the inner's.
    EXPECT_EQ(merged.meta, cores({2, 1}));
    EXPECT_EQ(std::get<Slice>(fed(net).layer), std::get<Slice>(merged.layer));
    expect_equivalent(before, net, 0.0f);
  }
}

TEST(NormaliseSlices, SlicesAlongOtherAxesAndOfOtherLayersAreCopied) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4, 6}, kF32);
  // Axis 0, then axis 1: the axes differ, so both slices are copied as they are.
  const Id a = add(net, Slice{x, range(1, 3), 0, kF32});
  output(net, {add(net, Slice{a, range(2, 5), 1, kF32})});
  const Id t = add(net, Pointwise{tir::PointwiseOp::tanh(), {x, x}});
  output(net, {add(net, Slice{t, index(2), 0, kF32})});
  const std::string before = text(net);
  net.normalise_slices();
  EXPECT_EQ(text(net), before);
}

TEST(NormaliseSlices, AChainBecomesOneSliceWithTheUnionOfTheMetadata) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {40}, kF32);
  const Id a = add(net, Slice{x, range(4, 30), 0, kF32}, "a", cores({0, 1}));
  const Id b = add(net, Slice{a, range(3, 20), 0, kF32}, "b", cores({1, 2}));
  // Slices are rewritten in order, so c already sees b merged into 7..24 of x (4 + 3 = 7, length
  // 17); 7 + 5 = 12 gives 12..16.
  const Id c = add(net, Slice{b, range(5, 9), 0, kF32}, "c", cores({3}));
  output(net, {c});
  const NNIR before = net;
  net.normalise_slices();
  net.graph.prune();
  ASSERT_EQ(net.graph.size(), 3u);
  const Node& merged = net.graph.nodes[1];
  EXPECT_EQ(std::get<Slice>(merged.layer), (Slice{net.graph.id_at(0), range(12, 16), 0, kF32}));
  EXPECT_EQ(merged.name, "c");
  // The union grows outward: b with a gives {1, 2, 0}, and c then puts {3} in front.
  EXPECT_EQ(merged.meta, cores({3, 1, 2, 0}));
  expect_equivalent(before, net, 0.0f);
}

TEST(NormaliseSlices, AnOuterSliceLongerThanTheInnerStops) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {10}, kF32);
  const Id a = add(net, Slice{x, range(0, 2), 0, kF32});
  output(net, {raw(net, Slice{a, range(0, 3), 0, kF32}, {3})});
  // An outer range of length 3 over an inner one of length 2 stops the pass, naming both lengths.
  EXPECT_STOP(net.normalise_slices(), "slice of length 3 not contained within preceding slice of length 2");
}

// ---- Concatenations ----

TEST(CollapseConcats, NestedConcatsAlongOneAxisFlattenWhenOnlyTheOuterReadsThem) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the second inner Concat is also read elsewhere" : "only the outer reads them");
    NNIR net;
    std::vector<Id> in;
    for (int i = 0; i < 4; ++i) in.push_back(net.add_model_input(std::nullopt, {2, 3}, kF32));
    // The inputs take ids 0..3, followed by p, q and outer; once p is flattened and pruned, q
    // moves to position 4.
    const Id p = add(net, Concat{{in[0], in[1]}, 1, kF32}, std::nullopt, cores({1}));
    const Id q = add(net, Concat{{in[2], in[3]}, 1, kF32}, std::nullopt, cores({2}));
    const Id outer = add(net, Concat{{p, q}, 1, kF32}, "outer", cores({0}));
    output(net, {outer});
    if (shared) output(net, {q});
    const NNIR before = net;
    net.collapse_concats();
    net.graph.prune();
    const Node& flat = fed(net);
    EXPECT_EQ(flat.name, "outer");
    std::vector<Id> want = {net.graph.id_at(0), net.graph.id_at(1)};
    // When shared, q keeps its other reader and stays whole, so only p's inputs and p's cores {1}
    // join outer's {0}.
    if (shared) {
      want.push_back(net.graph.id_at(4));
      EXPECT_EQ(flat.meta, cores({0, 1}));
    } else {
      want.push_back(net.graph.id_at(2));
      want.push_back(net.graph.id_at(3));
      EXPECT_EQ(flat.meta, cores({0, 1, 2}));
    }
    EXPECT_EQ(std::get<Concat>(flat.layer), (Concat{want, 1, kF32}));
    expect_equivalent(before, net, 0.0f);
  }
}

TEST(CollapseConcats, AnotherAxisStaysAndOneInputConcatsVanish) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id b = net.add_model_input(std::nullopt, {2, 3}, kF32);
  const Id rows = add(net, Concat{{a, b}, 0, kF32});
  const Id single = add(net, Concat{{rows}, 0, kF32});
  const Id cols = add(net, Concat{{single, single}, 1, kF32});
  output(net, {cols});
  output(net, {single});
  const NNIR before = net;
  net.collapse_concats();
  net.graph.prune();
  // The one-input Concat is gone; its users, the model output too, read `rows`.
  EXPECT_EQ(net.graph.size(), 6u);
  EXPECT_TRUE(fed(net, 1).layer.is<Concat>());
  EXPECT_EQ(std::get<Concat>(fed(net, 1).layer).dimension, 0u);
  EXPECT_EQ(std::get<Concat>(fed(net).layer).dimension, 1u);
  EXPECT_EQ(std::get<Concat>(fed(net).layer).inputs, (std::vector<Id>{net.graph.id_at(2), net.graph.id_at(2)}));
  expect_equivalent(before, net, 0.0f);
}

TEST(CollapseConcats, AConcatWithoutInputsStops) {
  NNIR net;
  output(net, {raw(net, Concat{{}, 0, kF32}, {0})});
  // A Concat without inputs stops the pass with this message.
  EXPECT_STOP(net.collapse_concats(), "Found a Concat node with no inputs.");
}

TEST(CollapseConcatsIntoOutputs, OutputsTakeOverTheInputsOfConcats) {
  NNIR net;
  std::vector<Id> in;
  for (int i = 0; i < 4; ++i) in.push_back(net.add_model_input(std::nullopt, {2, 2, 2}, kF32));
  // A single Concat is taken over along its own axis.
  const Id along2 = add(net, Concat{{in[0], in[1]}, 2, kF32});
  output(net, {along2}, 0, kF32);
  // Of two inputs, only the Concat along the output's axis is absorbed.
  const Id p = net.add_model_input(std::nullopt, {1, 4, 2}, kF32);
  const Id along0 = add(net, Concat{{p, p}, 0, kF32});
  const Id along1 = add(net, Concat{{in[0], in[3]}, 1, kF32});
  output(net, {along0, along1}, 1, kF32);
  output(net, {in[1]}, 0, kF32);
  const NNIR before = net;
  net.collapse_concats_into_outputs();
  const std::vector<Id> outs = net.graph.iter_outputs_model_order();
  const auto& first = std::get<Output>(net.graph[outs[0]].layer);
  // The output takes over axis 2 from the single Concat it read.
  EXPECT_EQ(first.concat_dim, 2u);
  EXPECT_EQ(first.inputs, (std::vector<Id>{net.graph.id_at(0), net.graph.id_at(1)}));
  const auto& second = std::get<Output>(net.graph[outs[1]].layer);
  EXPECT_EQ(second.concat_dim, 1u);
  // along0 (id 7) runs along axis 0 and stays an input, while along1 runs along the output's axis
  // 1 and is replaced by in[0] and in[3].
  EXPECT_EQ(second.inputs, (std::vector<Id>{net.graph.id_at(7), net.graph.id_at(0), net.graph.id_at(3)}));
  EXPECT_EQ(std::get<Output>(net.graph[outs[2]].layer).inputs, (std::vector<Id>{net.graph.id_at(1)}));
  expect_equivalent(before, net, 0.0f);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
