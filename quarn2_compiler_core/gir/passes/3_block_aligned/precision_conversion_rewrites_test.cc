// Narrowing conversions pushed below concatenations, inverse conversion
// pairs cancelled.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/cancel_inverse_precision_conversions.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_half_to_single_through_concat.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::describe;
using test_support::GirFixture;

// Stands for an absent bound when clamps are written inline.
constexpr std::optional<float> none = std::nullopt;

// Converts x to half precision, keeping its element count.
Id narrow(GirFixture& f, Id x, NodeClamp clamp = {}) {
  const std::size_t n = f.gir.graph[x].output_features.unwrap_activation().num_elements;
  return f.add(layers::SingleToHalf{x, f.act()}, AF::half(n), clamp);
}
Id widen(GirFixture& f, Id x, NodeClamp clamp = {}) {
  const std::size_t n = f.gir.graph[x].output_features.unwrap_activation().num_elements;
  return f.add(layers::HalfToSingle{x, f.act()}, AF::single(n), clamp);
}
// a and b have 4 elements each; the Concat takes 0..4 of a and 1..3 of b, so it has 4 + 2 = 6
// single elements.
Id concat(GirFixture& f, Id a, Id b, NodeClamp clamp = {}) {
  return f.add(layers::Concat{{a, b}, f.act(), {{0, 4}, {1, 3}}}, AF::single(6), clamp);
}

// want holds the describe() lines of the graph after the pass, one per node in order.
struct Case {
  const char* name;
  std::function<void(GirFixture&)> build;
  std::vector<std::string> want;
};

// The pass runs on a copy and must give the same outputs as the original fixture graph.
Gir rewritten(const GirFixture& f, void (*pass)(Gir&)) {
  Gir g = f.gir;
  pass(g);
  test_support::expect_same_meaning(f.gir, g, f.config(), 2);
  return g;
}

// In each case a SingleToHalf that reads a Concat is moved onto the Concat's inputs, and the
// Concat is rebuilt in half precision.
const Case kPushCases[] = {
    {"a conversion of a concatenation converts each part",
     [](GirFixture& f) {
       const Id a = f.input(4, AF::Kind::Single), b = f.input(4, AF::Kind::Single);
       f.output({narrow(f, concat(f, a, b))}, 6);
     },
     {"Input Slice { start: 0, end: 4 } a4s", "Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 0 a4h",
      "SingleToHalf 1 a4h", "Concat 2 3 a6h", "Output 4 a6h"}},
    {"a concatenation read elsewhere stays",
     [](GirFixture& f) {
       const Id a = f.input(4, AF::Kind::Single), b = f.input(4, AF::Kind::Single);
       const Id c = concat(f, a, b);
       // The single-precision Concat is also an output, so it stays and a half-precision copy is
       // added next to it.
       f.output({narrow(f, c), c}, 12);
     },
     {"Input Slice { start: 0, end: 4 } a4s", "Input Slice { start: 0, end: 4 } a4s", "Concat 0 1 a6s",
      "SingleToHalf 0 a4h", "SingleToHalf 1 a4h", "Concat 3 4 a6h", "Output 5 2 a12h"}},
    {"the parts take the combined clamp",
     [](GirFixture& f) {
       const Id a = f.input(4, AF::Kind::Single), b = f.input(4, AF::Kind::Single);
       // The clamps [-1, 4] and [0, 6] compose to [0, 4] on each part's conversion.
       f.output({narrow(f, concat(f, a, b, {-1, 4}), {0, 6})}, 6);
     },
     {"Input Slice { start: 0, end: 4 } a4s", "Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 0 a4h [0, 4]",
      "SingleToHalf 1 a4h [0, 4]", "Concat 2 3 a6h", "Output 4 a6h"}},
    {"disjoint clamps pin to the outer bound",
     [](GirFixture& f) {
       const Id a = f.input(4, AF::Kind::Single), b = f.input(4, AF::Kind::Single);
       // At most 3, then at least 5, leaves no overlap; the expected result pins both bounds to 5.
       f.output({narrow(f, concat(f, a, b, {none, 3}), {5, none})}, 6);
     },
     {"Input Slice { start: 0, end: 4 } a4s", "Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 0 a4h [5, 5]",
      "SingleToHalf 1 a4h [5, 5]", "Concat 2 3 a6h", "Output 4 a6h"}},
    {"a conversion of a just-rewritten concatenation is pushed too",
     [](GirFixture& f) {
       const Id a = f.input(4, AF::Kind::Single), b = f.input(4, AF::Kind::Single);
       // The inner conversion is pushed first, and the outer one, which now reads the rewritten
       // Concat, is pushed onto each new part.
       f.output({narrow(f, narrow(f, concat(f, a, b)))}, 6);
     },
     {"Input Slice { start: 0, end: 4 } a4s", "Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 0 a4h",
      "SingleToHalf 1 a4h", "SingleToHalf 2 a4h", "SingleToHalf 3 a4h", "Concat 4 5 a6h", "Output 6 a6h"}},
    {"other conversions are copied",
     [](GirFixture& f) {
       const Id a = f.input(4), b = f.input(4);
       // A widening conversion of a Concat and a narrowing conversion that reads no Concat both
       // stay as they are.
       const Id halves = f.add(layers::Concat{{a, b}, f.act(), {{0, 4}, {0, 4}}}, 8);
       f.output({widen(f, halves), narrow(f, f.input(4, AF::Kind::Single))}, 12);
     },
     {"Input Slice { start: 0, end: 4 } a4h", "Input Slice { start: 0, end: 4 } a4h", "Concat 0 1 a8h",
      "HalfToSingle 2 a8s", "Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 4 a4h", "Output 3 5 a12h"}},
};

