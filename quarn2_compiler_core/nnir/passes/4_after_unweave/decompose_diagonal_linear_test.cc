/*
 * Tests the decomposition in two ways. find_diagonal_block runs on weights with planted blocks,
 * including NaN and -0.0 entries. run runs on single-layer networks, and the tests check the
 * resulting node kinds and that every new node keeps the layer's name, core partition and weight
 * precision. They also check that the network computes the same within 1e-5. A last test checks
 * the Concat's layout for dense rows followed by a block.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/decompose_diagonal_linear.h"

#include <limits>

#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
namespace ddl = decompose_diagonal_linear;

// A [rows, cols] weight: random dense rows, with a diagonal block at each
// offset in `blocks` holding `diagonal` (its own value per row when empty).
Array weight_with_blocks(std::size_t rows, std::size_t cols, std::vector<std::size_t> blocks,
                         std::optional<float> diagonal = std::nullopt) {
  // A fixed seed makes the dense rows, and so every case, reproducible.
  std::mt19937 rng(5);
  Array w = random_matrix(rng, rows, cols);
  for (std::size_t k : blocks)
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < cols; ++i) w.at({k + j, i}) = i == j ? diagonal.value_or(0.5f + j) : 0.0f;
  return w;
}

NNIR linear_net(Array w, std::optional<Array> bias = std::nullopt) {
  NNIR net;
  const Id x = net.add_model_input("x", {w.len(1)}, kBf16);
  // The layer is E4M3, named "lin" and placed on cores {2}, which every part must keep.
  output(net, {add(net, Linear{std::move(w), WeightPrecision::E4M3, std::move(bias), x}, "lin", cores({2}))});
  return net;
}

TEST(DecomposeDiagonalLinear, FindsTheFirstBlock) {
  // The block is planted at row 4, so the search must pass the random rows 0..3.
  EXPECT_EQ(ddl::find_diagonal_block(weight_with_blocks(8, 4, {4})), 4u);
  // Blocks at 0 and 4: the smaller offset is returned.
  EXPECT_EQ(ddl::find_diagonal_block(weight_with_blocks(8, 4, {0, 4})), 0u);
  EXPECT_EQ(ddl::find_diagonal_block(weight_with_blocks(8, 4, {})), std::nullopt);
  // Three rows cannot hold a 4-column block.
  EXPECT_EQ(ddl::find_diagonal_block(weight_with_blocks(3, 4, {})), std::nullopt);
  Array nan_off = weight_with_blocks(4, 4, {0});
  nan_off.at({1, 2}) = std::numeric_limits<float>::quiet_NaN();
  // A NaN off the diagonal counts as non-zero.
  EXPECT_EQ(ddl::find_diagonal_block(nan_off), std::nullopt);
  Array negative_zero = weight_with_blocks(4, 4, {0});
  negative_zero.at({1, 2}) = -0.0f;
  // A -0.0 off the diagonal counts as zero.
  EXPECT_EQ(ddl::find_diagonal_block(negative_zero), 0u);
  // Anything on the diagonal, NaN included.
  Array nan_on = weight_with_blocks(4, 4, {0});
  nan_on.at({2, 2}) = std::numeric_limits<float>::quiet_NaN();
  // The diagonal's values are never inspected.
  EXPECT_EQ(ddl::find_diagonal_block(nan_on), 0u);
}

TEST(DecomposeDiagonalLinear, Decompositions) {
  struct Case {
    const char* name;
    std::size_t rows, cols;
    std::vector<std::size_t> blocks;
    std::optional<float> diagonal;
    std::optional<float> bias;  // every element
    const char* kinds;
  };
  // With block_size 32, layers need at least 128 inputs. In "block between dense rows" (320 rows,
  // block at 64), rows 0..64 and 192..320 become two Linears, and the block becomes a Mul and an
  // Add. In "two blocks", the identity block at 0 with no bias is x itself, and rows 128..256
  // remain dense.
  const Case cases[] = {
      {"127 inputs are never searched", 254, 127, {127}, std::nullopt, std::nullopt, "Input 1, Linear 1, Output 1"},
      {"dense rows then the block",
       256,
       128,
       {128},
       std::nullopt,
       std::nullopt,
       "Input 1, Linear 1, Constant 1, Pointwise 1, Concat 1, Output 1"},
      {"block between dense rows",
       320,
       128,
       {64},
       std::nullopt,
       1.0f,
       "Input 1, Linear 2, Constant 2, Pointwise 2, Concat 1, Output 1"},
      {"two blocks: the first one is taken",
       256,
       128,
       {0, 128},
       1.0f,
       std::nullopt,
       "Input 1, Linear 1, Concat 1, Output 1"},
      {"square identity goes", 128, 128, {0}, 1.0f, std::nullopt, "Input 1, Output 1"},
      {"square identity with zero bias goes", 128, 128, {0}, 1.0f, -0.0f, "Input 1, Output 1"},
      {"square 0.5 and bias 1", 128, 128, {0}, 0.5f, 1.0f, "Input 1, Constant 2, Pointwise 2, Output 1"},
      {"fewer outputs than inputs", 128, 129, {}, std::nullopt, std::nullopt, "Input 1, Linear 1, Output 1"},
      {"no block", 256, 128, {}, std::nullopt, std::nullopt, "Input 1, Linear 1, Output 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Array> bias;
    // The bias holds the same value in every element, so its constant shrinks to one element.
    if (c.bias) bias = Array::full({c.rows}, *c.bias);
    const NNIR net = linear_net(weight_with_blocks(c.rows, c.cols, c.blocks, c.diagonal), bias);
    const NNIR after = ddl::run(net, 32);
    EXPECT_EQ(kinds(after), c.kinds);
    for (auto [id, node] : after.graph.iter()) {
      if (node.layer.is<Input>() || node.layer.is<Output>()) continue;
      EXPECT_EQ(node.name, "lin");
      EXPECT_EQ(node.meta.core_partition, (std::vector<std::size_t>{2}));
      if (const auto* l = node.layer.get_if<Linear>()) {
        EXPECT_EQ(l->weight_precision, WeightPrecision::E4M3);
      }
      if (const auto* k = node.layer.get_if<Constant>()) {
        EXPECT_EQ(k->expanded_dim, Shape{c.cols});
        // A constant diagonal or bias is stored as one element.
        EXPECT_EQ(k->data.size(), c.diagonal || k->data.data()[0] == 1.0f ? 1u : c.cols);
      }
    }
    expect_equivalent(net, after, 1e-5f);
  }
}

TEST(DecomposeDiagonalLinear, PartsOfADenseAndDiagonalLayer) {
  const NNIR net = linear_net(weight_with_blocks(256, 128, {128}));
  const NNIR after = ddl::run(net, 32);
  const Node& concat = fed(after);
  const auto* c = concat.layer.get_if<Concat>();
  ASSERT_NE(c, nullptr);
  // The input has shape {128}, so the last axis is axis 0.
  EXPECT_EQ(c->dimension, 0u);
  EXPECT_EQ(c->activation_precision, kBf16);
  ASSERT_EQ(c->inputs.size(), 2u);
  // The dense rows 0..128 come first and the block's Mul second, matching row order.
  EXPECT_EQ(after.graph[c->inputs[0]].dim, Shape{128});
  EXPECT_TRUE(after.graph[c->inputs[0]].layer.is<Linear>());
  const auto* mul = after.graph[c->inputs[1]].layer.get_if<Pointwise>();
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->op, tir::PointwiseOp::mul(kBf16));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
