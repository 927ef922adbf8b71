/*
 * Tests NNIR::infer_dim by building small networks and checking either the inferred output shape
 * or the exact refusal text. Most tests are tables of Case entries passed to run. For each case,
 * run makes a fresh Net whose model inputs have the given shapes, builds the layer from their Ids,
 * and infers its shape without adding it. Other tests check the LayerError payload of a broadcast
 * refusal and the misuses that stop the program. The last tests build Scan bodies with scan_body,
 * read Scan outputs through ScanIndex nodes stored in the graph, and check the bound on how deeply
 * Scan bodies may nest.
 */
#include "quarn2_compiler_core/nnir/model/infer_dimensions.h"

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using infer_dimensions::LayerError;
using test_support::Net;
using test_support::zeros;
using Ids = std::vector<Id>;

// One layer over model inputs of the given shapes (Id(0), Id(1), ...): the
// inferred shape, or the exact text of the refusal.
struct Case {
  // SCOPED_TRACE shows this label when a case fails, so the failing entry in a long table can be
  // found.
  const char* name;
  std::vector<Shape> inputs;
  // A lambda may only index as many Ids as the case lists inputs, and cases with no inputs pass it
  // an empty vector.
  std::function<Layer(const Ids&)> layer;
  // A Shape means inference must succeed with exactly that shape, and a string means it must fail
  // with exactly that message.
  std::variant<Shape, std::string> expected;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh Net, so its inputs start again at Id(0) and the expected messages can
    // name Ids literally.
    Net n(c.inputs);
    // The layer is only passed to infer_dim and never added to the graph, so each case checks the
    // shape rule on its own.
    base::Result<Shape> got = n.net.infer_dim(c.layer(n.in));
    if (const Shape* shape = std::get_if<Shape>(&c.expected)) {
      // If inference fails when it should succeed, the refusal's message is printed.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *shape);
    } else {
      // The streamed shape text is evaluated only when the assertion fails, which is when got
      // holds a value, so *got never reads an error.
      ASSERT_FALSE(got.has_value()) << nd::shape_text(*got);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.expected));
      // Requires every refusal to come back with depth 1, so a change that wraps these errors
      // makes every error case fail.
      EXPECT_EQ(got.error().depth(), 1u);
    }
  }
}

using test_support::kBf16;

// Broadcasting aligns shapes from the right, so [3, 1] with [4] gives [3, 4], and a rank-0 input
// broadcasts against any shape.
TEST(InferDim, ElementWiseNormalisationAndState) {
  using namespace layers;
  auto add = [](const Ids& in) { return Pointwise{tir::PointwiseOp::add(kBf16), {in[0], in[1]}}; };
  // WhereCmp broadcasts all four inputs to one output shape, e.g. [4, 1], [1, 3], [1] and [1] give
  // [4, 3].
  auto where = [](const Ids& in) { return WhereCmp{tir::PointwiseOp::sub(kBf16), {in[0], in[1], in[2], in[3]}}; };
  // wsum(n) gives a factory with n zero weights whose input list is all of the case's inputs, so
  // the count check compares the case's inputs with n.
  auto wsum = [](std::size_t n_weights) {
    return [n_weights](const Ids& in) { return WeightedSum{zeros({n_weights}), std::nullopt, in}; };
  };
  // Captures by value, so the returned factory owns its own copies of the shape and arrays.
  auto layernorm = [](Shape norm, std::optional<Array> w, std::optional<Array> b) {
    return [=](const Ids& in) { return LayerNorm{norm, w, b, 1e-5f, in[0]}; };
  };
  // The arguments are the lengths of mean, variance, gamma and beta, and each must equal the
  // input's axis 1. The "batchnorm mean" case fails with mean 8 even though axis 0 is 8.
  auto batchnorm = [](std::size_t m, std::size_t v, std::size_t g, std::size_t b) {
    return [=](const Ids& in) { return BatchNorm{zeros({m}), zeros({v}), 1e-5f, in[0], zeros({g}), zeros({b})}; };
  };
  // Weighted sum broadcasts its inputs left to right and reports the running shape under Id(0):
  // [4, 1] and [1, 3] give [4, 3], and [5] then fails against it. WhereCmp broadcasts pairs (0, 1)
  // and (2, 3) first and then the two results. In the four-shape case, [1] with [3] gives [3] and
  // [1] with [2] gives [2], and the refusal reports those pair results under Id(0) and Id(3).
  run({
      {"pointwise broadcast", {{3, 1}, {4}}, add, Shape{3, 4}},
      {"pointwise rank 0", {{}, {5}}, add, Shape{5}},
      {"pointwise unbroadcastable",
       {{2, 3}, {3, 2}},
       add,
       "input shapes aren't broadcastable: input Id(0) has shape [2, 3] but input Id(1) has shape [3, 2]"},
      {"where", {{4, 1}, {1, 3}, {1}, {1}}, where, Shape{4, 3}},
      {"where first and third",
       {{2}, {2}, {3}, {3}},
       where,
       "input shapes aren't broadcastable: input Id(0) has shape [2] but input Id(2) has shape [3]"},
      {"where second pair",
       {{2}, {2}, {3}, {4}},
       where,
       "input shapes aren't broadcastable: input Id(2) has shape [3] but input Id(3) has shape [4]"},
      {"where four shapes together",
       {{1}, {3}, {1}, {2}},
       where,
       "input shapes aren't broadcastable: input Id(0) has shape [3] but input Id(3) has shape [2]"},
      {"weighted sum", {{4, 1}, {1, 3}, {2, 1, 1}}, wsum(3), Shape{2, 4, 3}},
      {"weighted sum running shape",
       {{4, 1}, {1, 3}, {5}},
       wsum(3),
       "input shapes aren't broadcastable: input Id(0) has shape [4, 3] but input Id(2) has shape [5]"},
      {"weighted sum counts", {{4}, {4}}, wsum(3), "weighted sum received 2 inputs but 3 weights"},
      {"weighted sum empty", {}, wsum(0), "weighted sum must be given at least one input"},
      {"clamp",
       {{2, 7}},
       [](const Ids& in) {
         // A Clamp with only a lower bound keeps its input's shape.
         return Clamp{0.0f, std::nullopt, in[0], kBf16};
       },
       Shape{2, 7}},
      {"layernorm empty normalized shape", {{2, 5}}, layernorm({}, {}, {}), Shape{2, 5}},
      {"layernorm", {{2, 5}}, layernorm({5}, zeros({5}), zeros({5})), Shape{2, 5}},
      {"layernorm input",
       {{2, 5}},
       layernorm({4}, {}, {}),
       "layernorm input shape [2, 5] does not match normalized_shape [4]. Expected input shape to be (*, "
       "normalized_shape)."},
      {"layernorm input shorter than normalized shape",
       {{3}},
       layernorm({2, 3}, {}, {}),
       "layernorm input shape [3] does not match normalized_shape [2, 3]. Expected input shape to be (*, "
       "normalized_shape)."},
      {"layernorm weight",
       {{2, 5}},
       layernorm({5}, zeros({4}), {}),
       "layernorm weight should match normalized_shape. Expected weight shape to be Array(shape=[1], data=[5]), "
       "but got [4]"},
      {"layernorm bias",
       {{2, 5}},
       layernorm({5}, zeros({5}), zeros({1, 5})),
       "layernorm bias should match normalized_shape. Expected bias shape to be Array(shape=[1], data=[5]), but "
       "got [1, 5]"},
      {"rmsnorm",
       {{2, 5}},
       [](const Ids& in) {
         // Like LayerNorm, RMSNorm requires the input shape to end with normalized_shape, and [2,
         // 5] ends with [5].
         return RMSNorm{{5}, zeros({5}), 1e-5f, in[0]};
       },
       Shape{2, 5}},
      {"rmsnorm input",
       {{2, 5}},
       [](const Ids& in) {
         // [2, 5] does not end with [2, 4], because all trailing axes must match and not only the
         // last. With no weight, only the input shape is checked.
         return RMSNorm{{2, 4}, std::nullopt, 1e-5f, in[0]};
       },
       "rmsnorm input shape [2, 5] does not match normalized_shape [2, 4]. Expected input shape to be (*, "
       "normalized_shape)."},
      {"rmsnorm weight",
       {{2, 5}},
       [](const Ids& in) {
         // The weight must have exactly normalized_shape, so [6] fails against [5] after the input
         // check has passed.
         return RMSNorm{{5}, zeros({6}), 1e-5f, in[0]};
       },
       "rmsnorm weight should match normalized_shape. Expected weight shape to be Array(shape=[1], data=[5]), but "
       "got [6]"},
      {"batchnorm", {{8, 16, 10}}, batchnorm(16, 16, 16, 16), Shape{8, 16, 10}},
      {"batchnorm mean",
       {{8, 16, 10}},
       batchnorm(8, 3, 3, 3),
       "input Id(0) has shape [8, 16, 10], but batchnorm mean has shape 8"},
      {"batchnorm beta",
       {{8, 16}},
       batchnorm(16, 16, 16, 3),
       "input Id(0) has shape [8, 16], but batchnorm beta has shape 3"},
      {"batchnorm rank 1", {{16}}, batchnorm(16, 16, 16, 16), "expected input Id(0) to have ndim:>=2 but got ndim=1"},
      {"timestep input",
       {},
       [](const Ids&) {
         // TimestepInput has no input nodes, so its shape [3, 4] comes from its array argument.
         return TimestepInput{3, zeros({3, 4}), kBf16};
       },
       Shape{3, 4}},
      {"timestep output",
       {{6}},
       [](const Ids& in) {
         // TimestepOutput passes its input's shape through unchanged.
         return TimestepOutput{in[0], 3, kBf16};
       },
       Shape{6}},
      {"constant",
       {},
       [](const Ids&) {
         // The scalar is broadcast to the listed shape [4, 8]. A constant that cannot broadcast to
         // its shape stops the program instead (see InvariantStops).
         return Constant{Array::scalar(2), {4, 8}};
       },
       Shape{4, 8}},
  });
}

