// A weight block laid out for computing many rows at once. Each row's sum is
// a chain of operations in a fixed order, so the speed comes from working on
// independent rows side by side, one row per vector lane (vectors.h): the
// rows are grouped in panels of PANEL_ROWS, and a panel is stored column by
// column, so that one column of a panel is one contiguous vector. Rows
// beyond the block's last one are padded with zeros; their lanes are
// computed and dropped.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quarn2_compiler_core/hw/vm/bit_accurate/vectors.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::panels {

inline constexpr std::size_t PANEL_ROWS = 8;

struct Panels {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;  // panel p, column c, lane l at (p * cols + c) * PANEL_ROWS + l

  std::size_t count() const { return (rows + PANEL_ROWS - 1) / PANEL_ROWS; }
  const float* panel(std::size_t p) const { return data.data() + p * cols * PANEL_ROWS; }

  // The rows x cols block `weights` (row-major), each weight through `f`.
  template <class F>
  static Panels from_rows(std::span<const float> weights, std::size_t rows, std::size_t cols, F f) {
    Panels out;
    out.rows = rows;
    out.cols = cols;
    out.data.assign(out.count() * cols * PANEL_ROWS, 0.0f);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        out.data[((r / PANEL_ROWS) * cols + c) * PANEL_ROWS + r % PANEL_ROWS] = f(weights[r * cols + c]);
    return out;
  }
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::panels
