/*
 * Checks promote_rank_zero on networks a user can build with scalars. Each parameterised case must
 * promote without changing the node count or the model's declared shapes, and must give every node
 * a non-empty shape that its layer infers. The promoted network must compute the same outputs as
 * the original on random inputs, then pass data-dimension inference, unweaving and the full
 * optimising road. Two further tests check that a network whose only scalars are constants comes
 * back untouched, and that kinds without a one-element meaning are refused with a report naming
 * the node and its rank-0 input.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/promote_rank_zero.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

using test_support::input;
// Pointwise takes two inputs, so the unary tanh is given x twice.
Id tanh(NNIR& net, Id x) { return add(net, Pointwise{PointwiseOp::tanh(), {x, x}}); }
// A constant of shape [], which on its own does not make run promote anything.
Id scalar(NNIR& net, float v) { return constant(net, Array::scalar(v), {}); }
// Makes `x` a model output of its own shape, as the Python builder does.
void builder_output(NNIR& net, Id x) {
  // A failed add_output is recorded as a test failure rather than stopping the build.
  const base::Result<Id> out = net.add_output(x);
  if (!out) ADD_FAILURE() << out.error().long_form();
}

struct Case {
  const char* name;
  std::function<void(NNIR&)> build;
};

// Networks with computed values of shape [], each as a user can build it.
const Case kCases[] = {
    {"tanh of a scalar input", [](NNIR& n) { builder_output(n, tanh(n, input(n, {}))); }},
    {"unused scalar input beside a used one",
     [](NNIR& n) {
       const Id x = input(n, {4});
       // Never read, yet its rank 0 is enough for promotion, since an Input is not a Constant.
       input(n, {});
       builder_output(n, tanh(n, x));
     }},
    {"reshape of a scalar input to []",
     [](NNIR& n) {
       input(n, {3, 2});
       builder_output(n, add(n, Reshape{input(n, {}), {}, kF32}));
     }},
    {"broadcast of a scalar input to []",
     [](NNIR& n) {
       // The Broadcast to [] is retargeted to [1] once it is promoted.
       builder_output(n, tanh(n, add(n, Broadcast{input(n, {}), {}, kBf16})));
     }},
    {"scalar input broadcast over a matrix",
     [](NNIR& n) {
       const Id m = input(n, {4, 3});
       // The Broadcast to [4, 3] reads a rank-0 tanh but keeps its own shape.
       const Id b = add(n, Broadcast{tanh(n, input(n, {})), {4, 3}, kBf16});
       builder_output(n, add(n, Pointwise{PointwiseOp::add(kBf16), {m, b}}));
     }},
    {"scalar constant times a scalar input",
     [](NNIR& n) {
       builder_output(n, add(n, Pointwise{PointwiseOp::mul(kBf16), {input(n, {}), scalar(n, 3.0f)}}));
     }},
    {"index and sum to scalar outputs",
     [](NNIR& n) {
       const Id x = input(n, {4});
       builder_output(n, add(n, Reshape{add(n, Slice{x, SliceIndex{SliceIndex::Index{2}}, 0, kBf16}), {}, kBf16}));
       // A ReduceSum over the only axis without keepdim gives [], so promotion keeps the axis.
       builder_output(n, add(n, ReduceSum{x, 0, false}));
     }},
    {"squeeze to a scalar, unsqueeze back",
     [](NNIR& n) {
       // Both Squeezes and the Unsqueeze become Reshapes to [1].
       const Id s = tanh(n, add(n, Squeeze{input(n, {1, 1}), std::nullopt, kBf16}));
       builder_output(n, add(n, Unsqueeze{add(n, Squeeze{s, std::nullopt, kBf16}), 0, kBf16}));
     }},
    {"comparison and clamp of scalars",
     [](NNIR& n) {
       const Id a = input(n, {}), b = input(n, {});
       // WhereCmp and Clamp are both among the kinds that take rank 0.
       const Id w = add(n, WhereCmp{PointwiseOp::sub(kBf16), {a, b, a, b}});
       builder_output(n, add(n, Clamp{-0.5f, 0.5f, w, kBf16}));
     }},
    {"scalar constant as a model output beside a computed one",
     [](NNIR& n) {
       builder_output(n, tanh(n, input(n, {4})));
       // The Output of a scalar constant has rank 0 and is not itself a Constant, so this network
       // is promoted, constant included.
       builder_output(n, scalar(n, 1.5f));
     }},
};

class PromoteRankZero : public testing::TestWithParam<Case> {};

TEST_P(PromoteRankZero, GivesEveryScalarOneElementAndKeepsTheMeaning) {
  NNIR net;
  GetParam().build(net);
  const base::Result<NNIR> promoted = promote_rank_zero::run(net);
  ASSERT_TRUE(promoted) << promoted.error().long_form();
  // Promotion restates nodes in place, so ids and node count match the original.
  ASSERT_EQ(promoted->graph.size(), net.graph.size());
  // Every node has a shape of its own, and the one its layer gives.
  for (auto [id, node] : promoted->graph.iter()) {
    EXPECT_FALSE(node.dim.empty()) << id.display();
    // Inputs have no layer to infer their shape from.
    if (node.layer.is<Input>()) continue;
    const base::Result<Shape> inferred = promoted->infer_dim(node.layer);
    ASSERT_TRUE(inferred) << id.display() << ": " << inferred.error().long_form();
    EXPECT_EQ(*inferred, node.dim) << id.display();
  }
  // The model keeps the shapes the user gave.
  EXPECT_EQ(promoted->inputs_metadata, net.inputs_metadata);
  EXPECT_EQ(promoted->outputs_metadata, net.outputs_metadata);

  // A fixed seed makes the trials repeat. Inputs take the original, possibly rank-0, shapes, and
  // the same arrays feed both networks.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 3; ++trial) {
    eval_test_support::Values in;
    for (Id x : net.graph.iter_inputs_model_order())
      in.push_back(eval_test_support::random_array(rng, net.graph[x].dim));
    const eval_test_support::Values want = eval_test_support::run_once(net, in);
    const eval_test_support::Values got = eval_test_support::run_once(*promoted, in);
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t o = 0; o < want.size(); ++o)
      eval_test_support::expect_close(want[o], got[o], fmt::format("trial {} output {}", trial, o));
  }

  // The promoted network unweaves, and its vector network means the same.
  const base::Result<NNIR> dimmed = promoted->data_dims_pass(false, 512);
  ASSERT_TRUE(dimmed) << dimmed.error().long_form();
  const base::Result<DataDimsMap> dims = dimmed->data_dims_map(false);
  ASSERT_TRUE(dims) << dims.error().long_form();
  eval_test_support::expect_same_outputs(*dimmed, *dims, dimmed->unweave_internal(*dims), 2);

  // And the whole road before the lowering takes the user's network.
  const base::Result<NNIR> road = net.unweave_optimised(hw::config::HwConfig::ip_core(1, 16), {});
  EXPECT_TRUE(road) << road.error().long_form();
}

// gtest parameter names allow only letters, digits and underscores, so every other character is
// dropped: "tanh of a scalar input" becomes "tanhofascalarinput".
INSTANTIATE_TEST_SUITE_P(Cases, PromoteRankZero, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char c : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

TEST(PromoteRankZeroScope, LeavesNetworksWhoseOnlyScalarsAreConstants) {
  // Broadcasting has already widened such constants; the network is kept as
  // it is, so its compiled program does not change.
  NNIR net;
  const Id x = input(net, {4});
  const Id c = add(net, Broadcast{scalar(net, 2.0f), {4}, kBf16});
  builder_output(net, add(net, Pointwise{PointwiseOp::mul(kBf16), {x, c}}));
  const base::Result<NNIR> promoted = promote_rank_zero::run(net);
  ASSERT_TRUE(promoted);
  EXPECT_EQ(text(*promoted), text(net));
  // An unchanged generation shows that run returned before touching the graph.
  EXPECT_EQ(promoted->graph.generation, net.graph.generation);
}

TEST(PromoteRankZeroScope, RefusesKindsWithoutAOneElementMeaningAtTheNode) {
  struct Refused {
    std::function<Layer(Id)> layer;
    const char* kind;
  };
  const Refused cases[] = {
      {[](Id x) {
         // Neither LayerNorm nor SeqBuffer is among the kinds that take rank 0, so each is refused
         // at its own node.
         return Layer(LayerNorm{{}, std::nullopt, std::nullopt, 1e-5f, x});
       },
       "LayerNorm"},
      {[](Id x) {
         return Layer(SeqBuffer{x, 3, std::nullopt, kBf16});
       },
       "SeqBuffer"},
  };
  for (const Refused& r : cases) {
    NNIR net;
    const Id x = input(net, {});
    builder_output(net, add(net, r.layer(x)));
    const base::Result<NNIR> promoted = promote_rank_zero::run(net);
    ASSERT_FALSE(promoted) << r.kind;
    const std::string text = promoted.error().long_form();
    // The input is Id(0) and the refused layer is Id(1). The report names the layer node and lists
    // the rank-0 input it read.
    EXPECT_NE(text.find(fmt::format("rank-0 validation failed at node Id(1) : {}", r.kind)), std::string::npos) << text;
    EXPECT_NE(
        text.find(fmt::format("{} does not take values of shape [] (one element); reshape them to [1] first", r.kind)),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("Id(0) : Input"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
