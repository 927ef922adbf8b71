// Concatenations made block-aligned, and element-wise operations pushed
// below them: structure of the result, and the same outputs before and after.
#include <gtest/gtest.h>

#include <string>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/concat_to_block_aligned_concat.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_pointwise_through_block_aligned_concat.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using Range = std::pair<std::size_t, std::size_t>;

// The tree under a node in one line: model inputs are x0, x1, ...; a "!"
// marks a clamp, "s" an f32 output.
std::string shape(const Gir& g, Id id) {
  // Recursive, so every input down to the model inputs is spelled out.
  const Node& n = g.graph[id];
  std::string out;
  // Joins the shapes of the given ids with ", " and puts no separator before the first.
  const auto list = [&](std::span<const Id> ids) {
    std::string s;
    for (Id in : ids) s += (s.empty() ? "" : ", ") + shape(g, in);
    return s;
  };
  if (const auto* l = n.layer.get_if<layers::Input>()) {
    out = fmt::format("x{}", l->model_input_index);
  } else if (const auto* l = n.layer.get_if<layers::BlockAlignedConcat>()) {
    out = fmt::format("BAC[{}]", list(l->inputs));
  } else if (const auto* l = n.layer.get_if<layers::Concat>()) {
    std::string parts;
    for (std::size_t i = 0; i < l->inputs.size(); ++i)
      parts += fmt::format("{}{} {}..{}", i ? ", " : "", shape(g, l->inputs[i]), l->slices[i].first, l->slices[i].second);
    out = fmt::format("Concat({})", parts);
  } else if (const auto* l = n.layer.get_if<layers::Slice>()) {
    out = fmt::format("Slice({} {}..{})", shape(g, l->input), l->slice.start, l->slice.end);
  } else {
    // Any other layer shows its kind's name and its inputs.
    out = fmt::format("{}({})", name(n.layer.kind()), list(n.input_ids()));
  }
  if (!n.clamp.is_noop()) out += "!";
  // Only activations can be marked; weight outputs never get "s".
  if (const auto* a = n.output_features.activation(); a && a->kind == AF::Kind::Single) out += "s";
  return out;
}

using test_support::of_kind;

// What the model output reads.
Id output_input_id(const Gir& g) { return g.graph[*g.graph.outputs.begin()].input_ids()[0]; }

