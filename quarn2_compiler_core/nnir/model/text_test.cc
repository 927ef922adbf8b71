// Text forms of layers, nodes and networks, and the float texts they use.
#include <limits>

#include "base/float_fmt.h"
#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using test_support::zeros;
using test_support::kBf16;
const auto kF32 = ActivationPrecision::F32;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Each case gives a value, its plain text and its debug text. Plain text never uses an exponent,
// while debug text adds ".0" to whole numbers and uses an exponent at the ends of the range. The
// cases pin where the debug form switches: 0.0001 stays as it is but 0.00001 becomes "1e-5", and
// 9999999000000000.0 stays in full but 1e16 becomes "1e16". Signed zero keeps its sign, and
// infinities and NaN read the same in both forms.
TEST(FloatText, PlainAndDebugForms) {
  struct Case {
    float v;
    const char* plain;
    const char* debug;
  };
  // The smallest normal float, 1.17549435e-38, shows that plain text writes out every leading zero
  // instead of switching to an exponent, with the same eight digits as the debug form.
  const Case cases[] = {
      {1.0f, "1", "1.0"},
      {0.5f, "0.5", "0.5"},
      {-2.25f, "-2.25", "-2.25"},
      {0.00001f, "0.00001", "1e-5"},
      {0.000015f, "0.000015", "1.5e-5"},
      {0.0001f, "0.0001", "0.0001"},
      {0.1f, "0.1", "0.1"},
      {123456.0f, "123456", "123456.0"},
      {1e16f, "10000000000000000", "1e16"},
      {9.999999e15f, "9999999000000000", "9999999000000000.0"},
      {1e20f, "100000000000000000000", "1e20"},
      {-3e-7f, "-0.0000003", "-3e-7"},
      {1.17549435e-38f, "0.000000000000000000000000000000000000011754944", "1.1754944e-38"},
      {0.0f, "0", "0.0"},
      {-0.0f, "-0", "-0.0"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN", "NaN"},
  };
  // Both forms are checked for each case, so a failure shows which form is wrong for which value.
  for (const Case& c : cases) {
    EXPECT_EQ(base::float_plain_text(c.v), c.plain);
    EXPECT_EQ(base::float_debug_text(c.v), c.debug);
  }
}

// Lists of up to 499 values print in full. At 500 values only the first five and last five are
// printed, with "..." between them. The values use the plain form, so -1.0 prints as "-1".
TEST(FloatText, ValueListCutsFromFiveHundred) {
  // 499 values, one fewer than the count at which the list is cut.
  std::vector<float> values(499);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const std::string all = base::float_list_text(values);
  EXPECT_TRUE(all.starts_with("[0, 1, 2, 3, 4, 5, "));
  EXPECT_TRUE(all.ends_with(", 497, 498]"));
  // 499 elements printed in full have 498 separating commas, which shows that nothing was left
  // out.
  EXPECT_EQ(std::count(all.begin(), all.end(), ','), 498);
  // Adding a 500th value that is not a whole number shows that the last kept element really is the
  // final value, 499.5.
  values.push_back(499.5f);
  EXPECT_EQ(base::float_list_text(values), "[0, 1, 2, 3, 4, ..., 495, 496, 497, 498, 499.5]");
  EXPECT_EQ(base::float_list_text(std::vector<float>{0.5f, -1.0f, 2.0f}), "[0.5, -1, 2]");
  EXPECT_EQ(base::float_list_text({}), "[]");
}

// Every Id here is Id{1, k}, index k in generation 1. Most layer texts print only the index, as
// Id(k), while the node and network texts further down add the generation.
TEST(LayerText, EveryKind) {
  using namespace layers;
  const Id i0{1, 0}, i1{1, 1}, i2{1, 2}, i3{1, 3}, i4{1, 4};
  // The weighted sum always has two inputs; only the length of its weight list varies, and that is
  // what the cut of long lists acts on.
  auto weighted = [](std::size_t n) {
    std::vector<float> w(n, 0.5f);
    return WeightedSum{Array::vector(w), 1.5f, {Id{1, 0}, Id{1, 1}}};
  };
  // The fields are given by position. The expected text reads them as reverse true, batch_first
  // false and streaming_transform_required true, with the second bias left unset.
  Lstm lstm{zeros({64, 10}), zeros({64, 16}), WeightPrecision::E4M3, zeros({64}), std::nullopt, true, false, true, i2,
            std::nullopt,    std::nullopt};
  // Fields left out by the designated initialiser print as weight_precision Bf16 and bias None.
  StreamingLstm slstm{.weights_ih = zeros({64, 10}), .weights_hh = zeros({64, 16})};
  slstm.input = i2;
  slstm.cell_state_tag = CellStateTag{2};
  // Unlike the other layers, the cell's inputs print with their generation, as Id(3v1), and an
  // unset tag prints as None.
  LstmCell cell{.weights_ih = zeros({64, 10}), .weights_hh = zeros({64, 16})};
  cell.inputs = {Id{1, 3}, Id{1, 4}};
  // Epsilon uses the debug form in the norm layers ("1e-5", "1.0") but the plain form in BatchNorm
  // ("0.00001", "1"), and Clamp bounds also use the plain form. A one-element constant prints its
  // value even when it is expanded to [3, 3], while the [1, 4] constant prints only its data and
  // expanded shapes. In DynamicLinear the last input is the rhs and the earlier inputs are the
  // matrix's rows or columns.
  const std::pair<Layer, std::string> cases[] = {
      {Input{0, kBf16}, "Input(model_input_index: 0, activation_precision: Bf16)"},
      {Output{1, {i2, i3}, 1, kF32},
       "Output(model_output_index: 1, concat_dim: 1, inputs: [Id(2), Id(3)], activation_precision: F32)"},
      {Output{0, {}, 0, kBf16}, "Output(model_output_index: 0, concat_dim: 0, inputs: [], activation_precision: Bf16)"},
      {Constant{Array({1, 1}, {0.5f}), {3, 3}}, "Constant(val: [[0.5]])"},
      {Constant{Array::scalar(0.5f), {}}, "Constant(val: 0.5)"},
      {Constant{zeros({1, 4}), {8, 4}}, "Constant(data: [1, 4], expanded to: [8, 4])"},
      {Linear{zeros({16, 8}), WeightPrecision::Bf16, zeros({16}), i0},
       "Linear(weight: (16, 8), weight_precision: Bf16, bias: 16, input: Id(0))"},
      {DynamicLinear{{{i4}}, false, std::nullopt}, "DynamicLinear(weight Cols: [], rhs input: Id(4), bias: None)"},
      {DynamicLinear{{{i0, i1, i2}}, true, 0.25f},
       "DynamicLinear(weight Rows: [Id(0), Id(1)], rhs input: Id(2), bias: 0.25)"},
      {MatMul{{i0, i1}, WeightPrecision::E4M3}, "MatMul(Id(0), Id(1), weight_precision: E4M3)"},
      {MxV{{i0, i1}, std::nullopt, WeightPrecision::Bf16},
       "MxV(m input: Id(0), v input: Id(1), impl: None, weight_precision: Bf16)"},
      {MxV{{i0, i1}, normalise_matmul::MxVImpl::WeightedSum, WeightPrecision::Bf16},
       "MxV(m input: Id(0), v input: Id(1), impl: Some(WeightedSum), weight_precision: Bf16)"},
      {NonStreamingConv1d{i1, zeros({16, 4, 3}), WeightPrecision::Bf16, std::nullopt, 2, 2, 3},
       "NonStreamingConv1d(weight: (16, 4, 3), weight_precision: Bf16, bias: None, dilation: 2, groups: 2, stride: 3, "
       "input: Id(1))"},
      {MaxPool1d{i1, 3, 2, 1, kF32},
       "MaxPool1d(kernel_size: 3, stride: 2, dilation: 1, activation_precision: F32, input: Id(1))"},
      {Conv1d{zeros({8, 4, 3}), WeightPrecision::Bf16, zeros({8}), 1, i1, 1},
       "Conv1d(weight: (8, 4, 3), weight_precision: Bf16, bias: 8, dilation: 1, groups: 1, input: Id(1))"},
      {StreamingConv1d{zeros({8, 4, 3}), WeightPrecision::Bf16, zeros({8}), 1, i1, 1},
       "StreamingConv1d(weight: (8, 4, 3), weight_precision: Bf16, bias: 8, dilation: 1, groups: 1, input: Id(1))"},
      {UnweavedConv1d{zeros({8, 4, 3}), WeightPrecision::Bf16, std::nullopt, {i0, i1, i2}, 1},
       "UnweavedConv1d(weight: (8, 4, 3), weight_precision: Bf16, bias: None, groups: 1, inputs: [Id(0), Id(1), "
       "Id(2)])"},
      {SeqBuffer{i1, 5, zeros({3}), kBf16}, "SeqBuffer(size: 5, input: Id(1), activation_precision: Bf16)"},
      {SeqIndex{i1, 4, kBf16}, "SeqIndex(index: 4, input: Id(1), activation_precision: Bf16)"},
      {LayerNorm{{4, 8}, zeros({4, 8}), std::nullopt, 0.00001f, i1},
       "LayerNorm(normalized_shape: [4, 8], weight: Some([4, 8]), bias: None, epsilon: 1e-5, input: Id(1))"},
      {LayerNorm{{4}, std::nullopt, std::nullopt, 1.0f, i1},
       "LayerNorm(normalized_shape: [4], weight: None, bias: None, epsilon: 1.0, input: Id(1))"},
      {RMSNorm{{4}, std::nullopt, 0.001f, i1},
       "RMSNorm(normalized_shape: [4], weight: None, epsilon: 0.001, input: Id(1))"},
      {Pointwise{tir::PointwiseOp::gelu(true), {i3, i3}},
       "Pointwise(op: Gelu { approximate: true }, inputs: (Id(3), Id(3)))"},
      {WhereCmp{tir::PointwiseOp::sub(kF32), {i0, i1, i2, i3}},
       "WhereCmp(op: Sub { activation_precision: F32 }, cmp: (Id(0), Id(1)), select: (Id(2), Id(3)))"},
      {ReduceSum{i2, 1, true}, "ReduceSum(input: Id(2), dim: 1, keepdim: true)"},
      {weighted(2), "WeightedSum(inputs: [Id(0), Id(1)], weights : [0.5, 0.5], bias: 1.5)"},
      {Concat{{i0, i1}, 2, kBf16}, "Concat(dim: 2, inputs: [Id(0), Id(1)], activation_precision: Bf16)"},
      {Clamp{0.0f, std::nullopt, i2, kBf16}, "Clamp(min: 0, max: None, input: Id(2), activation_precision: Bf16)"},
      {Clamp{-0.5f, 6.0f, i2, kBf16}, "Clamp(min: -0.5, max: 6, input: Id(2), activation_precision: Bf16)"},
      {Slice{i1, {SliceIndex::Slice{2, 5}}, 0, kBf16},
       "Slice(slice: Slice { begin: 2, end: 5 }, axis: 0, input: Id(1), activation_precision: Bf16)"},
      {Slice{i1, {SliceIndex::Index{3}}, 1, kBf16},
       "Slice(slice: Index { ix: 3 }, axis: 1, input: Id(1), activation_precision: Bf16)"},
      {DropTimesteps{i1, 2, 0, kBf16}, "DropTimesteps(num: 2, axis: 0, input: Id(1), activation_precision: Bf16)"},
      {Transpose{i1, 0, 1, kBf16}, "Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16)"},
      {lstm,
       "Lstm(weights_ih: (64, 10), weights_hh: (64, 16), weight_precision: E4M3, bias_ih: 64, bias_hh: None, input: "
       "Id(2), "
       "reverse: true, batch_first: false, streaming_transform_required: true)"},
      {slstm,
       "StreamingLstm(weights_ih: (64, 10), weights_hh: (64, 16), weight_precision: Bf16, bias_ih: None, bias_hh: "
       "None, "
       "input: Id(2), cell_state_tag: C(2))"},
      {cell,
       "LstmCell(weights_ih: (64, 10), weights_hh: (64, 16), weight_precision: Bf16, bias_ih: None, bias_hh: None, "
       "inputs: [Id(3v1), Id(4v1)], cell_state_tag: None, reset_cell_state: false)"},
      {Squeeze{i1, std::nullopt, kBf16}, "Squeeze(dim: None, input: Id(1), activation_precision: Bf16)"},
      {Squeeze{i1, 1, kBf16}, "Squeeze(dim: Some(1), input: Id(1), activation_precision: Bf16)"},
      {Unsqueeze{i1, 0, kBf16}, "Unsqueeze(dim: 0, input: Id(1), activation_precision: Bf16)"},
      {Broadcast{i1, {2, 3}, kBf16}, "Broadcast(input: Id(1), shape: [2, 3], activation_precision: Bf16)"},
      {Reshape{i1, {}, kBf16}, "Reshape(input: Id(1), shape: [], activation_precision: Bf16)"},
      {BatchNorm{zeros({16}), zeros({16}), 0.00001f, i1, zeros({16}), zeros({16}), kBf16},
       "BatchNorm(mean/var/gamma/beta shape: 16, epsilon: 0.00001, input: Id(1))"},
      {BatchNorm{zeros({2}), zeros({2}), 1.0f, i1, zeros({2}), zeros({2}), kBf16},
       "BatchNorm(mean/var/gamma/beta shape: 2, epsilon: 1, input: Id(1))"},
      {ScanIndex{i3, 1}, "ScanIndex(input: Id(3), index: 1)"},
      {TimestepInput{4, zeros({2, 3}), kBf16},
       "TimestepInput(timestep_tag: 4, initial_state: [2, 3], activation_precision: Bf16)"},
      {TimestepOutput{i1, 4, kF32}, "TimestepOutput(timestep_tag: 4, input: Id(1), activation_precision: F32)"},
  };
  for (const auto& [layer, text] : cases) EXPECT_EQ(layer.display(), text);

  // 500 weights trigger the same cut as FloatText, five elements at each end.
  const std::string cut = Layer(weighted(500)).display();
  EXPECT_EQ(cut,
            "WeightedSum(inputs: [Id(0), Id(1)], weights : [0.5, 0.5, 0.5, 0.5, 0.5, ..., 0.5, 0.5, 0.5, 0.5, 0.5], "
            "bias: 1.5)");
  // With 499 weights nothing is cut, so the test counts commas rather than spelling out the whole
  // string.
  const std::string full = Layer(weighted(499)).display();
  // One comma in the inputs, one before "weights", 498 in the list, one before "bias".
  EXPECT_EQ(std::count(full.begin(), full.end(), ','), 501);
}

// The body network's full text, header and trailing blank line included, is embedded after "body:
// ", and the scan's own fields follow it. Initial states print only their shapes.
TEST(LayerText, ScanEmbedsBodyText) {
  NNIR body;
  Id x = body.add_model_input(std::nullopt, {4}, kBf16);
  ASSERT_TRUE(body.add_model_output(std::nullopt, {x}, 0, kBf16));
  // The generation is read from the body graph, because Ids in a network's text carry it and the
  // expected string depends on it.
  const std::string g = std::to_string(body.graph.generation);
  Layer scan = layers::Scan{{Id{1, 0}, Id{1, 2}}, body, {zeros({16}), zeros({2, 3})}, {0, 1}, {0}};
  EXPECT_EQ(
      scan.display(),
      "Scan(body: Inputs: [Id(0v" + g + ")]\nOutputs: [Id(1v" + g + ")]\n" + "Id(0v" + g +
          ") - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n" + "Id(1v" + g +
          ") - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [4] \n\n" +
          ", inputs: [Id(0), Id(2)], initial_states: [[16], [2, 3]], input_axes: [0, 1], output_axes: [0])");
}

// The format is an optional "(name) " prefix, the layer text, " - ", the shape, a space, and then,
// when a core partition is set, "core(s) " followed by the cores joined by ", ". With no partition
// set, the line ends in that single space.
TEST(NodeText, NameShapeAndMetadata) {
  Node node{std::nullopt, layers::Linear{zeros({16, 8}), WeightPrecision::Bf16, zeros({16}), Id{1, 0}}, {1, 16}, {}};
  EXPECT_EQ(node.display(), "Linear(weight: (16, 8), weight_precision: Bf16, bias: 16, input: Id(0)) - [1, 16] ");
  node.name = "fc";
  node.meta.core_partition = std::vector<std::size_t>{0, 1};
  EXPECT_EQ(node.display(),
            "(fc) Linear(weight: (16, 8), weight_precision: Bf16, bias: 16, input: Id(0)) - [1, 16] core(s) 0, 1");
  // A partition that is set but empty still prints the "core(s) " label, so it differs from an
  // unset one.
  node.meta.core_partition = std::vector<std::size_t>{};
  node.name.reset();
  EXPECT_TRUE(node.display().ends_with(" - [1, 16] core(s) ")) << node.display();
  // An empty shape prints as "[]".
  node.dim = {};
  EXPECT_TRUE(node.display().ends_with(" - [] core(s) "));
}

// The network text is an "Inputs:" line and an "Outputs:" line, then one line per node, then an
// extra newline. The empty network therefore ends in a blank line.
TEST(NetworkText, ListsInputsOutputsAndNodes) {
  NNIR empty;
  EXPECT_EQ(empty.display(), "Inputs: []\nOutputs: []\n\n");

  NNIR net;
  Id a = net.add_model_input("a", {2, 3}, kBf16);
  Id b = net.add_model_input(std::nullopt, {3}, kF32);
  // add_layer works out the shape itself: adding [2, 3] and [3] gives [2, 3] in the expected text,
  // and the model output takes that shape in turn.
  Id s = *net.add_layer(std::nullopt, layers::Pointwise{tir::PointwiseOp::add(kBf16), {a, b}}, {});
  Id o = *net.add_model_output(std::nullopt, {s}, 0, kBf16);
  const std::string g = std::to_string(net.graph.generation);
  // The header lists and the start of each node line use the debug form of the Id with its
  // generation, while Ids inside the layer texts show only the index.
  auto id = [&](Id i) { return i.debug(); };
  EXPECT_EQ(
      net.display(),
      "Inputs: [" + id(a) + ", " + id(b) + "]\n" + "Outputs: [" + id(o) + "]\n" + id(a) +
          " - (a) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] \n" + id(b) +
          " - Input(model_input_index: 1, activation_precision: F32) - [3] \n" + id(s) +
          " - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(1))) - [2, 3] \n" + id(o) +
          " - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [2, 3] \n\n");
  // The first model input has index 0 in the graph's current generation.
  EXPECT_EQ(id(a), "Id(0v" + g + ")");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
