// Arithmetic shared by the passes that fold element-wise affine steps and
// neighbouring linear layers into one linear layer. Every product and sum is
// single precision, rounded after each operation, accumulated in index order
// from +0, so folded weights do not depend on the machine.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::linear_folding {

// The full value of a constant as a vector: its data broadcast to its
// expanded shape. A value of other than one axis stops with `not_1d`.
std::vector<float> constant_vector(const layers::Constant& c, const char* not_1d);

// w · v for a [rows, cols] matrix: each row's dot product from +0 in column
// order. `v` must hold cols values.
Array mat_vec(const Array& w, std::span<const float> v);

// w[i][j] · c[j]: every column scaled by its element of `c`.
Array scale_columns(const Array& w, std::span<const float> c);
// c[i] · w[i][j]: every row scaled by its element of `c`.
Array scale_rows(std::span<const float> c, const Array& w);

// Element by element a + b and a · b of two vectors of one length.
Array plus(const Array& a, std::span<const float> b);
Array times(const Array& a, std::span<const float> b);

// Whether a fold may change the weights of `l`: bf16 weights always may;
// fp8 weights only when the compile allows mixed-precision fusion, since any
// change rounds them to a precision again.
bool weights_may_change(const layers::Linear& l, bool allow_mixed_precision_fusion);

// Whether folded weights may be stored in `precision`: bf16 ones while every
// weight is finite; E4M3 ones only while every weight is within E4M3's
// range, since beyond it a stored weight saturates and the fold would change
// the layer's result rather than round it. A NaN or an infinity folded into
// the weights (from a constant, or a product that overflows) would not stay
// with its own output: the matrix unit adds partial sums, and later passes
// multiply weights, through blocks whose zeros times a NaN are NaN, and an
// infinite factor folded into a row gives inf - inf where the layers apart
// give an infinity. The layers then stay apart.
bool precision_holds(const Array& folded, WeightPrecision precision);
// Whether a folded bias may be stored: every value finite, for the same
// reasons.
bool bias_holds(const std::optional<Array>& folded);

// The number of square weight blocks of edge `block_size` that a length
// needs (rounded up); `block_size` must not be 0.
std::size_t blocks(std::size_t length, std::size_t block_size);

}  // namespace quarn2_compiler_core::nnir::linear_folding
