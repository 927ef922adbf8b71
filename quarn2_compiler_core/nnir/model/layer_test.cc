/*
 * Tests for Layer's per-kind accessors and for how NNIR networks copy and prune. Table-driven
 * cases check that input_ids lists each kind's inputs in stored order and that input_ids_mut
 * writes through to the layer; others check kind names and weight and activation precision. The
 * copy tests check several things: weight arrays stay shared between copies until a writer calls
 * make_mut, Scan bodies and trace data go with a copy, and copying from several threads leaves the
 * network's weight with one holder. The last test checks which unused nodes prune keeps.
 */
#include "quarn2_compiler_core/nnir/model/layer.h"

#include <thread>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using test_support::Net;
using test_support::zeros;
using test_support::kBf16;

// Copies the span into a vector so EXPECT_EQ can compare and print it.
std::vector<Id> ids_of(const Layer& l) {
  auto s = l.input_ids();
  return {s.begin(), s.end()};
}

// Input, Constant, TimestepInput and an Output with an empty list give no ids; other kinds keep
// order and duplicates, e.g. Pointwise {a, a} gives {a, a} and MatMul {b, a} keeps b first.
TEST(Layer, InputIdsPerKind) {
  const Id a{1, 0}, b{1, 1}, c{1, 2}, d{1, 3};
  using namespace layers;
  struct Case {
    Layer layer;
    std::vector<Id> expected;
  };
  const Case cases[] = {
      {Input{0, kBf16}, {}},
      {Constant{Array::scalar(1), {}}, {}},
      {TimestepInput{0, zeros({2}), kBf16}, {}},
      {Pointwise{tir::PointwiseOp::tanh(), {a, a}}, {a, a}},
      {WhereCmp{tir::PointwiseOp::sub(kBf16), {a, b, c, d}}, {a, b, c, d}},
      {DynamicLinear{{{a, b, c}}, true, std::nullopt}, {a, b, c}},
      {MatMul{{b, a}, WeightPrecision::Bf16}, {b, a}},
      {Concat{{c, a, b}, 0, kBf16}, {c, a, b}},
      {Output{0, {}, 0, kBf16}, {}},
      {Linear{zeros({2, 2}), WeightPrecision::Bf16, {}, c}, {c}},
      {ScanIndex{d, 0}, {d}},
      {Scan{{a, b}, NNIR(), {}, {0, 0}, {}}, {a, b}},
  };
  // The kind name is streamed so a failing row says which kind it was.
  for (const Case& k : cases) EXPECT_EQ(ids_of(k.layer), k.expected) << k.layer.kind_name();
}

TEST(Layer, InputIdsMutRewritesInPlace) {
  Layer l = layers::WhereCmp{tir::PointwiseOp::sub(kBf16), {Id{1, 0}, Id{1, 1}, Id{1, 2}, Id{1, 3}}};
  // Each id is rewritten through the mutable span, e.g. {1, 2} becomes {2, 12}; reading back shows
  // the writes land in the stored layer.
  for (Id& id : l.input_ids_mut()) id = Id{2, id.index + 10};
  EXPECT_EQ(ids_of(l), (std::vector<Id>{{2, 10}, {2, 11}, {2, 12}, {2, 13}}));
  // Squeeze holds a single input field, reached as a one-element span.
  Layer s = layers::Squeeze{Id{1, 4}, std::nullopt, kBf16};
  s.input_ids_mut()[0] = Id{3, 0};
  EXPECT_EQ(std::get<layers::Squeeze>(s).input, (Id{3, 0}));
}

// left_ids is every input but the last and rhs is the last: three inputs give {a, b} and c, one
// input gives no left ids, and none stops with the message.
TEST(Layer, DynamicLinearLeftIds) {
  const Id a{1, 0}, b{1, 1}, c{1, 2};
  DynamicLinearInputs three{{a, b, c}};
  EXPECT_EQ(std::vector<Id>(three.left_ids().begin(), three.left_ids().end()), (std::vector<Id>{a, b}));
  EXPECT_EQ(three.rhs(), c);
  EXPECT_TRUE(DynamicLinearInputs{{a}}.left_ids().empty());
  EXPECT_STOP((void)DynamicLinearInputs{}.left_ids(), "DynamicLinear has no inputs");
}

