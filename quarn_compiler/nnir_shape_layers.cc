// Layers that rearrange, cut, join or sum tensors.
#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Converts a Python list of sizes into a core Shape, keeping the order. It is shared by reshape
// and broadcast.
core::Shape shape_of(const py::NonTextList<std::size_t>& list) { return {list.values.begin(), list.values.end()}; }

// The target shape is stored as given. Its element count is not compared with the input's here.
py::Ref add_reshape(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_reshape",
                                 {required("input"), required("shape"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto shape = a.get<py::NonTextList<std::size_t>>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  return add_layer(network->nnir, std::move(name), layers::Reshape{input, shape_of(shape), format.precision()},
                   std::move(meta));
}

py::Ref add_squeeze(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_squeeze",
                                 {required("input"), required("dim"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  // `dim` may be None, which is stored as an empty optional.
  auto dim = a.get<std::optional<std::size_t>>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  return add_layer(network->nnir, std::move(name), layers::Squeeze{input, dim, format.precision()}, std::move(meta));
}

py::Ref add_unsqueeze(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_unsqueeze",
                                 {required("input"), required("dim"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  // Unlike squeeze, `dim` is required and must be a non-negative integer.
  auto dim = a.get<std::size_t>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  return add_layer(network->nnir, std::move(name), layers::Unsqueeze{input, dim, format.precision()},
                   std::move(meta));
}

// Records the two dimensions to exchange. Their order and range are not checked here.
py::Ref add_transpose(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_transpose",
                                 {required("input"), required("dim_0"), required("dim_1"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto dim_0 = a.get<std::size_t>(1);
  auto dim_1 = a.get<std::size_t>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  return add_layer(network->nnir, std::move(name), layers::Transpose{input, dim_0, dim_1, format.precision()},
                   std::move(meta));
}

// A single-axis slice. For example, begin 2, end 5 and axis 1 become a Slice{2, 5} range on axis
// 1, and begin is not compared with end here.
py::Ref add_slice(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_slice",
                                 {required("input"), required("begin"), required("end"), required("axis"),
                                  required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto begin = a.get<std::size_t>(1);
  auto end = a.get<std::size_t>(2);
  auto axis = a.get<std::size_t>(3);
  auto format = a.get<NumberFormat>(4);
  auto meta = a.get<CoreMeta>(5);
  auto name = name_arg(a, 6);
  // The bounds are wrapped in the Slice alternative of SliceIndex.
  core::SliceIndex range{core::SliceIndex::Slice{begin, end}};
  return add_layer(network->nnir, std::move(name), layers::Slice{input, range, axis, format.precision()},
                   std::move(meta));
}

// The target shape is stored through `shape_of` without checking it against the input.
py::Ref add_broadcast(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_broadcast",
                                 {required("input"), required("shape"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto shape = a.get<py::NonTextList<std::size_t>>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  return add_layer(network->nnir, std::move(name), layers::Broadcast{input, shape_of(shape), format.precision()},
                   std::move(meta));
}

py::Ref add_concat(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_concat",
                                 {required("inputs"), required("dimension"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  // Taken as a raw list so the items can be converted one at a time below.
  auto list = a.get<py::ListArg>(0);
  auto dimension = a.get<std::size_t>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  // The items are read last, and a non-Id item raises its own conversion
  // error, without the argument's name.
  std::vector<Id> inputs;
  // An empty list gives an empty input vector, which is passed on unchanged.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.list.get()); ++i) {
    // The borrowed list item is wrapped in a Ref that owns its own reference while it is
    // converted.
    py::Ref item = py::Ref::borrow(PyList_GET_ITEM(list.list.get(), i));
    inputs.push_back(py::from_python<Id>(item.get()));
  }
  return add_layer(network->nnir, std::move(name), layers::Concat{std::move(inputs), dimension, format.precision()},
                   std::move(meta));
}

// Unlike the other shape layers, ReduceSum refuses single precision and stores no precision in the
// layer. `keepdim` is required here.
py::Ref add_reducesum(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_reducesum",
                                 {required("input"), required("axis"), required("keepdim"), required("number_format"),
                                  required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto axis = a.get<std::size_t>(1);
  auto keepdim = a.get<bool>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  refuse_f32(format, "ReduceSum");
  return add_layer(network->nnir, std::move(name), layers::ReduceSum{input, axis, keepdim}, std::move(meta));
}

}  // namespace

// Registers the eight shape methods with their docstrings.
void append_shape_layer_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_reshape>("add_reshape", docs::add_reshape));
  methods.push_back(py::method<&add_squeeze>("add_squeeze", docs::add_squeeze));
  methods.push_back(py::method<&add_unsqueeze>("add_unsqueeze", docs::add_unsqueeze));
  methods.push_back(py::method<&add_transpose>("add_transpose", docs::add_transpose));
  methods.push_back(py::method<&add_slice>("add_slice", docs::add_slice));
  methods.push_back(py::method<&add_broadcast>("add_broadcast", docs::add_broadcast));
  methods.push_back(py::method<&add_concat>("add_concat", docs::add_concat));
  methods.push_back(py::method<&add_reducesum>("add_reducesum", docs::add_reducesum));
}

}  // namespace quarn_compiler::nnir