// The refusal carries a LayerError as its payload, so callers can inspect the offending Ids and
// shapes without parsing the message.
TEST(InferDim, Unbroadcastable_CarriesLayerError) {
  Net n({{2, 3}, {3, 2}});
  auto r = n.net.infer_dim(layers::Pointwise{tir::PointwiseOp::add(kBf16), {n.in[0], n.in[1]}});
  ASSERT_FALSE(r);
  const LayerError* e = r.error().payload<LayerError>();
  ASSERT_NE(e, nullptr);
  // The alternative records both inputs with their shapes, left before right.
  EXPECT_EQ(*e, (LayerError{LayerError::UnbroadcastableInputShapes{n.in[0], {2, 3}, n.in[1], {3, 2}}}));
  // debug() prints Ids through their own debug text, so the expected string is built from
  // n.in[i].debug() and not written out literally.
  EXPECT_EQ(e->debug(),
            fmt::format("UnbroadcastableInputShapes {{ left: {}, left_dim: [2, 3], right: {}, right_dim: [3, 2] }}",
                        n.in[0].debug(), n.in[1].debug()));
}

// These misuses stop the program instead of returning an error: an Input layer, a Constant whose
// [3] array cannot broadcast to [4], and a DynamicLinear with an empty input list.
TEST(InferDim, InvariantStops) {
  // A Net with no model inputs is enough, because none of these layers refers to an input.
  Net n({});
  EXPECT_STOP((void)n.net.infer_dim(layers::Input{0, kBf16}), "Input layer cannot be added to an NNIR graph");
  EXPECT_STOP((void)n.net.infer_dim(layers::Constant{zeros({3}), {4}}), "does not broadcast");
  EXPECT_STOP((void)n.net.infer_dim(layers::DynamicLinear{{}, true, std::nullopt}), "DynamicLinear has no inputs");
}

