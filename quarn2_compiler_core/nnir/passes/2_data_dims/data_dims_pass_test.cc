/*
 * Tests of split_constants and of NNIR::data_dims_pass. The split tests build a network, run the
 * inference without dynamic weights and compare the split result by its text or by which copy each
 * consumer reads. The pass tests go through a helper that also checks the input network is
 * unchanged, then check the lowered layers, the chosen MxV implementations, the sparse-entry
 * limit, the refusals of dynamic and E4M3 weights, and that a streamed network comes out unchanged
 * with data dimension 0 everywhere.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/data_dims_pass.h"

#include <algorithm>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using normalise_matmul::MxVImpl;

using test_support::kAdd;
const auto kMul = tir::PointwiseOp::mul(ActivationPrecision::Bf16);

// A tensor of the given shape filled with 1.
Array ones(Shape shape) { return Array::full(std::move(shape), 1.0f); }
using test_support::input;

// Inference without dynamic weights, then the split; a failed inference is recorded and the input
// returned, so the comparisons that follow still run.
NNIR split(const NNIR& net) {
  auto state = net.infer_data_dimensions(false);
  if (!state) {
    ADD_FAILURE() << state.error().message();
    return net;
  }
  return split_constants(net, *state);
}

template <class K>
std::size_t count(const NNIR& net) {
  return std::ranges::count_if(net.graph.nodes, [](const Node& n) { return n.layer.is<K>(); });
}

// ---- Constant splitting ----

TEST(SplitConstants, OneCopyPerRequiredDataDimension) {
  // The constant is needed on axis 1 by a and b, on axis 0 by d.
  NNIR net;
  // x is read along axis 1, as a and b need.
  const Id x = input(net, {2, 3});
  // The transposed input makes d need the constant along axis 0.
  const Id ty = add(net, Transpose{input(net, {3, 2}), 0, 1});
  // Named and on core 4, so the copies can be seen to keep both.
  const Id c = constant(net, ones({2, 3}), {2, 3}, "c", cores({4}));
  const Id a = add(net, Pointwise{kAdd, {x, c}});
  const Id b = add(net, Pointwise{kMul, {x, c}});
  const Id d = add(net, Pointwise{kAdd, {ty, c}});
  output(net, {a, b}, 1);
  output(net, {add(net, Transpose{d, 0, 1})});

  const NNIR out = split(net);
  // Id(3) is the axis 1 copy read by both a and b, Id(4) the axis 0 copy read by d; the original
  // constant is gone.
  EXPECT_EQ(text(out),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n"
            "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [3, 2] \n"
            "Id(2) - Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [2, 3] \n"
            "Id(3) - (c) Constant(val: [[1]]) - [2, 3] core(s) 4\n"
            "Id(4) - (c) Constant(val: [[1]]) - [2, 3] core(s) 4\n"
            "Id(5) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(3))) - [2, 3] \n"
            "Id(6) - Pointwise(op: Mul { activation_precision: Bf16 }, inputs: (Id(0), Id(3))) - [2, 3] \n"
            "Id(7) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(4))) - [2, 3] \n"
            "Id(8) - Output(model_output_index: 0, concat_dim: 1, inputs: [Id(5), Id(6)], activation_precision: Bf16) "
            "- [2, 6] \n"
            "Id(9) - Transpose(input: Id(7), dims: (0, 1), activation_precision: Bf16) - [3, 2] \n"
            "Id(10) - Output(model_output_index: 1, concat_dim: 0, inputs: [Id(9)], activation_precision: Bf16) - [3, "
            "2] \n");
  EXPECT_EQ(out.graph.outputs.size(), 2u);
  // Splitting does not touch the model inputs.
  EXPECT_EQ(out.inputs_metadata, net.inputs_metadata);
  // Each copy now has one data dimension.
  const DataDimsMap dims = *out.data_dims_map(false);
  // The first copy has data dimension 1, the second 0.
  EXPECT_EQ(*dims.get(out.graph.id_at(3)), 1u);
  EXPECT_EQ(*dims.get(out.graph.id_at(4)), 0u);
  (void)a, (void)b;
}

// Both consumers need c along the same axis, so one copy replaces it and the text is unchanged.
TEST(SplitConstants, AgreeingConsumersShareOneCopy) {
  NNIR net;
  const Id x = input(net, {2, 3});
  const Id c = constant(net, ones({2, 3}), {2, 3});
  const Id a = add(net, Pointwise{kAdd, {x, c}});
  output(net, {add(net, Pointwise{kMul, {a, c}})});
  const NNIR out = split(net);
  EXPECT_EQ(text(out), text(net));
  // The result is a rebuilt graph, not the input returned.
  EXPECT_NE(out.graph.generation, net.graph.generation);
}

// Without any requirement every node is copied as it is; the unused Transpose is pruned.
TEST(SplitConstants, NetworkWithoutRequirementsIsCopiedAndPruned) {
  NNIR net;
  const Id x = input(net, {2, 3});
  add(net, Transpose{x, 0, 1});  // used by nothing
  output(net, {add(net, Clamp{0.0f, 1.0f, x})});
  const NNIR out = split(net);
  EXPECT_EQ(text(out),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n"
            "Id(1) - Clamp(min: 0, max: 1, input: Id(0), activation_precision: Bf16) - [2, 3] \n"
            "Id(2) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1)], activation_precision: Bf16) - [2, "
            "3] \n");
}

TEST(SplitConstants, ConsumersThatRequireNothingReadTheFirstCopy) {
  // The MatMul takes the constant as its weight matrix and asks nothing of
  // its data dimension.
  NNIR net;
  // x is read along one axis and the transposed input along the other, so c gets two copies.
  const Id x = input(net, {3, 3});
  const Id tx = add(net, Transpose{input(net, {3, 3}), 0, 1});
  const Id c = constant(net, ones({3, 3}), {3, 3});
  const Id a = add(net, Pointwise{kAdd, {x, c}});
  const Id b = add(net, Transpose{add(net, Pointwise{kAdd, {tx, c}}), 0, 1});
  // The MatMul reads c as its weight matrix, for which no requirement is recorded.
  const Id mm = add(net, MatMul{{x, c}});
  output(net, {a, b, mm}, 1);
  const NNIR out = split(net);
  // The MatMul adds no third copy.
  ASSERT_EQ(count<Constant>(out), 2u);
  // The first copy takes the original constant's position.
  const Id first = out.graph.id_at(3);
  EXPECT_TRUE(out.graph[first].layer.is<Constant>());
  for (const Node& n : out.graph.nodes)
    if (const auto* l = n.layer.get_if<MatMul>()) {
      // A consumer without a requirement reads the first copy.
      EXPECT_EQ(l->inputs[1], first);
    }
}

// ---- The pass ----

base::Result<NNIR> pass(const NNIR& net, bool allow_dynamic_weights, std::uint64_t max_sparse_entries = 512) {
  // Captured so that the input can be checked after the pass.
  const std::string before = text(net);
  base::Result<NNIR> out = net.data_dims_pass(allow_dynamic_weights, max_sparse_entries);
  // The pass is a const method and must leave its input as it was.
  EXPECT_EQ(text(net), before) << "the pass changed its input";
  return out;
}

TEST(DataDimsPass, MatMulBecomesARealisedMxV) {
  NNIR net;
  const Id x = input(net, {2, 8});
  // x [2, 8] times ones [8, 16].
  output(net, {add(net, MatMul{{x, constant(net, ones({8, 16}), {8, 16})}}, "mm")});
  base::Result<NNIR> out = pass(net, false);
  ASSERT_TRUE(out) << out.error().message();
  // The MatMul becomes a Linear MxV whose matrix is stored as [1, 16, 8] and expanded to [2, 16,
  // 8]; the input x becomes its vector.
  EXPECT_EQ(text(*out),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 8] \n"
            "Id(1) - Constant(data: [1, 16, 8], expanded to: [2, 16, 8]) - [2, 16, 8] \n"
            "Id(2) - (mm) MxV(m input: Id(1), v input: Id(0), impl: Some(Linear), weight_precision: Bf16) - [2, 16] \n"
            "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [2, "
            "16] \n");
  // The result still has a valid data-dimension map.
  EXPECT_TRUE(out->data_dims_map(false));
}

// A product of data on M by a constant with 15 nonzero values: a weighted sum.
NNIR weighted_sum_net(WeightPrecision precision = WeightPrecision::Bf16) {
  // The transpose puts the data on the axis the MatMul reduces over.
  NNIR net;
  const Id t = add(net, Transpose{input(net, {3, 4}), 0, 1});
  // The constant holds i[0] * 5 + i[1] + 1, i.e. 1 to 15, so all 15 entries are nonzero.
  const Id mm = add(
      net, MatMul{{t, constant(net,
                               Array::from_fn(
                                   {3, 5}, [](const nd::Index& i) { return static_cast<float>(i[0] * 5 + i[1] + 1); }),
                               {3, 5})},
                  precision});
  output(net, {add(net, Transpose{mm, 0, 1})});
  return net;
}

// Dereferences the implementation, so each MxV must have one assigned.
std::vector<MxVImpl> impls(const NNIR& net) {
  std::vector<MxVImpl> out;
  for (const Node& n : net.graph.nodes)
    if (const auto* l = n.layer.get_if<MxV>()) out.push_back(*l->mxv_impl);
  return out;
}

TEST(DataDimsPass, DenseWeightedSumsNeedDynamicWeights) {
  const NNIR net = weighted_sum_net();
  // A limit of 15 admits all 15 nonzero entries, and the product becomes a WeightedSum MxV.
  base::Result<NNIR> sparse_enough = pass(net, false, 15);
  ASSERT_TRUE(sparse_enough) << sparse_enough.error().message();
  EXPECT_EQ(impls(*sparse_enough), std::vector<MxVImpl>{MxVImpl::WeightedSum});

  // A limit of 14 makes the product dense; with dynamic weights it becomes a DynamicLinear MxV.
  base::Result<NNIR> dynamic = pass(net, true, 14);
  ASSERT_TRUE(dynamic) << dynamic.error().message();
  EXPECT_EQ(impls(*dynamic), std::vector<MxVImpl>{MxVImpl::DynamicLinear});
  // No MatMul is left in either form.
  EXPECT_EQ(count<MatMul>(*dynamic), 0u);

  // The same limit without dynamic weights is refused.
  base::Result<NNIR> refused = pass(net, false, 14);
  ASSERT_FALSE(refused);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix.
  EXPECT_EQ(refused.error().message().rfind(
                "unsupported MatMul detection pass failed with 1 errors:\n\nunsupported data dimension on input ", 0),
            0u)
      << refused.error().message();
}

TEST(DataDimsPass, DynamicProductsNeedDynamicWeights) {
  NNIR net;
  const Id m = input(net, {4, 3});
  // The matrix is itself a model input, so it exists only at run time.
  output(net, {raw(net, MxV{{m, input(net, {3})}}, {4})});
  // Without dynamic weights the run-time matrix is refused.
  base::Result<NNIR> refused = pass(net, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "unsupported MatMul detection pass failed with 1 errors:\n\nMxV::DynamicLinear node not allowed: its "
                "matrix is computed at run time.\nUse the allow_dynamic_weights flag in to_program to compile "
                "arbitrary MatMuls\nat node ",
                0),
            0u)
      << refused.error().message();
  // With them the MxV is accepted as DynamicLinear.
  base::Result<NNIR> allowed = pass(net, true);
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_EQ(impls(*allowed), std::vector<MxVImpl>{MxVImpl::DynamicLinear});
}

TEST(DataDimsPass, E4M3WeightsMustNotTravelAsActivations) {
  auto net_with = [](WeightPrecision p) {
    NNIR net;
    const Id t = add(net, Transpose{input(net, {3, 4}), 0, 1});
    // A Linear with weights of the given precision over the transposed input.
    const Id l = add(net, Linear{ones({5, 3}), p, {}, t});
    output(net, {add(net, Transpose{l, 0, 1})});
    return net;
  };
  // With dynamic weights allowed, E4M3 weights are refused by the last check of the pass.
  base::Result<NNIR> refused = pass(net_with(WeightPrecision::E4M3), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("unsupported WeightPrecision::E4M3 detection pass failed with 1 errors:\n\n"
                                            "Linear with dynamic weights incompatible with WeightPrecision::E4M3\n",
                                            0),
            0u)
      << refused.error().message();
  // The same network with Bf16 weights passes.
  EXPECT_TRUE(pass(net_with(WeightPrecision::Bf16), true));

  // The product network with E4M3 weights is refused as well, with an MxV message.
  base::Result<NNIR> dynamic_fp8 = pass(weighted_sum_net(WeightPrecision::E4M3), true);
  ASSERT_FALSE(dynamic_fp8);
  EXPECT_NE(dynamic_fp8.error().message().find("MxV with dynamic weights incompatible with WeightPrecision::E4M3"),
            std::string::npos);
}

TEST(DataDimsPass, SumsAndPoolsAreLowered) {
  NNIR net;
  const Id x = input(net, {10, 4});
  // MaxPool1d over the transposed input.
  const Id pooled = add(net, MaxPool1d{add(net, Transpose{x, 0, 1}), 2, 2, 1});
  const Id back = add(net, Transpose{pooled, 0, 1});
  // ReduceSum along axis 1 of the restored layout.
  output(net, {add(net, ReduceSum{back, 1, true})});
  base::Result<NNIR> out = pass(net, false);
  ASSERT_TRUE(out) << out.error().message();
  // Neither the pool nor the sum is left; one Linear and two Squeeze layers appear instead.
  EXPECT_EQ(count<MaxPool1d>(*out), 0u);
  EXPECT_EQ(count<ReduceSum>(*out), 0u);
  EXPECT_EQ(count<Linear>(*out), 1u);
  EXPECT_EQ(count<Squeeze>(*out), 2u);
  // The lowered network still has a valid data-dimension map.
  EXPECT_TRUE(out->data_dims_map(false));
}

TEST(DataDimsPass, InferenceFailureIsTheResult) {
  NNIR net;
  // A transpose of the input fed straight to the output, which the inference refuses.
  output(net, {add(net, Transpose{input(net, {4, 6}), 0, 1})});
  base::Result<NNIR> out = pass(net, false);
  ASSERT_FALSE(out);
  // The error is the inference's own message, unchanged.
  EXPECT_EQ(out.error().message(), net.data_dims_map(false).error().message());
}

TEST(DataDimsPass, StreamedNetworkIsReadyForTheUnweave) {
  // Channels first with time last, a causal convolution, then time moved in
  // front for a linear layer and an LSTM.
  NNIR seq;
  const Id x = seq.add_model_input("x", {16, 10}, kBf16);
  // A convolution with 8 output channels and kernel 3 over the [16, 10] input.
  const Id conv = add(seq, Conv1d{ones({8, 16, 3}), WeightPrecision::Bf16, {}, 2, x, 1});
  // The convolution's output is transposed before a Linear with 4 outputs.
  const Id fc = add(seq, Linear{ones({4, 8}), WeightPrecision::Bf16, {}, add(seq, Transpose{conv, 0, 1})});
  Lstm lstm;
  lstm.weights_ih = Array::zeros({24, 4});
  // Zero LSTM weights, 24 rows each, over the 4 features and a hidden size of 6.
  lstm.weights_hh = Array::zeros({24, 6});
  lstm.input = fc;
  output(seq, {add(seq, std::move(lstm))});
  // Streams along axis 1 of the input.
  auto streamed = seq.streaming_transform(std::vector<std::size_t>{1});
  ASSERT_TRUE(streamed) << streamed.error().long_form();

  base::Result<NNIR> out = pass(streamed->first, false);
  ASSERT_TRUE(out) << out.error().message();
  // The streamed network needs no change from the pass.
  EXPECT_EQ(text(*out), text(streamed->first));
  const DataDimsMap dims = *out->data_dims_map(false);
  // Every node keeps its channels or features in its vectors, the sequence
  // buffer included (its slots are its last axis).
  EXPECT_EQ(dims.len(), out->graph.size());
  // Data dimension 0 for every node.
  for (auto [id, node] : out->graph.iter()) EXPECT_EQ(*dims.get(id), 0u) << node.display();
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
