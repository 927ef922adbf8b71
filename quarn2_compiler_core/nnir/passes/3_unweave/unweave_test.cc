/*
 * Tests the unweave from end to end. Most tests build a small network, run the data-dimension pass
 * and take its map, unweave the prepared network, and check by evaluation that the outputs match
 * over a given number of steps. Other tests check the walk itself: an empty network, nodes left
 * without a data dimension, layer kinds that must stop, and new nodes being traced to, named after
 * and kept in the order of the old node they came from. The local unweave helper returns the
 * prepared network, the map and the unweaved network together, because the comparison needs all
 * three.
 */
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using rewrite_test_support::output;  // also beside another file's output() in one unity batch
using namespace layers;
using eval_test_support::expect_same_outputs;

using test_support::kAdd;
// Max against a zero constant acts as the ReLU in the MLP test.
const auto kMax = tir::PointwiseOp::max(ActivationPrecision::Bf16);

Array iota(Shape shape, float scale = 0.1f) {
  // Each element is the next value of a running counter minus 0.5: with scale 0.1 the values run
  // -0.4, -0.3, -0.2, and so on, in the order from_fn visits the indexes.
  float v = 0.0f;
  return Array::from_fn(std::move(shape), [&](const nd::Index&) { return (v += scale) - 0.5f; });
}

// The network after the data-dimension pass, its map and its unweave.
struct Unweaved {
  // This is the network after the data-dimension pass, not the one the test built, unless that
  // pass failed.
  NNIR before;
  DataDimsMap dims;
  NNIR after;
};

Unweaved unweave(const NNIR& net, bool allow_dynamic_weights = false) {
  base::Result<NNIR> prepared = net.data_dims_pass(allow_dynamic_weights, 512);
  // A failed pass is reported as a test failure, and the unprepared network is returned as both
  // sides with an empty map, so the caller's checks still run.
  if (!prepared) {
    ADD_FAILURE() << prepared.error().long_form();
    return {net, {}, net};
  }
  DataDimsMap dims = *prepared->data_dims_map(allow_dynamic_weights);
  // The unweave runs on the prepared network, and its map must come from that same network.
  NNIR after = prepared->unweave_internal(dims);
  return {*std::move(prepared), std::move(dims), std::move(after)};
}

// steps is passed straight through to expect_same_outputs.
void expect_unweave_keeps_values(const NNIR& net, std::size_t steps) {
  const Unweaved u = unweave(net);
  expect_same_outputs(u.before, u.dims, u.after, steps);
}

TEST(Unweave, MlpKeepsItsValues) {
  NNIR net;
  // fc1 maps [3, 8] to [3, 5], the max against the zero constant keeps the positive part, and fc2
  // maps the result to [3, 4].
  const Id x = net.add_model_input("x", {3, 8}, kBf16);
  const Id h = add(net, Linear{SharedArray(iota({5, 8})), WeightPrecision::Bf16, iota({5}), x}, "fc1");
  const Id z = constant(net, Array::scalar(0.0f), {3, 5});
  const Id r = add(net, Pointwise{kMax, {h, z}}, "relu");
  const Id y = add(net, Linear{SharedArray(iota({4, 5}, 0.07f)), WeightPrecision::Bf16, std::nullopt, r}, "fc2");
  output(net, {y});
  expect_unweave_keeps_values(net, 2);
}

