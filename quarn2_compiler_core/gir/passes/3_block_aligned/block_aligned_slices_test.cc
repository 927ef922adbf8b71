// Slices of block-aligned data: slices of one concatenation piece folded,
// block-aligned slices turned into views, and no-ops over views collapsed
// back into slices. Structure of the result, and the same outputs before and
// after.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/collapse_block_aligned_slice_into_noop.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/fold_concat_slices.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/slice_to_block_aligned_slice.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;

// What the model output reads.
const Node& output_input(const Gir& g) { return g.graph[g.graph[*g.graph.outputs.begin()].input_ids()[0]]; }

// Counts every node of kind k still in the node list, including any node that was not pruned.
std::size_t count(const Gir& g, LayerDiscriminants k) {
  std::size_t n = 0;
  for (const Node& node : g.graph.nodes) n += node.layer.kind() == k ? 1 : 0;
  return n;
}

// Pieces of 8, 8 and 3 elements put the piece boundaries at 0, 8, 16 and 19. A Slice folds only
// when its range is exactly one of these; for example 8..16 is piece b, so the Pointwise then
// reads model input 1.
TEST(FoldConcatSlices, SlicesOfExactlyOnePieceVanish) {
  const struct {
    std::size_t start, end;
    NodeClamp clamp;
    int piece;  // the model input read instead, -1 when the Slice stays
  } cases[] = {
      {0, 8, {}, 0},  {8, 16, {}, 1}, {16, 19, {}, 2},  // each piece
      {4, 12, {}, -1}, {0, 4, {}, -1}, {0, 16, {}, -1}, {8, 19, {}, -1},  // parts, or two pieces
      {8, 16, {0.0f, std::nullopt}, -1},  // folding would drop the clamp
  };
  for (const auto& c : cases) {
    GirFixture f(8);
    const Id a = f.input(8), b = f.input(8), d = f.input(3);
    // 19 = 8 + 8 + 3, the sum of the pieces.
    const Id bac = f.add(layers::BlockAlignedConcat{{a, b, d}}, 19);
    const Id s = f.add(layers::Slice{bac, SliceOrBroadcast::slice(c.start, c.end), f.act()}, c.end - c.start, c.clamp);
    // A core partition on the Slice does not stop the fold.
    f.gir.graph.nodes[s.index].meta.core_partition = std::vector<std::size_t>{3};
    // The Pointwise reads the Slice twice, so a folded Slice must be redirected for both operands.
    const Id user = f.add(layers::Pointwise{{s, s}, PointwiseOp::Add, f.act()}, c.end - c.start);
    f.output({user}, c.end - c.start);
    // The pass runs on a copy, so f.gir keeps the original graph for the meaning comparison.
    Gir g = f.gir;
    fold_concat_slices(g);
    test_support::expect_same_meaning(f.gir, g, f.config());
    // The output reads the Pointwise; its first input is either the Slice that stayed or the piece
    // it was folded into.
    const Node& read = g.graph[output_input(g).input_ids()[0]];
    if (c.piece < 0) {
      EXPECT_EQ(read.layer.kind(), LayerDiscriminants::Slice) << c.start << ".." << c.end;
      // A Slice that stays keeps its concatenation alive through the prune.
      EXPECT_EQ(count(g, LayerDiscriminants::BlockAlignedConcat), 1u);
    } else {
      // ASSERT stops the case here, so the optional is never dereferenced when empty.
      ASSERT_NE(read.model_input_index(), std::nullopt) << c.start << ".." << c.end;
      EXPECT_EQ(*read.model_input_index(), static_cast<std::size_t>(c.piece));
      // The pass prunes: the concatenation and the slice are gone.
      EXPECT_EQ(count(g, LayerDiscriminants::BlockAlignedConcat), 0u);
      EXPECT_EQ(count(g, LayerDiscriminants::Slice), 0u);
    }
  }
}

