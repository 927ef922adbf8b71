/*
 * Runs rewrite_single_input_sums over a table of single-input sums on one input x. Each case
 * checks which layers remain, which Pointwise op and one-element constant replace the sum, and
 * that the result stays equivalent. A sum of two inputs is left alone, and a weight count that
 * differs from the input count stops the pass.
 */
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RewriteSingleInputSums, Table) {
  const char* x_line = "(x) Input(model_input_index: 0, activation_precision: Bf16) - [3]";
  struct Case {
    const char* name;
    float w;
    std::optional<float> bias;
    const char* kinds;
  };
  // NaN and -0.0 probe the float tests: a NaN bias is not zero and a NaN weight is not 1. A -0.0
  // bias counts as zero, and a -0.0 weight is neither 1 nor -1, so it becomes a multiplication.
  const Case cases[] = {
      {"identity", 1.0f, std::nullopt, "Input 1, Output 1"},
      {"identity with a zero bias", 1.0f, 0.0f, "Input 1, Output 1"},
      {"identity with a negative zero bias", 1.0f, -0.0f, "Input 1, Output 1"},
      {"shift", 1.0f, 3.0f, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"NaN shift", 1.0f, kNaN, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"scale and shift stay", 2.0f, 3.0f, "Input 1, WeightedSum 1, Output 1"},
      {"subtraction from a constant", -1.0f, 3.0f, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"subtraction from NaN", -1.0f, kNaN, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"negation", -1.0f, std::nullopt, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"scale", 2.0f, std::nullopt, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"NaN scale", kNaN, 0.0f, "Input 1, Constant 1, Pointwise 1, Output 1"},
      {"negative zero scale", -0.0f, std::nullopt, "Input 1, Constant 1, Pointwise 1, Output 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input("x", {3}, kBf16);
    output(net, {add(net, WeightedSum{Array::vector({c.w}), c.bias, {x}}, "ws", cores({6}))});
    const NNIR after = net.rewrite_single_input_sums();
    EXPECT_EQ(kinds(after), c.kinds);
    const Node& n = fed(after);
    if (const auto* p = n.layer.get_if<Pointwise>()) {
      // The one-element constant comes first; both nodes stand for the sum.
      const bool scale = !c.bias || *c.bias == 0.0f;
      const bool shift = !scale && c.w == 1.0f;
      EXPECT_EQ(p->op, scale   ? tir::PointwiseOp::mul(kBf16)
                       : shift ? tir::PointwiseOp::add(kBf16)
                               : tir::PointwiseOp::sub(kBf16));
      const Node& k = after.graph[p->inputs[0]];
      const auto* constant = k.layer.get_if<Constant>();
      ASSERT_NE(constant, nullptr);
      EXPECT_EQ(constant->data.shape(), Shape{1});
      EXPECT_EQ(constant->expanded_dim, Shape{3});
      // Bits are compared so that a NaN constant matches the expected NaN and -0.0 is not taken
      // for 0.0.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(constant->data.data()[0]),
                std::bit_cast<std::uint32_t>(scale ? c.w : *c.bias));
      EXPECT_EQ(n.name, "ws");
      EXPECT_EQ(k.name, "ws");
      EXPECT_EQ(k.meta.core_partition, (std::vector<std::size_t>{6}));
    } else if (n.layer.is<Input>()) {
      // An identity sum leaves the output reading x itself, which is checked on the start of its
      // display.
      EXPECT_EQ(n.display().substr(0, std::string(x_line).size()), x_line);
    }
    expect_equivalent(net, after);
  }
}

TEST(RewriteSingleInputSums, OtherSumsAndBrokenOnes) {
  NNIR net;
  const Id x = net.add_model_input("x", {3}, kBf16);
  const Id y = net.add_model_input("y", {3}, kBf16);
  output(net, {add(net, WeightedSum{Array::vector({1.0f, 0.0f}), {}, {x, y}})});
  EXPECT_EQ(text(net.rewrite_single_input_sums()), text(net));

  NNIR broken;
  const Id bx = broken.add_model_input("x", {3}, kBf16);
  // One input but two weights: the pass stops on the weight count assertion.
  output(broken, {raw(broken, WeightedSum{Array::vector({1.0f, 2.0f}), {}, {bx}}, {3})});
  EXPECT_STOP(broken.rewrite_single_input_sums(), "The number of weights should match the number of inputs.");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