// A Linear weight is [out, in] and applies to the last axis, so [10, 8] with weight [16, 8] gives
// [10, 16], a vector [8] gives [16], and rank 0 is refused.
TEST(InferDim, MatrixKinds) {
  using namespace layers;
  auto linear = [](Shape w) {
    return [=](const Ids& in) { return Linear{zeros(w), WeightPrecision::Bf16, {}, in[0]}; };
  };
  // For MatMul, a 1-D left operand behaves as one row and a 1-D right operand as one column, and
  // that axis is then dropped: [3] with [2, 3, 4] gives [2, 4]. Leading batch axes broadcast, so
  // [2, 1, 3, 4] and [5, 4, 6] give batch [2, 5] and the result [2, 5, 3, 6]. Two 1-D inputs are
  // refused.
  auto matmul = [](const Ids& in) { return MatMul{{in[0], in[1]}, WeightPrecision::Bf16}; };
  // MxV takes a matrix [..., m, n] and a vector [..., n] and gives [..., m]. Batch axes must
  // broadcast, so [2, 3, 4] with [2, 4] gives [2, 3].
  auto mxv = [](const Ids& in) { return MxV{{in[0], in[1]}, std::nullopt, WeightPrecision::Bf16}; };
  // The single input list holds the lhs inputs followed by the rhs as its last entry. With
  // rows=true, the lhs length must match the rhs innermost axis: three [8] inputs and an rhs of
  // [2, 8] give [2, 3]. With rows=false, the lhs count must match it instead: an rhs of [2, 3]
  // gives [2, 8].
  auto dynlin = [](bool rows) { return [=](const Ids& in) { return DynamicLinear{{in}, rows, std::nullopt}; }; };
  // Every lhs input must be rank 1 and all must share one shape, and a list holding only the rhs
  // is refused.
  run({
      {"linear", {{10, 8}}, linear({16, 8}), Shape{10, 16}},
      {"linear vector", {{8}}, linear({16, 8}), Shape{16}},
      {"linear in features",
       {{10, 7}},
       linear({16, 8}),
       "expected axis 1 to have size 8 but received shape [10, 7] on input Id(0)"},
      {"linear rank 0", {{}}, linear({16, 8}), "expected input Id(0) to have ndim:>=1 but got ndim=0"},
      {"linear weight rank", {{8}}, linear({8}), "Linear weight must have 2 dimensions but has shape [8]"},
      {"matmul batch", {{5, 2, 3}, {3, 4}}, matmul, Shape{5, 2, 4}},
      {"matmul 1-D left", {{3}, {2, 3, 4}}, matmul, Shape{2, 4}},
      {"matmul 1-D right", {{2, 3}, {3}}, matmul, Shape{2}},
      {"matmul 1-D right batch", {{7, 2, 3}, {3}}, matmul, Shape{7, 2}},
      {"matmul two 1-D", {{3}, {3}}, matmul, "MatMul of two 1D inputs not supported"},
      {"matmul broadcast batch", {{2, 1, 3, 4}, {5, 4, 6}}, matmul, Shape{2, 5, 3, 6}},
      {"matmul unbroadcastable before inner",
       {{2, 3, 4}, {5, 4, 6}},
       matmul,
       "input shapes aren't broadcastable: input Id(0) has shape [2, 3, 4] but input Id(1) has shape [5, 4, 6]"},
      {"matmul inner",
       {{2, 3}, {4, 5}},
       matmul,
       "mismatched input shapes: input Id(0) has shape [2, 3], but input Id(1) has shape [4, 5]"},
      {"matmul 1-D left inner",
       {{3}, {4, 5}},
       matmul,
       "mismatched input shapes: input Id(0) has shape [3], but input Id(1) has shape [4, 5]"},
      {"matmul 1-D right inner",
       {{4, 5}, {4}},
       matmul,
       "mismatched input shapes: input Id(0) has shape [4, 5], but input Id(1) has shape [4]"},
      {"matmul rank-0 left", {{}, {3, 4}}, matmul, "expected input Id(0) to have ndim:>=1 but got ndim=0"},
      {"matmul rank-0 right", {{3}, {}}, matmul, "expected input Id(1) to have ndim:>=1 but got ndim=0"},
      {"mxv", {{3, 4}, {4}}, mxv, Shape{3}},
      {"mxv batch", {{2, 3, 4}, {2, 4}}, mxv, Shape{2, 3}},
      {"mxv unbroadcastable",
       {{2, 3, 4}, {5, 4}},
       mxv,
       "input shapes aren't broadcastable: input Id(0) has shape [2, 3, 4] but input Id(1) has shape [5, 4]"},
      {"mxv matrix rank", {{4}, {4}}, mxv, "expected input Id(0) to have ndim:>=2 but got ndim=1"},
      {"mxv vector rank", {{3, 4}, {}}, mxv, "expected input Id(1) to have ndim:>=1 but got ndim=0"},
      {"mxv inner",
       {{3, 4}, {5}},
       mxv,
       "mismatched input shapes: input Id(0) has shape [3, 4], but input Id(1) has shape [5]"},
      {"dynamic linear rows", {{8}, {8}, {8}, {2, 8}}, dynlin(true), Shape{2, 3}},
      {"dynamic linear columns", {{8}, {8}, {8}, {2, 3}}, dynlin(false), Shape{2, 8}},
      {"dynamic linear columns mismatch",
       {{8}, {8}, {8}, {2, 8}},
       dynlin(false),
       "DynamicLinear with 3x8 columns for the lhs but rhs has innermost dim 8 expected to match rows dim"},
      {"dynamic linear rhs rank", {{8}, {}}, dynlin(true), "expected input Id(1) to have ndim:>=1 but got ndim=0"},
      {"dynamic linear no lhs", {{2, 8}}, dynlin(true), "DynamicLinear must be given at least one input"},
      {"dynamic linear lhs shapes",
       {{8}, {7}, {8}},
       dynlin(true),
       "DynamicLinear lhs inputs must all have the same shape"},
      {"dynamic linear lhs rank", {{2, 8}, {8}}, dynlin(true), "expected input Id(0) to have ndim:1 but got ndim=2"},
  });
}

