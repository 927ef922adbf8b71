// The block layouts of a matrix-vector product: expansion to the dense
// matrix, recognition of the most compact layout, and the block-product count.
#include <limits>
#include <memory>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::mxv {

namespace {

using weights::Weights;

// Division rounded up, e.g. ceil_div(5, 4) = 2. A zero divisor stops instead of dividing.
std::size_t ceil_div(std::size_t x, std::size_t b) {
  base::check(b != 0, "attempt to divide by zero");
  return (x + b - 1) / b;
}

// The first block of `w`, sharing its storage.
Weights first_block(const Weights& w) {
  const std::size_t b = w.block_size;
  // A matrix that is a single padded block is copied, so the result shares its storage; otherwise
  // block (0, 0) is copied into new storage.
  if (w.padded_rows() == b && w.padded_cols() == b) {
    Weights out = w;
    out.input_size = b;
    out.output_size = b;
    return out;
  }
  Weights out;
  out.block_size = b;
  out.input_size = b;
  out.output_size = b;
  out.precision = w.precision;
  out.padded = std::make_shared<const weights::PaddedBlocks>(w.block(0, 0));
  return out;
}

}  // namespace

// Checks the preconditions of each layout, then fills a rows x cols dense matrix by mapping each
// position to a stored element.
Weights MxVMode::expand_to_standard(const Weights& w, std::array<std::size_t, 2> shape) const {
  const auto [rows, cols] = shape;
  const std::size_t b = w.block_size;
  switch (kind_) {
    case Kind::Standard:
      if (dynamic_weight()) base::stop("internal compiler error: should not be called on dynamic weight");
      // The stored matrix and the target must have the same number of blocks along each axis.
      base::assert_eq(ceil_div(w.input_size, b), ceil_div(cols, b));
      base::assert_eq(ceil_div(w.output_size, b), ceil_div(rows, b));
      break;
    case Kind::BlockDiagonal:
      // The stored matrix is one block wide, and the target is square in blocks.
      base::assert_le(w.input_size, b);
      base::assert_le(ceil_div(w.input_size, b), ceil_div(cols, b));
      base::assert_eq(ceil_div(rows, b), ceil_div(cols, b));
      break;
    case Kind::RepeatWeightOverDiagonal:
      base::assert_le(w.input_size, b);
      base::assert_le(w.output_size, b);
      base::assert_eq(ceil_div(rows, b), ceil_div(cols, b));
      break;
    case Kind::RepeatWeightOverRow:
      base::assert_le(w.input_size, b);
      base::assert_le(w.output_size, b);
      // A repeated row block is one block row tall.
      base::assert_le(rows, b);
      break;
  }
  // Stops if rows * cols would overflow before the dense buffer is allocated.
  if (cols != 0 && rows > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / cols)
    base::stop("ndarray: Shape too large, product of non-zero axis lengths overflows isize");
  // The standard layout of the same shape is the matrix itself.
  if (kind_ == Kind::Standard && rows == w.output_size && cols == w.input_size) return w;
  const std::size_t mrows = w.padded_rows(), mcols = w.padded_cols();
  // Row i of the padded matrix, read once per output row.
  std::vector<float> row(mcols);
  // mrows is a sentinel for "no row cached", so the first read always loads a row.
  std::size_t row_ix = mrows;
  auto read = [&](std::size_t r, std::size_t c) {
    if (r >= mrows) base::index_out_of_bounds(r, mrows);
    if (c >= mcols) base::index_out_of_bounds(c, mcols);
    // Positions are visited row by row, so each stored row is fetched once per output row rather
    // than once per element.
    if (r != row_ix) {
      w.padded_row(r, row);
      row_ix = r;
    }
    return row[c];
  };
  std::vector<float> dense(rows * cols, 0.0f);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      // For example, with b = 4 and (i, j) = (5, 6), both fall in block 1, and a repeated diagonal
      // reads stored (1, 2).
      const bool same_block = i / b == j / b;
      float v = 0.0f;
      switch (kind_) {
        case Kind::Standard: v = read(i, j); break;
        // Block-diagonal storage is rows x b: row i holds only its own diagonal block's columns.
        case Kind::BlockDiagonal: v = same_block ? read(i, j % b) : 0.0f; break;
        case Kind::RepeatWeightOverDiagonal: v = same_block ? read(i % b, j % b) : 0.0f; break;
        case Kind::RepeatWeightOverRow: v = read(i, j % b); break;
      }
      dense[i * cols + j] = v;
    }
  }
  // The dense matrix is re-blocked with the same block size and precision.
  return Weights::from_array(nd::Array<float>({rows, cols}, std::move(dense)), b, w.precision);
}

// Tries layouts from the most compact to the least: a repeated diagonal block, then block
// diagonal, then a repeated row block, and falls back to standard.
std::pair<MxVMode, Weights> MxVMode::simplify_from_standard(Id input, const Weights& w) {
  const std::size_t b = w.block_size;
  const std::size_t rows = w.output_size, cols = w.input_size;
  base::check(b != 0, "attempt to divide by zero");
  // Reads the padded storage, shifted by row_offset to w's first row.
  const auto a = [&](std::size_t r, std::size_t c) { return w.padded->at(w.row_offset + r, c); };
  const bool square_in_blocks = ceil_div(cols, b) == ceil_div(rows, b);

  auto all = [&](auto&& pred) {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        if (!pred(r, c)) return false;
    return true;
  };

  // Comparisons use ==, so -0.0 counts as zero, while a NaN never equals itself and rules this
  // layout out.
  if (square_in_blocks && all([&](std::size_t r, std::size_t c) {
        return r / b == c / b ? a(r, c) == a(r % b, c % b) : a(r, c) == 0.0f;
      }))
    return {repeat_weight_over_diagonal(input), first_block(w)};

  if (square_in_blocks && all([&](std::size_t r, std::size_t c) { return r / b == c / b || a(r, c) == 0.0f; })) {
    // Packs each row's diagonal block. For example, with b = 4, row 5 copies columns 4 to 7;
    // columns past the matrix edge come from the padding.
    std::vector<float> e(rows * b);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t k = 0; k < b; ++k) e[r * b + k] = a(r, (r / b) * b + k);
    return {block_diagonal(input), Weights::from_array(nd::Array<float>({rows, b}, std::move(e)), b, w.precision)};
  }

  // Requires a single block row in which every column equals its counterpart in the first column
  // block.
  if (rows <= b && all([&](std::size_t r, std::size_t c) { return a(r, c) == a(r, c % b); }))
    return {repeat_weight_over_row(input), first_block(w)};

  return {standard_buffer_only(input), w};
}

// Counts block products: every block pair for standard, one per diagonal block, and one per input
// block for a row repeat; e.g. standard 3 x 5 gives 15.
std::size_t MxVMode::num_block_ops(std::size_t output_blocks, std::size_t input_blocks) const {
  switch (kind_) {
    case Kind::Standard: return output_blocks * input_blocks;
    case Kind::BlockDiagonal:
    case Kind::RepeatWeightOverDiagonal: base::assert_eq(output_blocks, input_blocks); return output_blocks;
    case Kind::RepeatWeightOverRow: base::assert_eq(output_blocks, std::size_t{1}); return input_blocks;
  }
  base::unreachable();
}

}  // namespace quarn2_compiler_core::gir::mxv
