/*
 * Evaluates each PointwiseOp kind on float arrays and gives the names its debug forms print. Add,
 * Sub, Mul and Div go through broadcast_binary, which zips operands of equal shape directly and
 * otherwise walks the broadcast output shape with one stride list per operand. Max and Min go
 * through same_shape_binary, which stops unless both shapes match. One-operand kinds map over `a`
 * alone. name() supplies the label for both debug forms, which add the precision or approximate
 * field only when the kind carries one.
 */
#include "quarn2_compiler_core/tir/pointwise_op.h"

#include <fmt/format.h>
#include <math.h>

#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::tir {

namespace {

using Kind = PointwiseOp::Kind;

template <class F>
nd::Array<float> broadcast_binary(const nd::Array<float>& a, const nd::Array<float>& b, F f) {
  // Equal shapes need no stride walk: the element-wise zip already gives the output in the
  // operands' own layout.
  if (a.shape() == b.shape()) return a.zip(b, f);
  // broadcast yields no shape when some aligned axis pair differs and neither of the two is 1;
  // that case stops below rather than reading past an operand.
  std::optional<nd::Shape> out_shape = shape_ext::broadcast(a.shape(), b.shape());
  if (!out_shape)
    base::stopf("assertion failed: operands of shapes {} and {} cannot be broadcast together",
                nd::shape_text(a.shape()), nd::shape_text(b.shape()));
  // Element strides of each operand over the output's axes; 0 where the
  // operand is repeated (a length-1 axis or a missing leading axis).
  const std::size_t n = out_shape->size();
  // Operands are aligned on their trailing axes. Example: a of shape {3,1} against output {2,3,4}
  // has own strides {1,1} and gives {0,1,0}, so output index (i0,i1,i2) reads a's element i1.
  auto strides_over = [&](const nd::Shape& s) {
    std::vector<std::size_t> own = nd::strides_of(s), out(n, 0);
    for (std::size_t i = 0; i < s.size(); ++i)
      if (s[i] != 1) out[n - s.size() + i] = own[i];
    return out;
  };
  const std::vector<std::size_t> sa = strides_over(a.shape()), sb = strides_over(b.shape());
  auto da = a.data();
  auto db = b.data();
  std::vector<float> out;
  out.reserve(nd::size_of(*out_shape));
  // Results are appended in visit order, so that order must match the output array's element
  // layout for the final construction to place them correctly.
  nd::for_each_index(*out_shape, [&](const nd::Index& i) {
    std::size_t ia = 0, ib = 0;
    for (std::size_t ax = 0; ax < n; ++ax) {
      ia += i[ax] * sa[ax];
      ib += i[ax] * sb[ax];
    }
    out.push_back(f(da[ia], db[ib]));
  });
  return nd::Array<float>(std::move(*out_shape), std::move(out));
}

template <class F>
nd::Array<float> same_shape_binary(const nd::Array<float>& a, const nd::Array<float>& b, F f) {
  // Max and Min never broadcast, so even a length-1 operand against a longer one stops here.
  base::assert_eq(a.shape(), b.shape(), "Max and Min need operands of the same shape");
  return a.zip(b, f);
}

}  // namespace

std::string_view PointwiseOp::name() const {
  switch (kind_) {
    case Kind::Add:
      return "Add";
    case Kind::Sub:
      return "Sub";
    case Kind::Mul:
      return "Mul";
    case Kind::Max:
      return "Max";
    case Kind::Min:
      return "Min";
    case Kind::Div:
      return "Div";
    case Kind::Recip:
      return "Recip";
    case Kind::RecipSqrt:
      return "RecipSqrt";
    case Kind::Exp:
      return "Exp";
    case Kind::Exp2:
      return "Exp2";
    case Kind::Tanh:
      return "Tanh";
    case Kind::Sigmoid:
      return "Sigmoid";
    case Kind::Silu:
      return "Silu";
    case Kind::Softplus:
      return "Softplus";
    case Kind::Gelu:
      return "Gelu";
  }
  base::unreachable();
}

