#include "ndarray/matmul.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/stop.h"

namespace nd {

namespace {

// Four lanes of single precision: arithmetic on them is lane by lane, each
// lane rounded exactly as the scalar operation would be.
using V4 = float __attribute__((vector_size(16)));

constexpr std::size_t kTileRows = 4;   // rows of out held in registers at once
constexpr std::size_t kTileCols = 8;   // their columns: two vectors per row
constexpr std::size_t kDepth = 256;    // inner indices per pass over a tile
constexpr std::size_t kWidth = 256;    // columns of b packed for one pass

V4 load(const float* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// out[r][c] += a[r][p] · panel[p][c] for p from 0 to depth - 1, for the
// first R rows and `cols` columns of the tile at out; a's rows are a_stride
// apart, out's out_stride. The panel holds kTileCols columns per inner index,
// zeros past the real ones. The tile's sums stay in registers across p.
template <std::size_t R>
void tile(const float* a, std::size_t a_stride, const float* panel, std::size_t depth, float* out,
          std::size_t out_stride, std::size_t cols) {
  float staged[R][kTileCols] = {};
  for (std::size_t r = 0; r < R; ++r) std::copy_n(out + r * out_stride, cols, staged[r]);
  V4 acc[R][2];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
    acc[r][0] = load(staged[r]);
    acc[r][1] = load(staged[r] + 4);
  }
  for (std::size_t p = 0; p < depth; ++p) {
    const V4 b0 = load(panel + p * kTileCols);
    const V4 b1 = load(panel + p * kTileCols + 4);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const float x = a[r * a_stride + p];
      const V4 av = {x, x, x, x};
      acc[r][0] = acc[r][0] + av * b0;
      acc[r][1] = acc[r][1] + av * b1;
    }
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) {
    store(staged[r], acc[r][0]);
    store(staged[r] + 4, acc[r][1]);
  }
  for (std::size_t r = 0; r < R; ++r) std::copy_n(staged[r], cols, out + r * out_stride);
}

}  // namespace

void matmul_rows(std::span<const float> a, std::span<const float> b, std::span<float> out, std::size_t n,
                 std::size_t k, std::size_t m, std::size_t row_begin, std::size_t row_end) {
  base::check(a.size() == n * k && b.size() == k * m && out.size() == n * m, "matmul operand sizes");
  base::check(row_begin <= row_end && row_end <= n, "matmul row range");
  for (std::size_t i = row_begin; i < row_end; ++i) std::fill_n(out.begin() + i * m, m, 0.0f);
  if (row_begin == row_end || k == 0 || m == 0) return;

  // b's block of kDepth inner indices by kWidth columns, in panels of
  // kTileCols columns, each panel inner index by inner index.
  std::vector<float> packed(kDepth * kWidth);
  for (std::size_t jc = 0; jc < m; jc += kWidth) {
    const std::size_t width = std::min(kWidth, m - jc);
    const std::size_t panels = (width + kTileCols - 1) / kTileCols;
    // Inner indices in ascending blocks: each element's sum goes on where
    // the previous block left it.
    for (std::size_t pc = 0; pc < k; pc += kDepth) {
      const std::size_t depth = std::min(kDepth, k - pc);
      for (std::size_t q = 0; q < panels; ++q) {
        const std::size_t cols = std::min(kTileCols, width - q * kTileCols);
        float* panel = packed.data() + q * depth * kTileCols;
        for (std::size_t p = 0; p < depth; ++p) {
          const float* row = b.data() + (pc + p) * m + jc + q * kTileCols;
          std::copy_n(row, cols, panel + p * kTileCols);
          std::fill(panel + p * kTileCols + cols, panel + (p + 1) * kTileCols, 0.0f);
        }
      }
      for (std::size_t i = row_begin; i < row_end; i += kTileRows) {
        const std::size_t rows = std::min(kTileRows, row_end - i);
        const float* a_tile = a.data() + i * k + pc;
        for (std::size_t q = 0; q < panels; ++q) {
          const std::size_t cols = std::min(kTileCols, width - q * kTileCols);
          const float* panel = packed.data() + q * depth * kTileCols;
          float* o = out.data() + i * m + jc + q * kTileCols;
          switch (rows) {
            case 4: tile<4>(a_tile, k, panel, depth, o, m, cols); break;
            case 3: tile<3>(a_tile, k, panel, depth, o, m, cols); break;
            case 2: tile<2>(a_tile, k, panel, depth, o, m, cols); break;
            default: tile<1>(a_tile, k, panel, depth, o, m, cols); break;
          }
        }
      }
    }
  }
}

}  // namespace nd
