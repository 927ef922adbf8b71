// Lowering an unweaved network to the TIR: every kind the unweave leaves
// behind lowers (network in, TIR text out), every kind it removes is refused
// with its report or stops, and the lowered network computes what the
// network of vectors computes.
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"
#include "quarn2_compiler_core/tir/evaluator_test_support.h"
#include "quarn2_compiler_core/tir/tir.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::LoweredTIR;
using Vec = std::vector<float>;

// A quiet NaN in a constant keeps it from lowering to Zeros: the vector [0, NaN] stays a Constant
// with both values, while vectors holding only zeros and negative zeros become Zeros.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Wraps a plain float vector as a one-axis Array, so constants, biases and initial values can be
// written as braced lists.
Array vec(Vec v) { return Array::vector(std::move(v)); }
// Fills the shape with k * scale + offset, where k counts up from 0 in the order from_fn visits
// elements, and the counter restarts on each call. The tests read that order as row-major:
// iota({2, 3}) is [[0 1 2] [3 4 5]], and iota({5}, 0.1f) is [0, 0.1, 0.2, 0.3, 0.4].
Array iota(Shape shape, float scale = 1.0f, float offset = 0.0f) {
  std::size_t k = 0;
  return Array::from_fn(std::move(shape), [&](const nd::Index&) { return static_cast<float>(k++) * scale + offset; });
}
// Adds an unnamed one-axis model input. Successive calls get model_input_index 0, 1, … in order of
// creation, as the expected texts show.
Id input(NNIR& net, std::size_t len, ActivationPrecision p = kBf16) {
  return net.add_model_input(std::nullopt, Shape{len}, p);
}

// On failure, records a non-fatal test failure with the error's long form and returns an empty
// LoweredTIR so the case can go on. Callers that index its nodes rely on lowering having
// succeeded.
LoweredTIR lower(const NNIR& net) {
  base::Result<LoweredTIR> r = net.to_tir_internal();
  if (!r) {
    ADD_FAILURE() << r.error().long_form();
    return LoweredTIR{};
  }
  return *std::move(r);
}

// One "Id(i) - node" line per node.
template <class T>
std::string text(const T& tir) {
  std::string out;
  // Works for both the network and the TIR, because each has a graph with iter() and nodes with
  // display(). Comparing these texts checks the kind, the fields and the node order together.
  for (auto [id, node] : tir.graph.iter()) out += fmt::format("{} - {}\n", id.display(), node.display());
  return out;
}

// ---- Kinds that lower ----

struct LowerCase {
  const char* name;
  // Receives an empty network and adds the nodes under test. The nodes get Ids 0, 1, … in the
  // order added.
  std::function<void(NNIR&)> build;
  std::string tir;  // the lowered network's text
};

