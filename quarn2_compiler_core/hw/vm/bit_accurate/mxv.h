// The matrix-vector unit's adder tree, bit for bit on each FPGA family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarn2_compiler_core/hw/config/fabric.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/panels.h"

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

// The exponent fields of a run of values: the least and the greatest among
// its nonzero values (255 and 0 when all are zeros), and whether any value
// is infinite or NaN.
struct ExponentSpan {
  std::uint32_t least = 255;
  std::uint32_t greatest = 0;
  bool special = false;

  static ExponentSpan of(std::span<const float> values);
};

// A weight block prepared once for `MxV::eval_prepared`. It refers to the
// block it was prepared from, which must stay alive and unchanged while it is
// used.
struct PreparedWeights {
  // The block itself, for the row-by-row path.
  WeightView source;
  // The weights flushed (a subnormal weight counts as the zero of its sign
  // on every fabric that flushes), in panels of rows.
  panels::Panels flushed;
  // Every weight is a bf16 value (its low 16 bits clear), as the VM's weight
  // stores hold them: then a product of a weight and a bf16 input has at most
  // 16 significant bits and is exact wherever it is normal.
  bool bf16 = false;
  // The exponents of the flushed weights.
  ExponentSpan exponents;

  std::size_t rows() const { return source.rows; }
  static PreparedWeights from(WeightView weights);
};

struct MxV {
  // One f32 per weight row: the row's dot product with `input` (bf16
  // values), started inside the accumulation from `inner` and added last to
  // `outer`, as the fabric's hardware computes it.
  static std::vector<float> eval_unchecked(Fabric fabric, std::span<const float> input, WeightView weights,
                                           std::span<const float> inner, std::span<const float> outer);
  // The same results into `out` (one per row), computed on many rows at once
  // where the fabric and the values allow it and row by row otherwise.
  static void eval_prepared(Fabric fabric, std::span<const float> input, const PreparedWeights& weights,
                            std::span<const float> inner, std::span<const float> outer, std::span<float> out);
  // Whether no flush and no NaN step of the Agilex and Versal trees can
  // change a value for these bf16 weights and flushed bf16 inputs, inner
  // start values all zeros: no weight or input is infinite or NaN, every
  // product is a multiple of a power of two no smaller than the least
  // normal value (so is every sum and cut of products, and none is
  // subnormal), and no sum of up to 128 products can reach 2^128. Only the
  // start values `outer`, added last, may then be anything.
  static bool plain_range(const ExponentSpan& weights, const ExponentSpan& input);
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
