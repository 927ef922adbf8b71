// Merging duplicate weight writes and letting concatenations read through
// slices: structure of the result, and the same outputs before and after.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/dedup_weight_writes.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_slices_into_concat.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using Order = DynamicWeightOrder;

using test_support::of_kind;

// A dynamic weight written from `rows` and a product of x with it; returns
// the product.
Id dynamic_product(GirFixture& f, const std::vector<Id>& rows, Order order, Id x) {
  // The write's node names the weight slot the product must use, and dimension 0 of the written
  // weight gives the product's output length.
  const Id w = f.weight_write(rows, order);
  const auto& written = f.gir.graph[w];
  return f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, w),
                           written.layer.get_if<layers::WeightWrite>()->weight, {}, f.act()},
               written.output_features.unwrap_weight().dim[0]);
}

// Follows a dynamic product to its WeightWrite, so the caller must pass an MxV with a dynamic
// weight.
const Node& write_of(const Gir& g, const Node& product) {
  return g.graph[*product.layer.get_if<layers::MxV>()->mode.dynamic_weight()];
}

// Two writes merge only if their inputs, the order of those inputs and the DynamicWeightOrder all
// match; each case changes one of these for the second write.
TEST(DedupWeightWrites, KeyIsInputsInOrderAndWeightOrder) {
  const struct {
    const char* what;
    bool swap_inputs;
    Order second_order;
    std::size_t want_writes;
  } cases[] = {
      {"same inputs, same order", false, Order::RowWise, 1},
      {"same inputs, other weight order", false, Order::ColWise, 2},
      {"inputs swapped", true, Order::RowWise, 2},
  };
  for (const auto& c : cases) {
    GirFixture f(4);
    const Id a = f.input(3), b = f.input(3);
    // Two length-3 rows give a weight that a row-wise product reads with a 3-value x, and a
    // column-wise product with a 2-value x.
    const std::size_t x_len = c.second_order == Order::RowWise ? 3 : 2;
    const Id x = f.input(3), x2 = f.input(x_len);
    const Id p1 = dynamic_product(f, {a, b}, Order::RowWise, x);
    const Id p2 = dynamic_product(f, c.swap_inputs ? std::vector<Id>{b, a} : std::vector<Id>{a, b}, c.second_order, x2);
    // p1 gives 2 outputs, and p2 gives 2 row-wise or 3 column-wise, so the output has 4 or 5
    // values.
    f.output({p1, p2}, 2 + (c.second_order == Order::RowWise ? 2 : 3));
    Gir g = f.gir;
    dedup_weight_writes(g);
    // The WeightWrite count and the store size both follow the number of distinct keys.
    EXPECT_EQ(of_kind(g, LayerDiscriminants::WeightWrite).size(), c.want_writes) << c.what;
    EXPECT_EQ(g.weights.id_to_weights.size(), c.want_writes) << c.what;
    test_support::expect_same_meaning(f.gir, g, f.config());
  }
}

TEST(DedupWeightWrites, LaterDuplicatesReadTheFirstWriteAndItsSlot) {
  GirFixture f(4);
  const Id a = f.input(4), b = f.input(4), x = f.input(4);
  const Id dense = f.mxv(x, test_support::RandomValues().matrix(2, 4));  // a static weight beside them
  std::vector<Id> outs{dense};
  // All three writes share one key, so only the first is kept.
  for (int k = 0; k < 3; ++k) outs.push_back(dynamic_product(f, {a, b}, Order::RowWise, x));
  f.output(outs, 8);
  // Placed graphs are merged too: this pass has no guard.
  f.gir.graph.nodes[dense.index].core = GirCore::compute(1);
  Gir g = f.gir;
  dedup_weight_writes(g);

  const auto writes = of_kind(g, LayerDiscriminants::WeightWrite);
  ASSERT_EQ(writes.size(), 1u);
  const auto products = of_kind(g, LayerDiscriminants::MxV);
  ASSERT_EQ(products.size(), 4u);
  const GirWeightId slot = writes[0]->layer.get_if<layers::WeightWrite>()->weight.id;
  // The static product comes first in node order, so the dynamic ones are entries 1 to 3.
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(&write_of(g, *products[k]), writes[0]);
    EXPECT_EQ(products[k]->layer.get_if<layers::MxV>()->weights.id, slot);
  }
  // One static and one dynamic slot are left; the dropped slots are gone.
  EXPECT_EQ(g.weights.id_to_weights.size(), 2u);
  // The kept slot still holds a dynamic weight.
  EXPECT_NE(g.weights.at(slot).as_dynamic(), nullptr);
  test_support::expect_same_meaning(f.gir, g, f.config());
}

// x (16 values) sliced to elements 4..12, and a Concat reading part of it.
struct SliceUnderConcat {
  GirFixture f{4};
  Id x, slice, concat;
  // Node tracing is turned on so the test can check which old nodes the rebuilt Concat is traced
  // to.
  SliceUnderConcat(SliceOrBroadcast s, NodeClamp clamp, std::pair<std::size_t, std::size_t> taken) {
    f.gir.graph.node_trace = GirGraph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>{});
    x = f.input(16);
    // A slice of 4..12 is 8 values long, while a broadcast yields one block.
    const std::size_t len = s.is_slice() ? s.end - s.start : f.block_size();
    slice = f.add(layers::Slice{x, s, f.act()}, len, clamp);
    const Id y = f.input(3);
    const std::size_t n = taken.second - taken.first;
    // The Concat takes `taken` from the slice and all 3 values of y.
    concat = f.add(layers::Concat{{slice, y}, f.act(), {taken, {0, 3}}}, n + 3);
    f.output({concat}, n + 3);
  }
};