// Block 128: e.g. 100 + 28 elements fill one block as a Concat group, and the whole 128-element x2
// is a block of its own, so both sit under one view.
TEST(ConcatToBlockAlignedConcat, GroupsFillWholeBlocks) {
  const struct {
    const char* what;
    AF::Kind kind;
    std::vector<std::size_t> input_lengths;
    std::vector<Range> taken;
    NodeClamp clamp;
    std::string want;
  } cases[] = {
      {"100 + 28 then a block", AF::Kind::Half, {100, 50, 128}, {{0, 100}, {10, 38}, {0, 128}}, {},
       "BAC[Concat(x0 0..100, x1 10..38), x2]"},
      {"one group of 200: a plain copy", AF::Kind::Half, {100, 100}, {{0, 100}, {0, 100}}, {},
       "Concat(x0 0..100, x1 0..100)"},
      {"two whole blocks", AF::Kind::Half, {128, 128}, {{0, 128}, {0, 128}}, {}, "BAC[x0, x1]"},
      {"single whole input", AF::Kind::Half, {70}, {{0, 70}}, {}, "x0"},
      {"single whole input, clamped", AF::Kind::Half, {70}, {{0, 70}}, {-1.0f, 1.0f}, "Noop(x0)!"},
      {"part of one input", AF::Kind::Half, {70}, {{5, 60}}, {}, "Slice(x0 5..60)"},
      {"last group short of a block", AF::Kind::Half, {128, 50}, {{0, 128}, {0, 50}}, {}, "BAC[x0, x1]"},
      {"block sized slices", AF::Kind::Half, {300, 300, 300}, {{0, 128}, {128, 256}, {256, 300}}, {},
       "BAC[Slice(x0 0..128), Slice(x1 128..256), Slice(x2 256..300)]"},
      {"clamp travels to every group", AF::Kind::Half, {100, 50, 128, 200},
       {{0, 100}, {10, 38}, {0, 128}, {0, 128}}, {std::nullopt, 2.0f},
       "BAC[Concat(x0 0..100, x1 10..38)!, Noop(x2)!, Slice(x3 0..128)!]"},
      {"f32 groups by half a block", AF::Kind::Single, {32, 32, 64, 10}, {{0, 32}, {0, 32}, {0, 64}, {0, 10}}, {},
       "BAC[Concat(x0s 0..32, x1s 0..32)s, x2s, x3s]s"},
      {"f32 of 128 is two blocks", AF::Kind::Single, {100, 28}, {{0, 100}, {0, 28}}, {},
       "Concat(x0s 0..100, x1s 0..28)s"},
  };
  for (const auto& c : cases) {
    // Block 128 for every case.
    GirFixture f(128);
    std::vector<Id> ins;
    for (std::size_t n : c.input_lengths) ins.push_back(f.input(n, c.kind));
    std::size_t total = 0;
    // The Concat's length is the sum of the ranges taken, e.g. 100 + 28 + 128 = 256.
    for (const auto& [s, e] : c.taken) total += e - s;
    const Id concat = f.add(layers::Concat{ins, f.act(), c.taken}, AF{c.kind, total}, c.clamp);
    // A marker partition, so the check below can tell that every made node inherited it.
    f.gir.graph.nodes[concat.index].meta.core_partition = std::vector<std::size_t>{2};
    f.output({concat}, total);
    Gir g = f.gir;
    concat_to_block_aligned_concat(g, f.config());
    EXPECT_EQ(shape(g, output_input_id(g)), c.want) << c.what;
    test_support::expect_same_meaning(f.gir, g, f.config());
    for (const Node& n : g.graph.nodes) {
      if (n.layer.kind() == LayerDiscriminants::Input || n.layer.kind() == LayerDiscriminants::Output) continue;
      // Every made node carries the Concat's metadata; the view computes
      // nothing and keeps the Concat's features.
      EXPECT_EQ(n.meta.core_partition, (std::vector<std::size_t>{2})) << c.what;
      if (n.layer.kind() == LayerDiscriminants::BlockAlignedConcat) {
        // The view computes nothing, so it takes no core and keeps the Concat's full features.
        EXPECT_EQ(n.core, GirCore::unneeded()) << c.what;
        EXPECT_EQ(n.output_features, OutputFeatures(AF{c.kind, total})) << c.what;
      } else {
        // Groups, slices and clamp carriers are left for allocation.
        EXPECT_EQ(n.core, GirCore::unallocated()) << c.what;
      }
    }
  }
}

TEST(ConcatToBlockAlignedConcat, MadeNodesTakeTheirPrecisionsAndLengths) {
  // A bf16 Concat over f32 inputs: its group concatenation is bf16, a slice
  // and a clamp carrier keep their input's precision.
  GirFixture f(4);
  // Block 4: a (3) and one element of b fill the first bf16 group; c fills the second block whole.
  const Id a = f.input(3, AF::Kind::Single), b = f.input(6, AF::Kind::Single), c = f.input(4, AF::Kind::Single);
  const Id concat = f.add(layers::Concat{{a, b, c}, f.act(), {{0, 3}, {0, 1}, {0, 4}}}, AF::half(8), {0.0f, std::nullopt});
  // An empty Concat, clamped, checks that the pass handles zero inputs.
  const Id empty = f.add(layers::Concat{{}, f.act(), {}}, AF::half(0), {0.0f, std::nullopt});
  f.output({concat, empty}, 8);
  concat_to_block_aligned_concat(f.gir, f.config());
  const auto& g = f.gir.graph;
  const auto& view = *g[output_input_id(f.gir)].layer.get_if<layers::BlockAlignedConcat>();
  ASSERT_EQ(view.inputs.size(), 2u);
  EXPECT_EQ(g[view.inputs[0]].output_features, OutputFeatures(AF::half(4)));
  // The clamp carrier over c keeps c's f32 precision, even though the Concat is bf16.
  EXPECT_EQ(g[view.inputs[1]].output_features, OutputFeatures(AF::single(4)));
  EXPECT_EQ(g[view.inputs[1]].layer.kind(), LayerDiscriminants::Noop);
  // The empty Concat: a view over nothing, without the clamp.
  const Node& nothing = g[g[*g.outputs.begin()].input_ids()[1]];
  EXPECT_EQ(nothing.layer, Layer(layers::BlockAlignedConcat{}));
  EXPECT_EQ(nothing.output_features, OutputFeatures(AF::half(0)));
  EXPECT_EQ(nothing.core, GirCore::unneeded());
  EXPECT_TRUE(nothing.clamp.is_noop());
  // No view carries a clamp; the clamp moves to the groups or to Noops below them.
  for (const Node* bac : of_kind(f.gir, LayerDiscriminants::BlockAlignedConcat)) EXPECT_TRUE(bac->clamp.is_noop());
}

