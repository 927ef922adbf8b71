// Element-wise operations of the network representations, and their plain
// single-precision evaluation inside the compiler (used by constant folding).
// Not the accelerator's pointwise-unit operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ndarray/array.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::tir {

class PointwiseOp {
 public:
  // Two-operand kinds first (Add..Div), then the one-operand kinds.
  enum class Kind : std::uint8_t {
    Add,
    Sub,
    Mul,
    Max,
    Min,
    Div,
    Recip,
    RecipSqrt,
    Exp,
    Exp2,
    Tanh,
    Sigmoid,
    Silu,
    Softplus,
    Gelu,
  };
  using ActivationPrecision = precision::ActivationPrecision;

  static PointwiseOp add(ActivationPrecision p) { return {Kind::Add, p}; }
  static PointwiseOp sub(ActivationPrecision p) { return {Kind::Sub, p}; }
  static PointwiseOp mul(ActivationPrecision p) { return {Kind::Mul, p}; }
  static PointwiseOp max(ActivationPrecision p) { return {Kind::Max, p}; }
  static PointwiseOp min(ActivationPrecision p) { return {Kind::Min, p}; }
  static PointwiseOp div() { return {Kind::Div}; }
  static PointwiseOp recip() { return {Kind::Recip}; }
  static PointwiseOp recip_sqrt() { return {Kind::RecipSqrt}; }
  static PointwiseOp exp(ActivationPrecision p) { return {Kind::Exp, p}; }
  static PointwiseOp exp2(ActivationPrecision p) { return {Kind::Exp2, p}; }
  static PointwiseOp tanh() { return {Kind::Tanh}; }
  static PointwiseOp sigmoid() { return {Kind::Sigmoid}; }
  static PointwiseOp silu() { return {Kind::Silu}; }
  static PointwiseOp softplus() { return {Kind::Softplus}; }
  static PointwiseOp gelu(bool approximate) {
    PointwiseOp op{Kind::Gelu};
    op.approximate_ = approximate;
    return op;
  }
  // Any kind; `p` is used by the kinds that carry a precision and ignored by
  // the others (Gelu gets approximate = false).
  static PointwiseOp of(Kind kind, ActivationPrecision p = ActivationPrecision::Bf16) {
    return carries_precision(kind) ? PointwiseOp{kind, p} : PointwiseOp{kind};
  }

  Kind kind() const { return kind_; }
  // Only Add, Sub, Mul, Max, Min, Exp and Exp2 carry a precision.
  std::optional<ActivationPrecision> activation_precision() const {
    if (carries_precision(kind_)) return precision_;
    return std::nullopt;
  }
  // Only Gelu carries the flag.
  std::optional<bool> approximate() const {
    if (kind_ == Kind::Gelu) return approximate_;
    return std::nullopt;
  }
  // The one-operand kinds: Recip and every kind after it.
  bool is_unary() const { return kind_ >= Kind::Recip; }

  static bool carries_precision(Kind k) {
    switch (k) {
      case Kind::Add:
      case Kind::Sub:
      case Kind::Mul:
      case Kind::Max:
      case Kind::Min:
      case Kind::Exp:
      case Kind::Exp2:
        return true;
      default:
        return false;
    }
  }

  // The kind's name, e.g. "Add", "RecipSqrt".
  std::string_view name() const;
  // "Tanh", "Add { activation_precision: Bf16 }", "Gelu { approximate: true }".
  std::string debug() const;
  // The multi-line debug form, for a value written at `indent` blanks:
  // "Add {\n<indent+4>activation_precision: Bf16,\n<indent>}".
  std::string debug_pretty(std::size_t indent = 0) const;

  // The operation applied element by element. Add, Sub, Mul and Div broadcast
  // their operands; Max and Min need identical shapes; the one-operand kinds
  // read `a` only. A broken shape precondition stops.
  nd::Array<float> eval(const nd::Array<float>& a, const nd::Array<float>& b) const;

  friend bool operator==(const PointwiseOp&, const PointwiseOp&) = default;

 private:
  PointwiseOp(Kind k) : kind_(k) {}
  PointwiseOp(Kind k, ActivationPrecision p) : kind_(k), precision_(p) {}

  Kind kind_;
  // Kept at their defaults by the kinds that do not carry them, so that the
  // defaulted equality compares only what a kind carries.
  ActivationPrecision precision_ = ActivationPrecision::Bf16;
  bool approximate_ = false;
};

}  // namespace quarn2_compiler_core::tir
