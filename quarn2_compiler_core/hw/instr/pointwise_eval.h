// Single-precision evaluation of pointwise-unit operations on arrays, as the
// single-precision VM mode and the reference evaluation use it.
#pragma once

#include <cmath>
#include <span>

#include "base/stop.h"
#include "ndarray/array.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/paf/paf_config.h"

namespace quarn2_compiler_core::hw::instr {

namespace detail {
float eval_binary(PointwiseOp op, float x, float y);
float eval_unary(PointwiseOp op, float x);
void check_unary_operands(float x, float y);
}  // namespace detail

// Element-wise `left op right`. `paf(k, x)` evaluates activation function k
// at x (and stops when there is no table k). Operands of different lengths
// stop with the array library's shape assertion.
template <class Paf>
nd::Array<float> eval_with_paf(PointwiseOp op, Paf&& paf, const nd::Array<float>& left,
                               const nd::Array<float>& right) {
  return left.zip(right, [&](float x, float y) -> float {
    if (!op.is_unary()) return detail::eval_binary(op, x, y);
    detail::check_unary_operands(x, y);
    if (op.kind() == PointwiseOp::Kind::Paf) return paf(std::size_t{op.paf_index()}, x);
    return detail::eval_unary(op, x);
  });
}

// `Paf(k)` through table k of a core: its exact function when it has one,
// otherwise the truncating table lookup.
nd::Array<float> eval(PointwiseOp op, std::span<const paf::PafConfigEntry> tables, nd::Array<float> left,
                      nd::Array<float> right);

}  // namespace quarn2_compiler_core::hw::instr
