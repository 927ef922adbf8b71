/*
 * Tests insert_weight_write_dependencies, which makes a weight write wait for the products still
 * reading the weight it replaces. Each case builds a graph, runs the pass on a copy, compares the
 * exact structure string, and checks that both graphs compute the same. The expected strings show
 * the waits as Noops that read a write row and the old weight's products, with the write moved
 * after them. Sums that take in such a product through a state are rewritten into Pointwise
 * additions. Separate tests cover the clamp of a widened Noop and the two ways the pass stops.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/model/test_dynamic_weights.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {
namespace {

using namespace test_support;  // NOLINT(google-build-using-namespace)

constexpr std::size_t kBlockLen = 4;

Id plus(GirFixture& f, Id a, Id b) { return f.add(layers::Pointwise{{a, b}, PointwiseOp::Add, f.act()}, 4); }

// `product`'s value one timestep back, stored under `tag`.
Id held(GirFixture& f, Id product, std::uint64_t tag) {
  // Callers here pick a tag other than 0, because delayed_product takes tag 0 for the weight.
  sink(f, product, tag);
  return prev(f, tag, 1, f.gir.graph[product].output_features);
}

// Writes `rows` into a weight that is stored and read back one timestep
// later by a product of `buffer`; gives the product.
Id delayed_product(GirFixture& f, Id buffer, std::vector<Id> rows) {
  // Always stores the weight under tag 0, so each fixture here builds at most one such product.
  const Id w = weight_write(f, std::move(rows));
  sink(f, w, 0);
  return dynamic_mxv(f, buffer, prev(f, 0, 1, f.gir.graph[w].output_features), slot_of(f, w));
}

TEST(WeightWriteDependencies, WritesWaitForTheProductsOfTheOldWeight) {
  const struct {
    const char* name;
    std::function<void(GirFixture&)> build;
    const char* want;
  } cases[] = {
      {"no dynamic weights: same order, dead nodes pruned",
       [](GirFixture& f) {
         const Id x = f.input(4);
         // This Add has no reader and is pruned; the remaining nodes keep their order.
         plus(f, x, x);
         f.output({plus(f, x, x)}, 4);
       },
       "Input[] | Pointwise[0,0] | Output[1]"},
      {"a product reading its write directly waits for nothing",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id w = weight_write(f, {plus(f, x, x)});
         f.output({dynamic_mxv(f, x, w, slot_of(f, w))}, 1);
       },
       "Input[] | Pointwise[0,0] | WeightWrite[1] | MxV[0,2] | Output[3]"},
      {"the write of the next weight waits for the product of the current one",
       [](GirFixture& f) {
         const Id x = f.input(4);
         // Traced: the Noop at 5 reads the row (1) and the old weight's product (3), so the write
         // and its sink follow the product at the end of the graph.
         f.output({delayed_product(f, x, {plus(f, x, x)})}, 1);
       },
       "Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,2] | Output[3] | Noop[1,3] | WeightWrite[5] | "
       "TimestepSink[6]"},
      {"a producer computed from the product already waits for it",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id one = f.add(layers::Slice{x, SliceOrBroadcast::slice(0, 1), f.act()}, 1);
         const Id p = prev(f, 0, 1, WeightOutputFeatures{{4, 1}});
         const GirWeightId slot = f.gir.weights.next_id();
         // The product m feeds the row written next, so it already comes before the write and no
         // Noop is added.
         const Id m = f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(one, p), {slot}, {}, f.act()}, 4);
         const Id w = weight_write(f, {plus(f, m, x)}, DynamicWeightOrder::ColWise);
         ASSERT_EQ(slot_of(f, w), slot);
         sink(f, w, 0);
         f.output({m}, 4);
       },
       "Input[] | Slice[0] | PreviousTimestep[] | MxV[1,2] | Pointwise[3,0] | WeightWrite[4] | TimestepSink[5] | "
       "Output[3]"},
      {"every edge into a view on the weight path waits, other edges do not",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id y = f.input(8);
         // Traced: s1 and s2 reach the write only through the concat, so each gets a Noop waiting
         // for the product (9, 10). The Add of s1 and x, which lies off the weight path, still
         // reads s1 (2) directly.
         const Id s1 = plus(f, x, x), s2 = plus(f, s1, x);
         const Id both = f.add(layers::BlockAlignedConcat{{s1, s2}}, 8);
         f.output({delayed_product(f, y, {both})}, 1);
         f.output({plus(f, s1, x)}, 4);
       },
       "Input[] | Input[] | Pointwise[0,0] | Pointwise[2,0] | PreviousTimestep[] | MxV[1,4] | Output[5] | "
       "Pointwise[2,0] | Output[7] | Noop[2,5] | Noop[3,5] | BlockAlignedConcat[9,10] | WeightWrite[11] | "
       "TimestepSink[12]"},
      {"a Noop producer is widened, not wrapped",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id s = plus(f, x, x);
         // The copy of n0 becomes Noop[1,0,3]: its own inputs come first, then the product, and no
         // second Noop is added.
         const Id n0 = f.add(layers::Noop{{s, x}, f.act()}, 4, NodeClamp{-1.0f, 1.0f});
         f.output({delayed_product(f, x, {n0})}, 1);
       },
       "Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,2] | Output[3] | Noop[1,0,3] | WeightWrite[5] | "
       "TimestepSink[6]"},
      {"a Sum is a producer of its own",
       [](GirFixture& f) {
         RandomValues v;
         const Id x = f.input(4);
         // The wait goes on the Sum (3), not on the MxVs it adds.
         const Id s = f.add(layers::Sum{{f.mxv(x, v.matrix(4, 4)), f.mxv(x, v.matrix(4, 4))}, f.act(), {}, {}}, 4);
         f.output({delayed_product(f, x, {s})}, 1);
       },
       "Input[] | MxV[0] | MxV[0] | Sum[1,2] | PreviousTimestep[] | MxV[0,4] | Output[5] | Noop[3,5] | "
       "WeightWrite[7] | TimestepSink[8]"},
      // A Sum takes in a state's product at the end of the timestep before,
      // after its own accumulation: nothing could wait for that product, so
      // its value is kept in the state and added after the Sum.
      {"a product summed through a state is added after the Sum and waited for",
       [](GirFixture& f) {
         RandomValues v;
         const Id x = f.input(4);
         // Traced: the Sum, left with one MxV, becomes Pointwise[6,5], the MxV plus the state. The
         // write waits for the product (3).
         const Id d = held(f, delayed_product(f, x, {plus(f, x, x)}), 1);
         f.output({f.add(layers::Sum{{f.mxv(x, v.matrix(1, 4)), d}, f.act(), {}, {}}, 1)}, 1);
       },
       "Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,2] | TimestepSink[3] | PreviousTimestep[] | MxV[0] | "
       "Pointwise[6,5] | Output[7] | Noop[1,3] | WeightWrite[9] | TimestepSink[10]"},
      {"the Sum of the other products stays",
       [](GirFixture& f) {
         RandomValues v;
         const Id x = f.input(4);
         const Id d = held(f, delayed_product(f, x, {plus(f, x, x)}), 1);
         // The two remaining MxVs keep a Sum (8), and the state is added after it.
         f.output({f.add(layers::Sum{{f.mxv(x, v.matrix(1, 4)), d, f.mxv(x, v.matrix(1, 4))}, f.act(), {}, {}}, 1)},
                  1);
       },
       "Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,2] | TimestepSink[3] | PreviousTimestep[] | MxV[0] | "
       "MxV[0] | Sum[6,7] | Pointwise[8,5] | Output[9] | Noop[1,3] | WeightWrite[11] | TimestepSink[12]"},
      {"a Sum of two such states, products of one weight, becomes their addition",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id y = f.input(4);
         const Id w = weight_write(f, {plus(f, x, x)});
         sink(f, w, 0);
         const Id old = prev(f, 0, 1, f.gir.graph[w].output_features);
         const Id d1 = held(f, dynamic_mxv(f, x, old, slot_of(f, w)), 1);
         const Id d2 = held(f, dynamic_mxv(f, y, old, slot_of(f, w)), 2);
         // With no MxV left, the first state starts the chain, giving Pointwise[6,9]. One Noop
         // waits for both products (4, 7).
         f.output({f.add(layers::Sum{{d1, d2}, f.act(), {}, {}}, 1)}, 1);
       },
       "Input[] | Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,3] | TimestepSink[4] | PreviousTimestep[] | "
       "MxV[1,3] | TimestepSink[7] | PreviousTimestep[] | Pointwise[6,9] | Output[10] | Noop[2,4,7] | WeightWrite[12] | "
       "TimestepSink[13]"},
      // Read directly beside a product of the new weight, the product of the
      // old one would have the write wait for a Sum that reads the write: it
      // is added after the Sum alone, and the write waits for it.
      {"a product of the old weight summed with one of the new is added after",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id w = weight_write(f, {plus(f, x, x)});
         sink(f, w, 0);
         const Id old = dynamic_mxv(f, x, prev(f, 0, 1, f.gir.graph[w].output_features), slot_of(f, w));
         // Traced: the old product (3) is taken out of the Sum and the write waits for it through
         // Noop 4. The new product (7) plus the old one gives Pointwise[7,3].
         f.output({f.add(layers::Sum{{dynamic_mxv(f, x, w, slot_of(f, w)), old}, f.act(), {}, {}}, 1)}, 1);
       },
       "Input[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,2] | Noop[1,3] | WeightWrite[4] | TimestepSink[5] | "
       "MxV[0,5] | Pointwise[7,3] | Output[8]"},
      {"a product whose weight is written in its own timestep stays in the Sum",
       [](GirFixture& f) {
         RandomValues v;
         const Id x = f.input(4);
         const Id w = weight_write(f, {plus(f, x, x)});
         const Id d = held(f, dynamic_mxv(f, x, w, slot_of(f, w)), 1);
         // The product reads the write of its own step, so there is nothing to wait for and
         // Sum[6,5] stays.
         f.output({f.add(layers::Sum{{f.mxv(x, v.matrix(1, 4)), d}, f.act(), {}, {}}, 1)}, 1);
       },
       "Input[] | Pointwise[0,0] | WeightWrite[1] | MxV[0,2] | TimestepSink[3] | PreviousTimestep[] | MxV[0] | Sum[6,5] | "
       "Output[7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f(kBlockLen);
    c.build(f);
    // A copy, so the original stays available for expect_same_meaning.
    Gir after = f.gir;
    insert_weight_write_dependencies(after, kBlockLen);
    EXPECT_EQ(structure(after), c.want);
    expect_same_meaning(f.gir, after, f.config(), 5);
  }
}

TEST(WeightWriteDependencies, ClampOfAWidenedNoopStays) {
  GirFixture f(kBlockLen);
  const Id x = f.input(4);
  const Id n0 = f.add(layers::Noop{{plus(f, x, x), x}, f.act()}, 4, NodeClamp{-1.0f, 1.0f});
  f.output({delayed_product(f, x, {n0})}, 1);
  insert_weight_write_dependencies(f.gir, kBlockLen);
  // Node 5 is the widened Noop, as in the Noop case's expected string.
  const Node& widened = f.gir.graph.nodes.at(5);
  ASSERT_EQ(widened.layer.kind(), LayerDiscriminants::Noop) << structure(f.gir);
  EXPECT_EQ(widened.clamp, (NodeClamp{-1.0f, 1.0f}));
}

TEST(WeightWriteDependencies, Failures) {
  // The product reads the view that would have to wait for it.
  GirFixture cycle(kBlockLen);
  const Id x = cycle.input(4);
  // The product's buffer is the concat it would have to wait for, so no node can be placed and the
  // pass stops.
  const Id both = cycle.add(layers::BlockAlignedConcat{{plus(cycle, x, x), x}}, 8);
  cycle.output({delayed_product(cycle, both, {both})}, 1);
  EXPECT_STOP(insert_weight_write_dependencies(cycle.gir, kBlockLen),
              "internal compiler error: couldn't insert dependencies for WeightWrite inputs");

  GirFixture placed(kBlockLen);
  const Id y = placed.input(4);
  placed.output({delayed_product(placed, y, {plus(placed, y, y)})}, 1);
  // Setting a core on a single node is enough for the pass to refuse.
  placed.gir.graph.nodes[1].core = GirCore::compute(0);
  EXPECT_STOP(insert_weight_write_dependencies(placed.gir, kBlockLen),
              "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