// Each case's graph after `pass`, whose meaning must be kept.
void expect_cases(std::span<const Case> cases, void (*pass)(Gir&)) {
  for (const Case& c : cases) {
    GirFixture f;
    c.build(f);
    EXPECT_EQ(describe(rewritten(f, pass)), c.want) << c.name;
  }
}

TEST(PushHalfToSingleThroughConcat, Cases) { expect_cases(kPushCases, push_half_to_single_through_concat); }

// The weight write's output is not an activation, so the Concat stops the pass; afterwards one
// allocated core trips the allocation guard.
TEST(PushHalfToSingleThroughConcat, Failures) {
  GirFixture f;
  const Id x = f.input(4, AF::Kind::Single);
  f.gir.weights.id_to_weights.emplace(GirWeightId{9},
                                      weights::WeightSlot::dynamic_weights({4, 4, 1, DynamicWeightOrder::RowWise}));
  const Id ww = f.add(layers::WeightWrite{{x}, {GirWeightId{9}}, DynamicWeightOrder::RowWise}, WeightOutputFeatures{{1, 4}});
  const Id c = f.add(layers::Concat{{x, ww}, f.act(), {{0, 4}, {0, 4}}}, AF::single(8));
  f.output({narrow(f, c)}, 8);
  Gir g = f.gir;
  EXPECT_STOP(push_half_to_single_through_concat(g), "internal compiler error: inputs to Concat should be activations");
  f.gir.graph.index_mut(x).core = GirCore::compute(0);
  EXPECT_STOP(push_half_to_single_through_concat(f.gir), "Transformation should not be run after allocation");
}