// The expected lengths follow (length - span) / stride + 1, rounded down, with span taken from
// kernel_span. For [1, 8, 20] with weight [16, 4, 3], groups 2, dilation 2 and stride 2, span is
// (3 - 1) * 2 + 1 = 5 and the length is (20 - 5) / 2 + 1 = 8. The input needs 4 * 2 = 8 channels
// and gets 16, giving [1, 16, 8].
TEST(InferDim, ConvolutionAndPoolingKinds) {
  using namespace layers;
  auto nsconv = [](Shape w, std::size_t groups, std::size_t dilation, std::size_t stride) {
    return [=](const Ids& in) {
      // The layer takes dilation before groups, the reverse of the lambda's parameter order.
      return NonStreamingConv1d{in[0], zeros(w), WeightPrecision::Bf16, {}, dilation, groups, stride};
    };
  };
  // MaxPool1d pools the last axis of a rank 2 or 3 input. [2, 4, 11] with kernel 3, stride 2 and
  // dilation 2 has span 5 and (11 - 5) / 2 + 1 = 4 steps.
  auto pool = [](std::size_t k, std::size_t stride, std::size_t dilation) {
    return [=](const Ids& in) { return MaxPool1d{in[0], k, stride, dilation, kBf16}; };
  };
  // Conv1d keeps the sequence length, so [1, 8, 100] stays 100 long with a kernel of 5. The input
  // channels must equal weight axis 1 times groups, 4 * 2 = 8, and the output has the weight's 16
  // channels.
  auto conv = [](Shape w, std::size_t groups) {
    return [=](const Ids& in) { return Conv1d{zeros(w), WeightPrecision::Bf16, {}, 1, in[0], groups}; };
  };
  // StreamingConv1d consumes a window of exactly span time steps and drops the time axis. With
  // kernel 3 and dilation 2 (span 5), [8, 5] gives [16] and [2, 8, 5] gives [2, 16].
  auto sconv = [](Shape w, std::size_t dilation, std::size_t groups) {
    return [=](const Ids& in) { return StreamingConv1d{zeros(w), WeightPrecision::Bf16, {}, dilation, in[0], groups}; };
  };
  // UnweavedConv1d takes one [c_in] input per kernel tap, so weight [16, 8, 3] needs three [8]
  // inputs and gives [16].
  auto uconv = [](Shape w) {
    return [=](const Ids& in) { return UnweavedConv1d{zeros(w), WeightPrecision::Bf16, {}, in, 1}; };
  };
  // A sequence shorter than the span, 4 against 5 in "conv too short", is refused rather than
  // producing a zero-length output. A kernel, stride or groups of 0 each get their own message.
  run({
      {"conv groups dilation stride", {{1, 8, 20}}, nsconv({16, 4, 3}, 2, 2, 2), Shape{1, 16, 8}},
      {"conv exact span", {{8, 5}}, nsconv({16, 8, 3}, 1, 2, 3), Shape{16, 1}},
      {"conv stride rounds down", {{8, 10}}, nsconv({4, 8, 3}, 1, 1, 3), Shape{4, 3}},
      {"conv channels",
       {{1, 7, 20}},
       nsconv({16, 4, 3}, 2, 2, 2),
       "expected axis 1 to have size 8 but received shape [1, 7, 20] on input Id(0)"},
      {"conv rank", {{20}}, nsconv({16, 4, 3}, 2, 2, 2), "expected input Id(0) to have ndim:2|3 but got ndim=1"},
      {"conv too short",
       {{1, 8, 4}},
       nsconv({16, 4, 3}, 2, 2, 2),
       "expected axis 2 to have size 5 but received shape [1, 8, 4] on input Id(0)"},
      {"conv kernel 0", {{8, 20}}, nsconv({16, 8, 0}, 1, 1, 1), "NonStreamingConv1d kernel size must be at least 1"},
      {"conv stride 0", {{8, 20}}, nsconv({16, 8, 3}, 1, 1, 0), "NonStreamingConv1d stride must be at least 1"},
      {"conv groups 0", {{0, 20}}, nsconv({16, 8, 3}, 0, 1, 1), "NonStreamingConv1d groups must be at least 1"},
      {"conv weight rank",
       {{8, 20}},
       nsconv({16, 8}, 1, 1, 1),
       "NonStreamingConv1d weight must have 3 dimensions but has shape [16, 8]"},
      {"pool", {{2, 4, 11}}, pool(3, 2, 2), Shape{2, 4, 4}},
      {"pool too short",
       {{8, 2}},
       pool(3, 1, 1),
       "expected axis 1 to have size 3 but received shape [8, 2] on input Id(0)"},
      {"pool kernel 0", {{8, 2}}, pool(0, 1, 1), "MaxPool1d kernel size must be at least 1"},
      {"pool stride 0", {{8, 4}}, pool(2, 0, 1), "MaxPool1d stride must be at least 1"},
      {"pool rank", {{1, 2, 8, 4}}, pool(2, 1, 1), "expected input Id(0) to have ndim:2|3 but got ndim=4"},
      {"sequence conv keeps length", {{1, 8, 100}}, conv({16, 8, 5}, 1), Shape{1, 16, 100}},
      {"sequence conv grouped", {{8, 100}}, conv({16, 4, 5}, 2), Shape{16, 100}},
      {"sequence conv channels",
       {{4, 100}},
       conv({16, 4, 5}, 2),
       "expected axis 0 to have size 8 but received shape [4, 100] on input Id(0)"},
      {"streaming conv", {{8, 5}}, sconv({16, 8, 3}, 2, 1), Shape{16}},
      {"streaming conv batch", {{2, 8, 5}}, sconv({16, 8, 3}, 2, 1), Shape{2, 16}},
      {"streaming conv grouped", {{8, 3}}, sconv({16, 4, 3}, 1, 2), Shape{16}},
      {"streaming conv window",
       {{8, 4}},
       sconv({16, 8, 3}, 2, 1),
       "expected axis 2 to have size 5 but received shape [8, 4] on input Id(0)"},
      {"streaming conv channels",
       {{7, 5}},
       sconv({16, 8, 3}, 2, 1),
       "expected axis 1 to have size 8 but received shape [7, 5] on input Id(0)"},
      {"streaming conv rank",
       {{5}},
       sconv({16, 8, 3}, 2, 1),
       "Streaming Conv1d must have shape (batch, c_in, t) but received shape [5] on input Id(0)"},
      {"streaming conv kernel 0", {{8, 1}}, sconv({16, 8, 0}, 1, 1), "StreamingConv1d kernel size must be at least 1"},
      {"unweaved conv", {{8}, {8}, {8}}, uconv({16, 8, 3}), Shape{16}},
      {"unweaved conv taps",
       {{8}, {8}},
       uconv({16, 8, 3}),
       "UnweavedConv1d should have the same number of inputs as kernels"},
      {"unweaved conv no inputs", {}, uconv({16, 8, 3}), "UnweavedConv1d should have at least 1 input"},
      {"unweaved conv input rank",
       {{8}, {8, 1}, {8}},
       uconv({16, 8, 3}),
       "UnweavedConv1d input should have shape (c_in) but received shape [8, 1]"},
      {"unweaved conv channels",
       {{8}, {7}, {8}},
       uconv({16, 8, 3}),
       "expected axis 0 to have size 8 but received shape [7] on input Id(1)"},
  });
}