TEST(Unweave, ShapeLayersKeepTheirValues) {
  NNIR net;
  const Id x = net.add_model_input("x", {4, 6}, kBf16);
  const Id y = net.add_model_input("y", {1, 6}, kBf16);
  // These take rows 1 and 2, row 0 by Index, and columns 2 to 4, so the Concat below has 2 + 1 + 2
  // = 5 rows.
  const Id top = add(net, Slice{x, SliceIndex{SliceIndex::Slice{1, 3}}, 0, kBf16});
  const Id bottom = add(net, Slice{x, SliceIndex{SliceIndex::Index{0}}, 0, kBf16});
  const Id cut = add(net, Slice{x, SliceIndex{SliceIndex::Slice{2, 5}}, 1, kBf16});
  const Id joined = add(net, Concat{{top, bottom, top}, 0, kBf16});  // [5, 6]
  // y's single row is repeated into [5, 6] to match the joined rows.
  const Id wide = add(net, Broadcast{y, {5, 6}, kBf16});
  const Id sum = add(net, Pointwise{kAdd, {joined, wide}});
  // The 30 values are regrouped into rows of 10, which do not line up with the rows of 6.
  const Id regrouped = add(net, Reshape{sum, {3, 10}, kBf16});
  const Id lanes = add(net, Concat{{cut, cut}, 1, kBf16});  // [4, 6] along the lanes
  // [4, 6] gets a leading unit axis and is then regrouped as [2, 12].
  const Id flat = add(net, Reshape{add(net, Unsqueeze{lanes, 0, kBf16}), {2, 12}, kBf16});
  output(net, {regrouped});
  output(net, {flat});
  expect_unweave_keeps_values(net, 2);
}

TEST(Unweave, TimestepStatesCarryAcrossSteps) {
  // A running sum of the input over timesteps, read back into the output.
  NNIR net;
  const Id x = net.add_model_input("x", {2, 4}, kBf16);
  // The state starts from iota values, and the TimestepOutput with the same number, 5, writes the
  // sum back, so each step adds x to the previous sum.
  const Id state = raw(net, TimestepInput{5, iota({2, 4}), kBf16}, {2, 4}, "state");
  const Id sum = add(net, Pointwise{kAdd, {state, x}}, "sum");
  raw(net, TimestepOutput{sum, 5, kBf16}, {2, 4}, "write");
  output(net, {sum});
  // Four steps make the carried state be read after it has been written.
  expect_unweave_keeps_values(net, 4);
}

TEST(Unweave, TransposedLanesKeepTheirValuesAndTheTextIsReproducible) {
  // The network is built anew for each unweave, so the two runs share nothing.
  auto build = [] {
    NNIR net;
    const Id x = net.add_model_input("x", {3, 8}, kBf16);
    const Id h = add(net, Linear{SharedArray(iota({5, 8})), WeightPrecision::Bf16, iota({5}), x}, "fc1");
    const Id t = add(net, Transpose{h, 0, 1, kBf16});
    // h is [3, 5] and t is [5, 3]; t is reshaped to the same shape and transposed back to [3, 5].
    output(net, {add(net, Transpose{add(net, Reshape{t, {5, 3}, kBf16}), 0, 1, kBf16})});
    return net;
  };
  const Unweaved first = unweave(build());
  expect_same_outputs(first.before, first.dims, first.after, 1);
  const NNIR& a = first.after;
  const NNIR b = unweave(build()).after;
  // Each unweave gets a new generation, yet both results print the same text.
  EXPECT_NE(a.graph.generation, b.graph.generation);
  EXPECT_EQ(text(a), text(b));
  EXPECT_EQ(a.graph.outputs.size(), 1u);
}

// ---- The walk ----

