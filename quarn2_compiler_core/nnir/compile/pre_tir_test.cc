/*
 * Tests the NNIR rewrites that run before TIR lowering: cancel_duplicate_recip and
 * replace_empty_outputs on their own, then the whole pre_tir_transformations pipeline. Most
 * rewrite tests keep a copy of the graph, run the pass followed by prune, and check the surviving
 * nodes by position. Where values matter, they also check equivalence against the copy. The
 * pipeline tests check that the result is one-dimensional and free of Div and Exp, and that it
 * gives the same outputs as the input. They also check that the input is left untouched, that two
 * runs print the same text, and that a failing step's error is passed through unchanged.
 */
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using equivalence_test_support::expect_equivalent;
using tir::PointwiseOp;

// The operand goes in twice, as with every unary pointwise. The optional name lets a test find the
// node again after rewrites.
Id recip(NNIR& net, Id x, std::optional<std::string> name = std::nullopt) {
  return add(net, Pointwise{PointwiseOp::recip(), {x, x}}, std::move(name));
}

// ---- Reciprocal pairs ----

TEST(CancelDuplicateRecip, DividingByAReciprocalEndsAsAProduct) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {5}, kF32);
  const Id b = net.add_model_input(std::nullopt, {5}, kF32);
  output(net, {add(net, Pointwise{PointwiseOp::div(), {a, recip(net, b)}})});
  // Kept so that expect_equivalent can compare values before and after the rewrites.
  const NNIR before = net;
  net.rewrite_div();
  net.cancel_duplicate_recip();
  net.graph.prune();
  // Four nodes remain: the two inputs, the product and the output.
  ASSERT_EQ(net.graph.size(), 4u);
  EXPECT_EQ(std::get<Pointwise>(fed(net).layer),
            (Pointwise{PointwiseOp::mul(kBf16), {net.graph.id_at(0), net.graph.id_at(1)}}));
  expect_equivalent(before, net);
}

// inner is also read by the add, so it survives. outer, being recip(recip(x)), is replaced by x.
// third, being three reciprocals deep, ends as a single recip of x that keeps the name "third".
TEST(CancelDuplicateRecip, AnInnerReciprocalStaysForItsOtherUsersAndChainsOfThreeKeepOne) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {5}, kF32);
  const Id inner = recip(net, x, "inner");
  const Id outer = recip(net, inner, "outer");
  output(net, {add(net, Pointwise{PointwiseOp::add(kF32), {outer, inner}})});
  const Id third = recip(net, outer, "third");
  output(net, {third});
  const NNIR before = net;
  net.cancel_duplicate_recip();
  net.graph.prune();
  // x, inner, add, output, third, output: the outer reciprocal is gone.
  ASSERT_EQ(net.graph.size(), 6u);
  // After prune the ids are looked up by position, since rewrites may renumber nodes.
  const Id nx = net.graph.id_at(0), ninner = net.graph.id_at(1);
  EXPECT_EQ(std::get<Pointwise>(fed(net, 0).layer), (Pointwise{PointwiseOp::add(kF32), {nx, ninner}}));
  EXPECT_EQ(std::get<Pointwise>(fed(net, 1).layer), (Pointwise{PointwiseOp::recip(), {nx, nx}}));
  EXPECT_EQ(fed(net, 1).name, "third");
  expect_equivalent(before, net);
}

TEST(CancelDuplicateRecipAndReplaceEmptyOutputs, WithNothingToDoKeepTheNodesUnderANewGeneration) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {5}, kF32);
  output(net, {recip(net, x)});
  // Neither pass finds work here, yet each must still raise the graph's generation while leaving
  // its text unchanged.
  for (void (NNIR::*step)() : {&NNIR::cancel_duplicate_recip, &NNIR::replace_empty_outputs}) {
    const std::string before = text(net);
    const std::uint64_t generation = net.graph.generation;
    (net.*step)();
    EXPECT_EQ(text(net), before);
    EXPECT_GT(net.graph.generation, generation);
  }
}

// ---- Empty outputs ----