// weight_precision gives the stored precision for MxV, Bf16 for a default LstmCell and nullopt for
// Pointwise.
TEST(Layer, KindNamesAndWeightPrecision) {
  EXPECT_EQ(Layer(layers::TimestepOutput{}).kind_name(), "TimestepOutput");
  EXPECT_EQ(Layer(layers::NonStreamingConv1d{}).kind_name(), "NonStreamingConv1d");
  EXPECT_EQ(Layer(layers::RMSNorm{}).kind_name(), "RMSNorm");
  EXPECT_EQ(Layer(layers::MxV{{}, std::nullopt, WeightPrecision::E4M3}).weight_precision(), WeightPrecision::E4M3);
  EXPECT_EQ(Layer(layers::LstmCell{}).weight_precision(), WeightPrecision::Bf16);
  EXPECT_EQ(Layer(layers::Pointwise{}).weight_precision(), std::nullopt);
}

// Precision comes from the layer's own field or its op's; a scalar Constant gives F32 and default
// Linear and Lstm give Bf16.
TEST(Layer, ActivationPrecisionPerKind) {
  const auto kF32 = ActivationPrecision::F32;
  struct Case {
    Layer layer;
    ActivationPrecision expected;
  };
  const Case cases[] = {
      {layers::Slice{{}, {}, 0, kF32}, kF32},
      {layers::Input{0, kF32}, kF32},
      {layers::Pointwise{tir::PointwiseOp::mul(kF32), {}}, kF32},
      {layers::WhereCmp{tir::PointwiseOp::sub(kF32), {}}, kF32},
      // Operations without a precision of their own produce Bf16.
      {layers::Pointwise{tir::PointwiseOp::tanh(), {}}, kBf16},
      {layers::Constant{Array::scalar(1), {}}, kF32},
      {layers::Linear{}, kBf16},
      {layers::Lstm{}, kBf16},
  };
  for (const Case& k : cases) EXPECT_EQ(k.layer.activation_precision(), k.expected) << k.layer.display();
}

// Copying a Node shares the Linear weight buffer until one side writes.
TEST(Copies, WeightsSharedUntilWritten) {
  Net n({{1, 8}});
  Id fc = *n.net.add_layer(std::nullopt,
                           layers::Linear{Array::full({16, 8}, 1.0f), WeightPrecision::Bf16, zeros({16}), n.in[0]}, {});
  Node copy = n.net.graph[fc];
  auto& src = std::get<layers::Linear>(n.net.graph.index_mut(fc).layer);
  auto& dst = std::get<layers::Linear>(copy.layer);
  EXPECT_TRUE(dst.weight.shares_buffer_with(src.weight));

  // make_mut on a shared buffer copies it first, so the source keeps 1.0.
  dst.weight.make_mut().at({0, 0}) = 7.0f;
  // Writing the copy's bias leaves the source bias at 0.
  dst.bias->at({0}) = 3.0f;
  EXPECT_FALSE(dst.weight.shares_buffer_with(src.weight));
  EXPECT_EQ(src.weight->at({0, 0}), 1.0f);
  EXPECT_EQ(dst.weight->at({0, 0}), 7.0f);
  EXPECT_EQ(src.bias->at({0}), 0.0f);

  // A sole holder writes in place.
  const Array* before = &*dst.weight;
  dst.weight.make_mut().at({1, 1}) = 2.0f;
  EXPECT_EQ(&*dst.weight, before);
}

// The copy keeps the generation, so ids taken from the original still index it; adding a Clamp to
// the copy gives it 3 nodes while the original keeps 2.
TEST(Copies, NetworkCopyKeepsIdsAndIsIndependent) {
  Net n({{2, 4}});
  Id fc = *n.net.add_layer(std::nullopt, layers::Linear{zeros({3, 4}), WeightPrecision::Bf16, {}, n.in[0]}, {});
  NNIR copy = n.net;
  EXPECT_EQ(copy.graph.generation, n.net.graph.generation);
  EXPECT_EQ(copy.graph[fc].dim, (Shape{2, 3}));
  EXPECT_TRUE(std::get<layers::Linear>(copy.graph[fc].layer)
                  .weight.shares_buffer_with(std::get<layers::Linear>(n.net.graph[fc].layer).weight));
  Id more = *copy.add_layer(std::nullopt, layers::Clamp{0.0f, 1.0f, fc, kBf16}, {});
  EXPECT_EQ(copy.graph.size(), 3u);
  EXPECT_EQ(n.net.graph.size(), 2u);
  EXPECT_EQ(copy.graph[more].dim, (Shape{2, 3}));
  EXPECT_EQ(copy.inputs_metadata, n.net.inputs_metadata);
}

