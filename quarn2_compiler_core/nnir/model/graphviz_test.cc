/*
 * Each test builds a fresh NNIR with add_model_input, add_layer and add_model_output and checks
 * the DOT text from GraphvizWrapper::display. Ids count up from 0 in the order nodes are added, so
 * the expected lines can name them directly. The tests cover the empty network, whole drawings
 * with edges, input lists too long to keep in a label, label text that only looks like an input
 * list, and a Scan whose label carries its body's text. Whole-text comparisons start from kHeader,
 * and the other tests search for a single node line.
 */
#include "quarn2_compiler_core/nnir/model/graphviz.h"

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using test_support::zeros;
using test_support::kBf16;
// Must match the opening of display() byte for byte; every EXPECT_EQ below builds its expectation
// from it.
const std::string kHeader = "digraph {\n  rankdir=LR\n  node [ shape=box, style=rounded ]\n";

TEST(Graphviz, EmptyNetwork) {
  NNIR net;
  EXPECT_EQ(GraphvizWrapper{net}.display(), kHeader + "}\n");
}

// Ids follow the order of addition: a=0, b=1, fc=2, t=3, cat=4, mm=5, the output 6. The Pointwise
// label keeps "inputs: (Id(2), Id(2))" because the text after ", inputs:" is '(' and not '['. The
// Transpose label keeps "(input: Id(0)" because it has no leading comma. Concat's length 40 is 16
// + 8 + 16 along axis 1.
TEST(Graphviz, BoxesLabelsAndEdges) {
  NNIR net;
  Id a = net.add_model_input("x", {1, 8}, kBf16);
  Id b = net.add_model_input(std::nullopt, {1, 8}, kBf16);
  Id fc = *net.add_layer("fc", layers::Linear{zeros({16, 8}), WeightPrecision::Bf16, zeros({16}), b}, {});
  Id t = *net.add_layer(std::nullopt, layers::Pointwise{tir::PointwiseOp::tanh(), {fc, fc}}, {});
  Id cat = *net.add_layer(std::nullopt, layers::Concat{{t, a, fc}, 1, kBf16}, {});
  // mm has no consumer, but it still gets a box and an edge from its input 0.
  Id mm = *net.add_layer(std::nullopt, layers::Transpose{a, 0, 1, kBf16}, {});
  (void)*net.add_model_output(std::nullopt, {cat}, 1, kBf16);
  (void)mm;
  EXPECT_EQ(GraphvizWrapper{net}.display(),
            kHeader +
                "  0 [label=\"x\nInput(model_input_index: 0, activation_precision: Bf16)\n[1, 8]\"];\n"
                "  1 [label=\"\nInput(model_input_index: 1, activation_precision: Bf16)\n[1, 8]\"];\n"
                "  2 [label=\"fc\nLinear(weight: (16, 8), weight_precision: Bf16, bias: 16)\n[1, 16]\"];\n"
                "  { 1 } -> 2;\n"
                "  3 [label=\"\nPointwise(op: Tanh, inputs: (Id(2), Id(2)))\n[1, 16]\"];\n"
                "  { 2 2 } -> 3;\n"
                "  4 [label=\"\nConcat(dim: 1, activation_precision: Bf16)\n[1, 40]\"];\n"
                "  { 3 0 2 } -> 4;\n"
                "  5 [label=\"\nTranspose(input: Id(0), dims: (0, 1), activation_precision: Bf16)\n[8, 1]\"];\n"
                "  { 0 } -> 5;\n"
                "  6 [label=\"\nOutput(model_output_index: 0, concat_dim: 1, activation_precision: Bf16)\n[1, 40]\"];\n"
                "  { 4 } -> 6;\n"
                "}\n");
}

