// The matrix-vector unit's adder tree, bit for bit on each FPGA family.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "quarn2_compiler_core/hw/config/fabric.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::mxv {

using config::Fabric;

// A rows x cols weight block, each row contiguous, row r at data[r * cols].
struct WeightView {
  std::span<const float> data;
  std::size_t rows;
  std::size_t cols;

  std::span<const float> row(std::size_t r) const { return data.subspan(r * cols, cols); }
};

// Products per leaf of the adder tree: 16 on Agilex, 8 on Versal, 1 on
// Ultrascale (which sums in the wide format instead).
std::size_t cascade_length(Fabric fabric);

struct MxV {
  // One f32 per weight row: the row's dot product with `input` (bf16
  // values), started inside the accumulation from `inner` and added last to
  // `outer`, as the fabric's hardware computes it.
  static std::vector<float> eval_unchecked(Fabric fabric, std::span<const float> input, WeightView weights,
                                           std::span<const float> inner, std::span<const float> outer);
};

struct AdderTree {
  // One row's sum over a tree balanced over chunks of the cascade length, the
  // odd chunk on the left; only the leftmost leaf starts from `start`.
  static float eval_rec(Fabric fabric, std::span<const float> x, std::span<const float> w, float start);
};

struct DotProductCascade {
  // One leaf: cascade-length products accumulated onto `acc`.
  static float eval(Fabric fabric, std::span<const float> x, std::span<const float> w, float acc);
};

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::mxv
