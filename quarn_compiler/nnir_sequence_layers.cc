// Layers along a sequence or time axis: scans over a step network, sequence
// buffers and their indexing, and dropped timesteps.
#include "quarn_compiler/nnir_builder.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Builds a Scan over another NNIR used as the step body. Nothing here checks that the number of
// axes matches the number of inputs or states.
py::Ref add_scan(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_scan",
                                 {required("inputs"), required("body"), required("initial_states"),
                                  required("input_axes"), required("output_axes"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto inputs = a.get<py::NonTextList<Id>>(0);
  // Read-only for the call: the network itself is refused here, as it is
  // already held for writing.
  auto body = a.get<py::Shared<NNIR>>(1);
  auto states = a.get<py::NonTextList<ArrayArg<-1>>>(2);
  auto input_axes = a.get<py::NonTextList<std::size_t>>(3);
  auto output_axes = a.get<py::NonTextList<std::size_t>>(4);
  auto meta = a.get<CoreMeta>(5);
  auto name = name_arg(a, 6);
  layers::Scan scan;
  scan.inputs = std::move(inputs.values);
  // The body's core network is taken while the shared hold on it lasts, which ends when the call
  // returns.
  scan.body = body->nnir;
  // Initial states keep the order in which they were given and may be of any rank.
  for (ArrayArg<-1>& s : states.values) scan.initial_states.push_back(std::move(s.array));
  scan.input_axes = std::move(input_axes.values);
  scan.output_axes = std::move(output_axes.values);
  return add_layer(network->nnir, std::move(name), std::move(scan), std::move(meta));
}

// Carries no number format, so the layer stores no precision.
py::Ref add_scan_index(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_scan_index",
                                 {required("input"), required("index"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  // The index is any non-negative integer that converts to size_t, and it is not checked against
  // the input here.
  auto index = a.get<std::size_t>(1);
  auto meta = a.get<CoreMeta>(2);
  auto name = name_arg(a, 3);
  return add_layer(network->nnir, std::move(name), layers::ScanIndex{input, index}, std::move(meta));
}

// `initial_value` is the sixth, optional argument, and leaving it out gives a buffer with no
// initial value.
py::Ref add_seq_buffer(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_seq_buffer",
                                 {required("input"), required("size"), required("number_format"), required("meta"),
                                  optional("name"), optional("initial_value")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto size = a.get<std::size_t>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  auto initial_value = a.get_or<OptArrayArg<-1>>(5, std::nullopt);
  // `take` unwraps the optional array before it is stored in the SeqBuffer.
  return add_layer(network->nnir, std::move(name),
                   layers::SeqBuffer{input, size, take(std::move(initial_value)), format.precision()},
                   std::move(meta));
}

// Stores the input, a size_t index and the format's precision, and does no bounds check here.
py::Ref add_seq_index(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_seq_index",
                                 {required("input"), required("index"), required("number_format"), required("meta"),
                                  optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto index = a.get<std::size_t>(1);
  auto format = a.get<NumberFormat>(2);
  auto meta = a.get<CoreMeta>(3);
  auto name = name_arg(a, 4);
  return add_layer(network->nnir, std::move(name), layers::SeqIndex{input, index, format.precision()},
                   std::move(meta));
}

// Drops `num_timesteps` along `axis`. Neither value is checked against the input's shape here.
py::Ref add_timestep_drop(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "add_timestep_drop",
                                 {required("input"), required("num_timesteps"), required("axis"),
                                  required("number_format"), required("meta"), optional("name")});
  py::Exclusive<NNIR> network(self);
  py::Bound a = sig.bind(args);
  auto input = a.get<Id>(0);
  auto num_timesteps = a.get<std::size_t>(1);
  auto axis = a.get<std::size_t>(2);
  auto format = a.get<NumberFormat>(3);
  auto meta = a.get<CoreMeta>(4);
  auto name = name_arg(a, 5);
  return add_layer(network->nnir, std::move(name),
                   layers::DropTimesteps{input, num_timesteps, axis, format.precision()}, std::move(meta));
}

}  // namespace

// Registers the five sequence methods with their docstrings.
void append_sequence_layer_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&add_scan>("add_scan", docs::add_scan));
  methods.push_back(py::method<&add_scan_index>("add_scan_index", docs::add_scan_index));
  methods.push_back(py::method<&add_seq_buffer>("add_seq_buffer", docs::add_seq_buffer));
  methods.push_back(py::method<&add_seq_index>("add_seq_index", docs::add_seq_index));
  methods.push_back(py::method<&add_timestep_drop>("add_timestep_drop", docs::add_timestep_drop));
}

}  // namespace quarn_compiler::nnir