// LSTM weights are [4 * hidden, in] and [4 * hidden, hidden], so 64 rows give hidden 16. The
// output replaces the feature axis with the hidden size: [20, 4, 10] gives [20, 4, 16].
TEST(InferDim, RecurrentKinds) {
  using namespace layers;
  // A nullopt h0 or c0 leaves that initial state unset, so only the weight and input checks apply.
  auto lstm = [](Shape ih, Shape hh, bool batch_first, std::optional<Shape> h0, std::optional<Shape> c0) {
    return [=](const Ids& in) {
      // The designated initializers set only the two weights, and the other fields keep their
      // defaults until they are assigned below.
      Lstm l{.weights_ih = zeros(ih), .weights_hh = zeros(hh)};
      // batch_first moves the batch axis from 1 to 0. For [20, 4, 10] the batch is then 20, and an
      // h0 with batch 4 is refused.
      l.batch_first = batch_first;
      l.input = in[0];
      if (h0) l.hidden_state_init = zeros(*h0);
      if (c0) l.cell_state_init = zeros(*c0);
      return l;
    };
  };
  // Both biases must have h_out entries, the 64 rows of the weights.
  auto lstm_bias = [](std::size_t ih, std::size_t hh) {
    return [=](const Ids& in) {
      Lstm l{.weights_ih = zeros({64, 10}), .weights_hh = zeros({64, 16})};
      l.bias_ih = zeros({ih});
      l.bias_hh = zeros({hh});
      l.input = in[0];
      return l;
    };
  };
  // StreamingLstm runs one time step, so its input has no sequence axis and h0 and c0 must equal
  // the output shape exactly: [4, 10] gives [4, 16].
  auto streaming = [](std::optional<Shape> h0, std::optional<Shape> c0) {
    return [=](const Ids& in) {
      StreamingLstm l{.weights_ih = zeros({64, 10}), .weights_hh = zeros({64, 16})};
      l.input = in[0];
      if (h0) l.hidden_state_init = zeros(*h0);
      if (c0) l.cell_state_init = zeros(*c0);
      return l;
    };
  };
  // LstmCell takes {x, h}, and only x's shape is examined, so an h of [99] still yields [16].
  auto cell = [](const Ids& in) {
    LstmCell l{.weights_ih = zeros({64, 10}), .weights_hh = zeros({64, 16})};
    l.inputs = {in[0], in[1]};
    return l;
  };
  // 64 rows / 4 gives hidden size 16, and the input has 10 features.
  const Shape ih{64, 10}, hh{64, 16};
  // An h0's last dimension is checked against the hidden size before its rank. So [16] on a
  // batched input fails on rank, while an empty h0 fails on its last dimension, which is reported
  // as 0. The weight checks run in this order: equal row counts, rows divisible by 4, then
  // weights_hh width equal to rows / 4.
  run({
      {"lstm", {{20, 4, 10}}, lstm(ih, hh, false, {}, {}), Shape{20, 4, 16}},
      {"lstm unbatched", {{20, 10}}, lstm(ih, hh, false, Shape{16}, Shape{16}), Shape{20, 16}},
      {"lstm initial states", {{20, 4, 10}}, lstm(ih, hh, false, Shape{4, 16}, Shape{4, 16}), Shape{20, 4, 16}},
      {"lstm batch first states", {{4, 20, 10}}, lstm(ih, hh, true, Shape{4, 16}, {}), Shape{4, 20, 16}},
      {"lstm h0 batch",
       {{20, 4, 10}},
       lstm(ih, hh, false, Shape{3, 16}, {}),
       "LSTM h0 batch dimension (3) must match input batch size (4)"},
      {"lstm batch first h0 batch",
       {{20, 4, 10}},
       lstm(ih, hh, true, Shape{4, 16}, {}),
       "LSTM h0 batch dimension (4) must match input batch size (20)"},
      {"lstm h0 rank",
       {{20, 4, 10}},
       lstm(ih, hh, false, Shape{16}, {}),
       "LSTM h0 must have 2 dimension(s) (output ndim 3 minus sequence axis), got 1"},
      {"lstm c0 hidden",
       {{20, 4, 10}},
       lstm(ih, hh, false, Shape{4, 16}, Shape{4, 15}),
       "LSTM c0 last dimension (15) must match hidden size 16"},
      {"lstm h0 rank 0",
       {{20, 4, 10}},
       lstm(ih, hh, false, Shape{}, {}),
       "LSTM h0 last dimension (0) must match hidden size 16"},
      {"lstm input rank", {{10}}, lstm(ih, hh, false, {}, {}), "expected input Id(0) to have ndim:2|3 but got ndim=1"},
      {"lstm features",
       {{20, 4, 9}},
       lstm(ih, hh, false, {}, {}),
       "expected axis 2 to have size 10 but received shape [20, 4, 9] on input Id(0)"},
      {"lstm rows differ",
       {{20, 10}},
       lstm({64, 10}, {60, 15}, false, {}, {}),
       "LSTM weights_ih and weights_hh shapes must match"},
      {"lstm rows not divisible",
       {{20, 10}},
       lstm({30, 10}, {30, 7}, false, {}, {}),
       "LSTM weight shape output size must be divisible by 4"},
      {"lstm hidden",
       {{20, 10}},
       lstm({64, 10}, {64, 15}, false, {}, {}),
       "LSTM weights_hh shape input size must be h_out / 4"},
      {"lstm weight rank",
       {{20, 10}},
       lstm({64}, {64, 16}, false, {}, {}),
       "LSTM weights_ih must have 2 dimensions but has shape [64]"},
      {"lstm bias ih", {{20, 10}}, lstm_bias(63, 64), "LSTM bias_ih shape must match h_out"},
      {"lstm bias hh", {{20, 10}}, lstm_bias(64, 65), "LSTM bias_hh shape must match h_out"},
      {"lstm biases", {{20, 10}}, lstm_bias(64, 64), Shape{20, 16}},
      {"streaming lstm", {{4, 10}}, streaming(Shape{4, 16}, Shape{4, 16}), Shape{4, 16}},
      {"streaming lstm one step", {{10}}, streaming({}, {}), Shape{16}},
      {"streaming lstm h0", {{4, 10}}, streaming(Shape{16}, {}), "StreamingLSTM h0 must match output shape [4, 16]"},
      {"streaming lstm c0", {{4, 10}}, streaming({}, Shape{4, 15}), "StreamingLSTM c0 must match output shape [4, 16]"},
      {"streaming lstm rank 0", {{}}, streaming({}, {}), "expected input Id(0) to have ndim:>=1 but got ndim=0"},
      {"lstm cell", {{4, 10}, {4, 16}}, cell, Shape{4, 16}},
      {"lstm cell hidden input unexamined", {{10}, {99}}, cell, Shape{16}},
      {"lstm cell rank", {{2, 4, 10}, {4, 16}}, cell, "expected input Id(0) to have ndim:1|2 but got ndim=3"},
  });
}

