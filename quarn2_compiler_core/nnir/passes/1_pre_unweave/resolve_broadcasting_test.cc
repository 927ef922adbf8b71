/*
 * Checks NNIR::resolve_broadcasting end to end by comparing the text dump of small networks with
 * an expected dump, and checks add_broadcast_layers on its own through a rewrite that keeps
 * identity broadcasts. The network and expect_resolved helpers build one node from model inputs of
 * given shapes and run many named cases under SCOPED_TRACE. Broken networks are built with raw so
 * that a node can carry a shape the pass must reject, and each one is expected to stop with a
 * message. The last tests use fold to check that replace_reshaped_constants turns a shape layer
 * reading a constant into a constant, including its data, expanded shape, name and metadata.
 */
#include "quarn2_compiler_core/nnir/passes/1_pre_unweave/resolve_broadcasting.h"

#include <cmath>
#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

// Inputs of the given shapes, one node made from their ids, and an output.
NNIR network(const std::vector<Shape>& inputs, const std::function<Layer(const std::vector<Id>&)>& make) {
  NNIR net;
  std::vector<Id> ids;
  // Model inputs are added first and in order, so they get Id(0), Id(1) and so on, which is what
  // the expected dumps name; the node under test is named "n", so every node that stands for it
  // shows "(n)".
  for (const Shape& s : inputs) ids.push_back(net.add_model_input(std::nullopt, s, kBf16));
  output(net, {add(net, make(ids), "n")});
  return net;
}

// Only the first two ids are read; the weight precision shows as Bf16 in every dump.
MatMul matmul(const std::vector<Id>& in) { return MatMul{{in[0], in[1]}, WeightPrecision::Bf16}; }
// An MxV built here carries impl Linear and shows "Some(Linear)", while one made from a MatMul by
// the pass shows "impl: None".
MxV mxv(const std::vector<Id>& in) { return MxV{{in[0], in[1]}, normalise_matmul::MxVImpl::Linear}; }

// name labels the case in SCOPED_TRACE; expected is the whole text dump after the pass, node by
// node.
struct TextCase {
  const char* name;
  NNIR net;
  const char* expected;
};

void expect_resolved(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // resolve_broadcasting returns a new NNIR, so each case's own network is left as built.
    EXPECT_EQ(text(c.net.resolve_broadcasting()), c.expected);
  }
}

