// The unweave of sequence buffers, their slot reads and convolutions.
#include <functional>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace unweave_test_support;
using namespace layers;
using eval_test_support::random_array;

// Weight precision shared by every convolution built here.
const auto kW = WeightPrecision::Bf16;

// A fresh generator with a fixed seed on each call, so two weights of the same shape hold the same
// values.
SharedArray weight(Shape shape) {
  std::mt19937 rng(3);
  return random_array(rng, std::move(shape));
}

TEST(UnweaveConv, PerVectorNetworks) {
  struct Case {
    const char* name;
    NNIR net;
    // One data dimension per old node in index order, the Output included.
    std::vector<std::optional<std::size_t>> dims;
    const char* expected;
  };
  const Case cases[] = {
      {"a buffer of 5 slots read at taps 0, 2 and 4 by a dilated convolution",
       [] {
         NNIR net;
         const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
         const Id buf = add(net, SeqBuffer{x, 5, std::nullopt, kF32});
         output(net, {add(net, StreamingConv1d{weight({2, 4, 3}), kW, Array::vector({1, 2}), 2, buf, 1}, "conv")});
         return net;
       }(),
       {0, 0, 0, 0},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
       "Id(1) - SeqBuffer(size: 5, input: Id(0), activation_precision: F32) - [4, 5] \n"
       "Id(2) - SeqIndex(index: 0, input: Id(1), activation_precision: F32) - [4] \n"
       "Id(3) - SeqIndex(index: 1, input: Id(1), activation_precision: F32) - [4] \n"
       "Id(4) - SeqIndex(index: 2, input: Id(1), activation_precision: F32) - [4] \n"
       "Id(5) - SeqIndex(index: 3, input: Id(1), activation_precision: F32) - [4] \n"
       "Id(6) - SeqIndex(index: 4, input: Id(1), activation_precision: F32) - [4] \n"
       "Id(7) - (conv) UnweavedConv1d(weight: (2, 4, 3), weight_precision: Bf16, bias: 2, groups: 1, inputs: [Id(2), "
       "Id(4), Id(6)]) - [2] \n"
       "Id(8) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(7)], activation_precision: Bf16) - [2] \n"},
      {"one buffer per position, all slot-0 vectors before the slot-1 ones; a slot read makes nothing",
       [] {
         NNIR net;
         const Id x = net.add_model_input(std::nullopt, {2, 3}, kBf16);
         const Id buf = add(net, SeqBuffer{x, 2, Array({2, 3}, {1, 2, 3, 4, 5, 6}), kBf16});
         output(net, {add(net, SeqIndex{buf, 1, kBf16})});
         return net;
       }(),
       {1, 1, 1, 1},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [6] \n"
       "Id(1) - Slice(slice: Slice { begin: 0, end: 3 }, axis: 0, input: Id(0), activation_precision: Bf16) - [3] \n"
       "Id(2) - Slice(slice: Slice { begin: 3, end: 6 }, axis: 0, input: Id(0), activation_precision: Bf16) - [3] \n"
       "Id(3) - SeqBuffer(size: 2, input: Id(1), activation_precision: Bf16) - [3, 2] \n"
       "Id(4) - SeqBuffer(size: 2, input: Id(2), activation_precision: Bf16) - [3, 2] \n"
       "Id(5) - SeqIndex(index: 0, input: Id(3), activation_precision: Bf16) - [3] \n"
       "Id(6) - SeqIndex(index: 0, input: Id(4), activation_precision: Bf16) - [3] \n"
       "Id(7) - SeqIndex(index: 1, input: Id(3), activation_precision: Bf16) - [3] \n"
       "Id(8) - SeqIndex(index: 1, input: Id(4), activation_precision: Bf16) - [3] \n"
       "Id(9) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(7), Id(8)], activation_precision: Bf16) - "
       "[6] \n"},
      {"a kernel of one tap over a buffer of one slot",
       [] {
         NNIR net;
         const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
         const Id buf = add(net, SeqBuffer{x, 1, std::nullopt, kBf16});
         output(net, {add(net, StreamingConv1d{weight({2, 4, 1}), kW, std::nullopt, 1, buf, 1})});
         return net;
       }(),
       {0, 0, 0, 0},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
       "Id(1) - SeqBuffer(size: 1, input: Id(0), activation_precision: Bf16) - [4, 1] \n"
       "Id(2) - SeqIndex(index: 0, input: Id(1), activation_precision: Bf16) - [4] \n"
       "Id(3) - UnweavedConv1d(weight: (2, 4, 1), weight_precision: Bf16, bias: None, groups: 1, inputs: [Id(2)]) - "
       "[2] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2] \n"},
      {"a strided convolution over a whole sequence reads input times (0, 1, 2), (2, 3, 4), ...",
       [] {
         NNIR net;
         const Id x = net.add_model_input(std::nullopt, {4, 7}, kBf16);
         output(net, {add(net, NonStreamingConv1d{x, weight({2, 4, 3}), kW, std::nullopt, 1, 1, 2})});
         return net;
       }(),
       {0, 0, 0},
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [28] \n"
       "Id(1) - Slice(slice: Slice { begin: 0, end: 4 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(2) - Slice(slice: Slice { begin: 4, end: 8 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(3) - Slice(slice: Slice { begin: 8, end: 12 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(4) - Slice(slice: Slice { begin: 12, end: 16 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(5) - Slice(slice: Slice { begin: 16, end: 20 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(6) - Slice(slice: Slice { begin: 20, end: 24 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(7) - Slice(slice: Slice { begin: 24, end: 28 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(8) - UnweavedConv1d(weight: (2, 4, 3), weight_precision: Bf16, bias: None, groups: 1, inputs: [Id(1), "
       "Id(2), Id(3)]) - [2] \n"
       "Id(9) - UnweavedConv1d(weight: (2, 4, 3), weight_precision: Bf16, bias: None, groups: 1, inputs: [Id(3), "
       "Id(4), Id(5)]) - [2] \n"
       "Id(10) - UnweavedConv1d(weight: (2, 4, 3), weight_precision: Bf16, bias: None, groups: 1, inputs: [Id(5), "
       "Id(6), Id(7)]) - [2] \n"
       "Id(11) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(8), Id(9), Id(10)], activation_precision: "
       "Bf16) - [6] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unweaved_text(c.net, c.dims), c.expected);
  }
}

TEST(UnweaveConv, BufferNodesTakeTheirPositionsInitialLane) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 3}, kBf16);
  output(net, {add(net, SeqBuffer{x, 2, Array({2, 3}, {1, 2, 3, 4, 5, 6}), kBf16})}, 1);
  const NNIR out = net.unweave_internal(dims_by_index(net, {1, 1, 1}));
  // The initial value [2, 3] is cut into lanes along data dimension 1. Row 0, {1, 2, 3}, goes to
  // the first buffer, Id(3), and row 1, {4, 5, 6}, goes to Id(4).
  EXPECT_EQ(std::get<SeqBuffer>(out.graph.nodes[3].layer).initial_value, Array::vector({1, 2, 3}));
  EXPECT_EQ(std::get<SeqBuffer>(out.graph.nodes[4].layer).initial_value, Array::vector({4, 5, 6}));
  // The Id array [2, 1, 2] (positions, data, slots) joined along the slots.
  EXPECT_EQ(text(out).substr(text(out).find("Output")),
            "Output(model_output_index: 0, concat_dim: 0, inputs: [Id(5), Id(7), Id(6), Id(8)], activation_precision: "
            "Bf16) - [12] \n");
}

