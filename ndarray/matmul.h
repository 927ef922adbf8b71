// The single-precision matrix product of the compiler's weight folding, fast
// and with the arithmetic of the plain loop: every element of a · b is
// summed from +0 over the inner index in ascending order, one rounded product
// and one rounded sum per step (the build keeps products and sums apart), so
// the result is bit for bit that of
//
//   for i, for j: acc = +0; for p: acc = acc + a[i][p] * b[p][j]
//
// whatever the blocking, the vector width and however the rows are shared
// out. The loops run i-p-j in register tiles over b rearranged into column
// panels: rows of a and the panels are read in order and the inner loop runs
// over contiguous columns, each vector lane one element's sum.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace nd {

// The vector widths the product can run at. Lanes are independent sums and
// every lane is rounded as the scalar operation would be, so each width gives
// the same bits; the 256-bit one needs a processor with AVX2.
enum class MatmulVectors { Bits128, Bits256 };

// Whether this processor can run the product at that width.
bool has_matmul_vectors(MatmulVectors vectors);

// The widest this processor has: what the product runs at unless told.
MatmulVectors widest_matmul_vectors();

// Row ranges that start at a multiple of this keep every register tile of
// either width whole (a ragged tile only at the range's end).
inline constexpr std::size_t kMatmulWholeTileRows = 12;

// b ([k, m], row-major) in the layout the product's inner loop reads: panels
// of kPanelCols columns, zeros past b's last column, each panel's inner
// indices one after another. Made once, it serves any number of row ranges
// of products with it on the right, from any number of threads.
class PackedRight {
 public:
  static constexpr std::size_t kPanelCols = 16;

  // Requires b.size() == k·m.
  PackedRight(std::span<const float> b, std::size_t k, std::size_t m);
  // Room for b ([k, m]) with no panel filled: `pack` fills them, a range at a
  // time, from any number of threads; a product reads filled panels only.
  PackedRight(std::size_t k, std::size_t m);

  // Fills panels [first, last) from b ([k, m], row-major); requires
  // b.size() == k·m and first <= last <= panels().
  void pack(std::span<const float> b, std::size_t first, std::size_t last);

  std::size_t k() const { return k_; }
  std::size_t m() const { return m_; }
  std::size_t panels() const { return (m_ + kPanelCols - 1) / kPanelCols; }
  // Panel q: k rows of kPanelCols values, starting at a cache line.
  const float* panel(std::size_t q) const { return storage_.get() + offset_ + q * k_ * kPanelCols; }

 private:
  std::size_t k_, m_;
  std::unique_ptr<float[]> storage_;
  std::size_t offset_ = 0;
};

// Rows [row_begin, row_end) of the product of a ([n, k], row-major) and b,
// written into those rows of out ([n, m], row-major); other rows of out are
// left alone. Requires a.size() == n·k, out.size() == n·m, row_begin <=
// row_end <= n and a processor with the vectors asked for.
void matmul_rows(std::span<const float> a, const PackedRight& b, std::span<float> out, std::size_t n,
                 std::size_t row_begin, std::size_t row_end, MatmulVectors vectors = widest_matmul_vectors());

// The same for the columns of panels [panel_begin, panel_end) of those rows
// only (columns panel_begin·kPanelCols up to the lesser of m and
// panel_end·kPanelCols); the rest of out is left alone. Requires
// panel_begin <= panel_end <= b.panels().
void matmul_block(std::span<const float> a, const PackedRight& b, std::span<float> out, std::size_t n,
                  std::size_t row_begin, std::size_t row_end, std::size_t panel_begin, std::size_t panel_end,
                  MatmulVectors vectors = widest_matmul_vectors());

// The same with b ([k, m], row-major) packed for this call; requires
// b.size() == k·m.
void matmul_rows(std::span<const float> a, std::span<const float> b, std::span<float> out, std::size_t n,
                 std::size_t k, std::size_t m, std::size_t row_begin, std::size_t row_end);

}  // namespace nd
