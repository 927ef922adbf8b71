// Splits a large linear layer whose weight rows hold a diagonal block (each
// input element times one number) into a dense layer for the rows before the
// block, an element-wise multiplication (and bias addition) for the block and
// a dense layer for the rows after it, joined by a Concat. Run only on
// configurations with a pointwise unit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::decompose_diagonal_linear {

// The smallest offset k at which weight rows k .. k+cols-1 are zero off
// their diagonal (NaN counts as non-zero, -0.0 as zero), if any.
std::optional<std::size_t> find_diagonal_block(const Array& weight);

// The rebuilt and pruned network: every linear layer with at least
// 4 · `block_size` inputs, at least as many outputs as inputs and a diagonal
// block is decomposed.
NNIR run(const NNIR& net, std::size_t block_size);

// The builders of the parts, each adding one node named and placed like the
// linear layer `source` that it stands for (in part), traced to it.

// Rows a .. b-1 (and their bias) of the layer, on `input`; its shape is
// `shape` with the last axis b - a.
Id add_dense_linear(NNIR::Graph& out, Id source, const Node& linear, Id input, const Array& weight,
                    const std::optional<Array>& bias, std::size_t a, std::size_t b, const Shape& shape,
                    WeightPrecision precision);
// A constant of `shape`: one element when all values are equal (NaN never
// is), else the values in order.
Id add_broadcast_const(NNIR::Graph& out, Id source, const Node& linear, std::span<const float> values,
                       const Shape& shape);
Id add_pointwise(NNIR::Graph& out, Id source, const Node& linear, tir::PointwiseOp op, Id a, Id b, const Shape& shape);

}  // namespace quarn2_compiler_core::nnir::decompose_diagonal_linear