std::string PointwiseOp::debug() const {
  // No kind carries both a precision and the approximate flag, so at most one field is printed; a
  // kind with neither prints its bare name.
  if (auto p = activation_precision()) return fmt::format("{} {{ activation_precision: {} }}", name(), *p);
  if (auto a = approximate()) return fmt::format("{} {{ approximate: {} }}", name(), *a);
  return std::string(name());
}

std::string PointwiseOp::debug_pretty(std::size_t indent) const {
  // Fields sit four blanks deeper than the value's own indent, and the closing brace returns to
  // that indent.
  const std::string outer(indent, ' '), inner(indent + 4, ' ');
  if (auto p = activation_precision())
    return fmt::format("{} {{\n{}activation_precision: {},\n{}}}", name(), inner, *p, outer);
  if (auto a = approximate()) return fmt::format("{} {{\n{}approximate: {},\n{}}}", name(), inner, *a, outer);
  return std::string(name());
}

nd::Array<float> PointwiseOp::eval(const nd::Array<float>& a, const nd::Array<float>& b) const {
  switch (kind_) {
    case Kind::Add:
      return broadcast_binary(a, b, [](float x, float y) { return x + y; });
    case Kind::Sub:
      return broadcast_binary(a, b, [](float x, float y) { return x - y; });
    case Kind::Mul:
      return broadcast_binary(a, b, [](float x, float y) { return x * y; });
    case Kind::Div:
      return broadcast_binary(a, b, [](float x, float y) { return x / y; });
    // One comparison, the second operand whenever it fails: NaNs and signed
    // zeros fall out of that rule rather than being handled apart.
    case Kind::Max:
      return same_shape_binary(a, b, [](float x, float y) { return x > y ? x : y; });
    case Kind::Min:
      return same_shape_binary(a, b, [](float x, float y) { return x < y ? x : y; });
    // One-operand kinds read `a` only; one library call per transcendental
    // function, all in single precision.
    case Kind::Recip:
      return a.map([](float x) { return 1.0f / x; });
    case Kind::RecipSqrt:
      return a.map([](float x) { return 1.0f / sqrtf(x); });
    case Kind::Exp:
      return a.map([](float x) { return expf(x); });
    case Kind::Exp2:
      return a.map([](float x) { return exp2f(x); });
    case Kind::Tanh:
      return a.map([](float x) { return tanhf(x); });
    case Kind::Sigmoid:
      // Computed as 1/(e^-x + 1); for large negative x the exponential overflows to infinity and
      // the result becomes 0 rather than NaN.
      return a.map([](float x) {
        const float e = expf(-x);
        return 1.0f / (e + 1.0f);
      });
    case Kind::Silu:
      return a.map([](float x) {
        const float e = expf(-x);
        return x / (e + 1.0f);
      });
    case Kind::Softplus:
      // Above 20, log1p(exp(x)) equals x to single precision, and returning x avoids the overflow
      // of expf for large inputs.
      return a.map([](float x) { return x > 20.0f ? x : log1pf(expf(x)); });
    case Kind::Gelu:
      // The approximate form is the tanh formula, with 0.7978845 ≈ sqrt(2/pi); the exact form
      // below uses erf(x/sqrt(2)), with 1.4142135 ≈ sqrt(2).
      if (approximate_)
        return a.map([](float x) {
          const float c = (x * x) * x;
          const float u = (c * 0.044715f + x) * 0.7978845f;
          const float h = x * 0.5f;
          return (tanhf(u) + 1.0f) * h;
        });
      return a.map([](float x) {
        const float h = x * 0.5f;
        return (erff(x / 1.4142135f) + 1.0f) * h;
      });
  }
  // Reached only if kind_ holds a value outside the enumerators, since every case above returns.
  base::unreachable();
}

}  // namespace quarn2_compiler_core::tir
