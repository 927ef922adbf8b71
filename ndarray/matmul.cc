#include "ndarray/matmul.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/stop.h"

namespace nd {

namespace {

// Lanes of single precision: arithmetic on them is lane by lane, each lane
// rounded exactly as the scalar operation would be. A scalar times a vector
// multiplies every lane by that scalar.
using V4 = float __attribute__((vector_size(16)));
using V8 = float __attribute__((vector_size(32)));

constexpr std::size_t kPanelCols = PackedRight::kPanelCols;
constexpr std::size_t kDepth = 256;        // inner indices per pass over a tile
constexpr std::size_t kBlockPanels = 16;   // panels swept by one row tile before the next

// out[r][c] += a[r][p] · panel[p][c] for p from 0 to depth - 1, for R rows
// and the first `cols` of the tile's C vectors of columns at out; a's rows
// are a_stride apart, out's out_stride, the panel's kPanelCols. The tile's
// sums stay in registers across p. Always inlined, so that the body takes
// the instruction set of the function it lands in. No vector crosses a call:
// the 256-bit type must not meet a function built without AVX.
template <class V, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void tile(const float* a, std::size_t a_stride, const float* panel, std::size_t depth,
                                        float* out, std::size_t out_stride, std::size_t cols) {
  constexpr std::size_t kLanes = sizeof(V) / sizeof(float);
  constexpr std::size_t kCols = C * kLanes;
  // A ragged tile goes through a zero-padded copy; its extra lanes sum
  // zeros and are dropped.
  float staged[R][kCols];
  const bool whole = cols == kCols;
  float* rows = whole ? out : &staged[0][0];
  const std::size_t stride = whole ? out_stride : kCols;
  if (!whole) {
    for (std::size_t r = 0; r < R; ++r) {
      std::fill_n(staged[r], kCols, 0.0f);
      std::copy_n(out + r * out_stride, cols, staged[r]);
    }
  }
  V acc[R][C];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) std::memcpy(&acc[r][c], rows + r * stride + c * kLanes, sizeof(V));
  for (std::size_t p = 0; p < depth; ++p) {
    V b[C];
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) std::memcpy(&b[c], panel + p * kPanelCols + c * kLanes, sizeof(V));
#pragma GCC unroll 8
    for (std::size_t r = 0; r < R; ++r) {
      const float x = a[r * a_stride + p];
#pragma GCC unroll 4
      for (std::size_t c = 0; c < C; ++c) acc[r][c] = acc[r][c] + x * b[c];
    }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (std::size_t c = 0; c < C; ++c) std::memcpy(rows + r * stride + c * kLanes, &acc[r][c], sizeof(V));
  if (!whole)
    for (std::size_t r = 0; r < R; ++r) std::copy_n(staged[r], cols, out + r * out_stride);
}

// A tile of `rows` <= R rows.
template <class V, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void tile_of(std::size_t rows, const float* a, std::size_t a_stride, const float* panel,
                                           std::size_t depth, float* out, std::size_t out_stride, std::size_t cols) {
  if constexpr (R > 1) {
    if (rows < R) {
      tile_of<V, R - 1, C>(rows, a, a_stride, panel, depth, out, out_stride, cols);
      return;
    }
  }
  tile<V, R, C>(a, a_stride, panel, depth, out, out_stride, cols);
}

// Rows [row_begin, row_end) of a · b added into out over the columns of
// panels [q_begin, q_end), in tiles of R rows by C vectors of columns. Inner indices go in ascending blocks, each element's
// sum carried on in out where the previous block left it; a block of panels
// is swept by every row tile while it sits in the cache.
template <class V, std::size_t R, std::size_t C>
[[gnu::always_inline]] inline void add_rows(const float* a, const PackedRight& b, float* out, std::size_t row_begin,
                                            std::size_t row_end, std::size_t q_begin, std::size_t q_end) {
  constexpr std::size_t kTileCols = C * sizeof(V) / sizeof(float);
  static_assert(kPanelCols % kTileCols == 0);
  const std::size_t k = b.k(), m = b.m();
  for (std::size_t pc = 0; pc < k; pc += kDepth) {
    const std::size_t depth = std::min(kDepth, k - pc);
    for (std::size_t q0 = q_begin; q0 < q_end; q0 += kBlockPanels) {
      const std::size_t q1 = std::min(q_end, q0 + kBlockPanels);
      for (std::size_t i = row_begin; i < row_end; i += R) {
        const std::size_t rows = std::min(R, row_end - i);
        const float* a_tile = a + i * k + pc;
        for (std::size_t q = q0; q < q1; ++q) {
          const float* panel = b.panel(q) + pc * kPanelCols;
          for (std::size_t c0 = 0; c0 < kPanelCols && q * kPanelCols + c0 < m; c0 += kTileCols) {
            const std::size_t col = q * kPanelCols + c0;
            tile_of<V, R, C>(rows, a_tile, k, panel + c0, depth, out + i * m + col, m, std::min(kTileCols, m - col));
          }
        }
      }
    }
  }
}

// Six rows of two 256-bit vectors: twelve sums, the two vectors of b and the
// broadcast of a's element fill fifteen of the sixteen registers.
[[gnu::target("avx2")]] void add_rows_256(const float* a, const PackedRight& b, float* out, std::size_t row_begin,
                                          std::size_t row_end, std::size_t q_begin, std::size_t q_end) {
  add_rows<V8, 6, 2>(a, b, out, row_begin, row_end, q_begin, q_end);
}

// Four rows of two 128-bit vectors: eight sums (a panel in two halves).
void add_rows_128(const float* a, const PackedRight& b, float* out, std::size_t row_begin, std::size_t row_end,
                  std::size_t q_begin, std::size_t q_end) {
  add_rows<V4, 4, 2>(a, b, out, row_begin, row_end, q_begin, q_end);
}

static_assert(kMatmulWholeTileRows % 6 == 0 && kMatmulWholeTileRows % 4 == 0);

}  // namespace

