#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"

namespace quarn2_compiler_core::nnir::infer_data_dimensions {
namespace {

using namespace rewrite_test_support;
using namespace layers;

using test_support::kAdd;
// The general context, after the failures and before the suggestions.
std::string context(std::size_t errors) {
  return fmt::format(
      "\ndata dimensions inference failed with {} error{} (it is possible that one or more transposes in the model "
      "are not supported)\n",
      errors, errors == 1 ? "" : "s");
}

using test_support::input;

Linear linear(Id in, std::size_t out_features, std::size_t in_features) {
  return Linear{Array::full({out_features, in_features}, 1.0f), WeightPrecision::Bf16, {}, in};
}

std::string report(const NNIR& net) {
  base::Result<DataDimsMap> r = net.data_dims_map(false);
  if (r) return "(no error)";
  return r.error().message();
}

TEST(DataDimensionReport, RefusedAxisWithTransposeAndInputSuggestion) {
  NNIR net;
  const Id x = input(net, {4, 6});
  const Id t = add(net, Transpose{x, 0, 1});
  output(net, {add(net, linear(t, 8, 4))});
  EXPECT_EQ(report(net),
            "Linear only supports innermost input data dimension\n"
            "Use the allow_dynamic_weights flag in to_program to compile arbitrary linear layers\n"
            "at node Id(2) : Linear(weight: (8, 4), weight_precision: Bf16, bias: None, input: Id(1)) - [6, 8] \n"
            "tracked to these transposes:\n"
            "  Id(1) : Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [6, 4] \n" +
                context(1) +
                "\n"
                "Suggestion: try to feed network input 0 (counting from 0) with axes 0 and 1 transposed, and "
                "transpose them back at the start of the network\n");
}

TEST(DataDimensionReport, TheReasonComesFirstAndAxesAreCountedInTheStreamedTensors) {
  // A sum over the innermost axis of an input streamed on its axis 0: each
  // timestep is [8, 4]. The reason and its remedy are the first line; the
  // input suggestion (the lanes along the 8s) counts the time axis back in,
  // as the user's tensor of [T, 8, 4] has it.
  NNIR net;
  const Id x = input(net, {8, 4});
  (*net.inputs_metadata)[0].streaming_dimension = 0;
  const Id sum = add(net, ReduceSum{x, 1, false});
  output(net, {sum});
  (*net.outputs_metadata)[0].streaming_dimension = 0;
  EXPECT_EQ(report(net),
            "ReduceSum with keep_dim=false over data dimension not supported: keep the summed axis (keep_dim=true, "
            "ONNX keepdims=1) and drop it with a Reshape, not a Squeeze\n"
            "at node Id(1) : ReduceSum(input: Id(0), dim: 1, keepdim: false) - [8] \n" +
                context(1) +
                "\n"
                "Suggestion: try to feed network input 0 (counting from 0) with axes 1 and 2 transposed, and "
                "transpose them back at the start of the network\n");
}

TEST(DataDimensionReport, OutputOffItsInnermostAxis) {
  // Inference succeeds, but the output arrives with its data dimension on
  // axis 0.
  NNIR net;
  const Id x = input(net, {4, 6});
  output(net, {add(net, Transpose{x, 0, 1})});
  EXPECT_EQ(report(net),
            "output node must have the data dimension as its innermost dimension\n"
            "at node Id(2) : Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1)], activation_precision: "
            "Bf16) - [6, 4] \n"
            "tracked to these transposes:\n"
            "  Id(1) : Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [6, 4] \n" +
                context(1) +
                "\n"
                "Suggestion: try to transpose axes 0 and 1 for network output 0 (counting from 0)\n");
}

TEST(DataDimensionReport, SeedSearchTakesTheFirstSeedThatInfers) {
  // Inputs of rank 2 are tried (0, 0), (0, 1), (1, 0); (1, 1) is the default.
  // (0, 0) fails here and (0, 1) succeeds, with the sum's output on axis 0.
  NNIR net;
  const Id x0 = input(net, {3, 3});
  const Id x1 = input(net, {3, 3});
  const Id t = add(net, Transpose{x1, 0, 1});
  output(net, {add(net, Pointwise{kAdd, {x0, t}})});
  EXPECT_EQ(report(net),
            "expected node inputs to have uniform data dimension\n"
            "at node Id(3) : Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(0), Id(2))) - [3, 3] \n"
            "tracked to these transposes:\n"
            "  Id(2) : Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [3, 3] \n" +
                context(1) +
                "\n"
                "Suggestion: try to feed network input 0 (counting from 0) with axes 0 and 1 transposed, and "
                "transpose them back at the start of the network\n"
                "\n"
                "Suggestion: try to transpose axes 0 and 1 for network output 0 (counting from 0)\n");

  // A linear layer that needs the first input innermost rules out (0, 1):
  // the search goes on to (1, 0).
  add(net, linear(x0, 2, 3));
  const std::string text = report(net);
  EXPECT_TRUE(text.ends_with(context(1) +
                             "\nSuggestion: try to feed network input 1 (counting from 0) with axes 0 and 1 "
                             "transposed, and transpose them back at the start of the network\n"))
      << text;
  EXPECT_EQ(text.find("network input 0"), std::string::npos) << text;
  EXPECT_EQ(text.find("network output"), std::string::npos) << text;
}

TEST(DataDimensionReport, SeveralFailuresWithoutSuggestion) {
  // No seed helps: the failures are not about the inputs' axes.
  NNIR net;
  output(net, {input(net, {2, 3})});
  raw(net, UnweavedConv1d{Array::full({8, 4, 2}, 1.0f)}, {8});
  const Id a = constant(net, Array::full({2, 3}, 1.0f), {2, 3});
  raw(net, Transpose{a, 0, 1}, {3, 2});
  EXPECT_EQ(report(net),
            "UnweavedConv1d should have at least 1 input\n"
            "\n"
            "node with constant-only inputs detected (unsupported)\n"
            "at node Id(4) : Transpose(input: Id(3), dims: (0, 1), activation_precision: Bf16) - [3, 2] \n" +
                context(2));
}

TEST(DataDimensionReport, TransposeSearchWalksThroughNodesThatPassTheDataDimensionOn) {
  {
    // t1 moves the data dimension from axis 2 to axis 1; t2 swaps axes 0 and 2
    // around it; the linear layer wants axis 2. Only t1 is listed.
    NNIR net;
    const Id x = input(net, {2, 3, 4});
    const Id t1 = add(net, Transpose{x, 1, 2});
    const Id t2 = add(net, Transpose{t1, 0, 2});
    output(net, {add(net, linear(t2, 5, 2))});
    const std::string text = report(net);
    EXPECT_NE(text.find("tracked to these transposes:\n  Id(1) : Transpose(input: Id(0), dims: (1, 2), "
                        "activation_precision: Bf16) - [2, 4, 3] \n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Id(2) : Transpose"), std::string::npos) << text;
  }
  {
    // A layer norm fixes its own data dimension: the transposes behind it are
    // not searched; the one on the other input is.
    NNIR net;
    const Id x = input(net, {2, 3, 4});
    const Id back = add(net, Transpose{add(net, Transpose{x, 1, 2}), 1, 2});
    const Id norm = add(net, LayerNorm{{4}, {}, {}, 1e-5f, back});
    const Id ty = add(net, Transpose{input(net, {2, 4, 3}), 1, 2});
    output(net, {add(net, Pointwise{kAdd, {norm, ty}})});
    const std::string text = report(net);
    EXPECT_NE(text.find("tracked to these transposes:\n  Id(5) : Transpose(input: Id(4), dims: (1, 2), "
                        "activation_precision: Bf16) - [2, 3, 4] \n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Id(1) : Transpose"), std::string::npos) << text;
    EXPECT_EQ(text.find("Id(2) : Transpose"), std::string::npos) << text;
  }
}

TEST(DataDimensionReport, TrackedFailureWithoutMovingTransposeHasNoTransposeList) {
  NNIR net;
  const Id x = input(net, {2, 3, 4});
  output(net, {add(net, BatchNorm{Array::full({3}, 1.0f), Array::full({3}, 1.0f), 1e-5f, x, Array::full({3}, 1.0f),
                                  Array::full({3}, 1.0f)})});
  const std::string text = report(net);
  EXPECT_NE(text.find("BatchNorm1d only supports input data dimension at index 1\nat node Id(1) : "), std::string::npos)
      << text;
  EXPECT_EQ(text.find("tracked to these transposes"), std::string::npos) << text;
  // Only axis 1 for the input satisfies the batch norm; the trial with it
  // succeeds although its output arrives on axis 1, which is suggested too.
  EXPECT_NE(text.find("Suggestion: try to feed network input 0 (counting from 0) with axes 1 and 2 transposed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Suggestion: try to transpose axes 1 and 2 for network output 0"), std::string::npos) << text;
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::infer_data_dimensions