// Concat requires the inputs to match on every axis except the concatenation axis, and sums the
// lengths along it: [2, 3] and [2, 5] on axis 1 give [2, 8]. Neighbouring inputs are compared, so
// when the third input differs the refusal names Id(1) and Id(2).
TEST(InferDim, ConcatenationShapeAndSequenceKinds) {
  using namespace layers;
  auto concat = [](std::size_t axis) { return [=](const Ids& in) { return Concat{in, axis, kBf16}; }; };
  // An Output with one input and axis 0 passes its shape through, but the axis must lie within the
  // input's rank, so a rank-0 input is refused.
  auto output = [](std::size_t axis) { return [=](const Ids& in) { return Output{0, in, axis, kBf16}; }; };
  // An Index keeps the sliced axis at length 1, so index 2 on axis 1 of [4, 6] gives [4, 1]. The
  // index must be below the axis length.
  auto slice_index = [](std::size_t axis, std::size_t ix) {
    return [=](const Ids& in) { return Slice{in[0], {SliceIndex::Index{ix}}, axis, kBf16}; };
  };
  // A range [begin, end) has length end - begin, so 5 - 2 = 3. begin must be strictly below end,
  // and end may equal the axis length but not exceed it.
  auto slice_range = [](std::size_t axis, std::size_t begin, std::size_t end) {
    return [=](const Ids& in) { return Slice{in[0], {SliceIndex::Slice{begin, end}}, axis, kBf16}; };
  };
  // DropTimesteps keeps the input shape. n may be at most the axis length, so dropping all 10 of
  // 10 is allowed and 11 is refused.
  auto drop = [](std::size_t n, std::size_t axis) {
    return [=](const Ids& in) { return DropTimesteps{in[0], n, axis, kBf16}; };
  };
  // Transpose swaps two axes, so [2, 3, 4] with axes 0 and 2 gives [4, 3, 2]. Equal axes leave the
  // shape unchanged, and each axis is bounds-checked.
  auto transpose = [](std::size_t a, std::size_t b) {
    return [=](const Ids& in) { return Transpose{in[0], a, b, kBf16}; };
  };
  // With an axis, only a length-1 axis is removed and any other axis is left in place. With
  // nullopt every length-1 axis is removed, so [1, 1] becomes rank 0.
  auto squeeze = [](std::optional<std::size_t> dim) {
    return [=](const Ids& in) { return Squeeze{in[0], dim, kBf16}; };
  };
  // The new length-1 axis may go at any position from 0 up to the rank, so on [3, 4] axis 2
  // appends and axis 3 is refused.
  auto unsqueeze = [](std::size_t dim) { return [=](const Ids& in) { return Unsqueeze{in[0], dim, kBf16}; }; };
  // Broadcast must not drop axes, so [1] cannot become [].
  auto broadcast = [](Shape s) { return [=](const Ids& in) { return Broadcast{in[0], s, kBf16}; }; };
  // Reshape needs equal element counts, and [2, 3, 4] has 24 against 25 for [5, 5]. A rank-0 input
  // counts as one element, so it reshapes to [1, 1].
  auto reshape = [](Shape s) { return [=](const Ids& in) { return Reshape{in[0], s, kBf16}; }; };
  // keep retains the reduced axis with length 1. Without it the axis is removed, so reducing [5]
  // on axis 0 gives rank 0.
  auto reduce = [](std::size_t dim, bool keep) { return [=](const Ids& in) { return ReduceSum{in[0], dim, keep}; }; };
  // SeqBuffer appends an axis of `size` entries, so [8] gives [8, 4]. An initial value must have
  // exactly the input's shape, and both a different rank and a different length are refused.
  auto seq_buffer = [](std::size_t size, std::optional<Array> initial = std::nullopt) {
    return [=](const Ids& in) { return SeqBuffer{in[0], size, initial, kBf16}; };
  };
  // SeqIndex drops the last axis, so index 3 of [8, 4] gives [8]. The index must be below that
  // axis's length.
  auto seq_index = [](std::size_t index) { return [=](const Ids& in) { return SeqIndex{in[0], index, kBf16}; }; };
  // 2^40 cubed is 2^120, far beyond std::size_t, so the target's element count overflows and the
  // message says so instead of quoting a count.
  const std::size_t huge = std::size_t{1} << 40;
  run({
      {"concat axis 1", {{2, 3}, {2, 5}}, concat(1), Shape{2, 8}},
      {"concat axis 0", {{2, 3}, {2, 3}, {3, 3}}, concat(0), Shape{7, 3}},
      {"concat other axis",
       {{2, 3}, {4, 3}},
       concat(1),
       "mismatched input shapes: input Id(0) has shape [2, 3], but input Id(1) has shape [4, 3]"},
      {"concat ranks",
       {{2, 3}, {2, 3, 1}},
       concat(1),
       "mismatched input shapes: input Id(0) has shape [2, 3], but input Id(1) has shape [2, 3, 1]"},
      {"concat second pair",
       {{2, 3}, {2, 3}, {2, 4}},
       concat(0),
       "mismatched input shapes: input Id(1) has shape [2, 3], but input Id(2) has shape [2, 4]"},
      {"concat nothing", {}, concat(0), "Cannot concat zero inputs"},
      {"concat axis beyond rank",
       {{2, 3}, {2, 3}},
       concat(2),
       "axis 2 is out of bounds for input Id(0) with shape [2, 3]"},
      {"output one input", {{5, 7}}, output(0), Shape{5, 7}},
      {"output of rank 0", {{}}, output(0), "axis 0 is out of bounds for input Id(0) with shape []"},
      {"slice index", {{4, 6}}, slice_index(1, 2), Shape{4, 1}},
      {"slice index bounds",
       {{4, 6}},
       slice_index(1, 6),
       "index 6 out of bounds for axis 1 on shape [4, 6] (from input Id(0))"},
      {"slice axis", {{4, 6}}, slice_index(2, 0), "axis 2 is out of bounds for input Id(0) with shape [4, 6]"},
      {"slice range", {{10}}, slice_range(0, 2, 5), Shape{3}},
      {"slice empty range", {{10}}, slice_range(0, 5, 5), "slice begin must be strictly less than its end"},
      {"slice end",
       {{10}},
       slice_range(0, 2, 11),
       "slice end 11 out of bounds for axis 0 on shape [10] (from input Id(0))"},
      {"drop", {{10, 4}}, drop(3, 0), Shape{10, 4}},
      {"drop all", {{10, 4}}, drop(10, 0), Shape{10, 4}},
      {"drop too many",
       {{10, 4}},
       drop(11, 0),
       "cannot drop 11 timesteps on axis 0 with input shape [10, 4] from input Id(0)"},
      {"drop axis", {{10, 4}}, drop(1, 2), "axis 2 is out of bounds for input Id(0) with shape [10, 4]"},
      {"transpose", {{2, 3, 4}}, transpose(0, 2), Shape{4, 3, 2}},
      {"transpose same axis", {{2, 3, 4}}, transpose(1, 1), Shape{2, 3, 4}},
      {"transpose dim_0", {{2, 3}}, transpose(2, 0), "axis 2 is out of bounds for input Id(0) with shape [2, 3]"},
      {"transpose dim_1", {{2, 3}}, transpose(0, 5), "axis 5 is out of bounds for input Id(0) with shape [2, 3]"},
      {"squeeze axis", {{3, 1, 4}}, squeeze(1), Shape{3, 4}},
      {"squeeze non-1 axis", {{3, 1, 4}}, squeeze(0), Shape{3, 1, 4}},
      {"squeeze axis bounds", {{3, 1, 4}}, squeeze(3), "axis 3 is out of bounds for input Id(0) with shape [3, 1, 4]"},
      {"squeeze all", {{1, 3, 1}}, squeeze(std::nullopt), Shape{3}},
      {"squeeze all to rank 0", {{1, 1}}, squeeze(std::nullopt), Shape{}},
      {"unsqueeze append", {{3, 4}}, unsqueeze(2), Shape{3, 4, 1}},
      {"unsqueeze front", {{3, 4}}, unsqueeze(0), Shape{1, 3, 4}},
      {"unsqueeze bounds", {{3, 4}}, unsqueeze(3), "axis 3 is out of bounds for input Id(0) with shape [3, 4]"},
      {"broadcast", {{3, 1}}, broadcast({2, 3, 5}), Shape{2, 3, 5}},
      {"broadcast refused",
       {{3, 2}},
       broadcast({3, 5}),
       "input Id(0) has shape [3, 2], which cannot be broadcast to shape [3, 5]"},
      {"broadcast to fewer axes",
       {{1}},
       broadcast({}),
       "input Id(0) has shape [1], which cannot be broadcast to shape []"},
      {"reshape", {{2, 3, 4}}, reshape({6, 4}), Shape{6, 4}},
      {"reshape rank 0", {{}}, reshape({1, 1}), Shape{1, 1}},
      {"reshape count",
       {{2, 3, 4}},
       reshape({5, 5}),
       "input Id(0) has shape [2, 3, 4], which has 24 elements, so cannot be reshaped to [5, 5], which has 25 "
       "elements"},
      {"reshape overflow",
       {{2}},
       reshape({huge, huge, huge}),
       "input Id(0) has shape [2], which cannot be reshaped to [1099511627776, 1099511627776, 1099511627776]: the "
       "number of elements overflows"},
      {"reduce keepdim", {{2, 3, 4}}, reduce(1, true), Shape{2, 1, 4}},
      {"reduce", {{2, 3, 4}}, reduce(1, false), Shape{2, 4}},
      {"reduce to rank 0", {{5}}, reduce(0, false), Shape{}},
      {"reduce axis", {{5}}, reduce(1, false), "axis 1 is out of bounds for input Id(0) with shape [5]"},
      {"seq buffer", {{8}}, seq_buffer(4), Shape{8, 4}},
      {"seq buffer initial value", {{2, 8}}, seq_buffer(4, zeros({2, 8})), Shape{2, 8, 4}},
      {"seq buffer initial value of another rank",
       {{8}},
       seq_buffer(4, zeros({2, 8})),
       "SeqBuffer initial value should match its input's shape. Expected [8], but got [2, 8]"},
      {"seq buffer initial value of another length",
       {{8}},
       seq_buffer(4, zeros({7})),
       "SeqBuffer initial value should match its input's shape. Expected [8], but got [7]"},
      {"seq index", {{8, 4}}, seq_index(3), Shape{8}},
      {"seq index bounds",
       {{8, 4}},
       seq_index(4),
       "index 4 out of bounds for axis 1 on input shape [8, 4] from input Id(0)"},
      {"seq index rank 0", {{}}, seq_index(0), "expected input Id(0) to have ndim:>=1 but got ndim=0"},
  });
}