// Worked shapes: [3, 4] by [4] gives an MxV of shape [3]. [4] by [4, 5] first transposes the
// matrix to [5, 4] and then gives [5]. [2, 3, 4] by [4] broadcasts the vector to [2, 4] so both
// operands share batch 2, giving [2, 3]. The Transpose and the MxV are both named "n" because both
// stand for the one MatMul.
TEST(ResolveBroadcasting, MatMulWithOneVectorOperandBecomesMxV) {
  expect_resolved({
      {"matrix times vector",
       network({{3, 4}, {4}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [3, 4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [4] \n"
       "Id(2) - (n) MxV(m input: Id(0), v input: Id(1), impl: None, weight_precision: Bf16) - [3] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [3] \n"},
      {"vector times matrix transposes the matrix",
       network({{4}, {4, 5}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [4, 5] \n"
       "Id(2) - (n) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [5, 4] \n"
       "Id(3) - (n) MxV(m input: Id(2), v input: Id(0), impl: None, weight_precision: Bf16) - [5] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [5] \n"},
      {"batched matrix times vector: the vector gains the batch axis",
       network({{2, 3, 4}, {4}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3, 4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [4] \n"
       "Id(2) - Broadcast(input: Id(1), shape: [2, 4], activation_precision: Bf16) - [2, 4] \n"
       "Id(3) - (n) MxV(m input: Id(0), v input: Id(2), impl: None, weight_precision: Bf16) - [2, 3] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2, 3] \n"},
  });
}

// Batch axes are everything before the last two axes of a matrix (the last one of a vector). [5,
// 3, 4] by [4, 6] broadcasts only the right operand to [5, 4, 6]; the left operand's broadcast
// does nothing and is removed. MxV [2, 1, 5, 3] with [4, 3] has batch axes [2, 1] and [4], which
// broadcast to [2, 4]. In the Pointwise case the added Broadcast takes F32 from the operation, not
// Bf16 from its input.
TEST(ResolveBroadcasting, BatchAxesAreBroadcastExplicitly) {
  expect_resolved({
      {"MatMul: only the operand that changes keeps its Broadcast",
       network({{5, 3, 4}, {4, 6}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [5, 3, 4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [4, 6] \n"
       "Id(2) - Broadcast(input: Id(1), shape: [5, 4, 6], activation_precision: Bf16) - [5, 4, 6] \n"
       "Id(3) - (n) MatMul(Id(0), Id(2), weight_precision: Bf16) - [5, 3, 6] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [5, 3, "
       "6] \n"},
      {"MatMul: both operands broadcast",
       network({{5, 3}, {2, 3, 7}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [5, 3] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [2, 3, 7] \n"
       "Id(2) - Broadcast(input: Id(0), shape: [2, 5, 3], activation_precision: Bf16) - [2, 5, 3] \n"
       "Id(3) - (n) MatMul(Id(2), Id(1), weight_precision: Bf16) - [2, 5, 7] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2, 5, "
       "7] \n"},
      {"MatMul of two matrices is left alone",
       network({{2, 3}, {3, 4}}, matmul),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [3, 4] \n"
       "Id(2) - (n) MatMul(Id(0), Id(1), weight_precision: Bf16) - [2, 4] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [2, 4] \n"},
      {"MxV: the matrix gains the vector's batch axis",
       network({{3, 4}, {2, 4}}, mxv),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [3, 4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [2, 4] \n"
       "Id(2) - Broadcast(input: Id(0), shape: [2, 3, 4], activation_precision: Bf16) - [2, 3, 4] \n"
       "Id(3) - (n) MxV(m input: Id(2), v input: Id(1), impl: Some(Linear), weight_precision: Bf16) - [2, 3] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2, 3] \n"},
      {"MxV: both operands broadcast",
       network({{2, 1, 5, 3}, {4, 3}}, mxv),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 1, 5, 3] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [4, 3] \n"
       "Id(2) - Broadcast(input: Id(0), shape: [2, 4, 5, 3], activation_precision: Bf16) - [2, 4, 5, 3] \n"
       "Id(3) - Broadcast(input: Id(1), shape: [2, 4, 3], activation_precision: Bf16) - [2, 4, 3] \n"
       "Id(4) - (n) MxV(m input: Id(2), v input: Id(3), impl: Some(Linear), weight_precision: Bf16) - [2, 4, 5] \n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(4)], activation_precision: Bf16) - [2, 4, "
       "5] \n"},
      {"Pointwise: the smaller input broadcast with the operation's precision",
       network({{4}, {2, 3, 4}}, [](const std::vector<Id>& in) { return Pointwise{PointwiseOp::add(kF32), {in[0], in[1]}}; }),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [2, 3, 4] \n"
       "Id(2) - Broadcast(input: Id(0), shape: [2, 3, 4], activation_precision: F32) - [2, 3, 4] \n"
       "Id(3) - (n) Pointwise(op: Add { activation_precision: F32 }, inputs: (Id(2), Id(1))) - [2, 3, 4] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2, 3, "
       "4] \n"},
  });
}

TEST(ResolveBroadcasting, IdentityBroadcastsAreRemoved) {
  // A user Broadcast that changes nothing goes, and the output reads the
  // rebuilt element-wise node rather than one of its broadcasts.
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 3}, kBf16);
  const Id same = add(net, Broadcast{x, {2, 3}, kBf16}, "same");
  const Id sum = add(net, Pointwise{PointwiseOp::add(kBf16), {same, x}}, "sum");
  output(net, {sum});
  // Both the user's Broadcast to [2, 3] and the broadcasts the pass adds change nothing, so all
  // are removed and the Pointwise reads Id(0) in both slots.
  const NNIR resolved = net.resolve_broadcasting();
  EXPECT_EQ(text(resolved),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n"
            "Id(1) - (sum) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(0))) - [2, 3] \n"
            "Id(2) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1)], activation_precision: Bf16) - [2, "
            "3] \n");
  // fed gives the node the output reads; its name "sum" shows the output was moved to the rebuilt
  // Pointwise and not left on a removed broadcast.
  EXPECT_EQ(fed(resolved).name, "sum");
  EXPECT_EQ(resolved.inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(resolved.outputs_metadata, net.outputs_metadata);
  // Running it again changes nothing more.
  EXPECT_EQ(text(resolved.resolve_broadcasting()), text(resolved));
}

// The per-node rewrite alone, before identity broadcasts are removed.
std::string broadcasts_added(const NNIR& net) {
  // Runs only the per-node step, so broadcasts that change nothing stay in the dump; input and
  // output metadata are left empty because only the graph text is compared.
  NNIR::Graph g = net.graph.rewrite([&](NNIR::Graph& out, const ml_graph::RewriteIdMap& map, Id id, const Node& n) {
    return resolve_broadcasting::add_broadcast_layers(net.graph, out, map, id, n);
  });
  return text(NNIR{std::move(g), {}, {}});
}

// Each slot gets its own Broadcast even when one id fills two slots (x, x gives Id(2) and Id(3)).
// A Broadcast copies its source's name and cores, and takes its precision from the consumer's
// operation: F32 for Mul and Sub, Bf16 where the dump shows no precision, as for Tanh and
// WeightedSum. WhereCmp broadcasts all four inputs, computed ones included, and a scalar read by
// the rank-0 Tanh is broadcast to [].
TEST(AddBroadcastLayers, EveryElementWiseInputSlotGetsItsOwnBroadcast) {
  NNIR net;
  const Id x = net.add_model_input("x", {4, 3}, kBf16, cores({1}));
  const Id c = constant(net, Array::scalar(2.0f), {}, "c", cores({3}));
  const Id twice = add(net, Pointwise{PointwiseOp::mul(kF32), {x, x}});
  const Id scaled = add(net, Pointwise{PointwiseOp::tanh(), {c, c}});
  add(net, WhereCmp{PointwiseOp::sub(kF32), {x, c, twice, scaled}});
  add(net, WeightedSum{Array::vector({1, 2}), std::nullopt, {x, c}});
  // A WeightedSum with no inputs at all, added with shape [], is copied unchanged as Id(16).
  raw(net, WeightedSum{Array::vector({}), 1.0f, {}}, {});
  EXPECT_EQ(
      broadcasts_added(net),
      "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4, 3] core(s) 1\n"
      "Id(1) - (c) Constant(val: 2) - [] core(s) 3\n"
      "Id(2) - (x) Broadcast(input: Id(0), shape: [4, 3], activation_precision: F32) - [4, 3] core(s) 1\n"
      "Id(3) - (x) Broadcast(input: Id(0), shape: [4, 3], activation_precision: F32) - [4, 3] core(s) 1\n"
      "Id(4) - Pointwise(op: Mul { activation_precision: F32 }, inputs: (Id(2), Id(3))) - [4, 3] \n"
      "Id(5) - (c) Broadcast(input: Id(1), shape: [], activation_precision: Bf16) - [] core(s) 3\n"
      "Id(6) - (c) Broadcast(input: Id(1), shape: [], activation_precision: Bf16) - [] core(s) 3\n"
      "Id(7) - Pointwise(op: Tanh, inputs: (Id(5), Id(6))) - [] \n"
      "Id(8) - (x) Broadcast(input: Id(0), shape: [4, 3], activation_precision: F32) - [4, 3] core(s) 1\n"
      "Id(9) - (c) Broadcast(input: Id(1), shape: [4, 3], activation_precision: F32) - [4, 3] core(s) 3\n"
      "Id(10) - Broadcast(input: Id(4), shape: [4, 3], activation_precision: F32) - [4, 3] \n"
      "Id(11) - Broadcast(input: Id(7), shape: [4, 3], activation_precision: F32) - [4, 3] \n"
      "Id(12) - WhereCmp(op: Sub { activation_precision: F32 }, cmp: (Id(8), Id(9)), select: (Id(10), Id(11))) - "
      "[4, 3] \n"
      "Id(13) - (x) Broadcast(input: Id(0), shape: [4, 3], activation_precision: Bf16) - [4, 3] core(s) 1\n"
      "Id(14) - (c) Broadcast(input: Id(1), shape: [4, 3], activation_precision: Bf16) - [4, 3] core(s) 3\n"
      "Id(15) - WeightedSum(inputs: [Id(13), Id(14)], weights : [1, 2], bias: None) - [4, 3] \n"
      "Id(16) - WeightedSum(inputs: [], weights : [], bias: 1) - [] \n");
}

// Each case builds its network from model inputs and make; raw lets the node carry a shape the
// inputs cannot give, such as [2, 4] for [3] plus [2, 4], so the pass itself must find the error.
TEST(ResolveBroadcasting, BrokenNetworksStop) {
  struct Case {
    const char* name;
    std::function<void(NNIR&, const std::vector<Id>&)> make;
    std::vector<Shape> inputs;
    const char* message;
  };
  const Case cases[] = {
      {"element-wise input that does not broadcast",
       [](NNIR& net, const std::vector<Id>& in) {
         output(net, {raw(net, Pointwise{PointwiseOp::add(kBf16), {in[0], in[1]}}, {2, 4})});
       },
       {{3}, {2, 4}},
       "internal compiler error: shape [3] cannot be broadcast to shape [2, 4]"},
      {"MatMul of two vectors",
       [](NNIR& net, const std::vector<Id>& in) { output(net, {raw(net, matmul(in), {1})}); },
       {{4}, {4}},
       "MatMul invalid inputs"},
      {"MatMul batches that do not broadcast",
       [](NNIR& net, const std::vector<Id>& in) { output(net, {raw(net, matmul(in), {2, 3, 5})}); },
       {{2, 3, 4}, {3, 4, 5}},
       "internal compiler error: MatMul batch dimensions [2] and [3] are not broadcastable - this should be caught "
       "caught when adding the layer"},
      {"MxV batches that do not broadcast",
       [](NNIR& net, const std::vector<Id>& in) { output(net, {raw(net, mxv(in), {2, 3})}); },
       {{2, 3, 4}, {3, 4}},
       "internal compiler error: MxV batch dimensions [2] and [3] are not broadcastable - this should be caught caught "
       "when adding the layer"},
      {"MatMul of a 0-D operand",
       [](NNIR& net, const std::vector<Id>& in) { output(net, {raw(net, matmul(in), {3})}); },
       {{}, {3, 4}},
       "internal compiler error: found MatMul with 0D input - this should be caught when adding the layer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    std::vector<Id> ids;
    for (const Shape& s : c.inputs) ids.push_back(net.add_model_input(std::nullopt, s, kBf16));
    c.make(net, ids);
    // EXPECT_STOP passes only if the call stops with this message.
    EXPECT_STOP((void)net.resolve_broadcasting(), c.message);
  }

  // A MatMul with one 1-D operand must have been replaced before broadcasts
  // are added.
  NNIR net;
  const Id m = net.add_model_input(std::nullopt, {2, 3}, kBf16), v = net.add_model_input(std::nullopt, {3}, kBf16);
  output(net, {add(net, matmul({m, v}))});
  // Run without the full pass, add_broadcast_layers meets a MatMul of [2, 3] and [3] that
  // resolve_broadcasting would first have turned into an MxV, and must stop rather than broadcast
  // it.
  EXPECT_STOP(broadcasts_added(net), "should be handled by matmul_simple_to_mxv");
}

// ---- Reshaped constants ----

struct Folded {
  NNIR net;
  // The node the network's single output reads.
  const Node& result() const { return fed(net); }
  // After folding, that node must hold a Constant layer.
  const Constant& constant() const { return std::get<Constant>(result().layer); }
};

// A constant (named "c", metadata core 1) read by one shape layer (metadata
// core 2) feeding the output; folded.
Folded fold(Array data, Shape dim, const std::function<Layer(Id)>& layer) {
  // The constant gets name "c" and core 1, the shape layer core 2, so each case can tell which
  // metadata the folded constant kept.
  NNIR net;
  const Id c = constant(net, std::move(data), std::move(dim), "c", cores({1}));
  output(net, {add(net, layer(c), "shape layer", cores({2}))});
  return Folded{net.replace_reshaped_constants()};
}

// A constant keeps data apart from its expanded shape. Broadcast only changes expanded_dim, so [1,
// 2, 3, 4] stays stored. Transpose rewrites the stored values, [2, 3] to [3, 2]. Squeeze of axis 0
// of a [1, 4] constant of 7s stores a single 7 with shape [4]. Squeeze of axis 1, whose length is
// 4, changes nothing. Squeeze of every length-1 axis of [1, 3, 1] gives [3]. Unsqueeze of a stored
// scalar 5 expanded to [2, 3] gives data of shape [1, 1, 1] and expanded shape [1, 2, 3]. The
// result is always named "c"; meta_core gives the core each case expects.
TEST(ReplaceReshapedConstants, ShapeLayersOfConstantsBecomeConstants) {
  struct Case {
    const char* name;
    Folded f;
    Array data;
    Shape expanded;
    std::size_t meta_core;
  };
  const Array four = Array::vector({1, 2, 3, 4});
  const Case cases[] = {
      {"Broadcast keeps the stored values",
       fold(four, {4}, [](Id c) { return Broadcast{c, {2, 3, 4}}; }),
       four,
       {2, 3, 4},
       2},
      {"Transpose stores every value",
       fold(Array({2, 3}, {1, 2, 3, 1, 2, 3}), {2, 3}, [](Id c) { return Transpose{c, 0, 1}; }),
       Array({3, 2}, {1, 1, 2, 2, 3, 3}),
       {3, 2},
       1},
      {"Squeeze of a length-1 axis",
       fold(Array::full({1, 4}, 7), {1, 4}, [](Id c) { return Squeeze{c, 0}; }),
       Array({1}, {7}),
       {4},
       2},
      {"Squeeze of a longer axis leaves the shape",
       fold(four.reshape({1, 4}), {1, 4}, [](Id c) { return Squeeze{c, 1}; }),
       four.reshape({1, 4}),
       {1, 4},
       2},
      {"Squeeze of every length-1 axis",
       fold(Array({3, 1}, {1, 2, 3}), {1, 3, 1}, [](Id c) { return Squeeze{c, std::nullopt}; }),
       Array({3}, {1, 2, 3}),
       {3},
       2},
      {"Unsqueeze of a rank-0 value",
       fold(Array::scalar(5), {2, 3}, [](Id c) { return Unsqueeze{c, 0}; }),
       Array({1, 1, 1}, {5}),
       {1, 2, 3},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two nodes left means both the shape layer and the original constant are gone.
    EXPECT_EQ(c.f.net.graph.size(), 2u);  // the constant and the output
    EXPECT_EQ(c.f.constant().data, c.data);
    EXPECT_EQ(c.f.constant().expanded_dim, c.expanded);
    EXPECT_EQ(c.f.result().dim, c.expanded);
    EXPECT_EQ(c.f.result().name, "c");
    EXPECT_EQ(c.f.result().meta, cores({c.meta_core}));
  }
}

// Unsqueeze makes [3] into [1, 3], Broadcast makes it [2, 3], and Transpose makes it [3, 2]; the
// three layers fold into one constant holding 1, 1, 2, 2, 3, 3.
TEST(ReplaceReshapedConstants, ChainsFoldCompletely) {
  NNIR net;
  const Id c = constant(net, Array::vector({1, 2, 3}), {3}, "c");
  const Id u = add(net, Unsqueeze{c, 0});
  const Id b = add(net, Broadcast{u, {2, 3}});
  output(net, {add(net, Transpose{b, 0, 1})});
  const NNIR folded = net.replace_reshaped_constants();
  EXPECT_EQ(folded.graph.size(), 2u);
  EXPECT_EQ(std::get<Constant>(fed(folded).layer).data, Array({3, 2}, {1, 1, 2, 2, 3, 3}));
}

// Reshape of a constant and Broadcast of a model input are not folded. The Unsqueeze of the
// constant is folded even though the constant has other readers; the constant itself stays for the
// Reshape and the Pointwise.
TEST(ReplaceReshapedConstants, OtherLayersAreLeftAlone) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {1, 4}, kBf16);
  const Id c = constant(net, Array::vector({1, 2, 3, 4}), {4});
  const Id reshaped = add(net, Reshape{c, {2, 2}});
  const Id widened = add(net, Broadcast{x, {3, 4}});
  const Id unsqueezed = add(net, Unsqueeze{c, 0});
  output(net, {reshaped});
  output(net, {widened});
  output(net, {add(net, Pointwise{PointwiseOp::add(kBf16), {c, unsqueezed}})});
  const NNIR folded = net.replace_reshaped_constants();
  EXPECT_TRUE(fed(folded, 0).layer.is<Reshape>());
  EXPECT_TRUE(fed(folded, 1).layer.is<Broadcast>());
  // The constant still feeds the Reshape and the Pointwise; the Unsqueeze
  // became a constant of its own.
  const auto& sum = std::get<Pointwise>(fed(folded, 2).layer);
  EXPECT_TRUE(folded.graph[sum.inputs[0]].layer.is<Constant>());
  // The folded Unsqueeze keeps its [1, 4] shape.
  EXPECT_EQ(folded.graph[sum.inputs[1]].dim, (Shape{1, 4}));
  EXPECT_TRUE(folded.graph[sum.inputs[1]].layer.is<Constant>());
}

TEST(ReplaceReshapedConstants, UnbroadcastableConstantStops) {
  NNIR net;
  const Id c = constant(net, Array::vector({1, 2, 3}), {3});
  // raw gives the Broadcast shape [2, 4], to which a [3] constant cannot broadcast.
  output(net, {raw(net, Broadcast{c, {2, 4}}, {2, 4})});
  EXPECT_STOP((void)net.replace_reshaped_constants(),
              "internal compiler error: constant has shape [3], which cannot be broadcast to shape [2, 4]");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