// Pairs of conversions in opposite directions are removed, leaving behind at most a Noop that
// carries their clamp.
const Case kCancelCases[] = {
    {"f32 to bf16 to f32: users read the f32 value",
     [](GirFixture& f) { f.output({widen(f, narrow(f, f.input(4, AF::Kind::Single)))}, 4); },
     {"Input Slice { start: 0, end: 4 } a4s", "Output 0 a4h"}},
    {"bf16 to f32 to bf16: users read the bf16 value",
     [](GirFixture& f) {
       const Id x = f.input(4);
       // After cancelling, both operands of the Sub read x, as "PW Sub 0 0" shows.
       f.output({f.add(layers::Pointwise{{narrow(f, widen(f, x)), x}, PointwiseOp::Sub, f.act()}, 4)}, 4);
     },
     {"Input Slice { start: 0, end: 4 } a4h", "PW Sub 0 0 a4h", "Output 1 a4h"}},
    {"a clamp survives on a no-op where the value's producer cannot clamp",
     [](GirFixture& f) { f.output({widen(f, narrow(f, f.input(4, AF::Kind::Single), {0, 10}), {2, 12})}, 4); },
     {"Input Slice { start: 0, end: 4 } a4s", "Noop 0 a4s [2, 10]", "Output 1 a4h"}},
    {"a clamp on the inner conversion only",
     [](GirFixture& f) { f.output({narrow(f, widen(f, f.input(4), {7, 9}))}, 4); },
     {"Input Slice { start: 0, end: 4 } a4h", "Noop 0 a4h [7, 9]", "Output 1 a4h"}},
    {"the no-op's clamp folds into a producer that can clamp",
     [](GirFixture& f) {
       const Id x = f.input(4);
       // The producer's at most 3 composed with the outer [5, 9] gives [5, 5], and fusing the
       // no-ops moves this clamp onto the Mul.
       const Id p = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4, {none, 3});
       f.output({narrow(f, widen(f, p), {5, 9})}, 4);
     },
     {"Input Slice { start: 0, end: 4 } a4h", "PW Mul 0 0 a4h [5, 5]", "Output 1 a4h"}},
    {"of three conversions the lower pair cancels",
     [](GirFixture& f) { f.output({narrow(f, widen(f, narrow(f, f.input(4, AF::Kind::Single))))}, 4); },
     {"Input Slice { start: 0, end: 4 } a4s", "SingleToHalf 0 a4h", "Output 1 a4h"}},
    {"two conversions the same way stay",
     [](GirFixture& f) { f.output({widen(f, widen(f, f.input(4)))}, 4); },
     {"Input Slice { start: 0, end: 4 } a4h", "HalfToSingle 0 a4s", "HalfToSingle 1 a4s", "Output 2 a4h"}},
};

TEST(CancelInversePrecisionConversions, Cases) { expect_cases(kCancelCases, cancel_inverse_precision_conversions); }

// The Noop left by a clamped pair takes the outer node's single-precision features and the union
// of both partitions, {2} with {1, 2}.
TEST(CancelInversePrecisionConversions, NoopTakesBothMetasAndTheOuterFeatures) {
  GirFixture f;
  const Id x = f.input(4, AF::Kind::Single);
  const Id inner = narrow(f, x, {0, 1});
  const Id outer = widen(f, inner);
  f.gir.graph.index_mut(inner).meta.core_partition = std::vector<std::size_t>{2};
  f.gir.graph.index_mut(outer).meta.core_partition = std::vector<std::size_t>{1, 2};
  f.output({outer}, 4);
  const Gir g = rewritten(f, cancel_inverse_precision_conversions);
  // Three nodes remain: the input, the Noop and the output.
  ASSERT_EQ(g.graph.nodes.size(), 3u);
  const Node& noop = g.graph.nodes[1];
  EXPECT_EQ(noop.layer.kind(), LayerDiscriminants::Noop);
  EXPECT_EQ(noop.meta.core_partition, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(noop.output_features, OutputFeatures(AF::single(4)));
  EXPECT_EQ(noop.core, GirCore::unallocated());
  // Giving a core to any node, here the input, makes the pass stop.
  f.gir.graph.index_mut(x).core = GirCore::compute(3);
  EXPECT_STOP(cancel_inverse_precision_conversions(f.gir), "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