// A body with step inputs of the given shapes, `states` state inputs, and
// one step output per entry of `step_outputs` (a Linear of the first input),
// then the state outputs.
NNIR scan_body(const std::vector<Shape>& step_inputs, const std::vector<Shape>& states,
               const std::vector<std::size_t>& step_outputs, const std::vector<Shape>& state_outputs) {
  NNIR body;
  std::vector<Id> ins;
  // Step inputs are added first and only their Ids are kept, because the step outputs read ins[0].
  for (const Shape& s : step_inputs) ins.push_back(body.add_model_input(std::nullopt, s, kBf16));
  // State inputs are added after the step inputs. Scan's body-input check counts both, as in
  // "expected 2 inputs and 0 states".
  for (const Shape& s : states) body.add_model_input(std::nullopt, s, kBf16);
  for (std::size_t width : step_outputs) {
    // Each step output is a Linear of the first step input with `width` rows, giving [width] for a
    // rank-1 input, so at least one step input is needed.
    Id fc = *body.add_layer(
        std::nullopt, layers::Linear{zeros({width, body.graph[ins[0]].dim.back()}), WeightPrecision::Bf16, {}, ins[0]},
        {});
    // Step outputs are registered before state outputs, in the order Scan's count of outputs and
    // states uses.
    EXPECT_TRUE(body.add_model_output(std::nullopt, {fc}, 0, kBf16));
  }
  for (const Shape& s : state_outputs) {
    // State outputs are constants of any given shape, so a mismatched state loop can be built on
    // purpose.
    Id c = *body.add_layer(std::nullopt, layers::Constant{Array::scalar(0), s}, {});
    EXPECT_TRUE(body.add_model_output(std::nullopt, {c}, 0, kBf16));
  }
  return body;
}