TEST(ReplaceEmptyOutputs, AnOutputWithoutElementsReadsAnEmptyConstant) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4, 6}, kF32);
  // Shape inference refuses an empty slice, so the empty value is built raw.
  const Id t = raw(net, Pointwise{PointwiseOp::tanh(), {x, x}}, {4, 0}, "t");
  ASSERT_TRUE(net.add_model_output("out", {t}, 1, kF32, cores({1})).has_value());
  output(net, {x});
  net.replace_empty_outputs();
  net.graph.prune();
  const std::vector<Id> outs = net.graph.iter_outputs_model_order();
  const Node& replaced = net.graph[outs[0]];
  // The output keeps its name and meta but now reads a zero-element Constant of the same shape,
  // named after the output.
  EXPECT_EQ(std::get<Output>(replaced.layer), (Output{0, {net.graph.id_at(1)}, 0, kF32}));
  EXPECT_EQ(replaced.name, "out");
  EXPECT_EQ(replaced.meta, cores({1}));
  const Node& k = fed(net);
  EXPECT_EQ(std::get<Constant>(k.layer), (Constant{Array::zeros({4, 0}), {4, 0}}));
  EXPECT_EQ(k.name, "out");
  EXPECT_EQ(k.dim, (Shape{4, 0}));
  // The Tanh lost its only user and was pruned.
  for (const Node& n : net.graph.nodes) EXPECT_FALSE(n.layer.is<Pointwise>());
}

TEST(ReplaceEmptyOutputs, AnOutputWithoutAxesStays) {
  NNIR net;
  // A scalar has no axes but one element, so it does not count as empty and its output is left
  // alone.
  const Id x = raw(net, Constant{Array::scalar(1.0f), {}}, {});
  net.graph.insert_output(raw(net, Output{0, {x}, 0, kF32}, {}));
  const std::string before = text(net);
  net.replace_empty_outputs();
  EXPECT_EQ(text(net), before);
}

// ---- The pipeline ----

NNIR network_with_everything() {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 8}, kF32);
  // A [5, 8] weight of 0.25 with no bias turns the [3, 8] input into [3, 5]. The network is then
  // divided by the reciprocal of a constant 2.
  const Id h = add(net, Linear{SharedArray(Array::full({5, 8}, 0.25f)), WeightPrecision::Bf16, std::nullopt, x}, "fc");
  const Id k = constant(net, Array::scalar(2.0f), {3, 5});
  const Id d = add(net, Pointwise{PointwiseOp::div(), {h, add(net, Pointwise{PointwiseOp::recip(), {k, k}})}}, "d");
  const Id e = add(net, Pointwise{PointwiseOp::exp(kF32), {d, d}}, "e");
  output(net, {e}, 0, kF32);
  // Two f32 outputs read e: one directly, one through a tanh.
  output(net, {add(net, Pointwise{PointwiseOp::tanh(), {e, e}})}, 0, kF32);
  return net;
}

TEST(PreTirTransformations, GivesAVectorNetworkOfTheSameValues) {
  const NNIR net = network_with_everything();
  const std::string original = text(net);
  const base::Result<NNIR> out = net.pre_tir_transformations(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  // pre_tir_transformations is const, so the source network must print exactly as before.
  EXPECT_EQ(text(net), original);
  for (const Node& node : out->graph.nodes) {
    EXPECT_EQ(node.dim.size(), 1u) << node.display();
    if (const auto* p = node.layer.get_if<Pointwise>()) {
      EXPECT_NE(p->op.kind(), PointwiseOp::Kind::Div);
      EXPECT_NE(p->op.kind(), PointwiseOp::Kind::Exp);
    }
  }
  // The features are the data dimension of the model input and output.
  DataDimsMap dims = DataDimsMap::with_capacity(net.graph.size());
  dims.insert(net.graph.iter_inputs_model_order().at(0), 1);
  for (Id o : net.graph.iter_outputs_model_order()) dims.insert(o, 1);
  eval_test_support::expect_same_outputs(net, dims, *out, 2);
  // A second, independently built network must give identical text, showing that the pipeline is
  // deterministic.
  const base::Result<NNIR> again =
      network_with_everything().pre_tir_transformations(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(text(*again), text(*out));
}

TEST(PreTirTransformations, ReturnsTheErrorOfAStepUnchanged) {
  NNIR net = network_with_everything();
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(1, 16);
  // With no activation functions allowed, the tanh exceeds the limit. The step's message must
  // reach the caller verbatim.
  hw.num_paf = 0;
  const base::Result<NNIR> out = net.pre_tir_transformations(hw, {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().long_form(),
            "Number of activation functions required (1) exceeds limit (0). "
            "Activation functions: Tanh");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