bool has_matmul_vectors(MatmulVectors vectors) {
  if (vectors == MatmulVectors::Bits128) return true;  // every x86-64 processor has them
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

MatmulVectors widest_matmul_vectors() {
  return has_matmul_vectors(MatmulVectors::Bits256) ? MatmulVectors::Bits256 : MatmulVectors::Bits128;
}

PackedRight::PackedRight(std::span<const float> b, std::size_t k, std::size_t m) : PackedRight(k, m) {
  pack(b, 0, panels());
}

PackedRight::PackedRight(std::size_t k, std::size_t m) : k_(k), m_(m) {
  const std::size_t size = panels() * k * kPanelCols;
  if (size == 0) return;
  // Every panel row on one cache line: the panel's length is a multiple of
  // 16 values, so aligning the first aligns them all.
  constexpr std::size_t kLine = 64 / sizeof(float);
  // Left uninitialised: packing writes every value, the padding too.
  storage_.reset(new float[size + kLine - 1]);
  const auto address = reinterpret_cast<std::uintptr_t>(storage_.get());
  offset_ = (kLine - address / sizeof(float) % kLine) % kLine;
}

void PackedRight::pack(std::span<const float> b, std::size_t first, std::size_t last) {
  base::check(b.size() == k_ * m_, "matmul operand sizes");
  base::check(first <= last && last <= panels(), "packed panel range");
  if (first == last || k_ == 0) return;
  const std::size_t m = m_;
  float* packed = storage_.get() + offset_;
  // A band of b's rows at a time, small enough for the pages it spans to
  // stay in the address-translation cache while every panel takes its strip.
  constexpr std::size_t kBandBytes = std::size_t{1} << 20;
  const std::size_t band = std::max<std::size_t>(1, kBandBytes / sizeof(float) / std::max<std::size_t>(1, m));
  for (std::size_t p0 = 0; p0 < k_; p0 += band) {
    const std::size_t p1 = std::min(k_, p0 + band);
    for (std::size_t q = first; q < last; ++q) {
      const std::size_t col = q * kPanelCols, cols = std::min(kPanelCols, m - col);
      float* panel = packed + q * k_ * kPanelCols;
      for (std::size_t p = p0; p < p1; ++p) {
        std::copy_n(b.data() + p * m + col, cols, panel + p * kPanelCols);
        std::fill(panel + p * kPanelCols + cols, panel + (p + 1) * kPanelCols, 0.0f);
      }
    }
  }
}

void matmul_block(std::span<const float> a, const PackedRight& b, std::span<float> out, std::size_t n,
                  std::size_t row_begin, std::size_t row_end, std::size_t panel_begin, std::size_t panel_end,
                  MatmulVectors vectors) {
  const std::size_t k = b.k(), m = b.m();
  base::check(a.size() == n * k && out.size() == n * m, "matmul operand sizes");
  base::check(row_begin <= row_end && row_end <= n, "matmul row range");
  base::check(panel_begin <= panel_end && panel_end <= b.panels(), "matmul panel range");
  base::check(has_matmul_vectors(vectors), "matmul vectors this processor lacks");
  const std::size_t col_begin = panel_begin * kPanelCols, col_end = std::min(m, panel_end * kPanelCols);
  for (std::size_t i = row_begin; i < row_end; ++i)
    std::fill(out.begin() + i * m + col_begin, out.begin() + i * m + col_end, 0.0f);
  if (row_begin == row_end || panel_begin == panel_end || k == 0) return;
  if (vectors == MatmulVectors::Bits256) {
    add_rows_256(a.data(), b, out.data(), row_begin, row_end, panel_begin, panel_end);
  } else {
    add_rows_128(a.data(), b, out.data(), row_begin, row_end, panel_begin, panel_end);
  }
}

void matmul_rows(std::span<const float> a, const PackedRight& b, std::span<float> out, std::size_t n,
                 std::size_t row_begin, std::size_t row_end, MatmulVectors vectors) {
  matmul_block(a, b, out, n, row_begin, row_end, 0, b.panels(), vectors);
}

void matmul_rows(std::span<const float> a, std::span<const float> b, std::span<float> out, std::size_t n,
                 std::size_t k, std::size_t m, std::size_t row_begin, std::size_t row_end) {
  base::check(a.size() == n * k && b.size() == k * m && out.size() == n * m, "matmul operand sizes");
  base::check(row_begin <= row_end && row_end <= n, "matmul row range");
  if (row_begin == row_end) return;
  matmul_rows(a, PackedRight(b, k, m), out, n, row_begin, row_end);
}

}  // namespace nd
