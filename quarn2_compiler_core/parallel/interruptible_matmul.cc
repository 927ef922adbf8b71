#include "quarn2_compiler_core/parallel/interruptible_matmul.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ndarray/matmul.h"
#include "quarn2_compiler_core/interrupt.h"
#include "quarn2_compiler_core/parallel/ordered_map.h"

namespace quarn2_compiler_core::parallel {

namespace {

// About this many products per piece of work: a few milliseconds on one
// core (some fifteen with 128-bit vectors), the longest a Ctrl-C waits for
// a piece under way.
constexpr std::size_t kProductsPerPiece = std::size_t{1} << 27;
// Every piece reads all of b once; with fewer rows than this to share that
// read, the product waits on memory rather than on arithmetic. So a piece
// holds more products than the above once b passes about 1700², and a
// Ctrl-C waits longer: some tens of milliseconds at 4096², over a tenth of
// a second at 8192².
constexpr std::size_t kMinRowsPerPiece = 4 * nd::kMatmulWholeTileRows;

bool interrupted() { return INTERRUPT_FLAG.load(std::memory_order_relaxed); }

}  // namespace

std::optional<nd::Array<float>> interruptible_matmul(const nd::Array<float>& a, const nd::Array<float>& b) {
  base::check(a.ndim() == 2 && b.ndim() == 2, "matmul needs two matrices");
  const std::size_t n = a.len(0), k = a.len(1), m = b.len(1);
  base::assert_eq(b.len(0), k, "matmul inner dimensions differ");
  if (interrupted()) return std::nullopt;
  std::vector<float> out(n * m, 0.0f);
  // b rearranged once for every piece.
  const nd::PackedRight packed(b.data(), k, m);
  if (interrupted()) return std::nullopt;
  // Whole register tiles per piece.
  constexpr std::size_t whole = nd::kMatmulWholeTileRows;
  const std::size_t per_row = std::max<std::size_t>(1, k * m);
  const std::size_t rows = std::max<std::size_t>(kMinRowsPerPiece, kProductsPerPiece / per_row / whole * whole);
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < n; i += rows) starts.push_back(i);
  const std::vector<bool> done = ordered_map(starts, [&](std::size_t start) {
    if (interrupted()) return false;
    nd::matmul_rows(a.data(), packed, out, n, start, std::min(n, start + rows));
    return true;
  });
  if (std::find(done.begin(), done.end(), false) != done.end()) return std::nullopt;
  return nd::Array<float>({n, m}, std::move(out));
}

}  // namespace quarn2_compiler_core::parallel
