// Model inputs, model outputs and constants. Inputs and outputs are appended
// with the graph's own add_node (no shape inference) and numbered in the
// order in which they are registered in the graph's input and output sets.
#include <fmt/format.h>

#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Steps run in a fixed order: convert every argument, reject a shape whose element count cannot be
// counted, take the next input index, append the node, register it as an input, then record its
// metadata. A rejected shape raises before anything is added, so the graph and its metadata are
// left unchanged.
py::Ref add_input(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_input",
                                 {required("dim"), required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto dim = a.get<py::NonTextList<std::size_t>>(0);
  auto format = a.get<NumberFormat>(1);
  auto meta = a.get<CoreMeta>(2);
  auto name = name_arg(a, 3);

  core::NNIR& nn = network->nnir;
  const ActivationPrecision precision = format.precision();
  core::Shape shape(dim.values.begin(), dim.values.end());
  // `checked_size_of` is falsy when the product of the dimensions cannot be counted, for example a
  // shape such as [2**40, 2**40] with a 64-bit size_t, and the ValueError text shows the shape.
  if (!nd::checked_size_of(shape))
    py::raise(PyExc_ValueError, fmt::format("shape {} has more elements than can be counted", nd::shape_text(shape)));
  // Counted over the input set, which set_input may also have grown.
  const std::size_t index = nn.graph.inputs.size();
  // With two inputs already registered, the new Input layer gets index 2. `shape` is passed here
  // as an lvalue and is moved only further down, after the node has its own copy.
  Id id = nn.graph.add_node(core::Node{std::move(name), layers::Input{index, precision}, shape, std::move(meta)});
  // The node must already exist, so registration comes after `add_node`.
  nn.graph.set_input(id);
  // `inputs_metadata` starts out empty-optional and is created on the first added input. From then
  // on it gains one entry per `add_input` call.
  if (!nn.inputs_metadata) nn.inputs_metadata.emplace();
  // The entry holds the same shape and precision as the Input layer, with its second field left
  // empty.
  nn.inputs_metadata->push_back(core::IOMetadata{std::move(shape), std::nullopt, precision});
  return id_to_python(id);
}

// Marks a node that already exists as a graph input and returns None. Unlike `add_input`, it adds
// no Input layer and no `inputs_metadata` entry, so the input set can hold more entries than the
// metadata list.
py::Ref set_input(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "set_input", {required("node")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto node = a.get<Id>(0);
  network->nnir.graph.set_input(node);
  return py::none();
}

// The constant's shape is read from the array before the array is moved into the Constant layer,
// so the layer always records the array's own shape.
py::Ref add_constant(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_constant", {required("array"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto array = a.get<ArrayArg<-1>>(0);
  auto meta = a.get<CoreMeta>(1);
  auto name = name_arg(a, 2);
  core::Shape shape = array.array.shape();
  return add_layer(network->nnir, std::move(name), layers::Constant{std::move(array.array), std::move(shape)},
                   std::move(meta));
}

// Stores a one-element scalar array together with the requested shape, without expanding it. For
// value 0.5 and shape [2, 3], the layer holds a scalar 0.5 and Shape (2, 3). Unlike `add_input`,
// this shape gets no element-count check.
py::Ref add_constant_from_value(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_constant_from_value",
                                 {required("value"), required("shape"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto value = a.get<float>(0);
  auto shape = a.get<py::NonTextList<std::size_t>>(1);
  auto meta = a.get<CoreMeta>(2);
  auto name = name_arg(a, 3);
  return add_layer(network->nnir, std::move(name),
                   layers::Constant{core::Array::scalar(value), core::Shape(shape.values.begin(), shape.values.end())},
                   std::move(meta));
}

// The network's own `add_output` does the work and returns a Result. On failure its error becomes
// a Python exception, and on success the Id it carries is returned to Python.
py::Ref add_output_from(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_output_from",
                                 {required("node"), required("number_format"), required("meta")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto node = a.get<Id>(0);
  auto format = a.get<NumberFormat>(1);
  auto meta = a.get<CoreMeta>(2);

  base::Result<Id> id = network->nnir.add_output(node, format.precision(), std::move(meta));
  if (!id) raise_py_err(std::move(id).error());
  return id_to_python(*id);
}

}  // namespace

// Appends the five Python methods, each paired with its docstring, to the caller's method table.
void append_graph_io_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_input>("add_input", docs::add_input));
  methods.push_back(py::method<&set_input>("set_input", docs::set_input));
  methods.push_back(py::method<&add_constant>("add_constant", docs::add_constant));
  methods.push_back(py::method<&add_constant_from_value>("add_constant_from_value", docs::add_constant_from_value));
  methods.push_back(py::method<&add_output_from>("add_output_from", docs::add_output_from));
}

}  // namespace quarn_compiler::nnir
