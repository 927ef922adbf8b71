// Linear, matrix-product, convolution, normalisation and pooling layers.
// Weight matrices are held as shared arrays so that copies of the network
// share them.
#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Binds the seven arguments in signature order, so each a.get index matches that name's position
// in sig. The network is held as py::Exclusive for the whole call, during which add_layer changes
// it. refuse_f32 runs only after every argument has converted, so a wrongly typed argument is
// reported before an FP32 format is refused. fp8_weight becomes the layer's weight precision
// through weight_precision, and bias may be absent.
py::Ref add_linear(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_linear",
                                 {required("weight"), required("fp8_weight"), required("bias"), required("input"),
                                  required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto weight = a.get<ArrayArg<2>>(0);
  auto fp8 = a.get<bool>(1);
  auto bias = a.get<OptArrayArg<1>>(2);
  auto input = a.get<Id>(3);
  auto format = a.get<NumberFormat>(4);
  auto meta = a.get<CoreMeta>(5);
  auto name = name_arg(a, 6);
  refuse_f32(format, "Linear");
  return add_layer(network->nnir, std::move(name),
                   layers::Linear{std::move(weight.array), weight_precision(fp8), take(std::move(bias)), input},
                   std::move(meta));
}

// Both operands are existing node ids, so no weight array is taken here, yet the fp8_weight flag
// still sets the layer's weight precision. The operands go into the layer as the pair {left,
// right} in the caller's order.
py::Ref add_matmul(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_matmul",
                                 {required("left"), required("right"), required("fp8_weight"),
                                  required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto left = a.get<Id>(0);
  auto right = a.get<Id>(1);
  auto fp8 = a.get<bool>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  refuse_f32(format, "MatMul");
  return add_layer(network->nnir, std::move(name), layers::MatMul{{left, right}, weight_precision(fp8)},
                   std::move(meta));
}

// The Python order and the Conv1d field order differ. Dilation, groups and input arrive at
// positions 3, 4 and 5, but the layer is built with dilation, input, groups. Any reordering of the
// signature must be matched both in the a.get indices and in this initialiser.
py::Ref add_conv1d(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_conv1d",
                                 {required("weight"), required("fp8_weight"), required("bias"), required("dilation"),
                                  required("groups"), required("input"), required("number_format"), required("meta"),
                                  optional("name")});
  // dilation and groups are read as std::size_t and passed on without checks here; in this file
  // only maxpool1d validates its sizes.
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto weight = a.get<ArrayArg<3>>(0);
  auto fp8 = a.get<bool>(1);
  auto bias = a.get<OptArrayArg<1>>(2);
  auto dilation = a.get<std::size_t>(3);
  auto groups = a.get<std::size_t>(4);
  auto input = a.get<Id>(5);
  auto format = a.get<NumberFormat>(6);
  auto meta = a.get<CoreMeta>(7);
  auto name = name_arg(a, 8);
  refuse_f32(format, "Conv1d");
  return add_layer(network->nnir, std::move(name),
                   layers::Conv1d{std::move(weight.array), weight_precision(fp8), take(std::move(bias)), dilation,
                                  input, groups},
                   std::move(meta));
}

// Takes the same arguments as add_conv1d plus stride at position 5, which moves input to 6 and
// name to 9. NonStreamingConv1d takes input first and stride last, unlike Conv1d.
py::Ref add_non_streaming_conv1d(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_non_streaming_conv1d",
                                 {required("weight"), required("fp8_weight"), required("bias"), required("dilation"),
                                  required("groups"), required("stride"), required("input"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto weight = a.get<ArrayArg<3>>(0);
  auto fp8 = a.get<bool>(1);
  auto bias = a.get<OptArrayArg<1>>(2);
  auto dilation = a.get<std::size_t>(3);
  auto groups = a.get<std::size_t>(4);
  auto stride = a.get<std::size_t>(5);
  auto input = a.get<Id>(6);
  auto format = a.get<NumberFormat>(7);
  auto meta = a.get<CoreMeta>(8);
  auto name = name_arg(a, 9);
  refuse_f32(format, "NonStreamingConv1d");
  return add_layer(network->nnir, std::move(name),
                   layers::NonStreamingConv1d{input, std::move(weight.array), weight_precision(fp8),
                                              take(std::move(bias)), dilation, groups, stride},
                   std::move(meta));
}

// Here input is the first Python argument, yet StreamingConv1d is built in Conv1d's order (weight,
// precision, bias, dilation, input, groups); only the a.get indices follow the signature.
py::Ref add_streaming_conv1d(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_streaming_conv1d",
                                 {required("input"), required("weight"), required("fp8_weight"), required("bias"),
                                  required("dilation"), required("groups"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto weight = a.get<ArrayArg<3>>(1);
  auto fp8 = a.get<bool>(2);
  auto bias = a.get<OptArrayArg<1>>(3);
  auto dilation = a.get<std::size_t>(4);
  auto groups = a.get<std::size_t>(5);
  auto format = a.get<NumberFormat>(6);
  auto meta = a.get<CoreMeta>(7);
  auto name = name_arg(a, 8);
  refuse_f32(format, "StreamingConv1d");
  return add_layer(network->nnir, std::move(name),
                   layers::StreamingConv1d{std::move(weight.array), weight_precision(fp8), take(std::move(bias)),
                                           dilation, input, groups},
                   std::move(meta));
}

// weight and bias are each optional and each goes through take, so either can be left out
// independently of the other.
py::Ref add_layernorm(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_layernorm",
                                 {required("normalized_shape"), required("weight"), required("bias"),
                                  required("epsilon"), required("input"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto normalized_shape = a.get<py::NonTextList<std::size_t>>(0);
  auto weight = a.get<OptArrayArg<-1>>(1);
  auto bias = a.get<OptArrayArg<-1>>(2);
  auto epsilon = a.get<float>(3);
  auto input = a.get<Id>(4);
  auto format = a.get<NumberFormat>(5);
  auto meta = a.get<CoreMeta>(6);
  auto name = name_arg(a, 7);
  refuse_f32(format, "LayerNorm");
  // The shape is built from the list's iterator range, so an empty normalized_shape gives an empty
  // shape.
  return add_layer(network->nnir, std::move(name),
                   layers::LayerNorm{core::Shape(normalized_shape.values.begin(), normalized_shape.values.end()),
                                     take(std::move(weight)), take(std::move(bias)), epsilon, input},
                   std::move(meta));
}

// Same as add_layernorm but without a bias, so every index from epsilon on is one lower.
py::Ref add_rmsnorm(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_rmsnorm",
                                 {required("normalized_shape"), required("weight"), required("epsilon"),
                                  required("input"), required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto normalized_shape = a.get<py::NonTextList<std::size_t>>(0);
  auto weight = a.get<OptArrayArg<-1>>(1);
  auto epsilon = a.get<float>(2);
  auto input = a.get<Id>(3);
  auto format = a.get<NumberFormat>(4);
  auto meta = a.get<CoreMeta>(5);
  auto name = name_arg(a, 6);
  refuse_f32(format, "RMSNorm");
  return add_layer(network->nnir, std::move(name),
                   layers::RMSNorm{core::Shape(normalized_shape.values.begin(), normalized_shape.values.end()),
                                   take(std::move(weight)), epsilon, input},
                   std::move(meta));
}

// batchnorm and maxpool1d are the only layers here that skip refuse_f32. They accept FP32 and pass
// format.precision() into the layer, so FP32 becomes ActivationPrecision::F32 and BF16 becomes
// Bf16. mean, variance, gamma and beta are all required; the BatchNorm initialiser takes epsilon
// and input between variance and gamma.
py::Ref add_batchnorm(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_batchnorm",
                                 {required("input"), required("mean"), required("variance"), required("gamma"),
                                  required("beta"), required("epsilon"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto mean = a.get<ArrayArg<1>>(1);
  auto variance = a.get<ArrayArg<1>>(2);
  auto gamma = a.get<ArrayArg<1>>(3);
  auto beta = a.get<ArrayArg<1>>(4);
  auto epsilon = a.get<float>(5);
  auto format = a.get<NumberFormat>(6);
  auto meta = a.get<CoreMeta>(7);
  auto name = name_arg(a, 8);
  return add_layer(network->nnir, std::move(name),
                   layers::BatchNorm{std::move(mean.array), std::move(variance.array), epsilon, input,
                                     std::move(gamma.array), std::move(beta.array), format.precision()},
                   std::move(meta));
}

py::Ref add_maxpool1d(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_maxpool1d",
                                 {required("input"), required("kernel_size"), required("stride"), required("padding"),
                                  required("dilation"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto kernel_size = a.get<std::size_t>(1);
  auto stride = a.get<std::size_t>(2);
  auto padding = a.get<std::size_t>(3);
  auto dilation = a.get<std::size_t>(4);
  auto format = a.get<NumberFormat>(5);
  auto meta = a.get<CoreMeta>(6);
  auto name = name_arg(a, 7);
  // These checks raise ValueError before add_layer runs, so a refused call adds nothing to the
  // network; for example kernel_size=0 or stride=0 stops here.
  if (kernel_size < 1 || stride < 1 || dilation < 1)
    py::raise(PyExc_ValueError, "maxpool1d requires kernel_size, stride and dilation to be >= 1");
  // padding is a required argument, but only 0 passes, and its value is never stored in the layer.
  if (padding != 0) py::raise(PyExc_ValueError, "maxpool1d with padding != 0 is not supported");
  return add_layer(network->nnir, std::move(name),
                   layers::MaxPool1d{input, kernel_size, stride, dilation, format.precision()}, std::move(meta));
}

}  // namespace

// Appends the nine layer constructors in this order, each with its docstring from docs; no
// terminating null entry is pushed here.
void append_weighted_layer_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_linear>("add_linear", docs::add_linear));
  methods.push_back(py::method<&add_matmul>("add_matmul", docs::add_matmul));
  methods.push_back(py::method<&add_conv1d>("add_conv1d", docs::add_conv1d));
  methods.push_back(py::method<&add_non_streaming_conv1d>("add_non_streaming_conv1d", docs::add_non_streaming_conv1d));
  methods.push_back(py::method<&add_streaming_conv1d>("add_streaming_conv1d", docs::add_streaming_conv1d));
  methods.push_back(py::method<&add_layernorm>("add_layernorm", docs::add_layernorm));
  methods.push_back(py::method<&add_rmsnorm>("add_rmsnorm", docs::add_rmsnorm));
  methods.push_back(py::method<&add_batchnorm>("add_batchnorm", docs::add_batchnorm));
  methods.push_back(py::method<&add_maxpool1d>("add_maxpool1d", docs::add_maxpool1d));
}

}  // namespace quarn_compiler::nnir
