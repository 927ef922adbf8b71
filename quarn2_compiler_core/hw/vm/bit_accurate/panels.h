// A weight block laid out for computing many rows at once. Each row's sum is
// a chain of operations in a fixed order, so the speed comes from working on
// independent rows side by side, one row per vector lane (vectors.h): the
// rows are grouped in panels of PANEL_ROWS, and a panel is stored column by
// column, so that one column of a panel is one contiguous vector. Rows
// beyond the block's last one are padded with zeros; their lanes are
// computed and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn2_compiler_core/hw/vm/bit_accurate/vectors.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::panels {

inline constexpr std::size_t PANEL_ROWS = 8;

// T: how a weight is stored; a kernel turns one stored column of a panel
// into a vector of f32 values.
template <class T>
struct BasicPanels {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<T> data;  // panel p, column c, lane l at (p * cols + c) * PANEL_ROWS + l

  std::size_t count() const { return (rows + PANEL_ROWS - 1) / PANEL_ROWS; }
  const T* panel(std::size_t p) const { return data.data() + p * cols * PANEL_ROWS; }
  // Row r's weight of column c.
  const T& at(std::size_t r, std::size_t c) const { return panel(r / PANEL_ROWS)[c * PANEL_ROWS + r % PANEL_ROWS]; }

  // The rows x cols block `weights` (row-major), each weight through `f`.
  template <class F>
  static BasicPanels from_rows(std::span<const float> weights, std::size_t rows, std::size_t cols, F f) {
    BasicPanels out;
    out.rows = rows;
    out.cols = cols;
    out.data.assign(out.count() * cols * PANEL_ROWS, T{});
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c)
        out.data[((r / PANEL_ROWS) * cols + c) * PANEL_ROWS + r % PANEL_ROWS] = f(weights[r * cols + c]);
    return out;
  }
};

// Weights as f32 values.
using Panels = BasicPanels<float>;
// Weights that are all bf16 values, as their upper 16 bits: half the bytes
// to read, and each widens back to exactly its f32 value.
using HalfPanels = BasicPanels<std::uint16_t>;

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::panels