// Pieces of 4, 0, 0 and 2 elements put both empty pieces at 4..4; the later one, e2, is the one
// kept. The broadcast is not a plain slice, so it is never folded.
TEST(FoldConcatSlices, EmptyPiecesLaterWinsAndBroadcastsStay) {
  GirFixture f(4);
  const Id a = f.input(4), e1 = f.input(0), e2 = f.input(0), b = f.input(2);
  const Id bac = f.add(layers::BlockAlignedConcat{{a, e1, e2, b}}, 6);
  const Id empty = f.add(layers::Slice{bac, SliceOrBroadcast::slice(4, 4), f.act()}, 0);
  const Id bcast = f.add(layers::Slice{bac, SliceOrBroadcast::broadcast_to_block(5), f.act()}, 4);
  f.output({empty, bcast}, 4);
  fold_concat_slices(f.gir);
  const auto& ins = f.gir.graph[f.gir.graph.id_at(f.gir.graph.size() - 1)].input_ids();
  ASSERT_EQ(f.gir.graph[f.gir.graph.id_at(f.gir.graph.size() - 1)].layer.kind(), LayerDiscriminants::Output);
  // Model input 2 is e2, the later of the two empty pieces.
  EXPECT_EQ(f.gir.graph[ins[0]].model_input_index(), std::optional<std::size_t>(2));
  EXPECT_EQ(f.gir.graph[ins[1]].layer.kind(), LayerDiscriminants::Slice);
}

// Blocks hold 128 memory elements; a half element is one memory element and a single element is
// two. So elements 64..128 of single(200) are memory elements 128..256, which is block 1. A range
// may end at the input's end instead of on a block boundary, as in 128..300, which gives blocks
// {1, 3}.
TEST(SliceToBlockAlignedSlice, BlockBoundariesInMemoryElements) {
  const struct {
    const char* what;
    AF input;
    std::size_t start, end;
    bool becomes_view;
    Slice blocks;
  } cases[] = {
      {"first block", AF::half(300), 0, 128, true, {0, 1}},
      {"to the input's end", AF::half(300), 128, 300, true, {1, 3}},
      {"two whole blocks", AF::half(300), 0, 256, true, {0, 2}},
      {"starts mid-block", AF::half(300), 64, 128, false, {}},
      {"ends mid-block", AF::half(300), 0, 200, false, {}},
      {"f32: elements 64..128 are the second block", AF::single(200), 64, 128, true, {1, 2}},
      {"f32 to the end", AF::single(100), 0, 100, true, {0, 2}},
      {"f32 mid-block", AF::single(200), 32, 64, false, {}},
  };
  for (const auto& c : cases) {
    // 128 matches the number of memory elements per block that the case table assumes.
    GirFixture f(128);
    const Id x = f.input(c.input.num_elements, c.input.kind);
    // The sliced features keep the input's precision kind.
    const AF sliced{c.input.kind, c.end - c.start};
    const Id s = f.add(layers::Slice{x, SliceOrBroadcast::slice(c.start, c.end), f.act()}, sliced);
    f.gir.graph.nodes[s.index].meta.core_partition = std::vector<std::size_t>{1};
    f.output({s}, c.end - c.start);
    Gir g = f.gir;
    slice_to_block_aligned_slice(g, f.config());
    test_support::expect_same_meaning(f.gir, g, f.config());
    const Node& read = output_input(g);
    if (!c.becomes_view) {
      EXPECT_EQ(read.layer.kind(), LayerDiscriminants::Slice) << c.what;
      continue;
    }
    const auto* view = read.layer.get_if<layers::BlockAlignedSlice>();
    ASSERT_NE(view, nullptr) << c.what;
    EXPECT_EQ(view->slice_blocks, c.blocks) << c.what;
    // The view computes nothing, so it needs no core.
    EXPECT_EQ(read.core, GirCore::unneeded());
    EXPECT_EQ(read.output_features, OutputFeatures(sliced));
    EXPECT_EQ(read.meta.core_partition, (std::vector<std::size_t>{1}));
  }
}

