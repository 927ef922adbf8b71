/*
 * Tests the mode whose elements carry no values, so only lengths, block kinds, shapes and error
 * text can be checked. The first test runs each unit or conversion on filled placeholder words and
 * checks the output length. The second builds a program with real weights, accumulator values and
 * clamps and checks what static_data keeps and what it resets. The third checks that DynIO
 * flattens and reshapes by element count and reports a failed reshape as an error.
 */
#include "quarn2_compiler_core/hw/vm/mode.h"

#include <gtest/gtest.h>

#include "quarn2_compiler_core/hw/vm/test_programs.h"

namespace quarn2_compiler_core::hw::vm::mode {
namespace {

using M = NoComputeMode;
using W = Elems<NoValue>;

TEST(NoComputeMode, LengthsOnly) {
  const config::Fabric f = config::Fabric::Agilex;
  // Two single-precision IO words become four tensor words, and five tensor words go back to two.
  EXPECT_EQ(M::single_precision_io_to_tensor_data(W::filled(2)).size(), 4u);
  EXPECT_EQ(M::tensor_data_to_single_precision_io(W::filled(5)).size(), 2u);
  EXPECT_EQ(M::half_block_compute_to_single_precision_tensor_data(W::filled(3)).size(), 6u);
  // With `true`, the first element is repeated up to the requested 32 words.
  EXPECT_EQ(M::broadcast_first_elem(W::filled(1), true, 32).size(), 32u);
  // Any op in any precision: the kind follows `single`, the length the left operand.
  FlagSet eq = 5, sign = 9;
  // The right operand is 4 words against the left's 8, and Recip takes one operand, yet the result
  // follows only the left length and `single`.
  const auto r = M::pointwise_unit(f, instr::PointwiseOp::Recip, DynBlockData<NoValue>{BlockKind::Half, W::filled(8)},
                                   DynBlockData<NoValue>{BlockKind::Untyped, W::filled(4)}, eq, sign, true, {});
  EXPECT_EQ(r.kind, BlockKind::Single);
  EXPECT_EQ(r.words.size(), 8u);
  // Neither flag set is written, so both keep the values they entered with.
  EXPECT_EQ(eq, 5u);
  EXPECT_EQ(sign, 9u);
  W acc = W::filled(16);
  // The output length is the matrix's second dimension, 32, not the 16 of the input and
  // accumulator.
  EXPECT_EQ(M::mxv_unit(f, nd::Array<NoValue>::zeros({16, 32}), W::filled(16), acc, W::filled(32)).size(), 32u);
  DynBlockData<NoValue> clamped{BlockKind::Single, W::filled(7)};
  M::clamp_unit(f, core::ClampConfig{}, clamped, false);
  EXPECT_EQ(clamped.words.size(), 7u);
}

TEST(NoComputeMode, StaticDataKeepsShapes) {
  auto b = testing::ProgramBuilder(testing::small_config(1));
  b.weights(0, 32, 16).no_op_clamps().tensor(0, 3, 0, 4);
  b.program().cores[0].accum_blocks.push_back(core::AccumBlock::Values(nd::Array<float>::full({32}, 1.5f)));
  b.program().cores[0].clamps.push_back(core::ClampConfig{-1.0f, 1.0f, true});
  const auto s = M::static_data(b.build());
  ASSERT_EQ(s.size(), 1u);
  // The weight block keeps its 32 by 16 shape.
  EXPECT_EQ(s[0].weight_blocks[0].first_block().shape(), (nd::Shape{32, 16}));
  // The 1.5 accumulator values become zeros of the same length.
  EXPECT_TRUE(s[0].accum_blocks[0].is_zeros());
  EXPECT_EQ(s[0].accum_blocks[0].len(), 32u);
  // Both clamps, the one from no_op_clamps and the pushed one, become default configs.
  EXPECT_EQ(s[0].clamps, (std::vector<core::ClampConfig>(2)));
  EXPECT_EQ(s[0].tensor_descriptors.size(), 1u);
}

TEST(DynIO, FlattenAndReshape) {
  auto io = DynIO<M>::single(nd::Array<NoValue>::zeros({2, 3}));
  EXPECT_EQ(io.precision(), precision::ActivationPrecision::F32);
  io = std::move(io).flatten();
  EXPECT_EQ(io.shape(), (nd::Shape{6}));
  // The copy lets `io` stay usable for the reshape below.
  auto bad = DynIO<M>(io).reshape({4});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cannot reshape an array of 6 elements into shape [4]");
  EXPECT_EQ(std::move(io).reshape({3, 2})->shape(), (nd::Shape{3, 2}));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::mode