TEST(ConcatToBlockAlignedConcat, Stops) {
  GirFixture f(4);
  const Id x = f.input(4);
  const Id w = f.weight_write({x}, DynamicWeightOrder::RowWise);
  const Id bad_out = f.add(layers::Concat{{x}, f.act(), {{0, 4}}}, WeightOutputFeatures{{1, 4}});
  const Id bad_in = f.add(layers::Concat{{w}, f.act(), {{0, 4}}}, 4);
  f.output({bad_out, bad_in}, 8);
  // Replaces one bad Concat with Zeros, so only the other one reaches the pass.
  const auto without = [&](Id drop) {
    Gir g = f.gir;
    g.graph.nodes[drop.index] = Node{layers::Zeros{4}, {}, AF::half(4), GirCore::unneeded(), {}};
    return g;
  };
  Gir g1 = without(bad_in);
  // With bad_in removed, bad_out's weight output is what fails.
  EXPECT_STOP(concat_to_block_aligned_concat(g1, f.config()), "internal compiler error: Concat should output an activation");
  Gir g2 = without(bad_out);
  // With bad_out removed, bad_in's weight input is what fails.
  EXPECT_STOP(concat_to_block_aligned_concat(g2, f.config()),
              "internal compiler error: inputs to Concat should output activations");
  Gir g3 = without(bad_out);
  // A core set on any node marks the graph as allocated.
  g3.graph.nodes[x.index].core = GirCore::compute(0);
  EXPECT_STOP(concat_to_block_aligned_concat(g3, f.config()), "Transformation should not be run after allocation");
  // One memory element per block holds no f32 value.
  GirFixture one(1);
  // Block 1 cannot hold an f32 value, so the pass stops.
  const Id y = one.input(2, AF::Kind::Single);
  one.output({one.add(layers::Concat{{y, y}, one.act(), {{0, 2}, {0, 2}}}, AF::single(4))}, 4);
  EXPECT_STOP(concat_to_block_aligned_concat(one.gir, one.config()), "holds no F32 element");
}

// A view over inputs of the given lengths (bf16 unless marked).
Id view(GirFixture& f, const std::vector<AF>& pieces) {
  std::vector<Id> ins;
  std::size_t total = 0;
  for (const AF& p : pieces) {
    ins.push_back(f.input(p.num_elements, p.kind));
    total += p.num_elements;
  }
  // The view's precision is taken from its first piece.
  return f.add(layers::BlockAlignedConcat{ins}, AF{pieces.front().kind, total});
}