// Each kind lowers to a TIR node at the same position. Shapes, axes and precisions not kept by the
// TIR are dropped or folded into TIR fields. For example, buffer indices become offsets from the
// newest entry, a slice index becomes a one-element range, and a broadcast shape becomes a length.
TEST(ToTir, EveryKindTheUnweaveLeavesLowers) {
  const std::vector<LowerCase> cases = {
      {"input and output", [](NNIR& n) { output(n, {input(n, 4, kF32)}, 0, kF32); },
       "Id(0) - Input { dim: 4, model_input_index: 0, activation_precision: F32 }\n"
       "Id(1) - Output { model_output_index: 0, inputs: [Id(0)], activation_precision: F32 }\n"},
      {"output of several inputs along axis 0, and one input along axis 1",
       [](NNIR& n) {
         // x and y become Id(0) and Id(1) with model input indices 0 and 1; output 0 uses x twice.
         const Id x = input(n, 2), y = input(n, 3);
         output(n, {x, y, x});
         // raw adds a node with its shape given as is. Here it builds an Output along axis 1 with
         // a single input, which lowers the same as one along axis 0.
         raw(n, Output{1, {y}, 1, kBf16}, Shape{3});
       },
       "Id(0) - Input { dim: 2, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Input { dim: 3, model_input_index: 1, activation_precision: Bf16 }\n"
       "Id(2) - Output { model_output_index: 0, inputs: [Id(0), Id(1), Id(0)], activation_precision: Bf16 }\n"
       "Id(3) - Output { model_output_index: 1, inputs: [Id(1)], activation_precision: Bf16 }\n"},
      {"constants: zeros, negative zeros, empty, NaN, one value, several values",
       [](NNIR& n) {
         // Eight plain zeros give Zeros { dim: 8 }.
         constant(n, Array::zeros({8}), {8});
         constant(n, vec({-0.0f, 0.0f, -0.0f}), {3});
         // An empty constant of shape {0} also counts as all zeros and becomes Zeros { dim: 0 }.
         raw(n, Constant{vec({}), {0}}, Shape{0});
         constant(n, vec({0.0f, kNaN}), {2});
         constant(n, vec({2.5f, 2.5f, 2.5f, 2.5f}), {4});
         constant(n, vec({1, 2, 3}), {3});
         // A [1, 3] array with a one-axis shape of 3 is reshaped to that shape and lowers to its
         // three values [4, 5, 6].
         raw(n, Constant{Array(Shape{1, 3}, {4, 5, 6}), {3}}, Shape{3});
       },
       "Id(0) - Zeros { dim: 8 }\n"
       "Id(1) - Zeros { dim: 3 }\n"
       "Id(2) - Zeros { dim: 0 }\n"
       "Id(3) - Constant { data: [0, NaN] }\n"
       "Id(4) - Constant { data: [2.5, 2.5, 2.5, 2.5] }\n"
       "Id(5) - Constant { data: [1, 2, 3] }\n"
       "Id(6) - Constant { data: [4, 5, 6] }\n"},
      {"linear and dynamic linear",
       [](NNIR& n) {
         const Id x = input(n, 3);
         // The Linear's weight is shown only by its shape (2, 3); the bias [1, -1] is kept.
         add(n, Linear{iota({2, 3}), WeightPrecision::E4M3, vec({1, -1}), x});
         const Id y = input(n, 3);
         // DynamicLinear carries its list of input Ids, load_weight_rows and the optional scalar
         // bias unchanged; here the inputs are x, y, x and the bias is 0.5.
         add(n, DynamicLinear{{{x, y, x}}, true, 0.5f});
         add(n, DynamicLinear{{{x, y, x, y}}, false, std::nullopt});
       },
       "Id(0) - Input { dim: 3, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Linear { weight: (2, 3), weight_precision: E4M3, bias: Some([1, -1]), input: Id(0) }\n"
       "Id(2) - Input { dim: 3, model_input_index: 1, activation_precision: Bf16 }\n"
       "Id(3) - DynamicLinear { inputs: DynamicLinearInputs([Id(0), Id(2), Id(0)]), load_weight_rows: true, bias: "
       "Some(0.5) }\n"
       "Id(4) - DynamicLinear { inputs: DynamicLinearInputs([Id(0), Id(2), Id(0), Id(2)]), load_weight_rows: false, "
       "bias: None }\n"},
      {"unweaved convolution: one matrix per tap",
       [](NNIR& n) {
         const Id a = input(n, 4), b = input(n, 4);
         // A [6, 2, 3] weight is split along its last axis into three (6, 2) matrices, one for
         // each input tap. The groups value 2 is carried over.
         add(n, UnweavedConv1d{iota({6, 2, 3}), WeightPrecision::Bf16, std::nullopt, {a, b, a}, 2});
       },
       "Id(0) - Input { dim: 4, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Input { dim: 4, model_input_index: 1, activation_precision: Bf16 }\n"
       "Id(2) - Conv1d { weights: [(6, 2), (6, 2), (6, 2)], weight_precision: Bf16, bias: None, inputs: [Id(0), "
       "Id(1), Id(0)], groups: 2 }\n"},
      {"sequence buffer and its indices",
       [](NNIR& n) {
         const Id x = input(n, 2);
         // The TIR SeqBuffer starts with empty state, and its initial value is kept as given.
         const Id b = add(n, SeqBuffer{x, 3, std::nullopt, kBf16});
         // Index 0 of a three-entry buffer lowers to offset 2, and index 2 lowers to offset 0; see
         // the expected text below.
         add(n, SeqIndex{b, 0, kBf16});
         add(n, SeqIndex{b, 2, kF32});
         add(n, SeqBuffer{x, 1, vec({7, 8}), kF32});
       },
       "Id(0) - Input { dim: 2, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - SeqBuffer { buffer_size: 3, state: [], initial_value: None, input: Id(0), activation_precision: Bf16 "
       "}\n"
       "Id(2) - SeqIndex { input: Id(1), offset: 2, activation_precision: Bf16 }\n"
       "Id(3) - SeqIndex { input: Id(1), offset: 0, activation_precision: F32 }\n"
       "Id(4) - SeqBuffer { buffer_size: 1, state: [], initial_value: Some([7, 8]), input: Id(0), "
       "activation_precision: F32 }\n"},
      {"normalisations",
       [](NNIR& n) {
         const Id x = input(n, 5);
         // Only epsilon is kept. normalized_shape must be a single axis, and weight and bias must
         // be absent; the stop cases below cover the alternatives.
         add(n, LayerNorm{{5}, std::nullopt, std::nullopt, 1e-3f, x});
         add(n, RMSNorm{{5}, std::nullopt, 0.25f, x});
       },
       "Id(0) - Input { dim: 5, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - LayerNorm { epsilon: 0.001, input: Id(0) }\n"
       "Id(2) - RMSNorm { epsilon: 0.25, input: Id(0) }\n"},
      {"element-wise kinds",
       [](NNIR& n) {
         const Id x = input(n, 2), y = input(n, 2);
         // Element-wise kinds pass through with their ops, precisions and input lists as given.
         // WhereCmp keeps its four inputs.
         add(n, Pointwise{tir::PointwiseOp::max(kF32), {x, y}});
         add(n, Pointwise{tir::PointwiseOp::silu(), {y, y}});
         add(n, WhereCmp{tir::PointwiseOp::sub(kBf16), {x, y, y, x}});
         add(n, WeightedSum{vec({0.5f, -2}), 1.0f, {y, x}});
         add(n, Clamp{-1.0f, std::nullopt, x, kF32});
       },
       "Id(0) - Input { dim: 2, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Input { dim: 2, model_input_index: 1, activation_precision: Bf16 }\n"
       "Id(2) - Pointwise { op: Max { activation_precision: F32 }, inputs: [Id(0), Id(1)] }\n"
       "Id(3) - Pointwise { op: Silu, inputs: [Id(1), Id(1)] }\n"
       "Id(4) - WhereCmp { op: Sub { activation_precision: Bf16 }, inputs: [Id(0), Id(1), Id(1), Id(0)] }\n"
       "Id(5) - WeightedSum { weights: [0.5, -2], bias: Some(1.0), inputs: [Id(1), Id(0)] }\n"
       "Id(6) - Clamp { min: Some(-1.0), max: None, input: Id(0), activation_precision: F32 }\n"},
      {"concatenation and slices (the axis is dropped)",
       [](NNIR& n) {
         const Id x = input(n, 8);
         // Concatenation along axis 0 keeps the inputs in order and drops the axis.
         add(n, Concat{{x, x}, 0, kF32});
         // Index{5} becomes the range start 5, end 6.
         add(n, Slice{x, SliceIndex{SliceIndex::Index{5}}, 0, kBf16});
         add(n, Slice{x, SliceIndex{SliceIndex::Slice{2, 7}}, 0, kF32});
       },
       "Id(0) - Input { dim: 8, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Concat { inputs: [Id(0), Id(0)], activation_precision: F32 }\n"
       "Id(2) - Slice { input: Id(0), start: 5, end: 6, activation_precision: Bf16 }\n"
       "Id(3) - Slice { input: Id(0), start: 2, end: 7, activation_precision: F32 }\n"},
      {"LSTMs",
       [](NNIR& n) {
         const Id x = input(n, 3);
         // The streaming LSTM becomes a TIR Lstm with an empty hidden_state. Its CellStateTag{4}
         // is displayed as C(4), and its initial hidden state [1, 2] is kept.
         StreamingLstm s{
             iota({8, 3}),    iota({8, 2}), WeightPrecision::Bf16, vec({1, 1, 1, 1, 2, 2, 2, 2}), std::nullopt, x,
             CellStateTag{4}, vec({1, 2}),  std::nullopt};
         const Id h = add(n, s);
         // An LstmCell lowers with its two inputs (x and the LSTM's output h), its tag and its
         // reset flag as given.
         add(n, LstmCell{iota({8, 3}),
                         iota({8, 2}),
                         WeightPrecision::E4M3,
                         std::nullopt,
                         std::nullopt,
                         {x, h},
                         CellStateTag{5},
                         true});
       },
       "Id(0) - Input { dim: 3, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Lstm { input: Id(0), weight_precision: Bf16, weights_ih: (8, 3), bias_ih: Some([1, 1, 1, 1, 2, 2, "
       "2, 2]), weights_hh: (8, 2), bias_hh: None, hidden_state: [], cell_state_tag: C(4), hidden_state_init: "
       "Some([1, 2]), cell_state_init: None }\n"
       "Id(2) - LstmCell { inputs: [Id(0), Id(1)], weight_precision: E4M3, weights_ih: (8, 3), bias_ih: None, "
       "weights_hh: (8, 2), bias_hh: None, cell_state_tag: C(5), reset_cell_state: true }\n"},
      {"broadcast and timestep state",
       [](NNIR& n) {
         const Id x = input(n, 1);
         // Broadcasting the one-element x to shape {6} becomes a Broadcast with len 6.
         add(n, Broadcast{x, {6}, kF32});
         // TimestepInput and TimestepOutput with the same tag 3 pass through with their tag and
         // precision.
         const Id t = add(n, TimestepInput{3, Array(Shape{1, 2}, {1, 2}), kBf16});
         add(n, TimestepOutput{t, 3, kF32});
       },
       "Id(0) - Input { dim: 1, model_input_index: 0, activation_precision: Bf16 }\n"
       "Id(1) - Broadcast { input: Id(0), len: 6, activation_precision: F32 }\n"
       "Id(2) - TimestepInput { timestep_tag: 3, state: [1, 2] [1, 2], activation_precision: Bf16 }\n"
       "Id(3) - TimestepOutput { input: Id(2), timestep_tag: 3, activation_precision: F32 }\n"},
  };
  // Each case builds a fresh network, so Ids and model indices start at 0 for every case.
  for (const LowerCase& c : cases) {
    NNIR net;
    c.build(net);
    const LoweredTIR tir = lower(net);
    EXPECT_EQ(text(tir), c.tir) << c.name;
    // The lowered graph gets a generation different from the network's. Ids taken from the network
    // therefore do not carry over as Ids of the TIR graph.
    EXPECT_NE(tir.graph.generation, net.graph.generation) << c.name;
  }
}

