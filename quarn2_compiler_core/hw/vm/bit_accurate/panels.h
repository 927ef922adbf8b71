// A weight block laid out for computing many rows at once. Each row's sum is
// a chain of operations in a fixed order, so the speed comes from working on
// independent rows side by side, one row per vector lane: the rows are
// grouped in panels of PANEL_ROWS, and a panel is stored column by column,
// so that one column of a panel is one contiguous vector. Rows beyond the
// block's last one are padded with zeros; their lanes are computed and
// dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace quarn2_compiler_core::hw::vm::bit_accurate::panels {

inline constexpr std::size_t PANEL_ROWS = 8;

// Which copy of a kernel over panels runs. Each kernel is compiled twice:
// for the baseline instruction set, which every x86-64 processor has, and
// for 256-bit vectors (AVX2), which the widest path takes where the
// processor has them. The copies perform the same operations lane for lane
// and give the same results; the tests run both.
enum class VectorPath : std::uint8_t { Widest, Baseline };
void use_vector_path(VectorPath path);
// Whether the kernels run their 256-bit copy.
bool wide_vectors();

// Vectors of one panel column. The vector extension lowers them to whatever
// the function they are used in is compiled for: two 4-lane halves on the
// baseline, one 8-lane register where 256-bit vectors exist.
using F32x8 = float __attribute__((vector_size(32)));
using U32x8 = unsigned __attribute__((vector_size(32)));
using I32x8 = int __attribute__((vector_size(32)));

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

// Unaligned loads and stores of one vector; always inlined, so that no call
// passes a vector between code of different instruction sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
[[gnu::always_inline]] inline F32x8 load(const float* p) {
  F32x8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, F32x8 v) { std::memcpy(p, &v, sizeof v); }
#pragma GCC diagnostic pop

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::panels