// Four threads each make and drop 1000 copies of the same network.
TEST(Copies, CopiesOnOtherThreadsShareWeights) {
  Net n({Shape{4}});
  Id fc = *n.net.add_layer(std::nullopt, layers::Linear{zeros({4, 4}), WeightPrecision::Bf16, {}, n.in[0]}, {});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&n] {
      for (int i = 0; i < 1000; ++i) {
        NNIR copy = n.net;
        (void)copy;
      }
    });
  for (auto& t : threads) t.join();
  // Only the network's own holder is left.
  NNIR copy = n.net;
  auto& w = std::get<layers::Linear>(copy.graph.index_mut(fc).layer).weight;
  EXPECT_TRUE(w.shares_buffer_with(std::get<layers::Linear>(n.net.graph[fc].layer).weight));
  // Dropping this copy leaves the network's own holder as the only one.
  copy = NNIR();
  const Array* own = &*std::get<layers::Linear>(n.net.graph[fc].layer).weight;
  // make_mut returns the same array, so a sole holder was seen and nothing was copied.
  EXPECT_EQ(&std::get<layers::Linear>(n.net.graph.index_mut(fc).layer).weight.make_mut(), own);
}

// Each copy gets its own Scan body: adding a Clamp to the copied body gives it 3 nodes while the
// original body keeps its input and output.
TEST(Copies, ScanBodyIsDeepCopied) {
  NNIR body;
  Id x = body.add_model_input(std::nullopt, {4}, kBf16);
  ASSERT_TRUE(body.add_model_output(std::nullopt, {x}, 0, kBf16));
  Net n({{10, 4}});
  Id s = *n.net.add_layer(std::nullopt, layers::Scan{{n.in[0]}, body, {}, {0}, {0}}, {});
  NNIR copy = n.net;
  auto& copied_body = *std::get<layers::Scan>(copy.graph.index_mut(s).layer).body;
  ASSERT_TRUE(copied_body.add_layer(std::nullopt, layers::Clamp{0.0f, std::nullopt, x, kBf16}, {}));
  EXPECT_EQ(copied_body.graph.size(), 3u);
  EXPECT_EQ(std::get<layers::Scan>(n.net.graph[s].layer).body->graph.size(), 2u);
}

TEST(Copies, TraceSnapshotsTravelWithCopies) {
  Net n({Shape{4}});
  // Starts tracing with an empty node trace.
  n.net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  n.net.graph.node_trace.add_sources(n.in[0], {});
  NNIR snapshot = n.net;
  // The snapshot's trace is cleared so the trace point stores an untraced network holding only the
  // input node.
  snapshot.graph.node_trace = NNIR::Graph::Trace();
  n.net.graph.node_trace.trace()->register_trace_point("start", trace_points::TracePointIR::nnir(snapshot));
  Id c = *n.net.add_layer(std::nullopt, layers::Clamp{0.0f, std::nullopt, n.in[0], kBf16}, {});
  // The copy carries tracing, the source entry for c and the "start" point, whose network still
  // has 1 node although the Clamp was added later.
  NNIR copy = n.net;
  ASSERT_TRUE(copy.graph.node_trace.is_tracing());
  EXPECT_TRUE(copy.graph.node_trace.trace()->node_to_sources.contains(c));
  const auto& point = copy.graph.node_trace.trace()->trace_points.at("start");
  EXPECT_EQ(std::get<NNIR>(point.information->value).graph.size(), 1u);
  EXPECT_EQ(point.information->debug(), "NNIR(Inputs: [" + n.in[0].debug() + "]\nOutputs: []\n" + n.in[0].debug() +
                                            " - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n\n)");
}

// The Constant nobody reads is removed; Clamp stays because TimestepOutput reads it, and the IO
// and timestep kinds stay unused through kept_by_pruning, in their original order.
TEST(Pruning, KeepsModelIoAndTimestepNodes) {
  Net n({Shape{4}});
  Id used = *n.net.add_layer(std::nullopt, layers::Clamp{0.0f, std::nullopt, n.in[0], kBf16}, {});
  (void)*n.net.add_layer(std::nullopt, layers::Constant{Array::scalar(1), {4}}, {});
  (void)*n.net.add_layer(std::nullopt, layers::TimestepOutput{used, 0, kBf16}, {});
  (void)*n.net.add_layer(std::nullopt, layers::Output{0, {n.in[0]}, 0, kBf16}, {});
  (void)*n.net.add_layer(std::nullopt, layers::TimestepInput{1, zeros({4}), kBf16}, {});
  n.net.graph.prune();
  std::vector<std::string_view> kinds;
  for (const Node& node : n.net.graph.nodes) kinds.push_back(node.layer.kind_name());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"Input", "Clamp", "TimestepOutput", "Output", "TimestepInput"}));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