// Per-node names and meta, and the network's input and output metadata, are copied into the TIR.
// The graph's input and output sets name the TIR nodes at the same positions.
TEST(ToTir, GraphSetsMetadataNamesAndMetaCarryOver) {
  NNIR net;
  const Id x = net.add_model_input("x", Shape{4}, kF32, cores({2, 0}));
  const Id r = add(net, Clamp{0.0f, 6.0f, x, kBf16}, "relu6");
  output(net, {r});
  const LoweredTIR tir = lower(net);
  EXPECT_EQ(tir.inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(tir.outputs_metadata, net.outputs_metadata);
  // TIR Ids are positional: node i of the network is node i of the TIR, so id_at(0) is the lowered
  // input and id_at(2) the lowered output.
  EXPECT_EQ(tir.graph.inputs, (std::set<Id>{tir.graph.id_at(0)}));
  EXPECT_EQ(tir.graph.outputs, (std::set<Id>{tir.graph.id_at(2)}));
  EXPECT_EQ(tir.graph.nodes[0].name, "x");
  EXPECT_EQ(tir.graph.nodes[0].meta, cores({2, 0}));
  EXPECT_EQ(tir.graph.nodes[1].name, "relu6");
  // The output node was added without a name or meta, so both stay at their empty defaults.
  EXPECT_EQ(tir.graph.nodes[2].name, std::nullopt);
  EXPECT_EQ(tir.graph.nodes[2].meta, NodeMeta{});
}

// A network with no nodes but with input metadata set still lowers. The graph is empty and has a
// new generation, the input metadata is copied, and the output metadata stays unset.
TEST(ToTir, EmptyNetworkLowersToAnEmptyTirOfANewGeneration) {
  NNIR net;
  net.inputs_metadata = std::vector<IOMetadata>{{Shape{3, 4}, 1, kF32}};
  const LoweredTIR tir = lower(net);
  EXPECT_TRUE(tir.graph.empty());
  EXPECT_NE(tir.graph.generation, net.graph.generation);
  EXPECT_EQ(tir.inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(tir.outputs_metadata, std::nullopt);
}

// Lowering does not copy Linear and LSTM weights: the TIR arrays share storage with the network's.
// Convolution taps are cut out of the three-axis weight into separate arrays of their own.
TEST(ToTir, WeightsOfLinearAndLstmsAreSharedAndConvolutionTapsCopied) {
  NNIR net;
  const Id x = input(net, 2), y = input(net, 2);
  const Id l = add(net, Linear{iota({3, 2}), WeightPrecision::Bf16, std::nullopt, x});
  const Id s = add(net, StreamingLstm{iota({4, 2}), iota({4, 1}), WeightPrecision::Bf16, std::nullopt, std::nullopt, x,
                                      CellStateTag{0}, std::nullopt, std::nullopt});
  const Id c = add(net, UnweavedConv1d{iota({3, 2, 2}), WeightPrecision::Bf16, vec({1, 2, 3}), {x, y}, 1});
  const LoweredTIR tir = lower(net);

  // The TIR node at the network node's index holds the lowered Linear, since positions carry over.
  EXPECT_TRUE(tir.graph.nodes[l.index].layer.get_if<tir::layers::Linear>()->weight.shares_buffer_with(
      net.graph[l].layer.get_if<Linear>()->weight));
  const auto& lstm = *tir.graph.nodes[s.index].layer.get_if<tir::layers::Lstm>();
  const auto& src = *net.graph[s].layer.get_if<StreamingLstm>();
  EXPECT_TRUE(lstm.weights_ih.shares_buffer_with(src.weights_ih));
  EXPECT_TRUE(lstm.weights_hh.shares_buffer_with(src.weights_hh));

  // weight[o, i, k] = 4o + 2i + k: tap k holds the k-th slice of the third axis.
  const auto& conv = *tir.graph.nodes[c.index].layer.get_if<tir::layers::Conv1d>();
  // The [3, 2, 2] weight has two taps on its last axis, so there are two matrices.
  ASSERT_EQ(conv.weights.size(), 2u);
  // Tap 0 takes k = 0: rows o = 0, 1, 2 give [0, 2], [4, 6] and [8, 10] from 4o + 2i.
  EXPECT_EQ(*conv.weights[0], Array(Shape{3, 2}, {0, 2, 4, 6, 8, 10}));
  EXPECT_EQ(*conv.weights[1], Array(Shape{3, 2}, {1, 3, 5, 7, 9, 11}));
  // Each tap has its own buffer, so changing one cannot change the other.
  EXPECT_FALSE(conv.weights[0].shares_buffer_with(conv.weights[1]));
  // The bias vector passes through unchanged.
  EXPECT_EQ(conv.bias, vec({1, 2, 3}));
}

// A node trace on the network continues through lowering and through dimension inference. Each new
// node's source is the node at the same position one stage earlier. A trace point can hold a
// snapshot of the uninferred TIR, and the inferred TIR can be rendered as one too.
TEST(ToTir, NodeTraceContinuesAndSnapshotsOfBothFormsAreKept) {
  NNIR net;
  // Installs an empty trace over TracePointIR on the network before any node is added, so later
  // additions are recorded against it.
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  const Id x = input(net, 2);
  // Records x with no sources, so the trace knows the input node.
  net.graph.node_trace.add_sources(x, {});
  const Id r = add(net, Clamp{0.0f, std::nullopt, x, kBf16});
  output(net, {r});

  LoweredTIR tir = lower(net);
  const auto* trace = tir.graph.node_trace.trace();
  ASSERT_NE(trace, nullptr);
  // After lowering, each TIR node's only source is the network node with the same index.
  for (auto [id, node] : tir.graph.iter())
    EXPECT_EQ(trace->node_to_sources.at(id), (std::set<Id>{net.graph.id_at(id.index)}));

  LoweredTIR snapshot = tir;
  // The snapshot is stored without a trace of its own; the trace stays with tir, which goes on to
  // inference.
  snapshot.graph.node_trace = LoweredTIR::Graph::Trace();
  tir.graph.node_trace.trace()->register_trace_point("first_tir",
                                                     trace_points::TracePointIR::tir_uninferred_dims(snapshot));
  // infer_activation_dims consumes the lowered TIR, and its trace moves into the result.
  const tir::TIR inferred = std::move(tir).infer_activation_dims();
  const auto* moved = inferred.graph.node_trace.trace();
  ASSERT_NE(moved, nullptr);
  // After inference, each node's source is the snapshot's node at the same index, that is, an Id
  // of the uninferred TIR rather than of the network.
  for (auto [id, node] : inferred.graph.iter())
    EXPECT_EQ(moved->node_to_sources.at(id), (std::set<Id>{snapshot.graph.id_at(id.index)}));
  const std::string first = moved->trace_points.at("first_tir").information->debug();
  // The stored snapshot renders as uninferred dims and starts with the input metadata, whose shape
  // is [2].
  EXPECT_TRUE(first.starts_with("TIRUninferredDims(inputs_metadata: Some([IOMetadata { shape: [2]")) << first;

  tir::TIR last = inferred;
  last.graph.node_trace = tir::TIR::Graph::Trace();
  const std::string last_text = trace_points::TracePointIR::tir_inferred_dims(last).debug();
  // In the inferred rendering, each node is followed by its dim; the Clamp on a 2-long input has
  // dim [1, 2].
  EXPECT_NE(last_text.find("Clamp { min: Some(0.0), max: None, input: Id(0), activation_precision: Bf16 } - [1, 2]"),
            std::string::npos)
      << last_text;
}

// ---- Refusals ----

struct RefusalCase {
  const char* name;
  // Each builder adds exactly one refused node after the shared input Id(0), so the refused node
  // is Id(1).
  std::function<Id(NNIR&)> build;  // returns the refused node
  std::string message;
};

// These kinds make lowering return an error rather than stop. The error has two links: an outer
// one naming the node and its display, and an inner one giving the kind's reason. The network is
// left as it was.
TEST(ToTir, RefusedKindsAreReportedAtTheirNode) {
  const std::vector<RefusalCase> cases = {
      {"Input of two axes",
       [](NNIR& n) {
         return n.add_model_input(std::nullopt, Shape{2, 8}, kBf16);
       },
       "[2, 8] is not 1 dimensional"},
      {"Constant of two axes",
       [](NNIR& n) {
         return raw(n, Constant{iota({2, 8}), {2, 8}}, Shape{2, 8});
       },
       "[2, 8] is not 1 dimensional"},
      {"Output concatenating several inputs along axis 1",
       [](NNIR& n) {
         // Three inputs along axis 1 are refused, while a single input along axis 1 lowers (see
         // OutputAlongAxisOneWithOneInputLowers).
         return raw(n, Output{0, {n.graph.id_at(0), n.graph.id_at(0), n.graph.id_at(0)}, 1, kBf16}, {24});
       },
       "NNIR should have been unweaved."},
      {"Conv1d",
       [](NNIR& n) {
         // Designated initialisers leave the other fields at their defaults; only the weight and
         // input matter for the refusal.
         return raw(n, Conv1d{.weight = iota({2, 2, 1}), .input = n.graph.id_at(0)}, Shape{2, 8});
       },
       "cannot convert Conv1d node; consider applying Streaming transformation first"},
      {"DropTimesteps",
       [](NNIR& n) {
         return raw(n, DropTimesteps{n.graph.id_at(0), 1, 0, kBf16}, Shape{1, 8});
       },
       "cannot convert DropTimesteps node; consider applying Streaming transformation first"},
      {"Transpose",
       [](NNIR& n) {
         return raw(n, Transpose{n.graph.id_at(0), 0, 1, kBf16}, Shape{8, 2});
       },
       "cannot convert Transpose node"},
      {"Lstm",
       [](NNIR& n) {
         // Like Conv1d and DropTimesteps, the sequence-level Lstm is refused with advice to apply
         // the Streaming transformation first.
         return raw(n, Lstm{.weights_ih = iota({8, 8}), .weights_hh = iota({8, 2}), .input = n.graph.id_at(0)},
                    Shape{2, 2});
       },
       "cannot convert Lstm node; consider applying Streaming transformation first"},
      {"BatchNorm",
       [](NNIR& n) {
         return raw(n, BatchNorm{.mean = vec({0, 0}), .variance = vec({1, 1}), .input = n.graph.id_at(0)}, Shape{2, 8});
       },
       "Batchnorms should be dealt with in remove_batchnorms"},
  };
  for (const RefusalCase& c : cases) {
    NNIR net;
    // Every case shares this 8-long input as Id(0); the builders refer to it through id_at(0).
    input(net, 8);
    const Id bad = c.build(net);
    output(net, {net.graph.id_at(0)});  // a node after the refused one
    // A copy taken before lowering, used to show that a failed lowering leaves the network's text
    // unchanged.
    const NNIR before = net;
    base::Result<LoweredTIR> r = net.to_tir_internal();
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::vector<std::string> chain = r.error().chain();
    ASSERT_EQ(chain.size(), 2u) << c.name << "\n" << r.error().long_form();
    // The outer message quotes the refused node's Id and its network display.
    EXPECT_EQ(chain[0], fmt::format("to_tir failed at node {} : {}", bad.display(), net.graph[bad].display()))
        << c.name;
    EXPECT_EQ(chain[1], c.message) << c.name;
    // Lowering reads the network without changing it, even when it fails partway.
    EXPECT_EQ(text(net), text(before)) << c.name;
  }
}

TEST(ToTir, OutputAlongAxisOneWithOneInputLowers) {
  NNIR net;
  const Id x = input(net, 8);
  raw(net, Output{0, {x}, 1, kBf16}, {8});
  EXPECT_EQ(text(lower(net)),
            "Id(0) - Input { dim: 8, model_input_index: 0, activation_precision: Bf16 }\n"
            "Id(1) - Output { model_output_index: 0, inputs: [Id(0)], activation_precision: Bf16 }\n");
}

// With two refused nodes, the error names the one that comes first in node order, Id(1), a
// Transpose. root_message is the innermost link of the chain.
TEST(ToTir, FirstRefusedNodeWins) {
  NNIR net;
  const Id x = input(net, 8);
  const Id t = raw(net, Transpose{x, 0, 1, kBf16}, Shape{8});
  raw(net, Conv1d{.weight = iota({2, 2, 1}), .input = x}, Shape{8});
  base::Result<LoweredTIR> r = net.to_tir_internal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), fmt::format("to_tir failed at node Id(1) : {}", net.graph[t].display()));
  EXPECT_EQ(r.error().root_message(), "cannot convert Transpose node");
}

