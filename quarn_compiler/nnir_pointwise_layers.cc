// Element-wise layers: two-operand arithmetic chosen by name, one-operand
// activations, compare-and-select and clamping.
#include <string_view>

#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// The operation named by add_pointwise's `op`, or nothing.
std::optional<PointwiseOp> pointwise_op(std::string_view op, ActivationPrecision p) {
  // Names must match exactly and are case-sensitive. Only "div" ignores the precision, and any
  // other name gives nullopt.
  if (op == "mul") return PointwiseOp::mul(p);
  if (op == "div") return PointwiseOp::div();
  if (op == "add") return PointwiseOp::add(p);
  if (op == "max") return PointwiseOp::max(p);
  if (op == "min") return PointwiseOp::min(p);
  if (op == "sub") return PointwiseOp::sub(p);
  return std::nullopt;
}

// Every argument is converted before the op name is checked, so a bad name raises only once the
// other arguments have converted.
py::Ref add_pointwise(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_pointwise",
                                 {required("op"), required("left"), required("right"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto op_name = a.get<std::string>(0);
  auto left = a.get<Id>(1);
  auto right = a.get<Id>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  std::optional<PointwiseOp> op = pointwise_op(op_name, format.precision());
  // An unknown op raises ValueError before anything is added to the graph.
  if (!op)
    py::raise(PyExc_ValueError,
              "pointwise op must be one of \"mul\", \"div\", \"add\", \"max\", \"min\" or \"sub\"");
  // Among the named ops, only division refuses a single-precision format.
  if (op->kind() == PointwiseOp::Kind::Div) refuse_f32(format, "division");
  // `left` and `right` keep their order as the two operands, which matters for "div" and "sub".
  return add_layer(network->nnir, std::move(name), layers::Pointwise{*op, {left, right}}, std::move(meta));
}

// One-operand activation: the operation for a precision, and the word of
// its single-precision refusal (null when single precision is accepted).
struct Unary {
  // Builds the operation from the format's precision. Most entries ignore it.
  PointwiseOp (*op)(ActivationPrecision);
  // When non-null, this word is passed to `refuse_f32` before the node is added.
  const char* f32_refusal;
};

// Captureless lambdas convert to plain function pointers, which lets each Unary be constexpr and
// usable as a template argument.
constexpr Unary kRsqrt{[](ActivationPrecision) { return PointwiseOp::recip_sqrt(); }, "rsqrt"};
constexpr Unary kRecip{[](ActivationPrecision) { return PointwiseOp::recip(); }, "recip"};
constexpr Unary kTanh{[](ActivationPrecision) { return PointwiseOp::tanh(); }, "tanh"};
// `exp` and `exp2` take the precision as given and are the only unary entries that accept single
// precision.
constexpr Unary kExp{&PointwiseOp::exp, nullptr};
constexpr Unary kExp2{&PointwiseOp::exp2, nullptr};
constexpr Unary kSilu{[](ActivationPrecision) { return PointwiseOp::silu(); }, "SiLU"};
constexpr Unary kSoftplus{[](ActivationPrecision) { return PointwiseOp::softplus(); }, "softplus"};
constexpr Unary kSigmoid{[](ActivationPrecision) { return PointwiseOp::sigmoid(); }, "sigmoid"};

// Templated on a Unary and the method name, so each registered Python method is its own function
// with its own static Signature bearing that name.
template <const Unary& U, const char* Method>
py::Ref add_unary(PyObject* self, py::Args args) {
  static const py::Signature sig(
      "NNIR", Method, {required("input"), required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto format = a.get<NumberFormat>(1);
  auto meta = a.get<CoreMeta>(2);
  auto name = name_arg(a, 3);
  // The refusal is checked before the graph is touched.
  if (U.f32_refusal != nullptr) refuse_f32(format, U.f32_refusal);
  // The lone input is given as both operands to fill the two-operand Pointwise layer.
  return add_layer(network->nnir, std::move(name), layers::Pointwise{U.op(format.precision()), {input, input}},
                   std::move(meta));
}

// Named char arrays with linkage are needed because a string literal cannot be a template
// argument. Each one serves both as the Signature name and as the registered Python name.
constexpr char kAddRsqrt[] = "add_rsqrt";
constexpr char kAddRecip[] = "add_recip";
constexpr char kAddTanh[] = "add_tanh";
constexpr char kAddExp[] = "add_exp";
constexpr char kAddExp2[] = "add_exp2";
constexpr char kAddSilu[] = "add_silu";
constexpr char kAddSoftplus[] = "add_softplus";
constexpr char kAddSigmoid[] = "add_sigmoid";

// `name` and `approximate` may be left out, with the defaults that the
// docstring's signature shows.
py::Ref add_gelu(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_gelu",
                                 {required("input"), required("number_format"), required("meta"), optional("name"),
                                  optional("approximate")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto format = a.get<NumberFormat>(1);
  auto meta = a.get<CoreMeta>(2);
  auto name = name_arg(a, 3);
  // An omitted `approximate` falls back to true and selects the GELU variant built by
  // `PointwiseOp::gelu`.
  auto approximate = a.get_or<bool>(4, true);
  // GELU refuses single precision whichever variant is chosen.
  refuse_f32(format, "gelu");
  return add_layer(network->nnir, std::move(name), layers::Pointwise{PointwiseOp::gelu(approximate), {input, input}},
                   std::move(meta));
}

// The layer carries a subtraction in the format's precision and four operands in the order cmp_l,
// cmp_r, input_l, input_r. Unlike most layers in this file, it has no single-precision refusal.
py::Ref add_wherecmp(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_wherecmp",
                                 {required("cmp_l"), required("cmp_r"), required("input_l"), required("input_r"),
                                  required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto cmp_l = a.get<Id>(0);
  auto cmp_r = a.get<Id>(1);
  auto input_l = a.get<Id>(2);
  auto input_r = a.get<Id>(3);
  auto format = a.get<NumberFormat>(4);
  auto meta = a.get<CoreMeta>(5);
  auto name = name_arg(a, 6);
  return add_layer(network->nnir, std::move(name),
                   layers::WhereCmp{PointwiseOp::sub(format.precision()), {cmp_l, cmp_r, input_l, input_r}},
                   std::move(meta));
}

py::Ref add_clamp(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_clamp",
                                 {required("min"), required("max"), required("input"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  // Either bound may be None and is then stored as an empty optional. The bounds come before
  // `input` in the argument order.
  auto min = a.get<std::optional<float>>(0);
  auto max = a.get<std::optional<float>>(1);
  auto input = a.get<Id>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  return add_layer(network->nnir, std::move(name), layers::Clamp{min, max, input, format.precision()},
                   std::move(meta));
}

}  // namespace

// Each unary method is registered under the same constant that its template instantiation uses, so
// the Python name and the Signature name cannot diverge.
void append_pointwise_layer_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_pointwise>("add_pointwise", docs::add_pointwise));
  methods.push_back(py::method<&add_unary<kRsqrt, kAddRsqrt>>(kAddRsqrt, docs::add_rsqrt));
  methods.push_back(py::method<&add_unary<kRecip, kAddRecip>>(kAddRecip, docs::add_recip));
  methods.push_back(py::method<&add_unary<kTanh, kAddTanh>>(kAddTanh, docs::add_tanh));
  methods.push_back(py::method<&add_unary<kExp, kAddExp>>(kAddExp, docs::add_exp));
  methods.push_back(py::method<&add_unary<kExp2, kAddExp2>>(kAddExp2, docs::add_exp2));
  methods.push_back(py::method<&add_unary<kSilu, kAddSilu>>(kAddSilu, docs::add_silu));
  methods.push_back(py::method<&add_unary<kSoftplus, kAddSoftplus>>(kAddSoftplus, docs::add_softplus));
  methods.push_back(py::method<&add_unary<kSigmoid, kAddSigmoid>>(kAddSigmoid, docs::add_sigmoid));
  methods.push_back(py::method<&add_gelu>("add_gelu", docs::add_gelu));
  methods.push_back(py::method<&add_wherecmp>("add_wherecmp", docs::add_wherecmp));
  methods.push_back(py::method<&add_clamp>("add_clamp", docs::add_clamp));
}

}  // namespace quarn_compiler::nnir
