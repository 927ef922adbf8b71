/*
 * Implements the folding arithmetic. constant_vector flattens a broadcast constant. mat_vec, the
 * row and column scalings and the element-wise plus and times build folded weights and biases with
 * one single-precision rounding per operation in a fixed order. weights_may_change,
 * precision_holds and bias_holds decide whether a fold may be kept. mat_vec splits large products
 * into row ranges on the work pool, but each row still sums alone in column order, so its result
 * does not depend on the thread count.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"

#include <algorithm>
#include <cmath>

#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/parallel/ordered_map.h"

namespace quarn2_compiler_core::nnir::linear_folding {

std::vector<float> constant_vector(const layers::Constant& c, const char* not_1d) {
  // For example, data [2] expanded to [4] becomes four copies of 2.
  Array full = c.data.broadcast_to(c.expanded_dim);
  if (full.ndim() != 1) base::stop(not_1d);
  return std::move(full).into_vec();
}

Array mat_vec(const Array& w, std::span<const float> v) {
  base::check(w.ndim() == 2, "matrix-vector product needs a matrix");
  const std::size_t rows = w.len(0), cols = w.len(1);
  base::assert_eq(v.size(), cols, "matrix-vector product: vector length differs from the column count");
  const float* d = w.data().data();
  std::vector<float> out(rows);
  // Eight rows side by side: eight independent sums, each still in column
  // order from +0, so the adds overlap instead of waiting on one another.
  constexpr std::size_t kRows = 8;
  // rows_from fills only out[first..last), so pieces running at once write disjoint elements.
  auto rows_from = [&](std::size_t first, std::size_t last) {
    std::size_t i = first;
    for (; i + kRows <= last; i += kRows) {
      float acc[kRows] = {};
      for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t r = 0; r < kRows; ++r) acc[r] = acc[r] + d[(i + r) * cols + j] * v[j];
      std::copy_n(acc, kRows, out.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // Leftover rows past the last full group are summed one at a time; for 13 rows, that is 8
    // grouped and then 5 single.
    for (; i < last; ++i) {
      float acc = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) acc = acc + d[i * cols + j] * v[j];
      out[i] = acc;
    }
  };
  // A large product in pieces of whole groups of rows on the work pool.
  constexpr std::size_t kProductsPerPiece = std::size_t{1} << 18;
  // Rows per piece, a multiple of 8, aiming at 2^18 products per piece. For 64 columns that is
  // 262144/64/8*8 = 4096 rows, so 4101 rows make two pieces. For 1030 columns it is 254/8*8 = 248
  // rows. Both max calls keep the step at least 8 rows and avoid dividing by zero columns.
  const std::size_t step = std::max<std::size_t>(1, kProductsPerPiece / std::max<std::size_t>(1, cols) / kRows) * kRows;
  // When one piece covers every row, the product runs on the calling thread.
  if (step >= rows) {
    rows_from(0, rows);
  } else {
    std::vector<std::size_t> firsts;
    for (std::size_t i = 0; i < rows; i += step) firsts.push_back(i);
    parallel::ordered_map(firsts, [&](std::size_t first) {
      rows_from(first, std::min(rows, first + step));
      // The mapped value carries nothing; the work is the writes into out.
      return true;
    });
  }
  return Array::vector(std::move(out));
}

Array scale_columns(const Array& w, std::span<const float> c) {
  base::check(w.ndim() == 2, "column scaling needs a matrix");
  const std::size_t cols = w.len(1);
  base::assert_eq(c.size(), cols, "column scaling: one factor per column");
  Array out = w;
  auto d = out.data_mut();
  // In row-major order, k % cols is the column of element k.
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = d[k] * c[k % cols];
  return out;
}

Array scale_rows(std::span<const float> c, const Array& w) {
  base::check(w.ndim() == 2, "row scaling needs a matrix");
  const std::size_t cols = w.len(1);
  base::assert_eq(c.size(), w.len(0), "row scaling: one factor per row");
  Array out = w;
  auto d = out.data_mut();
  // k / cols is the row of element k.
  for (std::size_t k = 0; k < d.size(); ++k) d[k] = c[k / cols] * d[k];
  return out;
}

namespace {
template <class F>
Array zip_vector(const Array& a, std::span<const float> b, F f) {
  base::assert_eq(a.size(), b.size(), "element-wise vectors of different lengths");
  Array out = a;
  auto d = out.data_mut();
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = f(d[i], b[i]);
  return out;
}
}  // namespace

bool weights_may_change(const layers::Linear& l, bool allow_mixed_precision_fusion) {
  // bf16 weights may always change; fp8 ones only when mixed-precision fusion is allowed.
  return allow_mixed_precision_fusion || l.weight_precision == WeightPrecision::Bf16;
}

namespace {
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}
}  // namespace

bool precision_holds(const Array& folded, WeightPrecision precision) {
  if (precision == WeightPrecision::Bf16) return all_finite(folded.data());
  return hw::vm::bit_accurate::e4m3::holds(folded.data());
}

// An absent bias always holds.
bool bias_holds(const std::optional<Array>& folded) { return !folded || all_finite(folded->data()); }

Array plus(const Array& a, std::span<const float> b) {
  return zip_vector(a, b, [](float x, float y) { return x + y; });
}

Array times(const Array& a, std::span<const float> b) {
  return zip_vector(a, b, [](float x, float y) { return x * y; });
}

std::size_t blocks(std::size_t length, std::size_t block_size) {
  base::check(block_size != 0, "internal compiler error: block_size must not be 0 to count weight blocks");
  // This is ceiling division: length 130 with block_size 32 needs 5 blocks.
  return (length + block_size - 1) / block_size;
}

}  // namespace quarn2_compiler_core::nnir::linear_folding