struct StopCase {
  const char* name;
  std::function<void(NNIR&, Id vector)> build;
  std::string message;
};

// These kinds stop the lowering through EXPECT_STOP with the given message, instead of returning
// an error. They are kinds an earlier pass is expected to remove, or fields it is expected to fix.
TEST(ToTir, KindsAnEarlierPassRemovesStop) {
  const std::vector<StopCase> cases = {
      {"MatMul",
       [](NNIR& n, Id v) {
         raw(n, MatMul{{v, v}}, Shape{1});
       },
       "MatMuls should be dealt with in normalise_matmuls"},
      {"MxV",
       [](NNIR& n, Id v) {
         raw(n, MxV{{v, v}}, Shape{1});
       },
       "MxVs should be dealt with in unweave"},
      {"NonStreamingConv1d", [](NNIR& n, Id v) { raw(n, NonStreamingConv1d{.input = v}, Shape{8}); },
       "NonStreamingConv1d should be unweaved"},
      {"MaxPool1d", [](NNIR& n, Id v) { raw(n, MaxPool1d{.input = v}, Shape{8}); },
       "MaxPool1d should be lowered by handle_maxpool1d before to_tir"},
      {"StreamingConv1d", [](NNIR& n, Id v) { raw(n, StreamingConv1d{.input = v}, Shape{8}); },
       "StreamingConv1d should be unweaved"},
      {"ReduceSum",
       [](NNIR& n, Id v) {
         raw(n, ReduceSum{v, 0, true}, Shape{1});
       },
       "ReduceSum should be dealt with in resolve_reducesum_on_datadim and unweave"},
      {"Squeeze",
       [](NNIR& n, Id v) {
         raw(n, Squeeze{v, std::nullopt, kBf16}, Shape{8});
       },
       "Squeeze nodes should be removed in unweave"},
      {"Unsqueeze",
       [](NNIR& n, Id v) {
         raw(n, Unsqueeze{v, 0, kBf16}, Shape{1, 8});
       },
       "Unsqueeze nodes should be removed in unweave"},
      {"Reshape",
       [](NNIR& n, Id v) {
         raw(n, Reshape{v, {2, 4}, kBf16}, Shape{2, 4});
       },
       "Reshape nodes should be removed in unweave"},
      {"Scan", [](NNIR& n, Id v) { raw(n, Scan{.inputs = {v}}, Shape{8}); },
       "Scan nodes should be removed in streaming transformation"},
      {"ScanIndex",
       [](NNIR& n, Id v) {
         raw(n, ScanIndex{v, 0}, Shape{8});
       },
       "ScanIndex nodes should be removed in streaming transformation"},
      {"Constant whose data cannot fill the vector",
       [](NNIR& n, Id) {
         // The data holds 4 values and the shape asks for 8, so the reshape cannot succeed.
         raw(n, Constant{vec({1, 2, 3, 4}), {8}}, Shape{8});
       },
       "cannot be reshaped to [8]"},
      {"SeqBuffer of size 0",
       [](NNIR& n, Id v) {
         // A buffer of size 0 stops even though its initial value has a matching shape.
         raw(n, SeqBuffer{v, 0, Array::zeros({2, 8}), kBf16}, Shape{8, 0});
       },
       "internal compiler error: SeqBuffer size should be non-zero"},
      {"SeqBuffer with a matrix initial value",
       [](NNIR& n, Id v) {
         // After unweaving, a SeqBuffer's initial value must be one vector; the [2, 8] matrix
         // stops.
         raw(n, SeqBuffer{v, 2, Array::zeros({2, 8}), kBf16}, Shape{8, 2});
       },
       "SeqBuffer initial value should be 1D after unweaving"},
      {"SeqIndex on a one-axis input",
       [](NNIR& n, Id v) {
         // v has one axis, and lowering this SeqIndex stops with "index out of bounds".
         raw(n, SeqIndex{v, 0, kBf16}, Shape{});
       },
       "index out of bounds"},
      {"LayerNorm over two axes",
       [](NNIR& n, Id v) {
         raw(n, LayerNorm{{1, 8}, std::nullopt, std::nullopt, 1e-5f, v}, Shape{8});
       },
       "internal compiler error: LayerNorm expects 1D normalized_shape"},
      {"LayerNorm with a weight",
       [](NNIR& n, Id v) {
         // With both a weight and a bias present, the weight is the one reported.
         raw(n, LayerNorm{{8}, Array::zeros({8}), Array::zeros({8}), 1e-5f, v}, Shape{8});
       },
       "internal compiler error: weight should be removed before TIR conversion"},
      {"LayerNorm with a bias",
       [](NNIR& n, Id v) {
         raw(n, LayerNorm{{8}, std::nullopt, Array::zeros({8}), 1e-5f, v}, Shape{8});
       },
       "internal compiler error: bias should be removed before TIR conversion"},
      {"RMSNorm over two axes",
       [](NNIR& n, Id v) {
         raw(n, RMSNorm{{1, 8}, std::nullopt, 1e-5f, v}, Shape{8});
       },
       "internal compiler error: RMSNorm expects 1D normalized_shape"},
      {"RMSNorm with a weight",
       [](NNIR& n, Id v) {
         raw(n, RMSNorm{{8}, Array::zeros({8}), 1e-5f, v}, Shape{8});
       },
       "internal compiler error: weight should be removed before TIR conversion"},
      {"StreamingLstm without a cell state tag", [](NNIR& n, Id v) { raw(n, StreamingLstm{.input = v}, Shape{2}); },
       "StreamingLstm should have a cell state tag after unweave"},
      {"StreamingLstm with a matrix initial hidden state",
       [](NNIR& n, Id v) {
         // The hidden-state initial value must be one-axis. This case also gives a tag, so the tag
         // check passes and the initial-state check is the one that stops.
         raw(n, StreamingLstm{.input = v, .cell_state_tag = CellStateTag{1}, .hidden_state_init = Array::zeros({1, 2})},
             Shape{2});
       },
       "In tir conversion, initial state should be Array1"},
      {"StreamingLstm with a matrix initial cell state",
       [](NNIR& n, Id v) {
         // Tag and hidden init are both valid here, so only the [1, 2] cell-state init stops.
         raw(n,
             StreamingLstm{.input = v,
                           .cell_state_tag = CellStateTag{1},
                           .hidden_state_init = Array::zeros({2}),
                           .cell_state_init = Array::zeros({1, 2})},
             Shape{2});
       },
       "In tir conversion, initial cell state should be Array1"},
      {"LstmCell without a cell state tag",
       [](NNIR& n, Id v) {
         raw(n, LstmCell{.inputs = {v, v}}, Shape{2});
       },
       "LstmCell should have a cell state tag after unweave"},
      {"Broadcast of a vector",
       [](NNIR& n, Id v) {
         // v has 8 elements; a TIR broadcast takes only a single-element input.
         raw(n, Broadcast{v, {8}, kBf16}, Shape{8});
       },
       "internal compiler error: input to TIR broadcast must be a scalar. This should have been resolved in unweave"},
      {"Broadcast to a matrix",
       [](NNIR& n, Id) {
         // The input is a one-element scalar, so only the two-axis target shape is at fault.
         const Id s = input(n, 1);
         raw(n, Broadcast{s, {2, 8}, kBf16}, Shape{2, 8});
       },
       "internal compiler error: TIR broadcast must only broadcast to a 1D tensor. This should have been resolved in "
       "unweave"},
      {"input of another network",
       [](NNIR& n, Id) {
         // The Id belongs to another graph's generation. Pushed straight into the node list, it
         // reaches the lowering unchecked, and lowering stops on the generation mismatch.
         NNIR other;
         const Id foreign = input(other, 1);
         // Appended without the graph's own check, as a broken pass might leave it.
         n.graph.nodes.push_back(Node{std::nullopt, Broadcast{foreign, {8}, kBf16}, Shape{8}, {}});
       },
       "Graph and Id generations need to match"},
  };
  for (const StopCase& c : cases) {
    NNIR net;
    const Id v = input(net, 8);
    c.build(net, v);
    EXPECT_STOP((void)net.to_tir_internal(), c.message);
  }
}