// With blocks of 4, the slice 4..10 of 10 elements starts on a block boundary and ends at the
// input's end, giving blocks {1, 3}. Its clamp cannot sit on a view, so it moves onto a Noop.
// Collapsing turns the pair back into the Slice 4..min(12, 10).
TEST(SliceToBlockAlignedSlice, ClampMovesToANoopAndCollapseUndoesIt) {
  GirFixture f(4);
  const Id x = f.input(10);
  const Id s = f.add(layers::Slice{x, SliceOrBroadcast::slice(4, 10), f.act()}, 6, {-0.5f, 0.5f});
  // A broadcast is not a slice, so it remains a Slice through both passes.
  const Id bcast = f.add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(4), f.act()}, 4);
  f.output({s, bcast}, 10);
  Gir g = f.gir;
  slice_to_block_aligned_slice(g, f.config());
  test_support::expect_same_meaning(f.gir, g, f.config());
  const Node& carrier = output_input(g);
  ASSERT_EQ(carrier.layer.kind(), LayerDiscriminants::Noop);
  EXPECT_EQ(carrier.clamp, (NodeClamp{-0.5f, 0.5f}));
  EXPECT_EQ(carrier.core, GirCore::unallocated());
  EXPECT_EQ(carrier.output_features, OutputFeatures(AF::half(6)));
  const Node& view = g.graph[carrier.input_ids()[0]];
  // id_at(0) is the model input x.
  EXPECT_EQ(view.layer, Layer(layers::BlockAlignedSlice{g.graph.id_at(0), {1, 3}}));
  EXPECT_TRUE(view.clamp.is_noop());
  EXPECT_EQ(count(g, LayerDiscriminants::Slice), 1u) << "the broadcast stays";

  collapse_block_aligned_slice_into_noop(g, f.config());
  // The prune removes the view that no longer has a reader.
  g.prune();
  test_support::expect_same_meaning(f.gir, g, f.config());
  const Node& merged = output_input(g);
  EXPECT_EQ(merged.layer.get_if<layers::Slice>()->slice, SliceOrBroadcast::slice(4, 10));
  EXPECT_EQ(merged.clamp, (NodeClamp{-0.5f, 0.5f}));
  EXPECT_EQ(count(g, LayerDiscriminants::BlockAlignedSlice), 0u);

  // A single allocated core is enough to trip the guard in both passes.
  Gir allocated = f.gir;
  allocated.graph.nodes[s.index].core = GirCore::compute(0);
  EXPECT_STOP(slice_to_block_aligned_slice(allocated, f.config()),
              "internal compiler error: transformation should not be run after allocation");
  EXPECT_STOP(collapse_block_aligned_slice_into_noop(allocated, f.config()),
              "internal compiler error: transformation should not be run after allocation");
}

