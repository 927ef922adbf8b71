// The single-precision matrix product of the compiler's weight folding, fast
// and with the arithmetic of the plain loop: every element of a · b is
// summed from +0 over the inner index in ascending order, one rounded product
// and one rounded sum per step (the build keeps products and sums apart), so
// the result is bit for bit that of
//
//   for i, for j: acc = +0; for p: acc = acc + a[i][p] * b[p][j]
//
// whatever the blocking and however the rows are shared out. The loops run
// i-p-j in register tiles: rows of both matrices are read in order and the
// inner loop runs over contiguous columns.
#pragma once

#include <cstddef>
#include <span>

namespace nd {

// Rows [row_begin, row_end) of the product of a ([n, k], row-major) and b
// ([k, m], row-major), written into those rows of out ([n, m], row-major);
// other rows of out are left alone. Requires a.size() == n·k, b.size() == k·m,
// out.size() == n·m and row_begin <= row_end <= n.
void matmul_rows(std::span<const float> a, std::span<const float> b, std::span<float> out, std::size_t n,
                 std::size_t k, std::size_t m, std::size_t row_begin, std::size_t row_end);

}  // namespace nd