// The Scan node's own shape is the sequence length along its input axes, [10] here, and each
// output's shape comes from ScanIndex.
TEST(InferDim, ScanAndScanIndex) {
  using namespace layers;
  auto scan = [](NNIR body, std::vector<std::size_t> input_axes, std::vector<std::size_t> output_axes,
                 std::vector<Shape> initial_states = {}) {
    return [=](const Ids& in) {
      std::vector<Array> init;
      for (const Shape& s : initial_states) init.push_back(zeros(s));
      // The captured body is copied into every Scan the factory builds, so one body serves several
      // cases.
      return Scan{in, body, init, input_axes, output_axes};
    };
  };
  // The body has step inputs [4] and [8], no states, and one [16] step output.
  const NNIR body = scan_body({{4}, {8}}, {}, {16}, {});
  // Streaming [10, 4] along axis 1 gives steps of shape [10] and a sequence length of 4. In "scan
  // initial state" both the initial state and the state loop are wrong, and the initial-state
  // message is the one returned.
  run({
      {"scan", {{10, 4}, {10, 8}}, scan(body, {0, 0}, {0}), Shape{10}},
      {"scan along axis 1", {{4, 10}, {8, 10}}, scan(body, {1, 1}, {0}), Shape{10}},
      {"scan lengths",
       {{10, 4}, {12, 8}},
       scan(body, {0, 0}, {0}),
       "Scan inputs must all have the same sequence length"},
      {"scan axes count", {{10, 4}, {10, 8}}, scan(body, {0}, {0}), "Scan must have exactly one input axis per input"},
      {"scan no inputs", {}, scan(body, {}, {0}), "Scan must have at least one input"},
      {"scan body inputs",
       {{10, 4}, {10, 8}},
       scan(scan_body({{4}, {8}, {2}}, {}, {16}, {}), {0, 0}, {0}),
       "Scan body has 3 input nodes but expected 2 inputs and 0 states"},
      {"scan body outputs",
       {{10, 4}, {10, 8}},
       scan(body, {0, 0}, {0, 1}),
       "Scan body has 1 output nodes but expected 2 outputs and 0 states"},
      {"scan step input",
       {{10, 4}},
       scan(scan_body({{4}}, {}, {16}, {}), {1}, {0}),
       "Input of Scan body would have shape [10] after streaming, but input from outer graph has shape [4]"},
      {"scan step input feeds body", {{10, 4}}, scan(scan_body({{10}}, {}, {16}, {}), {1}, {0}), Shape{4}},
      {"scan axis beyond rank",
       {{10, 4}, {10, 8}},
       scan(body, {0, 2}, {0}),
       "axis 2 is out of bounds for input Id(1) with shape [10, 8]"},
      {"scan state", {{10, 4}}, scan(scan_body({{4}}, {{16}}, {16}, {{16}}), {0}, {0}, {{16}}), Shape{10}},
      {"scan state loop",
       {{10, 4}},
       scan(scan_body({{4}}, {{16}}, {16}, {{8}}), {0}, {0}, {{16}}),
       "Scan body state input 0 has shape [16] but the corresponding state output has shape [8]"},
      {"scan initial state",
       {{10, 4}},
       scan(scan_body({{4}}, {{16}}, {16}, {{8}}), {0}, {0}, {{15}}),
       "Initial state 0 of Scan has shape [15], but Scan body expected input with shape [16]"},
  });

  // A body input registered without being an Input node (and so without a
  // model input number) is refused rather than met as a stop.
  NNIR odd = scan_body({{4}}, {}, {16}, {});
  // A Constant with the step shape [4], added after the body's other nodes.
  Id constant = *odd.add_layer(std::nullopt, Constant{Array::scalar(0), {4}}, {});
  odd.graph.set_input(constant);
  run({{"scan body input not an Input", {{10, 4}}, scan(odd, {0}, {0}),
        "Scan body input Id(3) is a Constant node, not an Input node"}});

  // ScanIndex reads the Scan node stored in the network.
  auto scan_index = [&](std::vector<std::size_t> output_axes, std::size_t index, NNIR b) {
    // The two inputs are Id(0) and Id(1), and each is streamed along axis 0.
    Net n({{10, 4}, {10, 8}});
    // Unlike in run, the Scan is really added, because ScanIndex looks up the stored node.
    Id s = *n.net.add_layer(std::nullopt, Scan{n.in, std::move(b), {}, {0, 0}, output_axes}, {});
    return n.net.infer_dim(ScanIndex{s, index});
  };
  // Output axis 0 puts the length 10 before the step output [16] and axis 1 puts it after, giving
  // [16, 10]. Axis 2 exceeds what the step output's rank of 1 allows.
  EXPECT_EQ(*scan_index({0}, 0, body), (Shape{10, 16}));
  EXPECT_EQ(*scan_index({1}, 0, body), (Shape{16, 10}));
  EXPECT_EQ(scan_index({2}, 0, body).error().message(), "Scan output axis 2 out of range of step output ndim 1");
  // The index counts only step outputs, of which this body has one.
  EXPECT_EQ(scan_index({0}, 1, body).error().message(), "ScanIndex index 1 out of range of number of Scan outputs (1)");
  // State outputs of the body are not Scan outputs.
  NNIR with_state = scan_body({{4}, {8}}, {{3}}, {16}, {{3}});
  Net n({{10, 4}, {10, 8}});
  // This body has one [16] step output and one [3] state, which is given a zeros([3]) initial
  // state.
  Id s = *n.net.add_layer(std::nullopt, Scan{n.in, with_state, {zeros({3})}, {0, 0}, {0}}, {});
  EXPECT_EQ(n.net.infer_dim(ScanIndex{s, 1}).error().message(),
            "ScanIndex index 1 out of range of number of Scan outputs (1)");
  // A ScanIndex whose input is a plain model input is refused.
  EXPECT_EQ(n.net.infer_dim(ScanIndex{n.in[0], 0}).error().message(), "ScanIndex input Id(0) is not a Scan node");
}

TEST(InferDim, ScanNestingIsBounded) {
  // A Scan over one step of a body's only input, and of length 1.
  auto scan_over = [](NNIR& net, NNIR body) {
    // The shape of x is the body's first input in model order, with a length-1 sequence axis added
    // in front.
    Shape shape = body.graph[body.graph.iter_inputs_model_order().at(0)].dim;
    shape.insert(shape.begin(), 1);
    Id x = net.add_model_input(std::nullopt, shape, kBf16);
    // Input and output axis 0 stream that single step.
    return net.add_layer(std::nullopt, layers::Scan{{x}, std::move(body), {}, {0}, {0}}, {});
  };
  // The innermost body has one [4] input and one Linear step output of width 4.
  NNIR nested = scan_body({{4}}, {}, {4}, {});
  // Each pass makes the previous network the body of a new Scan in a fresh NNIR, adding one level
  // of nesting.
  for (std::size_t depth = 1; depth < layers::MAX_SCAN_NESTING; ++depth) {
    NNIR next;
    auto scan = scan_over(next, std::move(nested));
    ASSERT_TRUE(scan) << depth << ": " << scan.error().message();
    // The Scan is made a model output, so the next level's body has an output to stream.
    ASSERT_TRUE(next.add_model_output(std::nullopt, {*scan}, 0, kBf16));
    nested = std::move(next);
  }
  // `nested` holds MAX_SCAN_NESTING - 1 levels of Scan: one more is allowed,
  // and a Scan over that is refused.
  NNIR deepest;
  auto scan = scan_over(deepest, nested);
  ASSERT_TRUE(scan) << scan.error().message();
  ASSERT_TRUE(deepest.add_model_output(std::nullopt, {*scan}, 0, kBf16));
  NNIR outer;
  auto refused = scan_over(outer, deepest);
  // add_layer enforces the depth bound, the same call that succeeded one level lower.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().root_message(),
            fmt::format("Scan bodies may be nested at most {} deep", layers::MAX_SCAN_NESTING));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