// ---- Offsets into sequence buffers ----

TEST(ToTir, SeqIndexCountsBackFromTheNewestVector) {
  NNIR net;
  const Id x = input(net, 2);
  const Id b = add(net, SeqBuffer{x, 3, std::nullopt, kBf16});
  for (std::size_t index : {0, 1, 2}) add(net, SeqIndex{b, index, kBf16});
  // An index beyond the buffer (which adding refuses) wraps around.
  raw(net, SeqIndex{b, 3, kBf16}, Shape{2});
  const LoweredTIR tir = lower(net);
  // Nodes 2 to 5 are the four SeqIndex nodes, after the input (0) and the buffer (1).
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 2; i < 6; ++i)
    offsets.push_back(tir.graph.nodes[i].layer.get_if<tir::layers::SeqIndex>()->offset);
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{2, 1, 0, std::numeric_limits<std::uint64_t>::max()}));
  // A copy is used because infer_activation_dims consumes its argument.
  LoweredTIR copy = tir;
  EXPECT_STOP((void)std::move(copy).infer_activation_dims(), "assertion failed: *offset < t");
}

// ---- Meaning: the lowered network computes what the network of vectors does ----

using tir::test_support::TirEvaluator;

// Lowers (recording a failure if it cannot), then infers every node's dims, so the TIR evaluator
// can run it.
tir::TIR lower_and_infer(const NNIR& net) { return lower(net).infer_activation_dims(); }

// Asserts that the number of outputs and each output's length match before comparing elements. A
// length mismatch ends the helper there instead of reading out of range.
void expect_vectors_near(const std::vector<Vec>& got, const std::vector<Vec>& want, float tol,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got[k].size(), want[k].size()) << what << " output " << k;
    for (std::size_t i = 0; i < want[k].size(); ++i)
      EXPECT_NEAR(got[k][i], want[k][i], tol) << what << " output " << k << " element " << i;
  }
}