// The edge line lists 10000 ids, so the test searches for the two label lines instead of comparing
// the whole drawing.
TEST(Graphviz, LongInputListsAreLeftOutOfTheLabel) {
  // Ten thousand inputs: the label loses its list in one pass.
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {1, 1}, kBf16);
  // Ten thousand copies of the same [1, 1] input concatenated on axis 1 give the shape [1, 10000].
  Id cat = *net.add_layer(std::nullopt, layers::Concat{std::vector<Id>(10000, x), 1, kBf16}, {});
  (void)*net.add_model_output(std::nullopt, {cat}, 1, kBf16);
  const std::string drawing = GraphvizWrapper{net}.display();
  EXPECT_NE(drawing.find("  1 [label=\"\nConcat(dim: 1, activation_precision: Bf16)\n[1, 10000]\"];\n"),
            std::string::npos);
  EXPECT_NE(drawing.find("  2 [label=\"\nOutput(model_output_index: 0, concat_dim: 1, activation_precision: Bf16)"),
            std::string::npos);
}

// Traces: in the second case the tab is skipped, the list ends at the first ']', the second ']'
// stays, and ", input: Id(2)" goes, which leaves "a]b". "Id(1(2))" hits '(' before ')', so nothing
// is cut. ", inputs:[]" needs no space before '[' and vanishes whole.
TEST(Graphviz, OnlyCompleteInputPartsAreRemoved) {
  // A Scan label holds its body's text; a name can hold anything.
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"a, inputs: [Id(1)] b", "a b"},
      {"a, inputs:\t[x]], input: Id(2)b", "a]b"},
      {"open, inputs: [x\ny]", "open, inputs: [x\ny]"},  // the list ends on another line
      {"open, input: Id(1(2))", "open, input: Id(1(2))"},
      {"unclosed, input: Id(3", "unclosed, input: Id(3"},
      {", inputs:[]", ""},
  };
  // A new network per case keeps the input at id 0, so every search looks at the same line.
  for (const Case& c : cases) {
    NNIR net;
    (void)net.add_model_input(c.name, {1}, kBf16);
    const std::string drawing = GraphvizWrapper{net}.display();
    // The name is the first line of the label, so anchoring on the label start and on "\nInput("
    // pins the shown text to exactly that line.
    EXPECT_NE(drawing.find("  0 [label=\"" + c.shown + "\nInput("), std::string::npos) << drawing;
  }
}

// The Scan label embeds the body's own text. The trailing ", initial_states:" and ", input_axes:"
// parts match neither ", inputs:" nor ", input:", so they survive. The Scan's shape [10] is the
// sequence length along axis 0 of the [10, 4] input.
TEST(Graphviz, ScanIsOneBoxWithItsBodyText) {
  NNIR body;
  Id x = body.add_model_input(std::nullopt, {4}, kBf16);
  Id c = *body.add_layer(std::nullopt, layers::Clamp{0.0f, std::nullopt, x, kBf16}, {});
  ASSERT_TRUE(body.add_model_output(std::nullopt, {c}, 0, kBf16));
  // Body node ids print with the body graph's generation, so the expected text reads it rather
  // than fixing it.
  const std::string g = std::to_string(body.graph.generation);
  NNIR net;
  Id in = net.add_model_input(std::nullopt, {10, 4}, kBf16);
  (void)*net.add_layer(std::nullopt, layers::Scan{{in}, body, {}, {0}, {0}}, {});
  const std::string drawing = GraphvizWrapper{net}.display();
  EXPECT_EQ(drawing, kHeader + "  0 [label=\"\nInput(model_input_index: 0, activation_precision: Bf16)\n[10, 4]\"];\n" +
                         "  1 [label=\"\nScan(body: Inputs: [Id(0v" + g + ")]\nOutputs: [Id(2v" + g + ")]\n" + "Id(0v" +
                         g + ") - Input(model_input_index: 0, activation_precision: Bf16) - [4] \n" + "Id(1v" + g +
                         ") - Clamp(min: 0, max: None, activation_precision: Bf16) - [4] \n" + "Id(2v" + g +
                         ") - Output(model_output_index: 0, concat_dim: 0, activation_precision: Bf16) - [4] \n\n" +
                         ", initial_states: [], input_axes: [0], output_axes: [0])\n[10]\"];\n" + "  { 0 } -> 1;\n}\n");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