TEST(UnweaveWalk, AnEmptyNetworkStaysEmptyUnderANewGeneration) {
  NNIR net;
  // The metadata is set to an empty list so that its carry-over into the result can be compared.
  net.inputs_metadata = std::vector<IOMetadata>{};
  const NNIR out = net.unweave_internal({});
  EXPECT_TRUE(out.graph.nodes.empty());
  EXPECT_TRUE(out.graph.inputs.empty());
  EXPECT_TRUE(out.graph.outputs.empty());
  // Even an empty network gets a new generation, while its metadata is carried over unchanged.
  EXPECT_NE(out.graph.generation, net.graph.generation);
  EXPECT_EQ(out.inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(out.outputs_metadata, net.outputs_metadata);
}

TEST(UnweaveWalk, NodesWithoutADataDimensionAreSkipped) {
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Id pool = raw(net, MaxPool1d{x, 2, 2, 1, kBf16}, {2});
  const Id clamp = raw(net, Clamp{0.0f, std::nullopt, x, kBf16}, {4});
  // Only x has a data dimension.
  DataDimsMap dims;
  dims.insert(x, 0);
  // The MaxPool1d and the Clamp have no data dimension: nothing is made.
  EXPECT_EQ(text(net.unweave_internal(dims)),
            "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4] \n");
  // A user of a skipped node stops.
  const Id user = raw(net, Clamp{0.0f, std::nullopt, clamp, kBf16}, {4});
  dims.insert(user, 0);
  // user has a data dimension, but its input, the clamp, made no Ids, so looking them up stops.
  EXPECT_STOP(net.unweave_internal(dims), "no entry found for key");
  (void)pool;
}

TEST(UnweaveWalk, KindsThatMustNotReachTheUnweaveStop) {
  struct Case {
    // Each case builds its refused layer on the model input x.
    std::function<Layer(Id)> layer;
    const char* message;
  };
  const Case cases[] = {
      {[](Id x) {
         return DynamicLinear{DynamicLinearInputs{{x, x}}, false, std::nullopt};
       },
       "DynamicLinear shouldn't be unweaved - it is introduced by the unweaving transform"},
      {[](Id x) {
         return UnweavedConv1d{SharedArray(Array::zeros({4, 4, 1})), WeightPrecision::Bf16, {}, {x}, 1};
       },
       "UnweavedConv1d shouldn't be unweaved - it is introduced by the unweaving transform"},
      {[](Id x) {
         return MatMul{{x, x}, WeightPrecision::Bf16};
       },
       "MatMuls should be transformed to MxVs before unweave"},
      {[](Id x) {
         return MaxPool1d{x, 2, 2, 1, kBf16};
       },
       "MaxPool1d encountered in unweave - should be lowered by the handle_maxpool1d pass first"},
      {[](Id x) {
         return Conv1d{SharedArray(Array::zeros({4, 4, 1})), WeightPrecision::Bf16, {}, 1, x, 1};
       },
       "non-streaming node encountered - should be rejected by validate_streaming_nnir pass"},
      {[](Id x) {
         return DropTimesteps{x, 1, 0, kBf16};
       },
       "non-streaming node encountered - should be rejected by validate_streaming_nnir pass"},
      {[](Id x) {
         return ScanIndex{x, 0};
       },
       "non-streaming node encountered - should be rejected by validate_streaming_nnir pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    NNIR net;
    const Id x = net.add_model_input("x", {4}, kBf16);
    const Id refused = raw(net, c.layer(x), {4});
    DataDimsMap dims;
    dims.insert(x, 0);
    EXPECT_NO_THROW(net.unweave_internal(dims));  // skipped without a data dimension
    // Once the node has a data dimension it is no longer skipped, and it stops with its own
    // message.
    dims.insert(refused, 0);
    EXPECT_STOP(net.unweave_internal(dims), c.message);
  }
}

TEST(UnweaveWalk, NewNodesAreTracedToTheOldNodeAndNamedAfterIt) {
  NNIR net;
  // The network carries a node trace, so the unweave has one to fill.
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  const Id x = net.add_model_input("x", {3, 4}, kBf16);
  const Id c = add(net, Clamp{0.0f, 1.0f, x, kBf16}, "clamp", cores({2}));
  const Id r = add(net, Reshape{c, {2, 6}, kBf16});
  output(net, {r});
  // A trace point registered before the unweave must still be present after it.
  net.graph.node_trace.trace()->register_trace_point("earlier", trace_points::TracePointIR::nnir(NNIR{}));
  const Unweaved u = unweave(net);
  const auto* trace = u.after.graph.node_trace.trace();
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->trace_points.contains("earlier"));
  std::size_t last_source = 0;
  // Each new node must have exactly one source and copy its name and meta, and every new node is
  // one-dimensional.
  for (auto [id, node] : u.after.graph.iter()) {
    const std::set<Id>& sources = trace->node_to_sources.at(id);
    ASSERT_EQ(sources.size(), 1u) << node.display();
    const Id source = *sources.begin();
    // Nodes come in the order of the old nodes they were made for.
    EXPECT_GE(source.index, last_source);
    last_source = source.index;
    const Node& old = u.before.graph[source];
    EXPECT_EQ(node.name, old.name) << node.display();
    EXPECT_EQ(node.meta, old.meta) << node.display();
    EXPECT_EQ(node.dim.size(), 1u) << node.display();
  }
}

TEST(Unweave, MatrixProductsAndSumsKeepTheirValues) {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 4}, kBf16);
  // A constant right-hand matrix, a constant left-hand one with a zero and a
  // negative zero among its weights, a linear layer across the lanes and a sum
  // across them.
  const Id w = constant(net, iota({4, 5}), {4, 5});
  // x [3, 4] times the constant [4, 5] gives [3, 5].
  const Id xw = add(net, MatMul{{x, w}, WeightPrecision::Bf16});  // [3, 5]
  Array left = iota({2, 3});
  left.data_mut()[1] = 0.0f;
  left.data_mut()[4] = -0.0f;
  const Id l = constant(net, left, {2, 3});
  // The constant [2, 3] times the computed xw gives [2, 5].
  const Id lx = add(net, MatMul{{l, xw}, WeightPrecision::Bf16});  // [2, 5]
  const Id t = add(net, Transpose{lx, 0, 1, kBf16});               // [5, 2]
  // The Linear maps t's lanes of 2 to 3, so it acts across what were lx's rows.
  const Id across = add(net, Linear{SharedArray(iota({3, 2}, 0.3f)), WeightPrecision::Bf16, iota({3}), t});
  const Id back = add(net, Transpose{across, 0, 1, kBf16});  // [3, 5]
  output(net, {back});
  output(net, {add(net, ReduceSum{xw, 0, true})});
  // Passing true allows dynamic weights in both the data-dimension pass and its map.
  const Unweaved u = unweave(net, true);
  expect_same_outputs(u.before, u.dims, u.after, 2);
  // The products were realised as vector layers of each kind.
  std::set<std::string_view> kinds;
  // The kind of every node made is collected, then each of the three kinds is required.
  for (const Node& n : u.after.graph.nodes) kinds.insert(n.layer.kind_name());
  EXPECT_TRUE(kinds.contains("Linear"));
  EXPECT_TRUE(kinds.contains("WeightedSum"));
  EXPECT_TRUE(kinds.contains("DynamicLinear"));
}

