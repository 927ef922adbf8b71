/*
 * Tests the pass that reconciles activation precisions and the pass that folds conversions of
 * constants. Each test builds a small GIR by hand and records what the evaluator gives for one
 * input step. It then runs the passes and compares a rendering of every node, and the evaluator's
 * result on the rewritten graph, against the expected values. The rendering shows node order,
 * activation ids and input indices directly.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/from_tir/add_activation_precision_conversion_nodes.h"
#include "quarn2_compiler_core/gir/model/test_evaluator.h"
#include "quarn2_compiler_core/gir/passes/2_products/constant_fold.h"

namespace quarn2_compiler_core::gir {
namespace {

using F = ActivationOutputFeatures;
using test_support::Evaluator;

// Nodes get an empty clamp and empty meta, and an unallocated core unless the test passes one;
// both passes stop on allocated cores.
Id add(Gir& g, Layer layer, OutputFeatures f, GirCore core = GirCore::unallocated()) {
  return g.graph.add_node(Node{std::move(layer), {}, std::move(f), core, {}});
}
GirActivationId act(std::uint64_t n) { return GirActivationId{n}; }

// One line per node in iteration order: its display, its output features, its activation id after
// '#' when the layer has one, then each input's index. For example "PW Add a3s #3 1 2" is an add
// with three single-precision elements and activation 3, reading nodes 1 and 2.
std::vector<std::string> texts(const Gir& g) {
  std::vector<std::string> out;
  for (auto [id, n] : g.graph.iter()) {
    std::string ins;
    for (Id i : n.input_ids()) ins += " " + std::to_string(i.index);
    const auto a = n.layer.activation();
    out.push_back(fmt::format("{} {}{}{}", n.display(), n.output_features.display(),
                              a ? fmt::format(" #{}", a->value) : "", ins));
  }
  return out;
}

// A half input feeds two single consumers, and single results feed a half Max and a weight write.
// One HalfToSingle serves all three reads of the input, including both Mul slots. The sum and the
// Mul result each get their own SingleToHalf. The MxV's weight input is not an activation and
// passes through untouched.
TEST(PrecisionConversions, OneConversionPerProducerAndTarget) {
  Gir g;
  const Id in = add(g, layers::Input{SliceOrBroadcast::slice(0, 3), 0, act(0)}, F::half(3), GirCore::input());
  const Id sq = add(g, layers::Pointwise{{in, in}, PointwiseOp::Mul, act(1)}, F::single(3));
  const Id sum = add(g, layers::Pointwise{{in, sq}, PointwiseOp::Add, act(2)}, F::single(3));
  const Id half = add(g, layers::Pointwise{{sum, sum}, PointwiseOp::Max, act(3)}, F::half(3));
  const Id ww = add(g, layers::WeightWrite{{sq}, {GirWeightId{0}}, DynamicWeightOrder::RowWise},
                    WeightOutputFeatures{{1, 3}}, GirCore::unneeded());
  g.weights.id_to_weights.emplace(GirWeightId{0},
                                  weights::WeightSlot::dynamic_weights({4, 3, 1, DynamicWeightOrder::RowWise}));
  const Id dyn = add(g, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(half, ww), {GirWeightId{0}}, {}, act(4)},
                     F::half(1));
  const Id out = add(g, layers::Output{0, {half, dyn}}, F::half(4), GirCore::unneeded());
  g.graph.set_input(in);
  g.graph.insert_output(out);
  g.inputs_metadata = {program::IOMetadata{{3}, {}, {}}};
  g.outputs_metadata = {program::IOMetadata{{4}, {}, {}}};

  // The evaluator's output on the original graph is the reference; the rewritten graph must give
  // the same values for the same step.
  Evaluator before(g, 4);
  const auto want = before.step({{1, -2, 3}});
  Gir r = add_activation_precision_conversion_nodes(g);
  // The conversion stands before its first consumer but takes its activation
  // id after that consumer's; the second single consumer shares it.
  EXPECT_EQ(texts(r), (std::vector<std::string>{
                          "Input a3h #0",
                          "HalfToSingle a3s #2 0",
                          "PW Mul a3s #1 1 1",
                          "PW Add a3s #3 1 2",
                          "SingleToHalf a3h #5 3",
                          "PW Max a3h #4 4 4",
                          "SingleToHalf a3h #6 2",
                          "WeightWrite w1x3 6",
                          "MxV W0 a1h #7 5 7",
                          "Output a4h 5 8",
                      }));
  EXPECT_EQ(Evaluator(r, 4).step({{1, -2, 3}}), want);
  EXPECT_EQ(r.graph.inputs.size(), 1u);
  EXPECT_EQ(r.graph[*r.graph.outputs.begin()].layer.kind(), LayerDiscriminants::Output);
  // The pass builds a fresh graph, so its generation differs from the input graph's.
  EXPECT_NE(r.graph.generation, g.graph.generation);
}

// Constant and Zeros are single and each feeds a half consumer. After folding, their conversions
// become half Constant and Zeros nodes, the constant keeping activation id 0. The single originals
// stay at indices 0 and 1 with no readers.
TEST(PrecisionConversions, ConstantsAreFolded) {
  Gir g;
  const Id c = add(g, layers::Constant{act(0), {1.5f, -2}}, F::single(2), GirCore::input());
  const Id z = add(g, layers::Zeros{2}, F::single(2), GirCore::unneeded());
  const Id in = add(g, layers::Input{SliceOrBroadcast::slice(0, 2), 0, act(1)}, F::half(2), GirCore::input());
  const Id a = add(g, layers::Pointwise{{in, c}, PointwiseOp::Add, act(2)}, F::half(2));
  const Id m = add(g, layers::Pointwise{{a, z}, PointwiseOp::Max, act(3)}, F::half(2));
  const Id out = add(g, layers::Output{0, {m}}, F::half(2), GirCore::unneeded());
  g.graph.set_input(in);
  g.graph.insert_output(out);
  g.inputs_metadata = {program::IOMetadata{{2}, {}, {}}};
  g.outputs_metadata = {program::IOMetadata{{2}, {}, {}}};
  const auto want = Evaluator(g, 4).step({{1, 1}});
  Gir r = fold_constant_precision_conversions(add_activation_precision_conversion_nodes(g));
  EXPECT_EQ(texts(r), (std::vector<std::string>{
                          "Constant a2s #0",
                          "Zeros a2s",
                          "Input a2h #1",
                          "Constant a2h #0",
                          "PW Add a2h #2 2 3",
                          "Zeros a2h",
                          "PW Max a2h #3 4 5",
                          "Output a2h 6",
                      }));
  EXPECT_EQ(Evaluator(r, 4).step({{1, 1}}), want);

  // A constant whose features are weights, not an activation, stops folding with an internal error
  // rather than being skipped.
  Gir bad;
  add(bad, layers::Zeros{2}, WeightOutputFeatures{{2, 2}});
  EXPECT_STOP(fold_constant_precision_conversions(bad), "internal compiler error: constant node should output an activation");
}

// One node with an allocated core makes both passes stop. An empty graph passes through both and
// only gains a new generation.
TEST(PrecisionConversions, RefusedAfterAllocationAndEmptyGraphs) {
  Gir g;
  add(g, layers::Zeros{2}, F::single(2), GirCore::compute(0));
  EXPECT_STOP(add_activation_precision_conversion_nodes(g), "Transformation should not be run after allocation");
  EXPECT_STOP(fold_constant_precision_conversions(g), "Transformation should not be run after allocation");
  Gir empty;
  const auto generation = empty.graph.generation;
  Gir r = fold_constant_precision_conversions(add_activation_precision_conversion_nodes(empty));
  EXPECT_TRUE(r.graph.empty());
  EXPECT_NE(r.graph.generation, generation);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