// For every convolution vector, the input times of its taps.
std::vector<std::vector<std::size_t>> tap_times(const NNIR& out, std::size_t channels) {
  std::vector<std::vector<std::size_t>> all;
  for (const Node& n : out.graph.nodes) {
    const auto* conv = n.layer.get_if<UnweavedConv1d>();
    if (conv == nullptr) continue;
    std::vector<std::size_t> times;
    for (Id tap : conv->inputs) {
      const auto& cut = std::get<SliceIndex::Slice>(std::get<Slice>(out.graph[tap].layer).slice.value);
      times.push_back(cut.begin / channels);
    }
    all.push_back(times);
  }
  return all;
}

TEST(UnweaveConv, SequenceConvolutionTaps) {
  struct Case {
    const char* name;
    std::size_t stride, dilation;
    std::vector<std::vector<std::size_t>> expected;
  };
  // Ten times, kernel 3: stride 2 spans 3 and gives (10 - 3)/2 + 1 = 4 windows. Adding dilation 2
  // spans 5 and gives (10 - 5)/2 + 1 = 3 windows.
  const Case cases[] = {
      {"stride 2", 2, 1, {{0, 1, 2}, {2, 3, 4}, {4, 5, 6}, {6, 7, 8}}},
      {"stride 2, dilation 2", 2, 2, {{0, 2, 4}, {2, 4, 6}, {4, 6, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, {4, 10}, kBf16);
    output(net, {add(net, NonStreamingConv1d{x, weight({2, 4, 3}), kW, std::nullopt, c.dilation, 1, c.stride})});
    // The old node's time length must already equal the number of expected windows.
    EXPECT_EQ(net.graph.nodes[1].dim, (Shape{2, c.expected.size()}));
    EXPECT_EQ(tap_times(net.unweave_internal(dims_by_index(net, {0, 0, 0})), 4), c.expected);
  }
}

TEST(UnweaveConv, BrokenNetworksStop) {
  struct Case {
    const char* name;
    NNIR net;
    std::vector<std::optional<std::size_t>> dims;
    const char* message;
  };
  // The reader is given its shape explicitly and its first input slot is pointed at the buffer, so
  // the broken pairings below can be built.
  auto buffer_net = [](std::size_t size, Layer reader, Shape reader_dim) {
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
    const Id buf = add(net, SeqBuffer{x, size, std::nullopt, kBf16});
    reader.input_ids_mut()[0] = buf;
    output(net, {raw(net, std::move(reader), std::move(reader_dim))});
    return net;
  };
  // The convolution's output shape is supplied by the caller, so it can claim more windows than
  // the input holds.
  auto sequence_net = [](Shape input, std::size_t stride, Shape out) {
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, std::move(input), kBf16);
    output(net, {raw(net, NonStreamingConv1d{x, weight({2, 4, 3}), kW, std::nullopt, 1, 1, stride}, std::move(out))});
    return net;
  };
  const Case cases[] = {
      {"a slot past the window",
       buffer_net(3, SeqIndex{{}, 3, kBf16}, {4}),
       {0, 0, 0, 0},
       "assertion failed: index < dim"},
      {"a window one slot longer than the kernel spans",
       buffer_net(6, StreamingConv1d{weight({2, 4, 3}), kW, std::nullopt, 2, {}, 1}, {2}),
       {0, 0, 0, 0},
       "assertion `left == right` failed\n  left: 6\n right: 5"},
      {"a window holding more taps than the kernel",
       buffer_net(5, StreamingConv1d{weight({2, 4, 2}), kW, std::nullopt, 2, {}, 1}, {2}),
       {0, 0, 0, 0},
       "assertion `left == right` failed\n  left: 3\n right: 2"},
      {"a dilation of zero",
       buffer_net(3, StreamingConv1d{weight({2, 4, 3}), kW, std::nullopt, 0, {}, 1}, {2}),
       {0, 0, 0, 0},
       "assertion failed: step != 0"},
      {"a window of no slots",
       buffer_net(0, SeqIndex{{}, 0, kBf16}, {4}),
       {0, 0, 0, 0},
       "internal arrays should be same size"},
      {"a fifth window running past the sequence",
       sequence_net({4, 10}, 2, {2, 5}),
       {0, 0, 0},
       "assertion `left == right` failed\n  left: 2\n right: 3"},
      {"a sequence of one axis", sequence_net({4}, 1, {2, 2}), {0, 0, 0}, "NonStreamingConv1d input ndim < 2"},
      {"the data dimension on the time axis",
       sequence_net({4, 10}, 1, {2, 8}),
       {1, 1, 1},
       "assertion `left == right` failed\n  left: [4, 1]\n right: [1, 10]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STOP(c.net.unweave_internal(dims_by_index(c.net, c.dims)), c.message);
  }
}

// A sequence network of two dilated, grouped convolutions over [channels,
// time], made streaming: one window per convolution.
NNIR streaming_conv_net(bool batch) {
  std::mt19937 rng(21);
  NNIR net;
  const Shape in = batch ? Shape{2, 4, 12} : Shape{4, 12};
  const Id x = net.add_model_input("x", in, kBf16);
  // After the bias come the dilation and then the groups: c1 has dilation 2 and 2 groups of two
  // input channels each, which fits the [6, 2, 3] weight over 4 channels.
  const Id c1 = add(net, Conv1d{random_array(rng, {6, 2, 3}), kW, random_array(rng, {6}), 2, x, 2}, "c1");
  const Id r = add(net, Pointwise{tir::PointwiseOp::tanh(), {c1, c1}});
  const Id c2 = add(net, Conv1d{random_array(rng, {3, 6, 2}), kW, std::nullopt, 1, r, 1}, "c2");
  output(net, {c2});
  base::Result<std::pair<NNIR, std::vector<std::size_t>>> streaming =
      net.streaming_transform(std::vector<std::size_t>{in.size() - 1});
  if (!streaming) ADD_FAILURE() << streaming.error().long_form();
  return streaming->first;
}

TEST(UnweaveConv, StreamingConvolutionsKeepTheirValues) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "with a batch axis" : "channels only");
    expect_unweave_keeps_values(streaming_conv_net(batch), 8);
  }
}

