/*
 * Tests the streaming transform at two levels. The axis helpers are called directly. Whole
 * networks are built with the rewrite_test_support helpers, run through NNIR::streaming_transform,
 * and checked in three ways: the text of the resulting graph (or the display of the node the
 * output reads), the returned output time axes, and the IO metadata. Most tests are tables of
 * cases, each run under SCOPED_TRACE so a failure names its case. Refusals go through
 * expect_refusals, which checks the report's root message, the node it names, and the list of node
 * inputs it attaches.
 */
#include "quarn2_compiler_core/nnir/streaming/streaming.h"

#include <functional>
#include <set>
#include <sstream>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using tir::PointwiseOp;

// ---- Axis helpers ----

TEST(StreamingAxisHelpers, ShiftAndAddAxes) {
  // An axis before the time axis keeps its number: with time at 2, axis 0 stays 0.
  EXPECT_EQ(*streaming::shift_axis(2, 0), 0u);
  // An axis after the time axis moves down by one: with time at 2, axis 3 becomes 2.
  EXPECT_EQ(*streaming::shift_axis(2, 3), 2u);
  EXPECT_EQ(*streaming::shift_axis(1, 5), 4u);
  // Asking for the time axis itself is the one refused case.
  EXPECT_EQ(streaming::shift_axis(0, 0).error().message(), "axis parameter cannot be the time axis");
  EXPECT_EQ(streaming::add_time_dim({4, 8}, 3), (Shape{4, 8, 3}));
  // An empty shape gains a single axis, which is the time axis.
  EXPECT_EQ(streaming::add_time_dim({}, 5), (Shape{5}));
  // Only the axes of length 1 are listed: in {1, 4, 1} these are positions 0 and 2.
  EXPECT_EQ(streaming::unit_axes({1, 4, 1}), (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(streaming::unit_axes({3, 5}).empty());
}

// Each case expects either the shape left over or the exact error message; the variant in
// `expected` chooses which branch of the loop checks it.
TEST(StreamingAxisHelpers, RemoveStreamingAxis) {
  struct Case {
    Shape dim;
    std::size_t axis;
    std::variant<Shape, const char*> expected;
  };
  // An empty shape gets the no-dimensions message even with axis 3, which is also out of bounds,
  // so emptiness is checked before bounds; a one-axis shape is refused even when the axis is in
  // range.
  const Case cases[] = {
      {{2, 3, 4}, 1, Shape{2, 4}},
      {{2, 3}, 0, Shape{3}},
      {{}, 0, "Encountered a node with no dimensions."},
      {{}, 3, "Encountered a node with no dimensions."},
      {{7},
       0,
       "Attempted to streaming-transform a node with only 1 dimension. This is currently not supported and is "
       "probably not what you intended to do. If you DID mean to do this, try changing the shape to be (N, 1) or (1, "
       "N) instead of (N,)."},
      {{2, 3}, 2, "Streaming axis is outside the bounds of the number of dimensions."},
  };
  for (const Case& c : cases) {
    // The shape text labels any failure inside this iteration.
    SCOPED_TRACE(nd::shape_text(c.dim));
    base::Result<Shape> got = streaming::remove_streaming_axis(c.dim, c.axis);
    if (const auto* shape = std::get_if<Shape>(&c.expected)) {
      // ASSERT, not EXPECT, so that *got below is never read from an error result; the error
      // message is printed instead.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *shape);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), std::get<const char*>(c.expected));
    }
  }
}

// ---- Networks ----

Lstm lstm(Id input, std::size_t features, std::size_t hidden) {
  // Only the two weight matrices are set; every other LSTM field keeps its default, so reverse and
  // batch_first are off unless a test sets them.
  Lstm l;
  // 4 * hidden rows: for hidden 6 the rendered StreamingLstm shows weights_ih (24, 4) and
  // weights_hh (24, 6).
  l.weights_ih = Array::zeros({4 * hidden, features});
  l.weights_hh = Array::zeros({4 * hidden, hidden});
  l.input = input;
  return l;
}

// Runs the transform and returns the streamed network with one time axis per model output. On
// refusal it records a non-fatal failure carrying the report's long form and returns an empty
// pair, so the calling test keeps running and fails its later checks instead of crashing.
std::pair<NNIR, std::vector<std::size_t>> streamed(const NNIR& net, std::vector<std::size_t> axes) {
  auto r = net.streaming_transform(axes);
  if (!r) {
    ADD_FAILURE() << r.error().long_form();
    return {};
  }
  return *std::move(r);
}

// Trace of the expected text: x [16, 10] streamed on axis 1 becomes [16]. The conv (kernel 3,
// dilation 2) reads a SeqBuffer of (3 - 1) * 2 + 1 = 5 timesteps. The transpose of time with its
// neighbour emits no node. Linear and LSTM then see [8] and [4] per step.
TEST(StreamingTransform, SequenceModelBecomesPerTimestepModel) {
  // Channels first with time last, a causal convolution, then time moved in
  // front for a linear layer and an LSTM.
  NNIR net;
  const Id x = net.add_model_input("x", {16, 10}, kBf16, cores({0}));
  // The SeqBuffer made for this convolution takes the convolution's core placement, core 1, not
  // the input's core 0.
  const Id conv = add(net, Conv1d{Array::zeros({8, 16, 3}), WeightPrecision::Bf16, {}, 2, x, 1}, "conv", cores({1}));
  // Time sits on axis 1 here, so this swap moves it to axis 0. That is why the output's time axis
  // is 0 and why no Transpose appears in the result.
  const Id time_first = add(net, Transpose{conv, 0, 1}, "t");
  const Id fc = add(net, Linear{Array::zeros({4, 8}), WeightPrecision::Bf16, {}, time_first}, "fc");
  output(net, {add(net, lstm(fc, 4, 6), "lstm")});

  // x is streamed along its axis of length 10, which the causal convolution runs along.
  auto [s, axes] = streamed(net, {1});
  EXPECT_EQ(text(s),
            "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [16] core(s) 0\n"
            "Id(1) - SeqBuffer(size: 5, input: Id(0), activation_precision: Bf16) - [16, 5] core(s) 1\n"
            "Id(2) - (conv) StreamingConv1d(weight: (8, 16, 3), weight_precision: Bf16, bias: None, dilation: 2, "
            "groups: 1, input: Id(1)) - [8] core(s) 1\n"
            "Id(3) - (fc) Linear(weight: (4, 8), weight_precision: Bf16, bias: None, input: Id(2)) - [4] \n"
            "Id(4) - (lstm) StreamingLstm(weights_ih: (24, 4), weights_hh: (24, 6), weight_precision: Bf16, bias_ih: "
            "None, bias_hh: None, input: Id(3), cell_state_tag: None) - [6] \n"
            "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(4)], activation_precision: Bf16) - [6] "
            "\n");
  EXPECT_EQ(axes, (std::vector<std::size_t>{0}));
  // Input metadata now holds the per-step shape [16], the streaming dimension 1 it was cut from,
  // and the precision.
  EXPECT_EQ(s.inputs_metadata, (std::vector<IOMetadata>{{{16}, 1, kBf16}}));
  // The output's streaming dimension is 0, the position the transpose gave the time axis.
  EXPECT_EQ(s.outputs_metadata, (std::vector<IOMetadata>{{{6}, 0, kBf16}}));
  EXPECT_EQ(s.graph.inputs.size(), 1u);
  EXPECT_EQ(s.graph.outputs.size(), 1u);
  // The network it came from is unchanged.
  EXPECT_EQ(net.inputs_metadata->at(0).streaming_dimension, std::nullopt);
  EXPECT_EQ(net.graph[x].dim, (Shape{16, 10}));

  // A streaming network cannot be streamed again.
  auto again = s.streaming_transform(std::vector<std::size_t>{0});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Cannot apply streaming_transform multiple times");
}

// The constant is stored with length 1 along time, so dropping that axis loses nothing. A constant
// that varies along time is refused in RefusesTimeAxesThatCannotBeRemoved.
TEST(StreamingTransform, ElementWiseLayersAndConstants) {
  NNIR net;
  const Id x = net.add_model_input("x", {5, 4}, kF32);
  const Id y = net.add_model_input("y", {5, 4}, kBf16);
  // Stored with length 1 along time, already at the nodes' full shape.
  const Id c = constant(net, Array({1, 4}, {1, 2, 3, 4}), {5, 4}, "c", cores({3}));
  const Id sum = add(net, Pointwise{PointwiseOp::add(kF32), {x, c}}, "sum", cores({1}));
  const Id prod = add(net, Pointwise{PointwiseOp::mul(kF32), {y, c}}, "prod", cores({2}));
  output(net, {add(net, Pointwise{PointwiseOp::max(kBf16), {sum, prod}}, "max")});
  // Output arguments after the inputs are concat_dim 0 and precision F32, which the second Output
  // in the text shows.
  output(net, {add(net, Pointwise{PointwiseOp::tanh(), {y, y}})}, 0, kF32);

  // One axis per model input; both inputs are streamed along axis 0.
  auto [s, axes] = streamed(net, {0, 0});
  // The constant is made once, without its time axis, by its first consumer
  // (and with that consumer's metadata).
  EXPECT_EQ(text(s),
            "Id(0) - (x) Input(model_input_index: 0, activation_precision: F32) - [4] \n"
            "Id(1) - (y) Input(model_input_index: 1, activation_precision: Bf16) - [4] \n"
            "Id(2) - (c) Constant(data: [4], expanded to: [4]) - [4] core(s) 1\n"
            "Id(3) - (sum) Pointwise(op: Add { activation_precision: F32 }, inputs: (Id(0), Id(2))) - [4] core(s) 1\n"
            "Id(4) - (prod) Pointwise(op: Mul { activation_precision: F32 }, inputs: (Id(1), Id(2))) - [4] core(s) 2\n"
            "Id(5) - (max) Pointwise(op: Max { activation_precision: Bf16 }, inputs: (Id(3), Id(4))) - [4] \n"
            "Id(6) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(5)], activation_precision: Bf16) - [4] \n"
            "Id(7) - Pointwise(op: Tanh, inputs: (Id(1), Id(1))) - [4] \n"
            "Id(8) - Output(model_output_index: 1, concat_dim: 0, inputs: [Id(7)], activation_precision: F32) - [4] \n");
  // Both outputs keep time where their inputs had it.
  EXPECT_EQ(axes, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(s.inputs_metadata, (std::vector<IOMetadata>{{{4}, 0, kF32}, {{4}, 0, kBf16}}));
  EXPECT_EQ(s.outputs_metadata, (std::vector<IOMetadata>{{{4}, 0, kBf16}, {{4}, 0, kF32}}));

  // Along the other axis every node keeps its rows and output axes follow.
  NNIR rows;
  const Id r = rows.add_model_input("r", {3, 6}, kBf16);
  output(rows, {add(rows, Pointwise{PointwiseOp::exp(kBf16), {r, r}})});
  auto [rs, raxes] = streamed(rows, {1});
  // Node 1 is the Exp pointwise, following the single input node 0.
  EXPECT_EQ(rs.graph.nodes[1].dim, (Shape{3}));
  EXPECT_EQ(raxes, (std::vector<std::size_t>{1}));
}

// MatMul rewrites depend on which operand carries time and where. Time on the left's row axis
// becomes a matrix-vector product with the transposed constant. Time on the right's column axis
// uses the constant unchanged. Time on a shared batch axis keeps a MatMul of the per-step
// matrices.
TEST(StreamingTransform, MatrixProductsOverTime) {
  struct Case {
    const char* name;
    Shape left, right;
    bool left_constant, right_constant;
    std::vector<std::size_t> axes;
    const char* expected;
    std::size_t output_axis;
  };
  const Case cases[] = {
      {"streamed rows times a constant: one MxV per timestep of the transposed constant",
       {5, 3},
       {3, 2},
       false,
       true,
       {0},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [3] \n"
       "Id(1) - Constant(data: [3, 2], expanded to: [3, 2]) - [3, 2] \n"
       "Id(2) - (mm) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [2, 3] \n"
       "Id(3) - (mm) MxV(m input: Id(2), v input: Id(0), impl: None, weight_precision: Bf16) - [2] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2] \n",
       0},
      {"a constant times streamed columns: the constant is the matrix as it is",
       {2, 3},
       {3, 5},
       true,
       false,
       {1},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [3] \n"
       "Id(1) - Constant(data: [2, 3], expanded to: [2, 3]) - [2, 3] \n"
       "Id(2) - (mm) MxV(m input: Id(1), v input: Id(0), impl: None, weight_precision: Bf16) - [2] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [2] \n",
       1},
      {"time on a batch axis of both operands keeps the MatMul",
       {2, 5, 3},
       {2, 3, 4},
       false,
       false,
       {0, 0},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [5, 3] \n"
       "Id(1) - Input(model_input_index: 1, activation_precision: Bf16) - [3, 4] \n"
       "Id(2) - (mm) MatMul(Id(0), Id(1), weight_precision: Bf16) - [5, 4] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [5, 4] \n",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    // Constants are filled with i[0] + i[1], so their data is not uniform; streamed operands are
    // anonymous Bf16 model inputs.
    auto operand = [&](const Shape& s, bool is_constant) {
      return is_constant ? constant(net, Array::from_fn(s, [](const nd::Index& i) { return float(i[0] + i[1]); }), s)
                         : net.add_model_input(std::nullopt, s, kBf16);
    };
    const Id l = operand(c.left, c.left_constant);
    const Id r = operand(c.right, c.right_constant);
    output(net, {add(net, MatMul{{l, r}}, "mm")});
    // c.axes has one entry per model input, so the two-input case lists two axes.
    auto [s, axes] = streamed(net, c.axes);
    EXPECT_EQ(text(s), c.expected);
    // In the columns case the product's time axis is 1, the axis its columns occupy.
    EXPECT_EQ(axes, (std::vector<std::size_t>{c.output_axis}));
  }
}

// One input of the given shape streamed along `axis`, one layer made from
// it, and an output; what the output reads afterwards and its time axis.
struct ShapeCase {
  const char* name;
  Shape input;
  std::size_t axis;
  std::function<Layer(Id)> layer;
  const char* fed;
  std::size_t output_axis;
};

// Worked cases: squeezing the unit axes 0 and 2 of [1, 5, 1, 4] with time at 1 leaves time first,
// so the per-step [4] has time axis 0. Unsqueeze at 2 with time at 1 becomes dim 1 and keeps time
// at 1. ReduceSum over axis 0 moves time from 1 to 0 unless keepdim holds it at 1.
TEST(StreamingTransform, ShapeLayersRestateTheirAxes) {
  // Reshape [5, 4, 2] to [5, 8] keeps time's length 5 and stride 8, and becomes a per-step reshape
  // to [8]. Broadcast of [5, 1] to [2, 5, 3] adds a leading axis, so time moves from 0 to 1.
  // Swapping time with the last axis of [5, 2, 3] turns a per-step [2, 3] into [3, 2], with time
  // ending at axis 2.
  const ShapeCase cases[] = {
      {"slice keeps time", {6, 5}, 1, [](Id x) { return Slice{x, SliceIndex{SliceIndex::Slice{1, 4}}, 0}; },
       "Slice(slice: Slice { begin: 1, end: 4 }, axis: 0, input: Id(0), activation_precision: Bf16) - [3] ", 1},
      {"slice after time", {5, 6}, 0, [](Id x) { return Slice{x, SliceIndex{SliceIndex::Index{2}}, 1}; },
       "Slice(slice: Index { ix: 2 }, axis: 0, input: Id(0), activation_precision: Bf16) - [1] ", 0},
      {"concat of one input adds nothing", {5, 6}, 0, [](Id x) { return Concat{{x}, 0}; },
       "Input(model_input_index: 0, activation_precision: Bf16) - [6] ", 0},
      {"concat of two inputs", {5, 6}, 0, [](Id x) { return Concat{{x, x}, 1}; },
       "Concat(dim: 0, inputs: [Id(0), Id(0)], activation_precision: Bf16) - [12] ", 0},
      {"transpose away from time", {5, 2, 3}, 0, [](Id x) { return Transpose{x, 1, 2}; },
       "Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [3, 2] ", 0},
      {"transpose of time with a neighbour adds nothing", {5, 2}, 0, [](Id x) { return Transpose{x, 0, 1}; },
       "Input(model_input_index: 0, activation_precision: Bf16) - [2] ", 1},
      {"transpose of time with the last axis", {5, 2, 3}, 0, [](Id x) { return Transpose{x, 0, 2}; },
       "Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [3, 2] ", 2},
      {"squeeze of every unit axis", {1, 5, 1, 4}, 1, [](Id x) { return Squeeze{x, std::nullopt}; },
       "Squeeze(dim: None, input: Id(0), activation_precision: Bf16) - [4] ", 0},
      {"squeeze of one axis after time", {5, 1, 4}, 0, [](Id x) { return Squeeze{x, 1}; },
       "Squeeze(dim: Some(0), input: Id(0), activation_precision: Bf16) - [4] ", 0},
      {"unsqueeze before time", {5, 4}, 0, [](Id x) { return Unsqueeze{x, 0}; },
       "Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 4] ", 1},
      {"unsqueeze after time", {4, 5}, 1, [](Id x) { return Unsqueeze{x, 2}; },
       "Unsqueeze(dim: 1, input: Id(0), activation_precision: Bf16) - [4, 1] ", 1},
      {"sum over an axis before time", {3, 5, 2}, 1, [](Id x) { return ReduceSum{x, 0, false}; },
       "ReduceSum(input: Id(0), dim: 0, keepdim: false) - [2] ", 0},
      {"sum over an axis before time, kept", {3, 5, 2}, 1, [](Id x) { return ReduceSum{x, 0, true}; },
       "ReduceSum(input: Id(0), dim: 0, keepdim: true) - [1, 2] ", 1},
      {"broadcast that keeps time", {5, 1}, 0, [](Id x) { return Broadcast{x, {2, 5, 3}}; },
       "Broadcast(input: Id(0), shape: [2, 3], activation_precision: Bf16) - [2, 3] ", 1},
      {"reshape that keeps time's stride", {5, 4, 2}, 0, [](Id x) { return Reshape{x, {5, 8}}; },
       "Reshape(input: Id(0), shape: [8], activation_precision: Bf16) - [8] ", 0},
      {"reshape splitting axes after time", {2, 5, 6}, 1, [](Id x) { return Reshape{x, {2, 5, 2, 3}}; },
       "Reshape(input: Id(0), shape: [2, 2, 3], activation_precision: Bf16) - [2, 2, 3] ", 1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, c.input, kBf16);
    output(net, {add(net, c.layer(x))});
    auto [s, axes] = streamed(net, {c.axis});
    // fed(s) is the node the single Output reads. When the layer emits nothing, as for a one-input
    // concat, this is the Input itself.
    EXPECT_EQ(fed(s).display(), c.fed);
    EXPECT_EQ(axes, (std::vector<std::size_t>{c.output_axis}));
  }
}

TEST(StreamingTransform, TransposeOfTimeWithAFarAxisIsAChainOfSwaps) {
  // [T, P, Q, R] swapping T and R: per step [P, Q, R] becomes [R, P, Q].
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {5, 2, 3, 4}, kBf16);
  output(net, {add(net, Transpose{x, 0, 3}, "t")});
  auto [s, axes] = streamed(net, {0});
  EXPECT_EQ(text(s),
            "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 3, 4] \n"
            "Id(1) - (t) Transpose(input: Id(0), dims: (1, 2), activation_precision: Bf16) - [2, 4, 3] \n"
            "Id(2) - (t) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [4, 2, 3] \n"
            "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [4, "
            "2, 3] \n");
  // The output's time axis is the axis the transpose sent time to.
  EXPECT_EQ(axes, (std::vector<std::size_t>{3}));
  // The other direction: [P, Q, T] swapping P and T rotates the other way.
  NNIR back;
  const Id y = back.add_model_input(std::nullopt, {2, 3, 5}, kBf16);
  // Time at 2 is swapped to 0. The per-step [2, 3] needs only one swap, giving [3, 2], since the
  // rotation covers two axes.
  output(back, {add(back, Transpose{y, 2, 0})});
  auto [b, baxes] = streamed(back, {2});
  EXPECT_EQ(fed(b).display(), "Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [3, 2] ");
  EXPECT_EQ(baxes, (std::vector<std::size_t>{0}));
}

// The single-tap conv (kernel 1, dilation 4) needs a window of (1 - 1) * 4 + 1 = 1 timestep, so
// its SeqBuffer has size 1. DropTimesteps reads slot 0 of a size-1 buffer. An LSTM stays a
// whole-sequence Lstm when it is streamed along its batch axis.
TEST(StreamingTransform, SequenceLayersBecomeStateful) {
  const ShapeCase cases[] = {
      {"convolution with a single tap", {3, 7}, 1,
       [](Id x) { return Conv1d{Array::zeros({2, 3, 1}), WeightPrecision::Bf16, {}, 4, x, 1}; },
       "StreamingConv1d(weight: (2, 3, 1), weight_precision: Bf16, bias: None, dilation: 4, groups: 1, input: Id(1)) "
       "- [2] ",
       1},
      {"dropped timesteps read the oldest buffer slot", {7, 3}, 0, [](Id x) { return DropTimesteps{x, 0, 0}; },
       "SeqIndex(index: 0, input: Id(1), activation_precision: Bf16) - [3] ", 0},
      {"a 2-D LSTM streams whatever batch_first says", {7, 3}, 0,
       [](Id x) {
         // The input is 2-D, so batch_first does not stop axis 0 from being streamed.
         Lstm l = lstm(x, 3, 2);
         l.batch_first = true;
         return l;
       },
       "StreamingLstm(weights_ih: (8, 3), weights_hh: (8, 2), weight_precision: Bf16, bias_ih: None, bias_hh: None, "
       "input: Id(0), cell_state_tag: None) - [2] ",
       0},
      {"a batch-first LSTM streamed along its batch axis stays an LSTM", {4, 7, 3}, 0,
       [](Id x) {
         // With batch_first on [4, 7, 3], axis 0 is the batch. Streaming along it keeps an Lstm
         // over the 7 steps, and its output [7, 2] keeps time at 0.
         Lstm l = lstm(x, 3, 2);
         l.batch_first = true;
         return l;
       },
       "Lstm(weights_ih: (8, 3), weights_hh: (8, 2), weight_precision: Bf16, bias_ih: None, bias_hh: None, input: "
       "Id(0), reverse: false, batch_first: true, streaming_transform_required: false) - [7, 2] ",
       0},
      {"a sequence-first 3-D LSTM", {7, 4, 3}, 0, [](Id x) { return lstm(x, 3, 2); },
       "StreamingLstm(weights_ih: (8, 3), weights_hh: (8, 2), weight_precision: Bf16, bias_ih: None, bias_hh: None, "
       "input: Id(0), cell_state_tag: None) - [4, 2] ",
       0},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, c.input, kBf16);
    output(net, {add(net, c.layer(x))});
    auto [s, axes] = streamed(net, {c.axis});
    EXPECT_EQ(fed(s).display(), c.fed);
    EXPECT_EQ(axes, (std::vector<std::size_t>{c.output_axis}));
    // For buffered layers the test also checks the SeqBuffer they read: size 1, and [3] per step
    // plus the buffer axis.
    if (const auto* idx = fed(s).layer.get_if<SeqIndex>()) {
      EXPECT_EQ(s.graph[idx->input].display(), "SeqBuffer(size: 1, input: Id(0), activation_precision: Bf16) - [3, 1] ");
    }
    if (const auto* conv = fed(s).layer.get_if<StreamingConv1d>()) {
      EXPECT_EQ(s.graph[conv->input].display(), "SeqBuffer(size: 1, input: Id(0), activation_precision: Bf16) - [3, 1] ");
    }
  }
}

TEST(StreamingTransform, NewNodesAreTracedToTheNodesTheyReplace) {
  NNIR net;
  // Enables node tracing so that each new node records the old nodes it came from.
  net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
  const Id x = net.add_model_input("x", {3, 10}, kBf16);
  // c holds rows 0, 1, 2 with length 1 along time, expanded to [3, 10].
  const Id c = constant(net, Array::from_fn({3, 1}, [](const nd::Index& i) { return float(i[0]); }), {3, 10});
  const Id zero = constant(net, Array::scalar(0), {3, 10});
  // Weights 1, 2, 3 over x, c and zero, plus 1.0; the folded constant checked below is 2 * c + 3 *
  // 0 + 1.
  const Id sum = add(net, WeightedSum{Array::vector({1, 2, 3}), 1.0f, {x, c, zero}});
  const Id conv = add(net, Conv1d{Array::zeros({2, 3, 2}), WeightPrecision::Bf16, {}, 1, sum, 1}, "conv");
  output(net, {add(net, Pointwise{PointwiseOp::mul(kBf16), {conv, conv}})});

  auto [s, axes] = streamed(net, {1});
  // trace() gives null when no trace is attached, so the ASSERT guards the lookups below.
  const auto* trace = s.graph.node_trace.trace();
  ASSERT_NE(trace, nullptr);
  std::vector<std::set<Id>> sources;
  for (auto [id, node] : s.graph.iter()) {
    ASSERT_TRUE(trace->node_to_sources.contains(id)) << node.display();
    sources.push_back(trace->node_to_sources.at(id));
    // Sources must come from an earlier generation than the node they produced.
    for (Id source : sources.back()) EXPECT_LT(source.generation, id.generation) << node.display();
  }
  // The sum's constants were folded into one (2 * c + 1) before streaming.
  EXPECT_EQ(std::get<Constant>(s.graph.nodes[1].layer).data, Array::vector({1, 3, 5}));
  // The buffer and the streaming convolution both come from the convolution.
  ASSERT_TRUE(s.graph.nodes[3].layer.is<SeqBuffer>());
  ASSERT_TRUE(s.graph.nodes[4].layer.is<StreamingConv1d>());
  // Both nodes made for the convolution share one source set, and that set has exactly one member.
  EXPECT_EQ(sources[3], sources[4]);
  EXPECT_EQ(sources[3].size(), 1u);
}

// ---- Scan ----

// A step network: x (step input of shape [4]) and `states` states of shape
// [6]; output 0 is Linear(x) plus the first state (or alone), the states are
// each written that same sum.
NNIR step_body(std::size_t states) {
  // Step input x has shape [4], with no time axis, and each state is a [6] model input on cores 4
  // + i.
  NNIR body;
  const Id x = body.add_model_input("step_x", {4}, kBf16);
  std::vector<Id> st;
  for (std::size_t i = 0; i < states; ++i)
    st.push_back(body.add_model_input("state", {6}, kBf16, cores({4 + i})));
  Id value = add(body, Linear{Array::zeros({6, 4}), WeightPrecision::Bf16, {}, x}, "step_fc");
  // With no states, output 0 is the Linear alone.
  if (states > 0) value = add(body, Pointwise{PointwiseOp::add(kBf16), {value, st[0]}}, "step_sum");
  output(body, {value});
  // Output 0 is the step value, and outputs 1 onward write the same value into each state.
  for (std::size_t i = 0; i < states; ++i) output(body, {value});
  return body;
}

// State i starts as a [6] array full of i, so the states' initial values differ from each other.
Scan scan_of(Id x, NNIR body, std::size_t states, std::size_t input_axis = 0) {
  std::vector<Array> init;
  for (std::size_t i = 0; i < states; ++i) init.push_back(Array::full({6}, float(i)));
  return Scan{{x}, std::move(body), std::move(init), {input_axis}, {0}};
}

// The Scan body is inlined into the outer graph. Each state becomes a TimestepInput placed on the
// state's core and named after the scan. The state update becomes a TimestepOutput with the same
// tag. ScanIndex 0 resolves to the body node, so the Output reads step_sum directly.
TEST(StreamingTransform, ScanBodyIsInlinedWithTimestepStates) {
  NNIR net;
  const Id x = net.add_model_input("x", {9, 4}, kBf16);
  const Id scan = add(net, scan_of(x, step_body(1), 1), "scan");
  output(net, {add(net, ScanIndex{scan, 0}, "pick")});
  auto [s, axes] = streamed(net, {0});
  EXPECT_EQ(text(s),
            "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
            "Id(1) - (scan) TimestepInput(timestep_tag: 0, initial_state: [6], activation_precision: Bf16) - [6] "
            "core(s) 4\n"
            "Id(2) - (step_fc) Linear(weight: (6, 4), weight_precision: Bf16, bias: None, input: Id(0)) - [6] \n"
            "Id(3) - (step_sum) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(1))) - [6] \n"
            "Id(4) - (scan) TimestepOutput(timestep_tag: 0, input: Id(3), activation_precision: Bf16) - [6] \n"
            "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [6] "
            "\n");
  EXPECT_EQ(axes, (std::vector<std::size_t>{0}));
  // State 0 was built as full of 0, and the TimestepInput carries that initial state.
  EXPECT_EQ(std::get<TimestepInput>(s.graph.nodes[1].layer).initial_state, Array::full({6}, 0.0f));
}

// Tags are allocated from one counter across the whole walk: the first scan's two states take 0
// and 1, and the second scan's single state takes 2.
TEST(StreamingTransform, TimestepTagsAreNumberedAcrossScans) {
  NNIR net;
  const Id x = net.add_model_input("x", {9, 4}, kBf16);
  const Id first = add(net, scan_of(x, step_body(2), 2));
  const Id second = add(net, scan_of(x, step_body(1), 1));
  output(net, {add(net, ScanIndex{first, 0})});
  output(net, {add(net, ScanIndex{second, 0})});
  auto [s, axes] = streamed(net, {0});
  std::vector<std::size_t> read, written;
  for (const Node& n : s.graph.nodes) {
    if (const auto* l = n.layer.get_if<TimestepInput>()) read.push_back(l->timestep_tag);
    if (const auto* l = n.layer.get_if<TimestepOutput>()) written.push_back(l->timestep_tag);
  }
  // Reads and writes appear in node order, each tag once on each side.
  EXPECT_EQ(read, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(written, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(axes, (std::vector<std::size_t>{0, 0}));
}

TEST(StreamingTransform, ScanBodyOutputOfSeveralInputsBecomesAConcat) {
  NNIR body;
  const Id b = body.add_model_input(std::nullopt, {4}, kBf16);
  const Id t = add(body, Pointwise{PointwiseOp::tanh(), {b, b}});
  // A body output with two inputs, concat_dim 0 and precision F32, becomes a Concat of the
  // per-step [4] values, giving [8].
  output(body, {b, t}, 0, kF32);
  NNIR net;
  const Id x = net.add_model_input("x", {4, 9}, kBf16);
  // A scan with no states and a sequence input on axis 1, matching the input's streamed axis.
  const Id scan = add(net, Scan{{x}, body, {}, {1}, {1}});
  output(net, {add(net, ScanIndex{scan, 0})});
  auto [s, axes] = streamed(net, {1});
  EXPECT_EQ(fed(s).display(), "Concat(dim: 0, inputs: [Id(0), Id(1)], activation_precision: F32) - [8] ");
  EXPECT_EQ(axes, (std::vector<std::size_t>{1}));
}

// ---- Refusals ----

struct Refusal {
  // One refused network: how to build it, the axes to stream, the root message, the node named in
  // the report, the inputs it attaches, and the stage the report names.
  const char* name;
  std::function<void(NNIR&)> build;
  std::vector<std::size_t> axes;
  const char* message;
  std::size_t node;                  // the node named in the report
  std::vector<std::size_t> inputs;   // the inputs the report attaches
  // Refusals found before rebuilding name the "node input validation" stage instead.
  const char* stage = "streaming transformation";
};

// Checks each refusal's report. The top message must begin with "<stage> failed at node Id(n) : ".
// The chain has 2 entries, or 3 when inputs are attached, and its middle entry lists one "  Id(i)
// : ..." line per input, in order.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    c.build(net);
    auto r = net.streaming_transform(c.axes);
    ASSERT_FALSE(r);
    const base::Report& e = r.error();
    EXPECT_EQ(e.root_message(), c.message);
    EXPECT_TRUE(e.message().starts_with(fmt::format("{} failed at node Id({}) : ", c.stage, c.node))) << e.message();
    const std::vector<std::string> chain = e.chain();
    // The chain size is asserted first so that chain[1] below always exists.
    ASSERT_EQ(chain.size(), c.inputs.empty() ? 2u : 3u) << e.long_form();
    if (!c.inputs.empty()) {
      // One "  Id(i) : node" line per attached input.
      std::vector<std::string> expected, got;
      for (std::size_t i : c.inputs) expected.push_back(fmt::format("Id({})", i));
      std::istringstream lines(chain[1]);
      for (std::string line; std::getline(lines, line);)
        if (line.starts_with("  Id(")) got.push_back(line.substr(2, line.find(" : ") - 2));
      EXPECT_TRUE(chain[1].starts_with("at node inputs {\n")) << chain[1];
      EXPECT_EQ(got, expected) << chain[1];
    }
  }
}

// An anonymous Bf16 model input; it is the first node when a case builds it first.
Id in(NNIR& net, Shape s) { return net.add_model_input(std::nullopt, std::move(s), kBf16); }

TEST(StreamingTransform, RefusesLayersThatComputeAlongTime) {
  // Each case puts time on an axis the layer computes along. Linear on [3, 5] contracts axis 1.
  // The matmuls contract time on one side or put it on unequal batch axes. The norms use time as a
  // normalised axis.
  expect_refusals({
      {"linear over time",
       [](NNIR& n) { output(n, {add(n, Linear{Array::zeros({2, 5}), WeightPrecision::Bf16, {}, in(n, {3, 5})})}); },
       {1},
       "expected input time axis to be a batch dimension; got time axis=1",
       1,
       {0}},
      {"matmul contracting time on the right",
       [](NNIR& n) { output(n, {add(n, MatMul{{in(n, {5, 3}), in(n, {3, 4})}})}); },
       {0, 0},
       "expected input time axis to be a batch dimension on right of matmul; got time axis=0",
       2,
       {1}},
      {"matmul contracting time on the left",
       [](NNIR& n) { output(n, {add(n, MatMul{{in(n, {5, 3}), in(n, {3, 4})}})}); },
       {1, 1},
       "expected input time axis to be a batch dimension on left of matmul; got time axis=1",
       2,
       {0}},
      {"matmul operands on different batch axes",
       [](NNIR& n) { output(n, {add(n, MatMul{{in(n, {2, 2, 5, 3}), in(n, {2, 2, 3, 4})}})}); },
       {0, 1},
       "matmul inputs time axes are on different batch dimensions; left=0, right=1",
       2,
       {0, 1}},
      {"padded convolution advised",
       [](NNIR& n) {
         // A NonStreamingConv1d along the sequence axis gets advice to use a padded convolution.
         // The next case differs only in its final argument and gets the generic batch-dimension
         // message instead.
         output(n, {add(n, NonStreamingConv1d{in(n, {3, 8}), Array::zeros({2, 3, 3}), {}, {}, 1, 1, 1})});
       },
       {1},
       "NonStreamingConv1d time dimension on the sequence axis - consider using PaddedConv1D instead "
       "(docs/streaming.md#padded-convolutions)",
       1,
       {0}},
      {"strided convolution along time",
       [](NNIR& n) {
         output(n, {add(n, NonStreamingConv1d{in(n, {3, 8}), Array::zeros({2, 3, 3}), {}, {}, 1, 1, 2})});
       },
       {1},
       "expected input time axis to be a batch dimension; got time axis=1",
       1,
       {0}},
      {"max pool along time",
       [](NNIR& n) { output(n, {add(n, MaxPool1d{in(n, {3, 8}), 2, 2, 1})}); },
       {0},
       "expected input time axis to be a batch dimension; got time axis=0",
       1,
       {0}},
      {"layer norm over time",
       [](NNIR& n) { output(n, {add(n, LayerNorm{{4}, {}, {}, 1e-5f, in(n, {5, 4})})}); },
       {1},
       "LayerNorm time dimension cannot be normalization dimension, got time axis=1",
       1,
       {0}},
      {"RMS norm over time",
       [](NNIR& n) { output(n, {add(n, RMSNorm{{5, 4}, {}, 1e-5f, in(n, {3, 5, 4})})}); },
       {1},
       "RMSNorm time dimension cannot be normalization dimension, got time axis=1",
       1,
       {0}},
      {"batch norm over channels",
       [](NNIR& n) {
         const Array v = Array::zeros({3});
         // Input [2, 3, 5] streamed on axis 1; BatchNorm refuses time on axis 0 or 1.
         output(n, {add(n, BatchNorm{v, v, 1e-5f, in(n, {2, 3, 5}), v, v})});
       },
       {1},
       "BatchNorm time dimension cannot be axis 0 or 1, got time axis=1",
       1,
       {0}},
      {"matrix-vector product over time",
       [](NNIR& n) { output(n, {add(n, MxV{{in(n, {2, 4, 3}), in(n, {2, 3})}})}); },
       {0, 1},
       "expected inputs time axis to be a batch dimension; got time axes=[0, 1]",
       2,
       {0, 1}},
  });
}

TEST(StreamingTransform, RefusesSequenceLayersThatCannotStream) {
  // Sequence layers that have a streaming form, refused on their parameters or axes. Where the
  // refusal concerns the layer's own settings, no inputs are attached.
  expect_refusals({
      {"convolution along a non-final axis",
       [](NNIR& n) {
         // Time on axis 0 of [5, 3, 8]; the convolution streams only along its last axis.
         output(n, {add(n, Conv1d{Array::zeros({2, 3, 3}), WeightPrecision::Bf16, {}, 1, in(n, {5, 3, 8}), 1})});
       },
       {0},
       "conv1d received non-final time axis 0 on input",
       1,
       {0}},
      {"convolution whose window overflows",
       [](NNIR& n) {
         // Window length (3 - 1) * 2^63 is 2^64, past the range of a 64-bit size_t.
         output(n, {add(n, Conv1d{Array::zeros({2, 3, 3}), WeightPrecision::Bf16, {}, std::size_t{1} << 63,
                                  in(n, {3, 8}), 1})});
       },
       {1},
       "Conv1d kernel span overflows",
       1,
       {}},
      {"convolution with an empty kernel",
       [](NNIR& n) {
         // A kernel of length 0 leaves no window to buffer.
         output(n, {add(n, Conv1d{Array::zeros({2, 3, 0}), WeightPrecision::Bf16, {}, 1, in(n, {3, 8}), 1})});
       },
       {1},
       "Conv1d kernel size must be at least 1",
       1,
       {}},
      {"dropped timesteps along another axis",
       [](NNIR& n) { output(n, {add(n, DropTimesteps{in(n, {5, 6}), 2, 1})}); },
       {0},
       "DropTimesteps axis 1 doesn't match input time axis 0",
       1,
       {}},
      {"reverse LSTM",
       [](NNIR& n) {
         Lstm l = lstm(in(n, {7, 3}), 3, 2);
         // Reverse LSTMs need future timesteps, and they are refused.
         l.reverse = true;
         output(n, {add(n, l)});
       },
       {0},
       "streaming transform does not support bidirectional/reverse Lstm",
       1,
       {}},
      {"LSTM streamed along its features",
       [](NNIR& n) { output(n, {add(n, lstm(in(n, {7, 3}), 3, 2))}); },
       {1},
       "streaming dimension cannot be the innermost dimension on an Lstm Node",
       1,
       {0}},
      {"LSTM that must stream, along its batch axis",
       [](NNIR& n) {
         Lstm l = lstm(in(n, {4, 7, 3}), 3, 2);
         l.batch_first = true;
         // Unlike the batch-first case that stayed an Lstm, this flag forces a stream, and time
         // must then be on axis 1.
         l.streaming_transform_required = true;
         output(n, {add(n, l)});
       },
       {0},
       "streaming lstm expected input time axis 1, got 0",
       1,
       {0}},
  });
}

TEST(StreamingTransform, RefusesTimeAxesThatCannotBeRemoved) {
  // Node numbers follow build order: with two in(...) inputs, the layer is Id(2).
  expect_refusals({
      {"inputs on different time axes",
       [](NNIR& n) { output(n, {add(n, Pointwise{PointwiseOp::add(kBf16), {in(n, {4, 4}), in(n, {4, 4})}})}); },
       {0, 1},
       "Inputs time axis mismatch for node Id(2). Inputs time axes: [0, 1]",
       2,
       {}},
      {"broadcasting along time",
       [](NNIR& n) { output(n, {add(n, Broadcast{in(n, {1, 5}), {4, 5}})}); },
       {0},
       "Broadcasting along the time axis is not allowed",
       1,
       {0}},
      {"a constant varying along time",
       [](NNIR& n) {
         // c varies along axis 0 (values 0, 1, 2), so its 3 timesteps cannot be collapsed to 1.
         const Id x = in(n, {3, 4});
         const Id c = constant(n, Array::from_fn({3, 4}, [](const nd::Index& i) { return float(i[0]); }), {3, 4});
         output(n, {add(n, Pointwise{PointwiseOp::add(kBf16), {x, c}})});
       },
       {0},
       "constant input Id(1): unsupported (3>1) dimension at inferred time axis=0",
       2,
       {0, 1}},
      {"a node of constants only",
       [](NNIR& n) {
         in(n, {3, 4});
         // Both Concat inputs are c, so no input carries a time axis and the report attaches Id(1)
         // twice.
         const Id c = constant(n, Array({2, 1}, {1, 2}), {2, 4});
         output(n, {add(n, Concat{{c, c}, 0})});
       },
       {0},
       "failed to infer time axis for constant input Id(1): no input of the layer depends on a model input",
       2,
       {1, 1}},
      {"a node left with one axis",
       [](NNIR& n) {
         // The input [5] itself would be left with no axes, so the report names node 0.
         const Id x = in(n, {5});
         output(n, {add(n, Pointwise{PointwiseOp::tanh(), {x, x}})});
       },
       {0},
       "Attempted to streaming-transform a node with only 1 dimension. This is currently not supported and is "
       "probably not what you intended to do. If you DID mean to do this, try changing the shape to be (N, 1) or (1, "
       "N) instead of (N,).",
       0,
       {}},
      {"an output joining along time",
       [](NNIR& n) {
         const Id x = in(n, {3, 4});
         // Two inputs joined on concat_dim 0, which is the time axis, are refused by shift_axis; a
         // single input keeps concat_dim, as ChecksTheModelDescription shows.
         output(n, {x, x}, 0);
       },
       {0},
       "axis parameter cannot be the time axis",
       1,
       {}},
      {"squeezing time",
       [](NNIR& n) { output(n, {add(n, Squeeze{in(n, {1, 1, 4}), std::nullopt})}); },
       {1},
       "cannot squeeze time axis 1",
       1,
       {}},
      {"summing over time",
       [](NNIR& n) { output(n, {add(n, ReduceSum{in(n, {3, 4}), 0, false})}); },
       {0},
       "cannot reduce over time axis 0",
       1,
       {}},
      {"reshaping time",
       [](NNIR& n) { output(n, {add(n, Reshape{in(n, {6, 4}), {3, 8}})}); },
       {0},
       "Reshape must not change the length or stride of the time axis",
       1,
       {}},
      {"a scan input streamed along another axis",
       [](NNIR& n) {
         NNIR body;
         const Id b = body.add_model_input(std::nullopt, {5}, kBf16);
         output(body, {add(body, Pointwise{PointwiseOp::tanh(), {b, b}})});
         // The Scan reads its input's axis 0 as the sequence, but the input is streamed on 1.
         const Id scan = add(n, Scan{{in(n, {5, 5})}, body, {}, {0}, {0}});
         output(n, {add(n, ScanIndex{scan, 0})});
       },
       {1},
       "Scan operator input 0 must be streamed along its sequence axis (axis 0), but its time axis is 1",
       1,
       {0}},
      {"a scan inside a scan body",
       [](NNIR& n) {
         NNIR inner;
         const Id i = inner.add_model_input(std::nullopt, {4}, kBf16);
         output(inner, {add(inner, Pointwise{PointwiseOp::tanh(), {i, i}})});
         NNIR body;
         const Id b = body.add_model_input(std::nullopt, {3, 4}, kBf16);
         const Id inner_scan = add(body, Scan{{b}, inner, {}, {0}, {0}});
         output(body, {add(body, ScanIndex{inner_scan, 0})});
         // Both scans read axis 0 as their sequence. The inner scan's [3, 4] input has already
         // lost time, so it cannot be a sequence.
         const Id scan = add(n, Scan{{in(n, {5, 3, 4})}, body, {}, {0}, {0}});
         output(n, {add(n, ScanIndex{scan, 0})});
       },
       {0},
       "Scan step function must not contain a Scan - the input to a Scan must be a sequence over time, but if this "
       "holds for the outer Scan then it cannot hold for the inner Scan",
       1,
       {}},
      {"a node that is already streaming",
       [](NNIR& n) { output(n, {add(n, SeqBuffer{in(n, {3, 4}), 2})}); },
       {0},
       "already a streaming node",
       1,
       {}},
      {"a ScanIndex of something else",
       [](NNIR& n) {
         const Id x = in(n, {3, 4});
         // raw adds the node with the shape given, here [3, 4]. The ScanIndex reads an Input,
         // which the pre-walk validation refuses.
         output(n, {raw(n, ScanIndex{x, 0}, {3, 4})});
       },
       {0},
       "internal compiler error: ScanIndex's input must be a Scan",
       1,
       {0},
       "node input validation"},
      {"a maximum reading a model output",
       [](NNIR& n) {
         const Id x = in(n, {4, 4});
         const Id o = output(n, {x}, 0, kF32);
         // o is the Output Id(1), so the max reads {1, 0}, in input order.
         output(n, {add(n, Pointwise{PointwiseOp::max(kF32), {o, x}})});
       },
       {0},
       "an Output node cannot be an input of another node: read the node it was made from instead",
       2,
       {1, 0},
       "node input validation"},
  });
}

TEST(StreamingTransform, ChecksTheModelDescription) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {3, 4}, kBf16);
  output(net, {x});
  // Two axes given for a network with one model input.
  auto two = net.streaming_transform(std::vector<std::size_t>{0, 1});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "Expected 1 input streaming axes, but received 2.");

  NNIR no_inputs;
  // A network with no model inputs has no inputs metadata at all.
  auto missing = no_inputs.streaming_transform({});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "internal compiler error: inputs metadata should be set before streaming transform");

  NNIR no_outputs;
  // An input but no output leaves outputs metadata unset.
  no_outputs.add_model_input(std::nullopt, {3, 4}, kBf16);
  auto unset = no_outputs.streaming_transform(std::vector<std::size_t>{0});
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(),
            "internal compiler error: outputs metadata should be set before streaming transform");

  // A node registered as an input before a model input shifts that input's
  // number past the metadata.
  NNIR shifted;
  // This constant is registered as a graph input before the model input, so the model input's
  // number becomes 1 while the metadata describes only one input.
  const Id c = *shifted.add_layer(std::nullopt, Constant{Array::scalar(1.0f), {3, 4}}, {});
  shifted.graph.set_input(c);
  // An Input node built directly with model input index 1, bypassing add_model_input.
  const Id y = shifted.graph.add_node(Node{std::nullopt, Input{1, kBf16}, {3, 4}, {}});
  shifted.graph.set_input(y);
  shifted.inputs_metadata = std::vector<IOMetadata>{IOMetadata{{3, 4}, std::nullopt, kBf16}};
  output(shifted, {y});
  auto past = shifted.streaming_transform(std::vector<std::size_t>{0});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "Input node Id(1) is model input 1, but the network describes only 1 model input(s)");

  // An output with one input keeps its concat_dim, even on the time axis.
  NNIR single;
  // Time axis 1 equals concat_dim 1. With a single input nothing is joined, so no refusal occurs
  // and the per-step output is [3].
  output(single, {single.add_model_input(std::nullopt, {3, 4}, kBf16)}, 1);
  auto [s, axes] = streamed(single, {1});
  EXPECT_EQ(std::get<Output>(s.graph.nodes.back().layer).concat_dim, 1u);
  EXPECT_EQ(s.graph.nodes.back().dim, (Shape{3}));
  EXPECT_EQ(axes, (std::vector<std::size_t>{1}));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
