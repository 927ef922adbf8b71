/*
 * Checks compact_constant_data and the ways a network grows: add_layer, add_model_input and
 * add_model_output. Constants are stored compacted but keep their full shape. Shapes whose element
 * count overflows are refused. A refused layer leaves the graph and the next index unchanged and
 * reports the layer and its inputs. Misuse, such as adding an Input layer or using an id from
 * another graph or past the end, stops the program instead of returning an error.
 */
#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/infer_dimensions.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using test_support::Net;
using test_support::zeros;
using test_support::kBf16;
// NaN never equals itself, so a slice that holds one never matches another slice.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Each axis shrinks to length 1 when every slice along it equals the first. For [2, 2, 2]
// {3,3,4,4,3,3,4,4}, the axis 0 halves match, giving [1, 2, 2]. On axis 1, [3,3] differs from
// [4,4], so that axis stays. On axis 2, each pair's two slices, [3,3] and [4,4], are the same,
// giving [1, 2, 1] {3, 4}.
TEST(CompactConstant, AxisByAxis) {
  struct Case {
    const char* name;
    Array data;
    Array expected;
  };
  const Case cases[] = {
      {"repeated rows", Array({2, 2}, {1, 2, 1, 2}), Array({1, 2}, {1, 2})},
      {"one value everywhere", Array::full({3, 4}, 5), Array({1, 1}, {5})},
      {"nothing repeats", Array({2, 2}, {1, 2, 3, 4}), Array({2, 2}, {1, 2, 3, 4})},
      {"repeated columns", Array({2, 3}, {1, 1, 1, 7, 7, 7}), Array({2, 1}, {1, 7})},
      {"later axis after earlier one", Array({2, 2, 2}, {3, 3, 4, 4, 3, 3, 4, 4}), Array({1, 2, 1}, {3, 4})},
      {"zero equals negative zero", Array::vector({0.0f, -0.0f}), Array::vector({0.0f})},
      {"first slice kept", Array::vector({-0.0f, 0.0f}), Array::vector({-0.0f})},
      {"rank 0", Array::scalar(3), Array::scalar(3)},
      {"empty data stays", Array::zeros({0, 3}), Array::zeros({0, 3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Array got = compact_constant_data(c.data);
    EXPECT_EQ(got.shape(), c.expected.shape());
    // 0.0f == -0.0f as floats, so sign bits are compared separately to show that the first slice
    // is the one kept.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(std::signbit(got.data()[i]), std::signbit(c.expected.data()[i])) << i;
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CompactConstant, NaNNeverEqual) {
  // Every other value repeats, but slices holding the NaN never equal slice 0.
  Array data({2, 2}, {1, kNaN, 1, kNaN});
  Array got = compact_constant_data(data);
  // Along axis 0 the rows [1, NaN] and [1, NaN] differ because of the NaN, and along axis 1 the
  // columns [1, 1] and [NaN, NaN] differ, so nothing shrinks.
  EXPECT_EQ(got.shape(), (Shape{2, 2}));
  Array first_nan({2, 2}, {kNaN, 1, kNaN, 1});
  EXPECT_EQ(compact_constant_data(first_nan).shape(), (Shape{2, 2}));
  // An axis of length 1 is not compared, NaN or not.
  EXPECT_EQ(compact_constant_data(Array({1, 2}, {kNaN, 2})).shape(), (Shape{1, 2}));
}

TEST(AddLayer, StoresCompactedConstantWithFullShape) {
  NNIR net;
  Id c = *net.add_layer("c", layers::Constant{Array({2, 2}, {1, 2, 1, 2}), {2, 2}}, {});
  const Node& node = net.graph[c];
  const auto& layer = std::get<layers::Constant>(node.layer);
  // The repeated rows are stored once, while expanded_dim and the node's dim keep the full [2, 2].
  EXPECT_EQ(layer.data, Array({1, 2}, {1, 2}));
  EXPECT_EQ(layer.expanded_dim, (Shape{2, 2}));
  EXPECT_EQ(node.dim, (Shape{2, 2}));
  EXPECT_EQ(node.name, "c");

  // Scalar data stays rank zero and is stretched to [4, 8] only through the shape.
  Id v = *net.add_layer(std::nullopt, layers::Constant{Array::scalar(0.5f), {4, 8}}, {});
  EXPECT_EQ(std::get<layers::Constant>(net.graph[v].layer).data, Array::scalar(0.5f));
  EXPECT_EQ(net.graph[v].dim, (Shape{4, 8}));
}

TEST(AddLayer, ShapesWhoseElementCountWrapsAreRefused) {
  constexpr std::size_t kMax = ~std::size_t{0};
  NNIR net;
  // 3 * ((2^64 + 2) / 3) wraps to 2, and 2^32 * 2^32 to 0.
  for (const Shape& shape : {Shape{3, kMax / 3 + 1}, Shape{std::size_t{1} << 32, std::size_t{1} << 32}}) {
    auto r = net.add_layer(std::nullopt, layers::Constant{Array::scalar(1.0f), shape}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root_message(),
              fmt::format("shape {} has more elements than can be counted", nd::shape_text(shape)));
  }
  // A reshape whose target wraps to the input's count.
  Id x = net.add_model_input(std::nullopt, {2}, kBf16);
  // (2^63 + 1) × 2 = 2^64 + 2 wraps to 2, which equals the input's count of 2, so the overflow
  // check, not the count comparison, must catch this one.
  auto reshaped = net.add_layer(std::nullopt, layers::Reshape{x, {(std::size_t{1} << 63) + 1, 2}, kBf16}, {});
  ASSERT_FALSE(reshaped);
  EXPECT_NE(reshaped.error().root_message().find("the number of elements overflows"), std::string::npos);
  // Neither refused layer added a node; only the input remains.
  EXPECT_EQ(net.graph.size(), 1u);
}

TEST(AddLayer, RefusedLayerReportsLayerAndInputs) {
  Net n({{2, 3}, {3, 2}});
  // This meta is shown as "core(s) 0, 1" in the input's line of the report.
  node_meta::NodeMeta meta{std::vector<std::size_t>{0, 1}};
  n.net.graph.nodes[1].name = "b";
  n.net.graph.nodes[1].meta = meta;
  const std::size_t before = n.net.graph.size();
  auto r = n.net.add_layer("sum", layers::Pointwise{tir::PointwiseOp::add(kBf16), {n.in[0], n.in[1]}}, meta);
  ASSERT_FALSE(r);
  EXPECT_EQ(n.net.graph.size(), before);
  EXPECT_EQ(r.error().message(),
            "failed to add layer Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(1)))\n"
            "  with inputs {\n"
            "  Id(0) : Input(model_input_index: 0, activation_precision: Bf16) - [2, 3] ,\n"
            "  Id(1) : (b) Input(model_input_index: 1, activation_precision: Bf16) - [3, 2] core(s) 0, 1\n"
            "}");
  // The shape error stays under the context line as its cause.
  ASSERT_EQ(r.error().depth(), 2u);
  // The shape error is the root of a two-level report and carries a LayerError payload for callers
  // that inspect it.
  EXPECT_EQ(r.error().root_message(),
            "input shapes aren't broadcastable: input Id(0) has shape [2, 3] but input Id(1) has shape [3, 2]");
  EXPECT_NE(r.error().payload<infer_dimensions::LayerError>(), nullptr);

  // The next successful call takes the index the failed one would have had.
  Id ok = *n.net.add_layer(std::nullopt, layers::Pointwise{tir::PointwiseOp::tanh(), {n.in[0], n.in[0]}}, {});
  // A refused add takes no index.
  EXPECT_EQ(ok.index, before);
  EXPECT_EQ(n.net.graph[ok].dim, (Shape{2, 3}));
}

TEST(AddLayer, RepeatedInputListedTwiceAndInputlessLayerOnOneLine) {
  Net n({Shape{4}});
  auto r = n.net.add_layer(std::nullopt, layers::Pointwise{tir::PointwiseOp::tanh(), {n.in[0], n.in[0]}}, {});
  ASSERT_TRUE(r);
  // A Linear with [2, 3] weights is refused on this [4] input, and its report lists the Pointwise
  // it reads.
  auto bad = n.net.add_layer(std::nullopt, layers::Linear{zeros({2, 3}), WeightPrecision::Bf16, {}, *r}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to add layer Linear(weight: (2, 3), weight_precision: Bf16, bias: None, input: Id(1))\n"
            "  with inputs {\n"
            "  Id(1) : Pointwise(op: Tanh, inputs: (Id(0), Id(0))) - [4] \n"
            "}");

  // The same id given twice is listed twice in the report.
  auto twice = n.net.add_layer(std::nullopt, layers::MatMul{{n.in[0], n.in[0]}, WeightPrecision::Bf16}, {});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(),
            "failed to add layer MatMul(Id(0), Id(0), weight_precision: Bf16)\n"
            "  with inputs {\n"
            "  Id(0) : Input(model_input_index: 0, activation_precision: Bf16) - [4] ,\n"
            "  Id(0) : Input(model_input_index: 0, activation_precision: Bf16) - [4] \n"
            "}");

  auto no_inputs = n.net.add_layer(std::nullopt, layers::WeightedSum{zeros({0}), std::nullopt, {}}, {});
  ASSERT_FALSE(no_inputs);
  // With no inputs, the report has no "with inputs" block at all.
  EXPECT_EQ(no_inputs.error().message(), "failed to add layer WeightedSum(inputs: [], weights : [], bias: None)");
}

TEST(AddLayer, InputLayerAndForeignIdsStop) {
  Net n({Shape{4}});
  EXPECT_STOP((void)n.net.add_layer(std::nullopt, layers::Input{1, kBf16}, {}),
              "Input layer cannot be added to an NNIR graph");
  NNIR other;
  Id foreign = other.add_model_input(std::nullopt, {4}, kBf16);
  EXPECT_STOP((void)n.net.add_layer(std::nullopt, layers::Clamp{0.0f, std::nullopt, foreign, kBf16}, {}),
              "Graph and Id generations need to match");
  // An id of this generation past the last node, even where the kind's shape
  // rule does not read it.
  Id past{n.net.graph.generation, 7};
  layers::LstmCell cell{.weights_ih = zeros({64, 4}), .weights_hh = zeros({64, 16})};
  cell.inputs = {n.in[0], past};
  EXPECT_STOP((void)n.net.add_layer(std::nullopt, cell, {}), "index out of bounds");
  EXPECT_EQ(n.net.graph.size(), 1u);
}

TEST(AddLayer, ModelInputsAndOutputsAreRecorded) {
  NNIR net;
  Id a = net.add_model_input("a", {2, 3}, kBf16);
  Id b = net.add_model_input("b", {2, 5}, ActivationPrecision::F32);
  // The outputs are joined along axis 1: [2, 3] and [2, 5] give [2, 8].
  Id out = *net.add_model_output("y", {a, b}, 1, kBf16);
  EXPECT_EQ(net.graph.inputs, (std::set<Id>{a, b}));
  EXPECT_EQ(net.graph.outputs, (std::set<Id>{out}));
  EXPECT_EQ(net.graph[out].dim, (Shape{2, 8}));
  ASSERT_TRUE(net.inputs_metadata);
  EXPECT_EQ(net.inputs_metadata->at(1), (IOMetadata{{2, 5}, std::nullopt, ActivationPrecision::F32}));
  EXPECT_EQ(net.outputs_metadata->at(0).shape, (Shape{2, 8}));
  EXPECT_EQ(net.graph.iter_inputs_model_order(), (std::vector<Id>{a, b}));

  // Along axis 0 the shapes give 3 and 5, so the join is refused, and the output set and metadata
  // keep their single entry.
  auto bad = net.add_model_output(std::nullopt, {a, b}, 0, kBf16);
  ASSERT_FALSE(bad);
  EXPECT_EQ(net.graph.outputs.size(), 1u);
  EXPECT_EQ(net.outputs_metadata->size(), 1u);
}

// An Output added through add_layer is a node, not a model output.
TEST(AddLayer, OutputLayerIsNotRegistered) {
  Net n({Shape{3}});
  Id out = *n.net.add_layer(std::nullopt, layers::Output{0, {n.in[0]}, 0, kBf16}, {});
  EXPECT_EQ(n.net.graph[out].dim, (Shape{3}));
  EXPECT_TRUE(n.net.graph.outputs.empty());
  EXPECT_FALSE(n.net.outputs_metadata);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