// Every vector kind without state (the normalisations when asked), each
// feeding a model output of its own.
NNIR feed_forward(bool with_norms = true) {
  NNIR n;
  const Id x = input(n, 3), y = input(n, 3, kF32);
  // Adds a model output reading one node, right after that node. Model output indices follow call
  // order.
  auto out = [&](Id id) { output(n, {id}); };
  out(add(n, Linear{iota({2, 3}), WeightPrecision::Bf16, vec({1, -1}), x}));
  out(add(n, Pointwise{tir::PointwiseOp::add(kBf16), {x, y}}));
  out(add(n, Pointwise{tir::PointwiseOp::sub(kF32), {x, y}}));
  out(add(n, Pointwise{tir::PointwiseOp::mul(kBf16), {x, y}}));
  // With inputs x, y, x, y and a sub comparison, the expected result is x = [1, 2, 3], y = [3, 2,
  // 1] giving [3, 2, 3]: x where x >= y, else y.
  out(add(n, WhereCmp{tir::PointwiseOp::sub(kBf16), {x, y, x, y}}));
  out(add(n, WeightedSum{vec({0.5f, -2}), 1.0f, {x, y}}));
  out(add(n, Clamp{1.5f, 2.5f, x, kBf16}));
  // Index{1} keeps x[1] as a one-element vector, which Broadcast then repeats four times.
  const Id one = add(n, Slice{x, SliceIndex{SliceIndex::Index{1}}, 0, kBf16});
  out(add(n, Broadcast{one, {4}, kBf16}));
  const Id head = add(n, Slice{y, SliceIndex{SliceIndex::Slice{0, 2}}, 0, kBf16});
  // With load_weight_rows, x and y are the weight's rows applied to the last input x. x·x = 14 and
  // y·x = 10, each plus 0.5, giving [14.5, 10.5].
  out(add(n, DynamicLinear{{{x, y, x}}, true, 0.5f}));
  // Without load_weight_rows, x and y are the weight's columns applied to head = y[0:2] = [3, 2]:
  // 1·3 + 3·2 = 9, 2·3 + 2·2 = 10 and 3·3 + 1·2 = 11.
  out(add(n, DynamicLinear{{{x, y, head}}, false, std::nullopt}));
  const Id half = constant(n, vec({0.5f, 0.5f, 0.5f}), {3});
  const Id zeros = constant(n, vec({0, -0.0f, 0}), {3});
  const Id c = constant(n, vec({1, 2, 4}), {3});
  // Lengths 3 + 3 + 3 + 2 give an 11-long vector. The negative zero in zeros comes out as 0.
  out(add(n, Concat{{half, zeros, c, head}, 0, kBf16}));
  if (with_norms) {
    // With epsilon 0, x has mean 2 and variance 2/3, so (x - 2) / sqrt(2/3) is [-s, 0, s].
    out(add(n, LayerNorm{{3}, std::nullopt, std::nullopt, 0.0f, x}));
    out(add(n, RMSNorm{{3}, std::nullopt, 0.0f, y}));
  }
  // recip is given two inputs, both c, and the expected result is 1 / c.
  out(add(n, Pointwise{tir::PointwiseOp::recip(), {c, c}}));
  return n;
}

// One evaluator step takes the model inputs in order and returns one vector per model output, in
// the order feed_forward added them.
TEST(ToTirMeaning, FeedForwardKindsComputeTheirValues) {
  const tir::TIR t = lower_and_infer(feed_forward());
  TirEvaluator eval(t);
  // x = [1, 2, 3] and y = [3, 2, 1].
  const float s = std::sqrt(1.5f);              // 1 / sqrt(2/3): LayerNorm scale of x
  const float r = 1.0f / std::sqrt(14.0f / 3);  // RMSNorm scale of y
  // The expected vectors below are listed in model output order. The fifth-to-last is the
  // concatenation of half, zeros, c and head.
  expect_vectors_near(eval.step({{1, 2, 3}, {3, 2, 1}}),
                      {
                          {9, 25},            // [[0 1 2] [3 4 5]] x + [1 -1]
                          {4, 4, 4},          // x + y
                          {-2, 0, 2},         // x - y
                          {3, 4, 3},          // x * y
                          {3, 2, 3},          // x where x >= y, else y
                          {-4.5f, -2, 0.5f},  // 0.5 x - 2 y + 1
                          {1.5f, 2, 2.5f},    // clamp(x, 1.5, 2.5)
                          {2, 2, 2, 2},       // x[1] broadcast
                          {14.5f, 10.5f},     // rows x, y times x, + 0.5
                          {9, 10, 11},        // columns x, y times y[0:2]
                          {0.5f, 0.5f, 0.5f, 0, 0, 0, 1, 2, 4, 3, 2},
                          {-s, 0, s},         // layer norm of x
                          {3 * r, 2 * r, r},  // rms norm of y
                          {1, 0.5f, 0.25f},   // 1 / c
                      },
                      1e-6f, "feed forward");
}

// State across timesteps, with x_t = [t + 1, 1 - t] for t = 0, 1, ...:
// a buffer of three vectors read at both ends, a convolution over it, a
// running sum through timestep state, a streaming LSTM and an LSTM cell.
NNIR sequence() {
  NNIR n;
  const Id x = input(n, 2);
  // Without an initial value, the three-entry buffer reads as zeros until it has filled.
  const Id buf = add(n, SeqBuffer{x, 3, std::nullopt, kBf16});
  const Id oldest = add(n, SeqIndex{buf, 0, kBf16}), middle = add(n, SeqIndex{buf, 1, kBf16});
  const Id newest = add(n, SeqIndex{buf, 2, kBf16});
  output(n, {oldest});
  output(n, {newest});
  // weight[o, i, k] = 6o + 3i + k (output channels 2, input channels 2, taps 3).
  output(n, {add(n, UnweavedConv1d{
                        iota({2, 2, 3}), WeightPrecision::Bf16, vec({0.5f, -0.5f}), {oldest, middle, newest}, 1})});
  // Tag 0 links this TimestepInput to the TimestepOutput below. The sum written at one step is
  // read at the next, starting from [10, 20].
  const Id acc = add(n, TimestepInput{0, vec({10, 20}), kBf16});
  const Id sum = add(n, Pointwise{tir::PointwiseOp::add(kBf16), {acc, x}});
  add(n, TimestepOutput{sum, 0, kBf16});
  output(n, {sum});
  // Hidden length 1; only the cell gate reads the input (its first element).
  const Array w_ih(Shape{4, 2}, {0, 0, 0, 0, 1, 0, 0, 0});
  const Id h = add(n, StreamingLstm{w_ih, Array::zeros({4, 1}), WeightPrecision::Bf16, std::nullopt, std::nullopt, x,
                                    CellStateTag{0}, std::nullopt, vec({1})});
  output(n, {h});
  // Tag 1 feeds the LstmCell's output back as its hidden input at the next step, starting from
  // [0]. Its recurrent weights are zero, so the hidden input does not change the result.
  const Id hidden = add(n, TimestepInput{1, vec({0}), kBf16});
  const Id cell = add(n, LstmCell{w_ih,
                                  Array::zeros({4, 1}),
                                  WeightPrecision::Bf16,
                                  std::nullopt,
                                  std::nullopt,
                                  {x, hidden},
                                  CellStateTag{1},
                                  true});
  add(n, TimestepOutput{cell, 1, kBf16});
  output(n, {cell});
  // A two-entry buffer seeded with [7, 7]. Index 0 reads the previous step's input, or the seed at
  // the first step.
  const Id seeded = add(n, SeqBuffer{x, 2, vec({7, 7}), kF32});
  output(n, {add(n, SeqIndex{seeded, 0, kF32})});
  return n;
}

