/*
 * Tests MxVMode layout choice and expansion. A table of weight matrices checks which mode
 * simplify_from_standard picks, the stored size and precision, and that expand_to_standard
 * restores the exact dense matrix, matching NaN with NaN. Another test checks that a one-block
 * matrix shares its storage. The last test covers the expansion preconditions, the zero block-size
 * stop and num_block_ops counts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::mxv {
namespace {

using weights::Weights;
using K = MxVMode::Kind;
// A NaN never equals itself, so placing one breaks any equality test the simplifier makes.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const Id x{1, 0};

Weights dense(std::size_t rows, std::size_t cols, std::vector<float> v, std::size_t b) {
  return Weights::from_array(nd::Array<float>({rows, cols}, std::move(v)), b, precision::WeightPrecision::E4M3);
}
nd::Array<float> unpadded(const Weights& w) {
  return w.unpadded_array();
}
// An 8 x 8 matrix of block size 4 from its four blocks, each given by a function.
template <class F>
Weights blocks8(F&& value) {
  std::vector<float> v(64);
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t c = 0; c < 8; ++c) v[r * 8 + c] = value(r, c);
  return dense(8, 8, v, 4);
}

TEST(MxVMode, SimplifyPicksTheMostCompactModeAndExpandsBack) {
  // Every diagonal block holds the same 0 to 15 pattern, with zeros elsewhere; e.g. (5, 6) gives 1
  // * 4 + 2 = 6, the same as (1, 2).
  const auto diag_equal = [](std::size_t r, std::size_t c) { return r / 4 == c / 4 ? float(r % 4 * 4 + c % 4) : 0.0f; };
  // Diagonal values r * 8 + c + 1 are distinct and at least 1, so no two diagonal blocks match.
  const auto diag_differ = [](std::size_t r, std::size_t c) { return r / 4 == c / 4 ? float(r * 8 + c + 1) : 0.0f; };
  // -0.0 compares equal to 0.0, so the matrix still passes as block diagonal.
  const auto neg_zero_off = [&](std::size_t r, std::size_t c) { return r / 4 == c / 4 ? diag_differ(r, c) : -0.0f; };
  // The NaN at (1, 2) fails the repeated-block comparison, but it lies inside a diagonal block, so
  // the off-diagonal zero test still passes.
  const auto nan_in_diag = [&](std::size_t r, std::size_t c) { return r == 1 && c == 2 ? kNaN : diag_equal(r, c); };
  std::vector<float> row(24);
  // Row 0 is 0, 1, 2, 3 repeated and row 1 is 10, 11, 12, 13 repeated, giving three equal column
  // blocks.
  for (std::size_t i = 0; i < 24; ++i) row[i] = float(i / 12 * 10 + i % 4);
  std::vector<float> row_changed = row;
  // Index 9 is row 0, column 9, in the third column block. A 2 x 12 matrix is not square in blocks
  // (1 versus 3), so changing it falls back to Standard.
  row_changed[9] = 99;
  const struct {
    const char* what;
    Weights w;
    K kind;
    std::size_t stored_rows, stored_cols;
  } cases[] = {
      {"3x3 in one block", dense(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4), K::RepeatWeightOverDiagonal, 4, 4},
      {"equal diagonal blocks", blocks8(diag_equal), K::RepeatWeightOverDiagonal, 4, 4},
      {"different diagonal blocks", blocks8(diag_differ), K::BlockDiagonal, 8, 4},
      {"-0.0 off the diagonal", blocks8(neg_zero_off), K::BlockDiagonal, 8, 4},
      {"NaN inside a diagonal block", blocks8(nan_in_diag), K::BlockDiagonal, 8, 4},
      {"NaN in a one-block matrix", dense(2, 2, {1, kNaN, 0, 1}, 4), K::BlockDiagonal, 2, 4},
      {"all zeros", dense(8, 5, std::vector<float>(40, 0.0f), 4), K::RepeatWeightOverDiagonal, 4, 4},
      {"equal column blocks", dense(2, 12, row, 4), K::RepeatWeightOverRow, 4, 4},
      {"one differing column block", dense(2, 12, row_changed, 4), K::Standard, 2, 12},
  };
  for (const auto& c : cases) {
    const auto [mode, stored] = MxVMode::simplify_from_standard(x, c.w);
    EXPECT_EQ(mode.kind(), c.kind) << c.what;
    EXPECT_EQ(mode.input(), x) << c.what;
    EXPECT_EQ(stored.output_size, c.stored_rows) << c.what;
    EXPECT_EQ(stored.input_size, c.stored_cols) << c.what;
    EXPECT_EQ(stored.precision, c.w.precision) << c.what;
    // Back to the dense matrix, NaN positions included.
    const nd::Array<float> back = unpadded(mode.expand_to_standard(stored, {c.w.output_size, c.w.input_size}));
    const nd::Array<float> want = unpadded(c.w);
    ASSERT_EQ(back.shape(), want.shape()) << c.what;
    // Equality is checked element by element, with NaN accepted only against NaN.
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float a = want.data()[i], b = back.data()[i];
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << c.what << " element " << i;
    }
  }
}

TEST(MxVMode, OneBlockStoresShareTheMatrix) {
  const Weights w = dense(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 4);
  const auto [mode, stored] = MxVMode::simplify_from_standard(x, w);
  // Same pointer, not only equal values.
  EXPECT_EQ(stored.padded, w.padded);
}

TEST(MxVMode, ExpandPreconditionsAndBlockOps) {
  const Weights block = dense(4, 4, std::vector<float>(16, 1.0f), 4);
  // 5 rows exceed the block size of 4 that a row repeat allows.
  EXPECT_STOP(MxVMode::repeat_weight_over_row(x).expand_to_standard(block, {5, 8}), "left <= right");
  EXPECT_STOP(MxVMode::standard_with_dynamic_weight(x, x).expand_to_standard(block, {4, 4}),
              "internal compiler error: should not be called on dynamic weight");
  // 2 row blocks against 1 column block.
  EXPECT_STOP(MxVMode::repeat_weight_over_diagonal(x).expand_to_standard(block, {8, 4}), "left == right");
  // Standard needs matching block counts, but 5 columns make 2 blocks against the stored 1.
  EXPECT_STOP(MxVMode::standard_buffer_only(x).expand_to_standard(block, {4, 5}), "left == right");
  Weights zero_block = block;
  zero_block.block_size = 0;
  // A zero block size reaches ceil_div, which stops.
  EXPECT_STOP(MxVMode::standard_buffer_only(x).expand_to_standard(zero_block, {4, 4}), "attempt to divide by zero");
  // Row repeat: the one block along the row.
  const nd::Array<float> row = unpadded(MxVMode::repeat_weight_over_row(x).expand_to_standard(block, {2, 8}));
  // The 4 x 4 block of ones repeated over 8 columns, cut to 2 rows.
  EXPECT_EQ(row, nd::Array<float>::full({2, 8}, 1.0f));

  EXPECT_EQ(MxVMode::standard_buffer_only(x).num_block_ops(3, 5), 15u);
  EXPECT_EQ(MxVMode::block_diagonal(x).num_block_ops(3, 3), 3u);
  EXPECT_EQ(MxVMode::repeat_weight_over_row(x).num_block_ops(1, 4), 4u);
  // A row repeat needs exactly one output block.
  EXPECT_STOP(MxVMode::repeat_weight_over_row(x).num_block_ops(2, 4), "left == right");
  EXPECT_STOP(MxVMode::repeat_weight_over_diagonal(x).num_block_ops(2, 3), "left == right");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::mxv
