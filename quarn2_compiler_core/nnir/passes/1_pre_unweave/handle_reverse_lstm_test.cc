/*
 * Tests get_reversed_tensor and handle_reverse_lstm. The helper is checked for the exact nodes it
 * adds: one Slice per step along the axis, then a Concat that reads them last first. It is also
 * checked for the activation precision it copies from its input, for returning a length-one axis
 * untouched, and for stopping on a bad axis or an Id from another graph. The pass is checked by
 * evaluating the network before and after on random inputs over several batch layouts and initial
 * states. Other checks cover forward and one-step Lstms and the node trace.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using eval_test_support::random_array;
using eval_test_support::run_once;

TEST(GetReversedTensor, SlicesEveryStepAndJoinsThemBackwards) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4, 2, 8}, kF32);
  const Id r = NNIR::get_reversed_tensor(net.graph, x, cores({2}), {4, 2, 8}, 0, "rev", x);
  // The input is id 0 and the four slices take ids 1 to 4, so the Concat is id 5; the meta
  // cores({2}) appears on every new node.
  EXPECT_EQ(r, net.graph.id_at(5));
  EXPECT_EQ(
      text(net),
      "Id(0) - Input(model_input_index: 0, activation_precision: F32) - [4, 2, 8] \n"
      "Id(1) - (rev) Slice(slice: Slice { begin: 0, end: 1 }, axis: 0, input: Id(0), activation_precision: F32) - "
      "[1, 2, 8] core(s) 2\n"
      "Id(2) - (rev) Slice(slice: Slice { begin: 1, end: 2 }, axis: 0, input: Id(0), activation_precision: F32) - "
      "[1, 2, 8] core(s) 2\n"
      "Id(3) - (rev) Slice(slice: Slice { begin: 2, end: 3 }, axis: 0, input: Id(0), activation_precision: F32) - "
      "[1, 2, 8] core(s) 2\n"
      "Id(4) - (rev) Slice(slice: Slice { begin: 3, end: 4 }, axis: 0, input: Id(0), activation_precision: F32) - "
      "[1, 2, 8] core(s) 2\n"
      "Id(5) - (rev) Concat(dim: 0, inputs: [Id(4), Id(3), Id(2), Id(1)], activation_precision: F32) - "
      "[4, 2, 8] core(s) 2\n");
}

TEST(GetReversedTensor, TakesThePrecisionOfItsInputAndReversesAnyAxis) {
  std::mt19937 rng(1);
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 3}, kBf16);
  const Id c = constant(net, random_array(rng, {2, 3}), {2, 3});
  const std::size_t first = net.graph.size();
  // Nodes from the Bf16 input's reversal fill [first, second); the constant's reversal fills
  // second up to rc.
  const Id rx = NNIR::get_reversed_tensor(net.graph, x, {}, {2, 3}, 1, std::nullopt, x);
  const std::size_t second = net.graph.size();
  const Id rc = NNIR::get_reversed_tensor(net.graph, c, {}, {2, 3}, 1, std::nullopt, c);
  output(net, {rx});
  output(net, {rc});
  // A Constant's values are F32; the other kinds give their own precision.
  for (std::size_t i = first; i < second; ++i) EXPECT_EQ(net.graph.nodes[i].layer.activation_precision(), kBf16);
  for (std::size_t i = second; i <= rc.index; ++i) EXPECT_EQ(net.graph.nodes[i].layer.activation_precision(), kF32);

  const Array in = random_array(rng, {2, 3});
  const std::vector<Array> outs = run_once(net, {in});
  // Constant data may be stored smaller than its shape, so it is broadcast to the full {2, 3}
  // before comparing.
  const Array cv = std::get<Constant>(net.graph[c].layer).data.broadcast_to({2, 3});
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t t = 0; t < 3; ++t) {
      // Axis 1 has length 3, so output column t must equal input column 2 - t.
      EXPECT_EQ(outs[0].at({i, t}), in.at({i, 2 - t}));
      EXPECT_EQ(outs[1].at({i, t}), cv.at({i, 2 - t}));
    }
}

TEST(GetReversedTensor, LengthOneComesBackUnchanged) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {1, 5}, kBf16);
  EXPECT_EQ(NNIR::get_reversed_tensor(net.graph, x, {}, {1, 5}, 0, std::nullopt, x), x);
  // Nothing is added: the graph still holds only the input.
  EXPECT_EQ(net.graph.size(), 1u);
}

TEST(GetReversedTensor, BrokenCallsStop) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {3, 5}, kBf16);
  // Axis 2 does not exist on a two-axis shape; "out of" matches the range stop from the axis
  // lookup.
  EXPECT_STOP(NNIR::get_reversed_tensor(net.graph, x, {}, {3, 5}, 2, std::nullopt, x), "out of");
  NNIR other;
  // x belongs to net, so using it in other's graph must stop.
  EXPECT_STOP(NNIR::get_reversed_tensor(other.graph, x, {}, {3, 5}, 0, std::nullopt, x),
              "Graph and Id generations need to match");
}

// A reverse Lstm of hidden size 3 with random weights.
Lstm random_lstm(std::mt19937& rng, std::size_t features, Id input) {
  // Hidden size 3 fixes the initial-state shapes used below.
  Lstm l = eval_test_support::random_lstm<Lstm>(rng, features, 3);
  l.input = input;
  l.reverse = true;
  return l;
}

TEST(HandleReverseLstm, ForwardLstmBetweenReversalsComputesTheReverseOne) {
  struct Case {
    const char* name;
    Shape input;
    bool batch_first;
    // The axis the slices and concats must use: 1 only for batch-first input with three axes.
    std::size_t time_axis;
    bool initial_states;
  };
  const Case cases[] = {
      {"sequence first", {5, 4}, false, 0, false},
      {"sequence first with initial states", {5, 4}, false, 0, true},
      {"batch first", {2, 5, 4}, true, 1, true},
      {"batch second", {5, 2, 4}, false, 0, true},
      // batch_first means nothing without a batch axis.
      {"batch first on two axes", {5, 4}, true, 0, false},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, c.input, kBf16);
    Lstm l = random_lstm(rng, c.input.back(), x);
    l.batch_first = c.batch_first;
    if (c.initial_states) {
      // With a batch of 2 and hidden size 3, states are {2, 3}; without a batch axis they are {3}.
      const Shape state = c.input.size() == 3 ? Shape{2, 3} : Shape{3};
      l.hidden_state_init = random_array(rng, state);
      l.cell_state_init = random_array(rng, state);
    }
    const Id lstm = add(net, l, "lstm", cores({3}));
    output(net, {add(net, Pointwise{tir::PointwiseOp::tanh(), {lstm, lstm}})});
    // The unrewritten copy is the reference the rewritten network must match.
    const NNIR before = net;
    net.handle_reverse_lstm();

    const std::size_t steps = c.input[c.time_axis];
    std::size_t lstms = 0;
    for (const Node& n : net.graph.nodes) {
      if (const auto* s = n.layer.get_if<Slice>()) {
        EXPECT_EQ(s->axis, c.time_axis);
      }
      if (const auto* cat = n.layer.get_if<Concat>()) {
        EXPECT_EQ(cat->dimension, c.time_axis);
      }
      if (const auto* f = n.layer.get_if<Lstm>()) {
        ++lstms;
        Lstm expected = l;
        expected.reverse = false;
        // Only the input and the reverse flag may differ from the original Lstm.
        expected.input = f->input;
        EXPECT_EQ(*f, expected);
        // The weights share the original buffer rather than holding a separate copy of the data.
        EXPECT_TRUE(f->weights_ih.shares_buffer_with(l.weights_ih));
        EXPECT_TRUE(net.graph[f->input].layer.is<Concat>());
      }
      // Every other node, slices and concats included, must carry the Lstm's name and metadata.
      if (n.layer.is<Input>() || n.layer.is<Output>() || n.layer.is<Pointwise>()) continue;
      EXPECT_EQ(n.name, "lstm");
      EXPECT_EQ(n.meta, cores({3}));
    }
    EXPECT_EQ(lstms, 1u);
    // Input and output each cut into one slice per step and joined again.
    EXPECT_EQ(net.graph.size(), before.graph.size() + 2 * (steps + 1));
    EXPECT_TRUE(fed(net).layer.is<Pointwise>());
    EXPECT_TRUE(net.graph[fed(net).input_ids()[0]].layer.is<Concat>());

    for (int run = 0; run < 3; ++run) {
      const Array in = random_array(rng, c.input);
      const Array want = run_once(before, {in})[0];
      // Exact equality is required, since reversal only moves values.
      EXPECT_EQ(run_once(net, {in})[0], want);
    }
  }
}

TEST(HandleReverseLstm, ForwardLstmsAndOneStepSequencesStayAsTheyAre) {
  std::mt19937 rng(5);
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4, 2}, kBf16);
  Lstm forward = random_lstm(rng, 2, x);
  forward.reverse = false;
  const Id single = net.add_model_input(std::nullopt, {1, 2}, kBf16);
  output(net, {add(net, forward)});
  output(net, {add(net, random_lstm(rng, 2, single))});
  const NNIR before = net;
  net.handle_reverse_lstm();
  // Only the one-step reverse Lstm changes: to a forward one, nothing around it.
  std::string expected = text(before);
  const std::string rev = "reverse: true";
  // The forward Lstm prints "reverse: false", so the first "reverse: true" is the one-step Lstm's.
  expected.replace(expected.find(rev), rev.size(), "reverse: false");
  EXPECT_EQ(text(net), expected);
}

TEST(HandleReverseLstm, NewNodesAreTracedToTheReverseLstm) {
  std::mt19937 rng(3);
  NNIR net;
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  const Id x = net.add_model_input(std::nullopt, {2, 2}, kBf16);
  const Id lstm = add(net, random_lstm(rng, 2, x));
  output(net, {lstm});
  net.handle_reverse_lstm();
  const auto& sources = net.graph.node_trace.trace()->node_to_sources;
  // Ids 0 and the last are the input and output; with two steps the six nodes between (two slices,
  // a Concat, the Lstm, two slices, a Concat) must each trace only to the reverse Lstm.
  for (std::size_t i = 1; i + 1 < net.graph.size(); ++i)
    EXPECT_EQ(sources.at(net.graph.id_at(i)), std::set<Id>{lstm}) << i;
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