// Checks each step against values computed by hand from the same inputs, across four timesteps.
TEST(ToTirMeaning, StateCarriesAcrossTimesteps) {
  const tir::TIR t = lower_and_infer(sequence());
  TirEvaluator eval(t);
  std::vector<Vec> xs;
  // x_0 = [1, 1], x_1 = [2, 0], x_2 = [3, -1], x_3 = [4, -2].
  for (int k = 0; k < 4; ++k) xs.push_back({static_cast<float>(k + 1), static_cast<float>(1 - k)});
  Vec running{10, 20};
  float c = 1.0f;  // the streaming LSTM's cell state
  for (std::size_t k = 0; k < xs.size(); ++k) {
    const Vec zero{0, 0};
    // Buffer index 0 holds the input from two steps back, and index 1 the one from one step back;
    // both are zero until that many steps have run.
    const Vec& x0 = k >= 2 ? xs[k - 2] : zero;
    const Vec& x1 = k >= 1 ? xs[k - 1] : zero;
    const Vec& x2 = xs[k];
    Vec conv(2);
    // Tap k of output o uses weight 6o + 3i + k. At step 0, only tap 2 sees [1, 1]: output 0 = 0.5
    // + 2 + 5 = 7.5, output 1 = -0.5 + 8 + 11 = 18.5.
    for (std::size_t o = 0; o < 2; ++o) {
      conv[o] = o == 0 ? 0.5f : -0.5f;
      const Vec* taps[] = {&x0, &x1, &x2};
      for (std::size_t tap = 0; tap < 3; ++tap)
        for (std::size_t i = 0; i < 2; ++i) conv[o] += static_cast<float>(6 * o + 3 * i + tap) * (*taps[tap])[i];
    }
    // Mirrors the timestep state: the previous sum plus the current input.
    running = {running[0] + x2[0], running[1] + x2[1]};
    // Zero weights elsewhere give i = f = o = 1/2; the cell gate is tanh(x[0]).
    c = 0.5f * c + 0.5f * std::tanh(x2[0]);
    // The output gate is 1/2. At step 0, c = 0.5 + 0.5 tanh(1) ≈ 0.881, so h ≈ 0.5 tanh(0.881) ≈
    // 0.353.
    const float h = 0.5f * std::tanh(c);
    // reset_cell_state starts the cell from 0 at every step. The cell state is then 0.5
    // tanh(x[0]), and the output is half its tanh.
    const float cell = 0.5f * std::tanh(0.5f * std::tanh(x2[0]));  // reset each step
    const Vec seeded = k >= 1 ? xs[k - 1] : Vec{7, 7};
    expect_vectors_near(eval.step({x2}), {x0, x2, conv, running, {h}, {cell}, seeded}, 1e-5f,
                        fmt::format("timestep {}", k));
  }
}

// The two test networks together use 21 distinct layer kinds. The test checks every node's
// inferred dims against hand counts. It also checks that the metadata built from shapes, when the
// network's metadata is removed, equals the metadata the network builder set.
TEST(ToTir, DimsAndMetadataOfANetworkOfEveryLoweredKind) {
  const NNIR net = feed_forward();
  const NNIR seq = sequence();
  std::set<std::size_t> kinds;
  for (const NNIR* n : {&net, &seq})
    for (const Node& node : n->graph.nodes) kinds.insert(node.layer.index());
  EXPECT_EQ(kinds.size(), 21u);  // every kind the unweave leaves behind

  // Inputs, then each kind and its model output in turn (see feed_forward).
  std::vector<tir::Dim2> ff_dims = {{1, 3}, {1, 3}, {1, 2}, {1, 2}};
  // Twelve 3-long dims: add, sub, mul, WhereCmp, WeightedSum and Clamp, each followed by its
  // output.
  ff_dims.insert(ff_dims.end(), 12, {1, 3});
  // Slice x[1] [1, 1], Broadcast and output [1, 4], head [1, 2], first DynamicLinear and output
  // [1, 2].
  ff_dims.insert(ff_dims.end(), {{1, 1}, {1, 4}, {1, 4}, {1, 2}, {1, 2}, {1, 2}});
  // Second DynamicLinear and its output, then the three constants.
  ff_dims.insert(ff_dims.end(), 5, {1, 3});
  ff_dims.insert(ff_dims.end(), {{1, 11}, {1, 11}});
  // LayerNorm, RMSNorm and recip, each with its output.
  ff_dims.insert(ff_dims.end(), 6, {1, 3});
  // The buffer's dim is [3, 2] (three entries of 2) and the seeded buffer's is [2, 2]. The six [1,
  // 1] dims are the two LSTM paths with their state nodes and outputs. TimestepOutput nodes have
  // dims like any other node.
  const std::vector<tir::Dim2> seq_dims = {{1, 2}, {3, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2},
                                           {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 1}, {1, 1}, {1, 1},
                                           {1, 1}, {1, 1}, {1, 1}, {2, 2}, {1, 2}, {1, 2}};
  const std::pair<const NNIR*, const std::vector<tir::Dim2>*> networks[] = {{&net, &ff_dims}, {&seq, &seq_dims}};
  for (auto [n, dims] : networks) {
    NNIR stripped = *n;
    // With metadata cleared, lowering has to build it from the input and output shapes alone.
    stripped.inputs_metadata.reset();
    stripped.outputs_metadata.reset();
    const tir::TIR kept = lower_and_infer(*n), built = lower_and_infer(stripped);
    std::vector<tir::Dim2> got;
    for (const auto& node : kept.graph.nodes) got.push_back(node.dim);
    EXPECT_EQ(got, *dims);
    // The network builder's metadata and the one built from the shapes agree.
    EXPECT_EQ(kept.inputs_metadata, n->inputs_metadata);
    EXPECT_EQ(built.inputs_metadata, n->inputs_metadata);
    EXPECT_EQ(built.outputs_metadata, n->outputs_metadata);
  }
}

// ---- Cross-check: the network evaluator and the TIR evaluator agree ----

namespace ev = eval_test_support;

// Runs `reference` with the network evaluator and the lowering of
// `vector_net` (the same network of vectors, or the unweave of `reference`)
// with the TIR evaluator, on the same random inputs for `steps` timesteps;
// `dims` gives the data dimension of every model input and output of
// `reference`, in whose flat layout the vector network reads and writes.
void expect_tir_agrees(const NNIR& reference, const DataDimsMap& dims, const NNIR& vector_net, std::size_t steps) {
  std::mt19937 rng(11);
  const tir::TIR t = lower_and_infer(vector_net);
  TirEvaluator tir_eval(t);
  const std::vector<Id> ins = reference.graph.iter_inputs_model_order();
  const std::vector<Id> outs = reference.graph.iter_outputs_model_order();
  std::vector<ev::Values> tensors;
  std::vector<std::vector<Vec>> flats;
  for (std::size_t s = 0; s < steps; ++s) {
    ev::Values tv;
    std::vector<Vec> fv;
    for (Id in : ins) {
      const Array a = ev::random_array(rng, reference.graph[in].dim);
      // The tensor is rearranged into the flat layout given by its data dimension; that flat
      // vector is what the TIR evaluator reads.
      const Array flat = ev::flat_layout(a, *dims.get(in));
      fv.emplace_back(flat.data().begin(), flat.data().end());
      tv.push_back(a);
    }
    tensors.push_back(std::move(tv));
    flats.push_back(std::move(fv));
  }
  // One result per step, with one value per model output in model order.
  const std::vector<ev::Values> expected = ev::run(reference, tensors);
  for (std::size_t s = 0; s < steps; ++s) {
    const std::vector<Vec> got = tir_eval.step(flats[s]);
    ASSERT_EQ(got.size(), outs.size());
    for (std::size_t o = 0; o < outs.size(); ++o)
      ev::expect_close(ev::flat_layout(expected[s][o], *dims.get(outs[o])), Array::vector(got[o]),
                       fmt::format("step {} output {}", s, o));
  }
}

