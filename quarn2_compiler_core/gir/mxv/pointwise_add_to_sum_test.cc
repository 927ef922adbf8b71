/*
 * Runs pointwise_add_to_sum over a table of cases. Each case builds two addends on one 4-feature
 * model input and joins them with a Pointwise op that carries a clamp and a core partition. The
 * pass runs on a copy, which must keep the same meaning. The op must become a Sum exactly when the
 * case expects it. When it does, the test compares the Sum's inputs, clamp and meta with the
 * original, checks that the Sum has no bias or lstm post-op of its own, and checks that a bias on
 * the first product stays on that product. A second test expects the pass to stop on a graph with
 * a placed node.
 */
#include "quarn2_compiler_core/gir/mxv/pointwise_add_to_sum.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::mxv {
namespace {

using test_support::GirFixture;
using test_support::RandomValues;

struct Built {
  // Kept in the order the Pointwise op reads them, which is also the order the Sum must list them.
  Id a, b;  // the addends
};

// The state of the product `producer`, read `back` steps later.
Id state_of(GirFixture& f, Id producer, std::size_t back) {
  // Every call adds nodes, so taking the node count as the tag gives each call its own tag.
  const GirStatefulTensorTag tag{f.gir.graph.nodes.size()};
  const Id previous = f.add(layers::PreviousTimestep{back, tag}, 4);
  // The sink stores `producer` under the same tag, with `back` zero-filled 4-feature initial
  // values.
  f.add(layers::TimestepSink{producer, tag, std::vector<InitialValues>(back, ActivationInitialValues::zeros(4))}, 4);
  return previous;
}

// One scenario: how to build the addends, the op that joins them, and whether the pass must turn
// that op into a Sum.
struct Case {
  const char* name;
  std::function<Built(GirFixture&, Id x, RandomValues&)> addends;
  PointwiseOp op;
  bool becomes_sum;
};

const Case kCases[] = {
    {"two products, one with a bias",
     [](GirFixture& f, Id x, RandomValues& v) {
       return Built{f.mxv(x, v.matrix(4, 4), f.bias({1, 2, 3, 4})), f.mxv(x, v.matrix(4, 4))};
     },
     PointwiseOp::Add, true},
    {"second product read elsewhere",
     [](GirFixture& f, Id x, RandomValues& v) {
       // `b` also feeds a model output, so the Add is not its only user.
       const Id b = f.mxv(x, v.matrix(4, 4));
       f.output({b}, 4);
       return Built{f.mxv(x, v.matrix(4, 4)), b};
     },
     PointwiseOp::Add, false},
    {"first product clamped",
     [](GirFixture& f, Id x, RandomValues& v) {
       // This case clamps the first product, and the Add is expected to stay.
       const Id a = f.add(layers::MxV{MxVMode::standard_buffer_only(x), f.weight(v.matrix(4, 4)), {}, f.act()}, 4,
                          NodeClamp{-1.0f, 1.0f});
       return Built{a, f.mxv(x, v.matrix(4, 4))};
     },
     PointwiseOp::Add, false},
    {"a product and the state of another, one step back",
     [](GirFixture& f, Id x, RandomValues& v) {
       // A one-step state with a single reader is summable, but the two-step state in the next
       // case is not.
       return Built{f.mxv(x, v.matrix(4, 4)), state_of(f, f.mxv(x, v.matrix(4, 4)), 1)};
     },
     PointwiseOp::Add, true},
    {"state two steps back",
     [](GirFixture& f, Id x, RandomValues& v) {
       return Built{f.mxv(x, v.matrix(4, 4)), state_of(f, f.mxv(x, v.matrix(4, 4)), 2)};
     },
     PointwiseOp::Add, false},
    // The accumulation would add the product once.
    {"one product added to itself",
     [](GirFixture& f, Id x, RandomValues& v) {
       // Both addends are the same product, which must stay a pointwise addition.
       const Id a = f.mxv(x, v.matrix(4, 4));
       return Built{a, a};
     },
     PointwiseOp::Add, false},
    {"two reads of the state of one product",
     [](GirFixture& f, Id x, RandomValues& v) {
       const Id a = state_of(f, f.mxv(x, v.matrix(4, 4)), 1);
       // Copying the layer makes a second PreviousTimestep on the same tag, so the tag has two
       // readers.
       return Built{a, f.add(f.gir.graph[a].layer, 4)};
     },
     PointwiseOp::Add, false},
    // A summed state is stored with the Sum's other addends and bias in it,
    // so nothing else may read it.
    {"the state of a product, also read by the other addend",
     [](GirFixture& f, Id x, RandomValues& v) {
       const Id a = state_of(f, f.mxv(x, v.matrix(4, 4)), 1);
       // The state also feeds the other addend's product, so it has two users.
       return Built{a, f.mxv(a, v.matrix(4, 4))};
     },
     PointwiseOp::Add, false},
    {"the state of a product, also a model output",
     [](GirFixture& f, Id x, RandomValues& v) {
       const Id a = state_of(f, f.mxv(x, v.matrix(4, 4)), 1);
       f.output({a}, 4);
       return Built{f.mxv(x, v.matrix(4, 4)), a};
     },
     PointwiseOp::Add, false},
    {"the state of a product, read again by another node",
     [](GirFixture& f, Id x, RandomValues& v) {
       const Id a = state_of(f, f.mxv(x, v.matrix(4, 4)), 1);
       // Here `a` itself has one user, but a second read of its tag feeds an output, so the tag
       // has two readers.
       f.output({f.add(f.gir.graph[a].layer, 4)}, 4);
       return Built{f.mxv(x, v.matrix(4, 4)), a};
     },
     PointwiseOp::Add, false},
    {"a model input",
     [](GirFixture& f, Id x, RandomValues& v) { return Built{f.mxv(x, v.matrix(4, 4)), x}; }, PointwiseOp::Add, false},
    {"subtraction", [](GirFixture& f, Id x, RandomValues& v) { return Built{f.mxv(x, v.matrix(4, 4)), f.mxv(x, v.matrix(4, 4))}; },
     PointwiseOp::Sub, false},
    {"multiplication", [](GirFixture& f, Id x, RandomValues& v) { return Built{f.mxv(x, v.matrix(4, 4)), f.mxv(x, v.matrix(4, 4))}; },
     PointwiseOp::Mul, false},
};

TEST(PointwiseAddToSum, Cases) {
  for (const Case& c : kCases) {
    GirFixture f;
    RandomValues v;
    const Id x = f.input(4);
    const Built in = c.addends(f, x, v);
    const NodeClamp clamp{-3.0f, 3.0f};
    // The clamp and the core partition let the checks below confirm that both carry over to the
    // Sum.
    const Id add = f.add(layers::Pointwise{{in.a, in.b}, c.op, f.act()}, 4, clamp);
    f.gir.graph.index_mut(add).meta.core_partition = std::vector<std::size_t>{1, 2};
    f.output({add}, 4);
    Gir g = f.gir;
    pointwise_add_to_sum(g);
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);

    // Equal node counts mean the pass added and dropped nothing, so the op keeps its index and can
    // be found at add.index.
    ASSERT_EQ(g.graph.nodes.size(), f.gir.graph.nodes.size()) << c.name;
    const Node& rewritten = g.graph.nodes[add.index];
    const auto* sum = rewritten.layer.get_if<layers::Sum>();
    EXPECT_EQ(sum != nullptr, c.becomes_sum) << c.name;
    if (sum == nullptr) continue;
    // The addends are compared by index, mapped to the rebuilt graph's Ids.
    EXPECT_EQ(sum->inputs, (std::vector<Id>{g.graph.id_at(in.a.index), g.graph.id_at(in.b.index)})) << c.name;
    EXPECT_FALSE(sum->bias) << c.name;
    EXPECT_FALSE(sum->lstm_post_op) << c.name;
    EXPECT_EQ(rewritten.clamp, clamp) << c.name;
    EXPECT_EQ(rewritten.meta, f.gir.graph[add].meta) << c.name;
    // A product's bias stays with the product.
    EXPECT_EQ(g.graph[sum->inputs[0]].layer.bias().has_value(), f.gir.graph[in.a].layer.bias().has_value()) << c.name;
  }
}

TEST(PointwiseAddToSum, RefusesAllocatedGraphs) {
  GirFixture f;
  const Id x = f.input(4);
  // Placing one node on a core is enough for the graph to count as allocated.
  f.gir.graph.index_mut(x).core = GirCore::compute(0);
  EXPECT_STOP(pointwise_add_to_sum(f.gir), "internal compiler error: transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::mxv