// Each case builds a view over a model input with a Noop (clamped to at most 3) reading it, then
// checks whether collapsing gives a Slice with the expected element range and partition.
TEST(CollapseBlockAlignedSliceIntoNoop, ElementRangesAndWhatMerges) {
  const struct {
    const char* what;
    AF input;
    Slice blocks;
    bool ordering_input;
    // want_cores is the partition expected on the merged Slice: {1} with {2, 1} gives {1, 2},
    // while a partition on the Noop alone gives none.
    std::optional<std::vector<std::size_t>> noop_cores, view_cores, want_cores;
    std::size_t start, end;  // of the merged slice; 0, 0 when not merged
  } cases[] = {
      {"end clipped to the input", AF::half(300), {1, 3}, false, {}, {}, {}, 128, 300},
      {"f32 counts two memory elements", AF::single(200), {1, 2}, false, {}, {}, {}, 64, 128},
      {"both partitioned", AF::half(300), {0, 1}, false, {{1}}, {{2, 1}}, {{1, 2}}, 0, 128},
      {"only one partitioned", AF::half(300), {0, 1}, false, {{1}}, {}, {}, 0, 128},
      {"ordering input", AF::half(300), {0, 1}, true, {}, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    GirFixture f(128);
    const Id x = f.input(c.input.num_elements, c.input.kind);
    // The length is taken in memory elements, clipped to the input, then converted back: half(300)
    // with {1, 3} gives min(384, 300) - 128 = 172, and single(200) with {1, 2} gives 256 - 128 =
    // 128 memory elements, which is 64 elements.
    const std::size_t len = precision::num_memory_elements_to_num_elements(
        c.input.precision(), std::min(c.blocks.end * 128, c.input.num_memory_elements()) - c.blocks.start * 128);
    const AF out{c.input.kind, len};
    const Id view = f.add(layers::BlockAlignedSlice{x, c.blocks}, out);
    f.gir.graph.nodes[view.index].core = GirCore::unneeded();
    f.gir.graph.nodes[view.index].meta.core_partition = c.view_cores;
    std::vector<Id> ins{view};
    // A second input gives the Noop two inputs, so it is not merged.
    if (c.ordering_input) ins.push_back(f.input(1));
    const Id noop = f.add(layers::Noop{ins, f.act()}, out, {std::nullopt, 3.0f});
    f.gir.graph.nodes[noop.index].meta.core_partition = c.noop_cores;
    f.gir.graph.nodes[noop.index].core = GirCore::input();
    f.output({noop}, len);
    Gir g = f.gir;
    collapse_block_aligned_slice_into_noop(g, f.config());
    g.prune();
    test_support::expect_same_meaning(f.gir, g, f.config());
    const Node& read = output_input(g);
    // An end of 0 marks the case where the Noop is not merged.
    if (c.end == 0) {
      EXPECT_EQ(read.layer.kind(), LayerDiscriminants::Noop) << c.what;
      continue;
    }
    const auto* s = read.layer.get_if<layers::Slice>();
    ASSERT_NE(s, nullptr) << c.what;
    EXPECT_EQ(s->slice, SliceOrBroadcast::slice(c.start, c.end)) << c.what;
    // The merged Slice reads the model input directly, skipping the view.
    EXPECT_EQ(s->input, g.graph.id_at(0)) << c.what;
    EXPECT_EQ(read.clamp, (NodeClamp{std::nullopt, 3.0f})) << c.what;
    EXPECT_EQ(read.core, GirCore::input()) << c.what;
    EXPECT_EQ(read.output_features, OutputFeatures(out)) << c.what;
    EXPECT_EQ(read.meta.core_partition, c.want_cores) << c.what;
  }
}

// The weight write's output is not an activation. Each of three fixture copies feeds it to a
// different pass and expects that pass's own stop message.
TEST(BlockAlignedSlices, InputsThatAreNotActivationsStop) {
  GirFixture f(4);
  const Id x = f.input(4);
  const Id w = f.weight_write({x}, DynamicWeightOrder::RowWise);
  GirFixture s = f, v = f, c = f;
  s.output({s.add(layers::Slice{w, SliceOrBroadcast::slice(0, 4), s.act()}, 4)}, 4);
  EXPECT_STOP(slice_to_block_aligned_slice(s.gir, s.config()), "internal compiler error: Slice input should be an activation");
  const Id view = v.add(layers::BlockAlignedSlice{w, {0, 1}}, 4);
  v.output({v.add(layers::Noop{{view}, v.act()}, 4)}, 4);
  EXPECT_STOP(collapse_block_aligned_slice_into_noop(v.gir, v.config()),
              "internal compiler error: input to BlockAlignedSlice should be an activation");
  const Id bac = c.add(layers::BlockAlignedConcat{{x, w}}, 8);
  c.output({bac}, 8);
  // fold_concat_slices stops while it measures the pieces, inside unwrap_activation, not with a
  // message of its own.
  EXPECT_STOP(fold_concat_slices(c.gir), "called unwrap_activation on something that isn't an activation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