TEST(UnweaveConv, StreamingNetworkComputesTheSequenceConvolution) {
  // The evaluator's windows checked against the causal convolution over a
  // whole sequence: step t gives output time t.
  std::mt19937 rng(2);
  NNIR seq;
  const Id x = seq.add_model_input("x", {4, 9}, kBf16);
  const SharedArray w = random_array(rng, {3, 4, 3});
  output(seq, {add(seq, Conv1d{w, kW, random_array(rng, {3}), 2, x, 1})});
  const NNIR streaming = seq.streaming_transform(std::vector<std::size_t>{1})->first;
  const Array input = random_array(rng, {4, 9});
  const Array whole = eval_test_support::run_once(seq, {input})[0];
  std::vector<eval_test_support::Values> steps;
  // Step t is fed input column t along the time axis.
  for (std::size_t t = 0; t < 9; ++t) steps.push_back({input.index_axis(1, t)});
  const std::vector<eval_test_support::Values> per_step = eval_test_support::run(streaming, steps);
  // Each step's output must equal the whole-sequence result at the same time index.
  for (std::size_t t = 0; t < 9; ++t) EXPECT_EQ(per_step[t][0], whole.index_axis(1, t)) << t;
}

// Transposing the last two axes puts the channels before time, which the handler requires. The
// arguments are dilation 2, 2 groups and stride 2, and the output is transposed back.
TEST(UnweaveConv, SequenceConvolutionKeepsItsValues) {
  // [..., time, channels] in and out, the channels being the data dimension.
  std::mt19937 rng(8);
  for (const Shape& in : {Shape{11, 4}, Shape{2, 11, 4}}) {
    SCOPED_TRACE(nd::shape_text(in));
    const std::size_t r = in.size();
    NNIR net;
    const Id x = net.add_model_input("x", in, kBf16);
    const Id t = add(net, Transpose{x, r - 2, r - 1, kBf16});
    const Id conv = add(net, NonStreamingConv1d{t, random_array(rng, {6, 2, 3}), kW, random_array(rng, {6}), 2, 2, 2});
    output(net, {add(net, Transpose{conv, r - 2, r - 1, kBf16})});
    expect_unweave_keeps_values(net, 1);
  }
}

