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
// a piece under way, whatever the size of the matrices.
constexpr std::size_t kProductsPerPiece = std::size_t{1} << 27;
// About this many values of b packed per piece of the packing.
constexpr std::size_t kPackedPerPiece = std::size_t{1} << 20;

bool interrupted() { return INTERRUPT_FLAG.load(std::memory_order_relaxed); }

// The starts of runs of `step` from 0 up to `count`.
std::vector<std::size_t> starts(std::size_t count, std::size_t step) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < count; i += step) out.push_back(i);
  return out;
}

}  // namespace

std::optional<nd::Array<float>> interruptible_matmul(const nd::Array<float>& a, const nd::Array<float>& b) {
  base::check(a.ndim() == 2 && b.ndim() == 2, "matmul needs two matrices");
  const std::size_t n = a.len(0), k = a.len(1), m = b.len(1);
  base::assert_eq(b.len(0), k, "matmul inner dimensions differ");
  if (interrupted()) return std::nullopt;
  std::vector<float> out(n * m, 0.0f);
  constexpr std::size_t kPanelCols = nd::PackedRight::kPanelCols;
  // b rearranged once for every piece, its panels packed side by side.
  nd::PackedRight packed(k, m);
  const std::size_t panels = packed.panels();
  const std::size_t pack_step = std::max<std::size_t>(1, kPackedPerPiece / std::max<std::size_t>(1, k * kPanelCols));
  const std::vector<bool> packed_all = ordered_map(starts(panels, pack_step), [&](std::size_t first) {
    if (interrupted()) return false;
    packed.pack(b.data(), first, std::min(panels, first + pack_step));
    return true;
  });
  if (std::find(packed_all.begin(), packed_all.end(), false) != packed_all.end()) return std::nullopt;
  // Pieces of whole register tiles by whole panels, about as many rows as
  // columns: a piece's part of b stays in the cache while all of its rows
  // sweep it, so b is read from memory once per band of rows rather than
  // once per few rows.
  constexpr std::size_t whole = nd::kMatmulWholeTileRows;
  const std::size_t depth = std::max<std::size_t>(1, k);
  std::size_t side = 1;
  while ((side + 1) * (side + 1) * depth <= kProductsPerPiece) ++side;
  const std::size_t panel_step = std::clamp<std::size_t>(side / kPanelCols, 1, std::max<std::size_t>(1, panels));
  const std::size_t row_step =
      std::max<std::size_t>(whole, kProductsPerPiece / (depth * panel_step * kPanelCols) / whole * whole);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (const std::size_t row : starts(n, row_step))
    for (const std::size_t panel : starts(panels, panel_step)) pieces.emplace_back(row, panel);
  const std::vector<bool> done = ordered_map(pieces, [&](const std::pair<std::size_t, std::size_t>& piece) {
    if (interrupted()) return false;
    const auto [row, panel] = piece;
    nd::matmul_block(a.data(), packed, out, n, row, std::min(n, row + row_step), panel,
                     std::min(panels, panel + panel_step));
    return true;
  });
  if (std::find(done.begin(), done.end(), false) != done.end()) return std::nullopt;
  return nd::Array<float>({n, m}, std::move(out));
}

}  // namespace quarn2_compiler_core::parallel
