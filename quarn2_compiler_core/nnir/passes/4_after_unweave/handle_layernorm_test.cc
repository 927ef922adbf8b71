/*
 * Tests handle_layernorm. The printed graph after the pass is checked for each weight and bias
 * case. Constants must hold the weight and bias as given, and networks must evaluate identically
 * before and after. Every new node must be traced to its norm.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using eval_test_support::random_array;
using eval_test_support::run_once;

Array filled(Shape shape, float v) { return Array::full(std::move(shape), v); }

// A norm over the last axis of a [2, 4] model input, read by a Tanh. Shape
// inference refuses some norms that the pass must still cope with: those are
// added unchecked.
NNIR norm_net(Layer norm, bool checked = true) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 4}, kBf16);
  // Cases build the norm with an empty input, so every input id is pointed at the model input
  // here.
  for (Id& in : norm.input_ids_mut()) in = x;
  const Id n =
      checked ? add(net, std::move(norm), "norm", cores({1})) : raw(net, std::move(norm), {2, 4}, "norm", cores({1}));
  // The Tanh reads the norm twice so that something after the pass reads the last node it adds.
  output(net, {add(net, Pointwise{tir::PointwiseOp::tanh(), {n, n}})});
  return net;
}

const char* const kInput = "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 4] \n";
// The output is always the last node and reads the node just before it.
std::string output_line(std::size_t id, std::size_t input) {
  return fmt::format(
      "Id({}) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id({})], activation_precision: Bf16) - [2, 4] \n",
      id, input);
}

TEST(HandleLayerNorm, WeightAndBiasBecomeAMultiplicationAndAnAddition) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    Layer norm;
    std::string expected;  // the nodes after the input, up to the Tanh
  };
  // A -0.0 bias counts as zero. A NaN weight is kept because NaN never equals 1. Empty arrays
  // count as all ones and all zeros, so they are dropped.
  const Case cases[] = {
      {"weight all one and bias all zero leave a bare norm",
       LayerNorm{{4}, filled({4}, 1.0f), filled({4}, -0.0f), 1e-5f, {}},
       "Id(1) - (norm) LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 1e-5, input: Id(0)) - "
       "[2, 4] core(s) 1\n"
       "Id(2) - Pointwise(op: Tanh, inputs: (Id(1), Id(1))) - [2, 4] \n"},
      {"a weight of 2 becomes a Mul by a constant of the weight's own shape",
       LayerNorm{{4}, filled({4}, 2.0f), std::nullopt, 1e-5f, {}},
       "Id(1) - (norm) LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 1e-5, input: Id(0)) - "
       "[2, 4] core(s) 1\n"
       "Id(2) - (norm) Constant(data: [4], expanded to: [2, 4]) - [2, 4] core(s) 1\n"
       "Id(3) - (norm) Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(1), Id(2))) - [2, 4] core(s) 1\n"
       "Id(4) - Pointwise(op: Tanh, inputs: (Id(3), Id(3))) - [2, 4] \n"},
      {"a bias without weight becomes an Add after the norm",
       LayerNorm{{4}, std::nullopt, Array::vector({0.0f, 0.5f, 0.0f, 0.0f}), 1e-3f, {}},
       "Id(1) - (norm) LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 0.001, input: Id(0)) - "
       "[2, 4] core(s) 1\n"
       "Id(2) - (norm) Constant(data: [4], expanded to: [2, 4]) - [2, 4] core(s) 1\n"
       "Id(3) - (norm) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(1), Id(2))) - [2, 4] core(s) 1\n"
       "Id(4) - Pointwise(op: Tanh, inputs: (Id(3), Id(3))) - [2, 4] \n"},
      {"weight then bias", LayerNorm{{4}, Array::vector({1.0f, 1.0f, 3.0f, 1.0f}), filled({4}, 0.25f), 1e-5f, {}},
       "Id(1) - (norm) LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 1e-5, input: Id(0)) - "
       "[2, 4] core(s) 1\n"
       "Id(2) - (norm) Constant(data: [4], expanded to: [2, 4]) - [2, 4] core(s) 1\n"
       "Id(3) - (norm) Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(1), Id(2))) - [2, 4] core(s) 1\n"
       "Id(4) - (norm) Constant(data: [4], expanded to: [2, 4]) - [2, 4] core(s) 1\n"
       "Id(5) - (norm) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(3), Id(4))) - [2, 4] core(s) 1\n"
       "Id(6) - Pointwise(op: Tanh, inputs: (Id(5), Id(5))) - [2, 4] \n"},
      {"an RMSNorm weight holding a NaN is kept", RMSNorm{{4}, Array::vector({1.0f, nan, 1.0f, 1.0f}), 1e-5f, {}},
       "Id(1) - (norm) RMSNorm(normalized_shape: [4], weight: None, epsilon: 1e-5, input: Id(0)) - [2, 4] core(s) 1\n"
       "Id(2) - (norm) Constant(data: [4], expanded to: [2, 4]) - [2, 4] core(s) 1\n"
       "Id(3) - (norm) Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(1), Id(2))) - [2, 4] core(s) 1\n"
       "Id(4) - Pointwise(op: Tanh, inputs: (Id(3), Id(3))) - [2, 4] \n"},
      {"an RMSNorm weight of ones is dropped", RMSNorm{{4}, filled({4}, 1.0f), 1e-5f, {}},
       "Id(1) - (norm) RMSNorm(normalized_shape: [4], weight: None, epsilon: 1e-5, input: Id(0)) - [2, 4] core(s) 1\n"
       "Id(2) - Pointwise(op: Tanh, inputs: (Id(1), Id(1))) - [2, 4] \n"},
      {"empty weight and bias change nothing", LayerNorm{{4}, Array::zeros({0}), Array::zeros({0}), 1e-5f, {}},
       "Id(1) - (norm) LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 1e-5, input: Id(0)) - "
       "[2, 4] core(s) 1\n"
       "Id(2) - Pointwise(op: Tanh, inputs: (Id(1), Id(1))) - [2, 4] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case with empty weight and bias is built unchecked, since shape inference refuses
    // it.
    NNIR net = norm_net(c.norm, !std::string(c.name).starts_with("empty"));
    // The copy keeps the old generation to compare against after the pass.
    const NNIR before = net;
    net.handle_layernorm();
    const std::size_t last = net.graph.size() - 1;
    EXPECT_EQ(text(net), kInput + c.expected + output_line(last, last - 1));
    // The generation must change, since the graph was rewritten.
    EXPECT_NE(net.graph.generation, before.graph.generation);
    // The output and the input must keep their ends of the id order.
    EXPECT_EQ(net.graph.outputs, std::set<Id>{net.graph.id_at(last)});
    EXPECT_EQ(net.graph.inputs, std::set<Id>{net.graph.id_at(0)});
  }
}

TEST(HandleLayerNorm, ConstantsHoldTheWeightAndBiasAsGiven) {
  const Array weight = Array::vector({2.0f, 1.0f, 1.0f, -1.0f});
  const Array bias = Array::vector({0.0f, 0.0f, 7.0f, 0.0f});
  NNIR net = norm_net(LayerNorm{{4}, weight, bias, 1e-5f, {}});
  net.handle_layernorm();
  // The expected order is input 0, norm 1, weight constant 2, Mul 3, bias constant 4, Add 5. The
  // weight holds a 2 and a -1 and the bias holds a 7, so both steps are made.
  EXPECT_EQ(std::get<Constant>(net.graph.nodes[2].layer), (Constant{weight, {2, 4}}));
  EXPECT_EQ(std::get<Constant>(net.graph.nodes[4].layer), (Constant{bias, {2, 4}}));
}

TEST(HandleLayerNorm, NetworksComputeTheSameBeforeAndAfter) {
  std::mt19937 rng(17);
  struct Case {
    const char* name;
    Shape input, normalized;
    bool rms, weight, bias;
  };
  const Case cases[] = {
      {"layer norm over two axes", {3, 4, 5}, {4, 5}, false, true, true},
      {"layer norm with bias only", {2, 6}, {6}, false, false, true},
      {"rms norm", {3, 4, 5}, {5}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, c.input, kBf16);
    std::optional<Array> w, b;
    if (c.weight) w = random_array(rng, c.normalized);
    if (c.bias) b = random_array(rng, c.normalized);
    const Id n =
        c.rms ? add(net, RMSNorm{c.normalized, w, 1e-5f, x}) : add(net, LayerNorm{c.normalized, w, b, 1e-5f, x});
    output(net, {n});
    // A node nothing reads stays: the pass removes nothing.
    add(net, Pointwise{tir::PointwiseOp::tanh(), {n, n}});
    const NNIR before = net;
    net.handle_layernorm();
    // The unread Tanh stays last: the pass removes nothing.
    EXPECT_TRUE(net.graph.nodes.back().layer.is<Pointwise>());
    for (int run = 0; run < 3; ++run) {
      const Array in = random_array(rng, c.input);
      // The same single-precision operations in the same order.
      EXPECT_EQ(run_once(net, {in}), run_once(before, {in}));
    }
  }
}

TEST(HandleLayerNorm, EveryNewNodeIsTracedToItsNorm) {
  NNIR net;
  // A node trace is installed so that the pass records each new node's source.
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  const Id x = net.add_model_input(std::nullopt, {2, 4}, kBf16);
  const Id n = add(net, LayerNorm{{4}, filled({4}, 2.0f), filled({4}, 1.0f), 1e-5f, x});
  output(net, {n});
  net.handle_layernorm();
  // The seven nodes are input, bare norm, weight constant, Mul, bias constant, Add and output.
  ASSERT_EQ(net.graph.size(), 7u);
  // Ids 1..5 are every node the pass added, each traced only to the old norm.
  for (std::size_t i = 1; i <= 5; ++i)
    EXPECT_EQ(net.graph.node_trace.trace()->node_to_sources.at(net.graph.id_at(i)), std::set<Id>{n}) << i;
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
