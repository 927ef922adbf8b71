/*
 * Tests assert_consistent_precisions on graphs built with TestGir. The table cases rely on the
 * loop to fill input metadata from their Input nodes, so that only the fault the case intends can
 * stop. Each case either passes or stops with a message containing its expected text. The second
 * test checks model inputs and outputs against their metadata.
 */
#include "quarn2_compiler_core/gir/lints/lint_precision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using P = precision::ActivationPrecision;

// The 8 by 8 weight features serve both WeightWrite outputs and weight-carrying states.
WeightOutputFeatures weight() { return WeightOutputFeatures{{8, 8}}; }

struct Case {
  std::string name;
  std::function<void(TestGir&)> build;
  // Otherwise this holds text that the stop message must contain.
  std::string stop;  // empty: passes
};

TEST(PrecisionLint, Table) {
  const std::vector<Case> cases = {
      {"empty graph", [](TestGir&) {}, ""},
      {"pointwise of half and single",
       [](TestGir& t) {
         const Id a = t.input(F::half(8)), b = t.input(F::single(8));
         t.add(layers::Pointwise{{a, b}, PointwiseOp::Add, t.act()}, F::single(8));
       },
       "inconsistent precision"},
      {"pointwise of two singles",
       [](TestGir& t) {
         const Id a = t.input(F::single(8)), b = t.input(F::single(8));
         t.add(layers::Pointwise{{a, b}, PointwiseOp::Add, t.act()}, F::single(8));
       },
       ""},
      {"pointwise output differs from its inputs",
       [](TestGir& t) {
         const Id a = t.input(F::single(8));
         t.add(layers::Pointwise{{a, a}, PointwiseOp::Add, t.act()}, F::half(8));
       },
       "inconsistent precision"},
      {"concat without inputs", [](TestGir& t) { t.add(layers::Concat{{}, t.act(), {}}, F::half(8)); },
       "Node should have at least one input"},
      {"noop without inputs", [](TestGir& t) { t.add(layers::Noop{{}, t.act()}, F::half(8)); },
       "Node should have at least one input"},
      {"sum without inputs checks only its output",
       [](TestGir& t) { t.add(layers::Sum{{}, t.act(), {}, {}}, F::half(8)); }, ""},
      {"sum of single inputs",
       [](TestGir& t) {
         const Id a = t.input(F::single(8));
         t.add(layers::Sum{{a}, t.act(), {}, {}}, F::half(8));
       },
       "inconsistent precision"},
      {"noop ordering edge on a weight",
       [](TestGir& t) {
         const Id a = t.input(F::half(8));
         // The WeightWrite outputs a weight, so its use as a Noop input stops before any precision
         // is compared.
         const Id w = t.add(layers::WeightWrite{{a}, {GirWeightId{0}}, DynamicWeightOrder::ColWise}, weight());
         t.add(layers::Noop{{a, w}, t.act()}, F::half(8));
       },
       "called unwrap_activation on something that isn't an activation"},
      {"mxv of a single input",
       [](TestGir& t) { t.mxv(t.input(F::single(8))); }, "inconsistent precision"},
      {"mxv dynamic weight input is an activation",
       [](TestGir& t) {
         const Id a = t.input(F::half(8));
         // a is both the product's input and its dynamic weight, so the weight-kind check stops.
         t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(a, a), {GirWeightId{0}}, {}, t.act()},
               F::half(8));
       },
       "should output a weight"},
      {"weight state then activation sink",
       [](TestGir& t) {
         t.prev(3, 1, weight());
         // Tag 3 is first recorded as Weight by the reader, so the activation sink mismatches. The
         // next case reverses the order to show that order does not matter.
         t.sink(t.input(F::half(8)), 3);
       },
       "stateful tensor"},
      {"activation sink then weight state",
       [](TestGir& t) {
         t.sink(t.input(F::half(8)), 3);
         t.prev(3, 1, weight());
       },
       "stateful tensor"},
      {"single state matching its sink",
       [](TestGir& t) {
         t.prev(3, 1, F::single(8));
         t.sink(t.input(F::single(8)), 3);
       },
       ""},
      {"half to single",
       [](TestGir& t) { t.add(layers::HalfToSingle{t.input(F::half(8)), t.act()}, F::single(8)); }, ""},
      {"half to single of a single",
       [](TestGir& t) { t.add(layers::HalfToSingle{t.input(F::single(8)), t.act()}, F::single(8)); },
       "inconsistent precision"},
      {"single to half giving single",
       [](TestGir& t) { t.add(layers::SingleToHalf{t.input(F::single(8)), t.act()}, F::single(8)); },
       "inconsistent precision"},
      {"weight write of a single",
       [](TestGir& t) {
         t.add(layers::WeightWrite{{t.input(F::single(8))}, {GirWeightId{0}}, DynamicWeightOrder::RowWise}, weight());
       },
       "inconsistent precision"},
      {"constants and zeros of any precision",
       [](TestGir& t) {
         t.add(layers::Constant{t.act(), std::vector<float>(8, 1.0f)}, F::single(8));
         t.add(layers::Zeros{8}, F::single(8));
         t.add(layers::Zeros{8}, F::half(8));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGir t;
    // Inputs of the fixture are model input 0; the metadata follows the
    // first input's precision unless a case adds more.
    t.gir.inputs_metadata.resize(1);
    c.build(t);
    // When there are several Inputs, the metadata takes the precision of the last one iterated.
    for (auto [id, node] : t.gir.graph.iter())
      if (node.layer.kind() == LayerDiscriminants::Input)
        t.gir.inputs_metadata[0].precision = node.output_features.unwrap_activation().precision();
    bool inputs_agree = true;
    for (auto [id, node] : t.gir.graph.iter())
      if (node.layer.kind() == LayerDiscriminants::Input &&
          node.output_features.unwrap_activation().precision() != t.gir.inputs_metadata[0].precision)
        inputs_agree = false;
    // Only mixed-precision graphs, such as the half-and-single pointwise, reach this. Each Input
    // then gets its own index and entry, so the Input check passes and the case's intended fault
    // stops.
    if (!inputs_agree) {
      // Mixed-precision inputs: give each its own metadata entry.
      t.gir.inputs_metadata.clear();
      for (auto [id, node] : t.gir.graph.iter())
        if (auto* in = t.gir.graph.nodes[id.index].layer.get_if_mut<layers::Input>()) {
          in->model_input_index = t.gir.inputs_metadata.size();
          program::IOMetadata m;
          m.precision = node.output_features.unwrap_activation().precision();
          t.gir.inputs_metadata.push_back(m);
        }
    }
    if (c.stop.empty()) assert_consistent_precisions(t.gir);
    else EXPECT_STOP(assert_consistent_precisions(t.gir), c.stop);
  }
}

TEST(PrecisionLint, ModelIoMustMatchItsMetadata) {
  TestGir t;
  const Id a = t.input(F::single(4));
  t.gir.inputs_metadata.resize(1);
  t.gir.inputs_metadata[0].precision = P::Bf16;
  // An F32 input against Bf16 metadata stops even though nothing reads the input.
  EXPECT_STOP(assert_consistent_precisions(t.gir), "inconsistent precision");

  t.gir.inputs_metadata[0].precision = P::F32;
  const Id out = t.add(layers::Output{0, {a}}, F::single(4));
  // The Output is registered as a graph output alongside its metadata entry.
  t.gir.graph.outputs.insert(out);
  t.gir.outputs_metadata.resize(1);
  t.gir.outputs_metadata[0].precision = P::Bf16;
  // The input now matches its metadata, so only the Output's mismatch can cause this stop.
  EXPECT_STOP(assert_consistent_precisions(t.gir), "inconsistent precision");
  t.gir.outputs_metadata[0].precision = P::F32;
  assert_consistent_precisions(t.gir);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
