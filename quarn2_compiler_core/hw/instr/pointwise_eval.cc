/*
 * Scalar kernels behind the array evaluator declared in the header: binary arithmetic, the unary
 * operations other than activation lookup, and the check that a unary operation got the same value
 * on both operands. eval resolves activation index k through table k of the span.
 */
#include "quarn2_compiler_core/hw/instr/pointwise_eval.h"

namespace quarn2_compiler_core::hw::instr::detail {

float eval_binary(PointwiseOp op, float x, float y) {
  switch (op.kind()) {
    case PointwiseOp::Kind::Add: return x + y;
    case PointwiseOp::Kind::Sub: return x - y;
    case PointwiseOp::Kind::Mul: return x * y;
    // A NaN operand is ignored; NaN only when both are NaN.
    case PointwiseOp::Kind::Max: return std::fmax(x, y);
    case PointwiseOp::Kind::Min: return std::fmin(x, y);
    case PointwiseOp::Kind::Select: base::stop("not implemented: This is only a HW detail");
    default: base::unreachable();
  }
}

float eval_unary(PointwiseOp op, float x) {
  switch (op.kind()) {
    case PointwiseOp::Kind::Recip: return 1.0f / x;
    case PointwiseOp::Kind::RecipSqrt: return 1.0f / std::sqrt(x);
    // Only High mode computes 2^x; any other mode yields 1 whatever x is, so Low on 3 or 100 gives
    // 1.
    case PointwiseOp::Kind::Exp2: return op.exp2_mode() == PointwiseExp2Mode::High ? std::exp2(x) : 1.0f;
    default: base::unreachable();
  }
}

void check_unary_operands(float x, float y) {
  // NaN never equals itself, so two NaNs count as the same operand, while 1 against NaN stops.
  if (!(x == y || (std::isnan(x) && std::isnan(y))))
    base::stop("Unary pointwise operations should have both inputs the same");
}

}  // namespace quarn2_compiler_core::hw::instr::detail

namespace quarn2_compiler_core::hw::instr {

nd::Array<float> eval(PointwiseOp op, std::span<const paf::PafConfigEntry> tables, nd::Array<float> left,
                      nd::Array<float> right) {
  return eval_with_paf(
      op, [&](std::size_t k, float x) { return base::at(tables, k).get().eval(x); }, left, right);
}

}  // namespace quarn2_compiler_core::hw::instr