TEST(Unweave, ProductsOfTwoComputedOperandsKeepTheirValues) {
  NNIR net;
  const Id a = net.add_model_input("a", {3, 4}, kBf16);
  const Id b = net.add_model_input("b", {4, 5}, kBf16);
  output(net, {add(net, MatMul{{a, b}, WeightPrecision::Bf16})});
  const Unweaved u = unweave(net, true);
  expect_same_outputs(u.before, u.dims, u.after, 1);
  // With both operands computed, the product must appear as a DynamicLinear.
  EXPECT_TRUE(std::ranges::any_of(u.after.graph.nodes, [](const Node& n) { return n.layer.is<DynamicLinear>(); }));
}

TEST(Unweave, ElementWiseLayersKeepTheirValues) {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 4}, kBf16);
  const Id y = net.add_model_input("y", {3, 4}, kBf16);
  const Id clamped = add(net, Clamp{-0.25f, 0.5f, x, kBf16});
  const Id picked = add(net, WhereCmp{tir::PointwiseOp::sub(kBf16), {x, y, clamped, y}});
  const Id mixed = add(net, WeightedSum{Array::vector({0.5f, -2.0f, 1.5f}), 0.25f, {picked, y, x}});
  const Id normed =
      add(net, BatchNorm{iota({4}), Array::full({4}, 2.0f), 1e-5f, mixed, iota({4}, 0.3f), iota({4}), kBf16});
  // Joining three [3, 4] operands along axis 1 gives [3, 12].
  output(net, {add(net, Concat{{normed, x, clamped}, 1, kBf16})});
  expect_unweave_keeps_values(net, 2);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