TEST(PushPointwiseThroughBlockAlignedConcat, ConstantsAreCutInOrder) {
  // Block 64: a 64-element piece and a 32-element piece, so the 96 constants split at 64.
  GirFixture f(64);
  test_support::RandomValues v;
  const Id bac = view(f, {AF::half(64), AF::half(32)});
  std::vector<float> values = v.vector(96);
  const Id k = f.add(layers::Constant{f.act(), values}, 96);
  f.gir.graph.nodes[k.index].meta.core_partition = std::vector<std::size_t>{1};
  // Different partitions on the constant and the view test which of them each made node inherits.
  f.gir.graph.nodes[bac.index].meta.core_partition = std::vector<std::size_t>{3, 1};
  const Id add = f.add(layers::Pointwise{{bac, k}, PointwiseOp::Add, f.act()}, 96, {-1.0f, 1.0f});
  f.output({add}, 96);
  Gir g = f.gir;
  push_pointwise_through_block_aligned_concat(g);
  // Nodes replaced by the pass are dropped only by pruning.
  g.prune();
  test_support::expect_same_meaning(f.gir, g, f.config());
  EXPECT_EQ(shape(g, output_input_id(g)), "BAC[Pointwise(x0, Constant())!, Pointwise(x1, Constant())!]");
  const Node& top = g.graph[output_input_id(g)];
  EXPECT_TRUE(top.clamp.is_noop());
  EXPECT_EQ(top.core, GirCore::unneeded());
  EXPECT_EQ(top.meta.core_partition, (std::vector<std::size_t>{3, 1}));
  const auto constants = of_kind(g, LayerDiscriminants::Constant);
  ASSERT_EQ(constants.size(), 2u);
  // The constant is cut in piece order: its first 64 values go with x0.
  EXPECT_EQ(constants[0]->layer.get_if<layers::Constant>()->values, std::vector<float>(values.begin(), values.begin() + 64));
  EXPECT_EQ(constants[1]->layer.get_if<layers::Constant>()->values, std::vector<float>(values.begin() + 64, values.end()));
  for (const Node* c : constants) {
    EXPECT_EQ(c->core, GirCore::input());
    EXPECT_EQ(c->meta.core_partition, (std::vector<std::size_t>{1}));
  }
  const auto copies = of_kind(g, LayerDiscriminants::Pointwise);
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0]->output_features, OutputFeatures(AF::half(64)));
  EXPECT_EQ(copies[1]->output_features, OutputFeatures(AF::half(32)));
  for (const Node* c : copies) {
    EXPECT_EQ(c->clamp, (NodeClamp{-1.0f, 1.0f}));
    // The per-piece copies of the operation take the clamp but not a partition.
    EXPECT_FALSE(c->meta.core_partition.has_value());
  }
}