// A network of vectors is its own reference: every input and output is a
// vector along axis 0.
DataDimsMap vector_dims(const NNIR& net) {
  DataDimsMap m;
  // Axis 0 is the only axis of each input and output, so the flat layout is the vector itself.
  for (Id id : net.graph.inputs) m.insert(id, 0);
  for (Id id : net.graph.outputs) m.insert(id, 0);
  return m;
}

// The network evaluator is checked against the TIR evaluator on two networks. The first is
// feed_forward without its normalisations. The second carries a running sum and a running maximum
// through timestep state over five steps.
TEST(ToTirCrossCheck, VectorNetworksAgreeWithTheNetworkEvaluator) {
  const NNIR ff = feed_forward(/*with_norms=*/false);
  expect_tir_agrees(ff, vector_dims(ff), ff, 2);

  // A running sum and a running maximum through timestep state.
  NNIR n;
  const Id x = input(n, 3);
  const Id acc = add(n, TimestepInput{0, Array::zeros({3}), kBf16});
  const Id sum = add(n, Pointwise{tir::PointwiseOp::add(kBf16), {acc, x}});
  add(n, TimestepOutput{sum, 0, kBf16});
  // The running maximum starts at -1 in every element. WhereCmp with sub keeps x where x >= peak,
  // otherwise peak, and writes the result back under tag 1.
  const Id peak = add(n, TimestepInput{1, Array::full({3}, -1.0f), kF32});
  const Id high = add(n, WhereCmp{tir::PointwiseOp::sub(kF32), {x, peak, x, peak}});
  add(n, TimestepOutput{high, 1, kF32});
  // Both states feed one 6-long output, concatenated along axis 0.
  output(n, {add(n, Concat{{sum, high}, 0, kBf16})});
  expect_tir_agrees(n, vector_dims(n), n, 5);
}

// The network after the data-dimension pass, its map and its unweave.
struct Unweaved {
  NNIR before;
  DataDimsMap dims;
  NNIR after;
};

// Runs the data-dimension pass, takes its map and unweaves with it. On failure it records the
// error and returns the input network with an empty map, so expect_tir_agrees will then report
// mismatches.
Unweaved unweave(const NNIR& net) {
  base::Result<NNIR> prepared = net.data_dims_pass(false, 512);
  if (!prepared) {
    ADD_FAILURE() << prepared.error().long_form();
    return {net, {}, net};
  }
  // The pass succeeded, so the map is expected to exist and is dereferenced directly.
  DataDimsMap dims = *prepared->data_dims_map(false);
  NNIR after = prepared->unweave_internal(dims);
  return {*std::move(prepared), std::move(dims), std::move(after)};
}

// Each case builds a tensor network and unweaves it. The network evaluator's results for the
// network before unweaving are then compared with the TIR evaluator's results for its lowered
// unweave, in the flat layout the map describes.
TEST(ToTirCrossCheck, UnweavedTensorNetworksAgreeWithTheNetworkEvaluator) {
  struct Case {
    const char* name;
    std::function<void(NNIR&)> build;
    std::size_t steps;
  };
  const std::vector<Case> cases = {
      {"two-layer perceptron",
       [](NNIR& net) {
         const Id x = net.add_model_input("x", {3, 8}, kBf16);
         const Id h = add(net, Linear{iota({5, 8}, 0.1f, -0.5f), WeightPrecision::Bf16, iota({5}, 0.1f), x});
         // A zero scalar given shape {3, 5}, so that max(h, 0) applies ReLU to the [3, 5] hidden
         // layer.
         const Id z = constant(net, Array::scalar(0.0f), {3, 5});
         const Id r = add(net, Pointwise{tir::PointwiseOp::max(kBf16), {h, z}});
         output(net, {add(net, Linear{iota({4, 5}, 0.07f, -0.3f), WeightPrecision::Bf16, std::nullopt, r})});
       },
       2},
      {"state over a tensor",
       [](NNIR& net) {
         const Id x = net.add_model_input("x", {2, 4}, kBf16);
         // The state has the same [2, 4] shape as x; the running sum feeds a Linear at each step.
         const Id acc = add(net, TimestepInput{0, iota({2, 4}, 0.25f), kBf16});
         const Id sum = add(net, Pointwise{tir::PointwiseOp::add(kBf16), {acc, x}});
         add(net, TimestepOutput{sum, 0, kBf16});
         output(net, {add(net, Linear{iota({3, 4}, 0.1f, -0.2f), WeightPrecision::Bf16, std::nullopt, sum})});
       },
       4},
      {"slices, concatenations, broadcasts and reshapes",
       [](NNIR& net) {
         const Id x = net.add_model_input("x", {4, 6}, kBf16);
         const Id y = net.add_model_input("y", {1, 6}, kBf16);
         const Id top = add(net, Slice{x, SliceIndex{SliceIndex::Slice{1, 3}}, 0, kBf16});
         const Id bottom = add(net, Slice{x, SliceIndex{SliceIndex::Index{0}}, 0, kBf16});
         const Id cut = add(net, Slice{x, SliceIndex{SliceIndex::Slice{2, 5}}, 1, kBf16});
         const Id joined = add(net, Concat{{top, bottom, top}, 0, kBf16});
         // top has 2 rows (1 to 3), bottom 1 row (index 0), so joined has 5 rows. y's single row
         // is broadcast to [5, 6] to match.
         const Id wide = add(net, Broadcast{y, {5, 6}, kBf16});
         const Id sum = add(net, Pointwise{tir::PointwiseOp::add(kBf16), {joined, wide}});
         // The [5, 6] sum has 30 elements, regrouped as [3, 10].
         output(net, {add(net, Reshape{sum, {3, 10}, kBf16})});
         const Id lanes = add(net, Concat{{cut, cut}, 1, kBf16});
         // cut is x[:, 2:5], [4, 3]. Two copies along axis 1 give [4, 6], unsqueezed to [1, 4, 6]
         // and regrouped as [2, 12].
         output(net, {add(net, Reshape{add(net, Unsqueeze{lanes, 0, kBf16}), {2, 12}, kBf16})});
       },
       2},
      {"transposed lanes",
       [](NNIR& net) {
         const Id x = net.add_model_input("x", {3, 8}, kBf16);
         const Id h = add(net, Linear{iota({5, 8}, 0.1f, -0.5f), WeightPrecision::Bf16, iota({5}, 0.1f), x});
         // h is [3, 5], so t is [5, 3]. The reshape keeps [5, 3], and the second transpose
         // restores [3, 5].
         const Id t = add(net, Transpose{h, 0, 1, kBf16});
         output(net, {add(net, Transpose{add(net, Reshape{t, {5, 3}, kBf16}), 0, 1, kBf16})});
       },
       1},
  };
  for (const Case& c : cases) {
    // Attaches the case name to any failure reported inside the loop, including those from
    // expect_tir_agrees.
    SCOPED_TRACE(c.name);
    NNIR net;
    c.build(net);
    const Unweaved u = unweave(net);
    expect_tir_agrees(u.before, u.dims, u.after, c.steps);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