TEST(UnweaveConv, ASequenceModelKeepsItsValuesThroughTheDriver) {
  // Convolution, norm and LSTM over [channels, time], made streaming, then
  // the compiler's whole road to vectors (norm weights split off included).
  std::mt19937 rng(5);
  NNIR net;
  const Id x = net.add_model_input("x", {4, 12}, kBf16);
  const Id conv = add(net, Conv1d{random_array(rng, {6, 4, 3}), kW, random_array(rng, {6}), 1, x, 1}, "conv");
  const Id t = add(net, Transpose{conv, 0, 1, kBf16});
  const Id norm = add(net, LayerNorm{{6}, random_array(rng, {6}), random_array(rng, {6}), 1e-5f, t}, "norm");
  Lstm l = eval_test_support::random_lstm<Lstm>(rng, 6, 5);
  l.input = norm;
  l.streaming_transform_required = true;
  output(net, {add(net, l, "lstm")});
  const NNIR streaming = net.streaming_transform(std::vector<std::size_t>{1})->first;

  // The full optimising unweave for a hardware configuration of ip_core(1, 16).
  const base::Result<NNIR> out = streaming.unweave_optimised(hw::config::HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  for (const Node& n : out->graph.nodes) {
    // Afterwards every node is a vector, except SeqBuffers, which stay [length, slots].
    EXPECT_EQ(n.dim.size(), n.layer.is<SeqBuffer>() ? 2u : 1u) << n.display();
    if (const auto* ln = n.layer.get_if<LayerNorm>()) {
      EXPECT_FALSE(ln->weight || ln->bias);
    }
    if (const auto* s = n.layer.get_if<StreamingLstm>()) {
      EXPECT_TRUE(s->cell_state_tag.has_value());
    }
  }
  // Outputs are compared between the streaming network, under its own data dimensions, and the
  // unweaved result.
  eval_test_support::expect_same_outputs(streaming, *streaming.data_dims_map(false), *out, 6);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