// Only an operation whose other inputs can be cut the same way as the view is pushed. Views that
// differ in piece count, length or precision are not; neither are an extra ordering input, a
// Slice, or an empty partition.
TEST(PushPointwiseThroughBlockAlignedConcat, WhatIsPushed) {
  enum Build { AddZeros, AddOtherView, Cmp4, NoopOne, NoopOrdered, ToSingle, Chain, AddSlice, PartitionEmpty };
  const struct {
    const char* what;
    Build build;
    std::vector<AF> other;  // the second view's pieces, where there is one
    std::string want;
  } cases[] = {
      {"zeros", AddZeros, {}, "BAC[Pointwise(x0, Zeros()), Pointwise(x1, Zeros())]"},
      {"matching views", AddOtherView, {AF::half(8), AF::half(3)}, "BAC[Pointwise(x0, x2), Pointwise(x1, x3)]"},
      {"piece counts differ", AddOtherView, {AF::half(11)}, "Pointwise(BAC[x0, x1], BAC[x2])"},
      {"piece lengths differ", AddOtherView, {AF::half(4), AF::half(7)}, "Pointwise(BAC[x0, x1], BAC[x2, x3])"},
      {"piece precisions differ", AddOtherView, {AF::half(8), AF::single(3)},
       "Pointwise(BAC[x0, x1], BAC[x2, x3s])"},
      {"compare of four", Cmp4, {}, "BAC[Cmp(x0, Constant(), x0, Zeros()), Cmp(x1, Constant(), x1, Zeros())]"},
      {"no-op", NoopOne, {}, "BAC[Noop(x0), Noop(x1)]"},
      {"no-op with an ordering input", NoopOrdered, {}, "Noop(BAC[x0, x1], x2)"},
      {"conversion", ToSingle, {}, "BAC[HalfToSingle(x0)s, HalfToSingle(x1)s]s"},
      {"chain", Chain, {}, "BAC[Pointwise(Pointwise(x0, x0), Constant()), Pointwise(Pointwise(x1, x1), Constant())]"},
      {"slice input", AddSlice, {}, "Pointwise(BAC[x0, x1], Slice(x2 0..11))"},
      {"empty core partition", PartitionEmpty, {}, "Pointwise(BAC[x0, x1], BAC[x0, x1])"},
  };
  for (const auto& c : cases) {
    GirFixture f(4);
    const Id bac = view(f, {AF::half(8), AF::half(3)});
    // A fresh 11-value constant on each call, one per use.
    const auto k = [&] { return f.add(layers::Constant{f.act(), test_support::RandomValues().vector(11)}, 11); };
    // Zeros of the view's full length, 8 + 3 = 11.
    const auto z = [&] { return f.add(layers::Zeros{11}, 11); };
    Id top;
    switch (c.build) {
      case AddZeros: top = f.add(layers::Pointwise{{bac, z()}, PointwiseOp::Add, f.act()}, 11); break;
      case AddOtherView: top = f.add(layers::Pointwise{{bac, view(f, c.other)}, PointwiseOp::Mul, f.act()}, 11); break;
      case Cmp4: top = f.add(layers::Cmp{{bac, k(), bac, z()}, PointwiseOp::Max, f.act()}, 11); break;
      case NoopOne: top = f.add(layers::Noop{{bac}, f.act()}, 11); break;
      case NoopOrdered: top = f.add(layers::Noop{{bac, f.input(2)}, f.act()}, 11); break;
      case ToSingle: top = f.add(layers::HalfToSingle{bac, f.act()}, AF::single(11)); break;
      case Chain: {
        const Id sq = f.add(layers::Pointwise{{bac, bac}, PointwiseOp::Mul, f.act()}, 11);
        top = f.add(layers::Pointwise{{sq, k()}, PointwiseOp::Sub, f.act()}, 11);
        break;
      }
      case AddSlice: {
        const Id s = f.add(layers::Slice{f.input(12), SliceOrBroadcast::slice(0, 11), f.act()}, 11);
        top = f.add(layers::Pointwise{{bac, s}, PointwiseOp::Add, f.act()}, 11);
        break;
      }
      case PartitionEmpty:
        top = f.add(layers::Pointwise{{bac, bac}, PointwiseOp::Add, f.act()}, 11);
        f.gir.graph.nodes[top.index].meta.core_partition = std::vector<std::size_t>{};
        break;
    }
    f.output({top}, 11);
    Gir g = f.gir;
    push_pointwise_through_block_aligned_concat(g);
    g.prune();
    EXPECT_EQ(shape(g, output_input_id(g)), c.want) << c.what;
    test_support::expect_same_meaning(f.gir, g, f.config());
    // Zeros cut for the pieces still take no core.
    for (const Node* zeros : of_kind(g, LayerDiscriminants::Zeros))
      EXPECT_EQ(zeros->core, GirCore::unneeded()) << c.what;
  }
}

TEST(PushPointwiseThroughBlockAlignedConcat, Stops) {
  GirFixture f(8);
  const Id bac = view(f, {AF::half(8), AF::half(3)});
  // Ten values against an 11-element sum leaves the last piece without values, so the pass stops.
  const Id k = f.add(layers::Constant{f.act(), std::vector<float>(10, 1.0f)}, 11);
  f.output({f.add(layers::Pointwise{{bac, k}, PointwiseOp::Add, f.act()}, 11)}, 11);
  Gir short_constant = f.gir;
  EXPECT_STOP(push_pointwise_through_block_aligned_concat(short_constant),
              "internal compiler error: a Constant of 10 values is combined with 11 or more elements");
  // An allocated constant marks the graph as allocated, which stops the pass.
  f.gir.graph.nodes[k.index].core = GirCore::compute(2);
  EXPECT_STOP(push_pointwise_through_block_aligned_concat(f.gir),
              "internal compiler error: transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