TEST(FuseSlicesIntoConcat, ConcatsReadThroughPlainSlices) {
  // Bypassing shifts the taken range by the slice start: {2,6} of slice 4..12 becomes {6,10} of x.
  // A lower clamp, an upper clamp or a broadcast each keep the slice in place.
  const struct {
    const char* what;
    SliceOrBroadcast slice;
    NodeClamp clamp;
    std::pair<std::size_t, std::size_t> taken;
    bool bypassed;
    std::pair<std::size_t, std::size_t> want;
  } cases[] = {
      {"range slice", SliceOrBroadcast::slice(4, 12), {}, {2, 6}, true, {6, 10}},
      {"whole slice", SliceOrBroadcast::slice(4, 12), {}, {0, 8}, true, {4, 12}},
      {"lower clamp", SliceOrBroadcast::slice(4, 12), {-1.0f, std::nullopt}, {2, 6}, false, {2, 6}},
      {"upper clamp", SliceOrBroadcast::slice(4, 12), {std::nullopt, 1.0f}, {2, 6}, false, {2, 6}},
      {"broadcast", SliceOrBroadcast::broadcast_to_block(5), {}, {1, 3}, false, {1, 3}},
  };
  for (const auto& c : cases) {
    SliceUnderConcat t(c.slice, c.clamp, c.taken);
    Gir g = t.f.gir;
    fuse_slices_into_concat(g);
    test_support::expect_same_meaning(t.f.gir, g, t.f.config());
    const Node& concat = g.graph.nodes[t.concat.index];
    const auto& l = *concat.layer.get_if<layers::Concat>();
    // A bypassed Concat reads x, and one that is not bypassed still reads the slice.
    EXPECT_EQ(l.inputs[0], g.graph.id_at(c.bypassed ? t.x.index : t.slice.index)) << c.what;
    EXPECT_EQ(l.slices[0], c.want) << c.what;
    EXPECT_EQ(l.slices[1], (std::pair<std::size_t, std::size_t>{0, 3})) << c.what;
    const auto& sources = g.graph.node_trace.trace()->node_to_sources.at(g.graph.id_at(t.concat.index));
    // A bypassed Concat is traced to the slice it skipped, and in every case to its own old node.
    EXPECT_EQ(sources.contains(g.graph.id_at(t.slice.index)), c.bypassed) << c.what;
    EXPECT_TRUE(sources.contains(t.f.gir.graph.id_at(t.concat.index))) << c.what;
    // The pass removes nothing; the prune after it drops the unused slice.
    EXPECT_EQ(g.graph.size(), t.f.gir.graph.size());
    g.graph.prune();
    EXPECT_EQ(of_kind(g, LayerDiscriminants::Slice).size(), c.bypassed ? 0u : 1u) << c.what;
  }
}

// `inner` slices `outer`, which slices x. The two Concats read only `inner`, while the Pointwise
// op keeps `inner` in use.
TEST(FuseSlicesIntoConcat, OneLevelPerRunAndSlicesWithOtherUsersStay) {
  GirFixture f(4);
  const Id x = f.input(16);
  const Id outer = f.add(layers::Slice{x, SliceOrBroadcast::slice(2, 14), f.act()}, 12);
  // Elements 3..9 of outer 2..14 are elements 5..11 of x.
  const Id inner = f.add(layers::Slice{outer, SliceOrBroadcast::slice(3, 9), f.act()}, 6);
  const Id c1 = f.add(layers::Concat{{inner, inner}, f.act(), {{0, 2}, {4, 6}}}, 4);
  const Id c2 = f.add(layers::Concat{{inner}, f.act(), {{1, 5}}}, 4);
  const Id user = f.add(layers::Pointwise{{inner, inner}, PointwiseOp::Add, f.act()}, 6);
  f.output({c1, c2, user}, 14);
  Gir g = f.gir;
  fuse_slices_into_concat(g);
  g.graph.prune();
  test_support::expect_same_meaning(f.gir, g, f.config());
  // Both concatenations now read the outer slice, offset by the inner start.
  const auto concats = of_kind(g, LayerDiscriminants::Concat);
  ASSERT_EQ(concats.size(), 2u);
  const Id outer_new = g.graph.id_at(outer.index);
  EXPECT_EQ(concats[0]->layer.get_if<layers::Concat>()->inputs, (std::vector<Id>{outer_new, outer_new}));
  // c1's {0,2} and {4,6} of `inner` become {3,5} and {7,9} of `outer` once inner's start, 3, is
  // added.
  EXPECT_EQ(concats[0]->layer.get_if<layers::Concat>()->slices,
            (std::vector<std::pair<std::size_t, std::size_t>>{{3, 5}, {7, 9}}));
  // c2's {1,5} becomes {4,8}.
  EXPECT_EQ(concats[1]->layer.get_if<layers::Concat>()->slices,
            (std::vector<std::pair<std::size_t, std::size_t>>{{4, 8}}));
  // The inner slice keeps its Pointwise user; a second run bypasses the outer one.
  EXPECT_EQ(of_kind(g, LayerDiscriminants::Slice).size(), 2u);
  Gir again = g;
  fuse_slices_into_concat(again);
  again.graph.prune();
  // x was added first, so after pruning it is still at index 0, and every Concat now reads it
  // directly.
  for (const Node* c : of_kind(again, LayerDiscriminants::Concat))
    EXPECT_EQ(c->layer.get_if<layers::Concat>()->inputs[0], again.graph.id_at(0));
  test_support::expect_same_meaning(f.gir, again, f.config());

  Gir allocated = f.gir;
  // Placing only the Pointwise user on a core is enough for this pass's guard to stop it.
  allocated.graph.nodes[user.index].core = GirCore::compute(0);
  EXPECT_STOP(fuse_slices_into_concat(allocated), "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
