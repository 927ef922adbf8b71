// Whole-network transformations of the Python NNIR class.
#include <cstdio>

#include "quarn_compiler/nnir_builder.h"
#include "quarn_compiler/union_types.h"

namespace quarn_compiler::nnir {
namespace {

using py::required;

constexpr const char* streaming_transform_doc =
    "streaming_transform(streaming_axes: int | Sequence[int]) -> (NNIR, int | Tuple[int, ...])\n"
    "\n"
    "Performs the streaming transform, converting the NNIR to a streaming model\n"
    "\n"
    "Args:\n"
    "    streaming_axes: The dimensions over which the inputs are split into timesteps. An int for\n"
    "        single-input models, or a sequence of ints for multi-input models (this also works for\n"
    "        single-input models). One axis must be given for each model input.\n"
    "\n"
    "Returns:\n"
    "    The transformed NNIR graph, and the output streaming axis or axes: an int for single-output\n"
    "    models, or a tuple of ints for multi-output models.";

// Returns (new NNIR, output axis or tuple of axes); the network itself is
// only read and stays as it was, whatever fails.
py::Ref streaming_transform(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "streaming_transform", {required("streaming_axes")});
  py::Shared<NNIR> network(self);
  py::Bound a = sig.bind(args);
  std::vector<std::size_t> axes = std::move(a.get<union_types::ValueOrSequence<std::size_t>>(0)).into_vec();

  auto result = network->nnir.streaming_transform(axes);
  if (!result) raise_py_err(std::move(result).error());
  auto [streamed, output_axes] = *std::move(result);

  py::Ref net = NNIR{std::move(streamed)}.to_python();
  py::Ref out_axes = union_types::ValueOrTuple<std::size_t>::from_vec(std::move(output_axes)).to_python();
  return py::own(PyTuple_Pack(2, net.get(), out_axes.get()));
}

constexpr const char* split_convs_doc =
    "split_convs() -> NNIR\n"
    "\n"
    "Deprecated: convolutions are split when the network is compiled. Prints a notice and returns a\n"
    "copy of this network.";

constexpr const char* unweave_doc =
    "unweave() -> NNIR\n"
    "\n"
    "Deprecated: the network is unweaved when it is compiled. Prints a notice and returns a copy of\n"
    "this network.";

// What compilation now does by itself: the call says so on the process's
// standard error (every time, not through Python's warnings) and returns an
// exact copy, under the same generation so the caller's ids stay valid.
py::Ref deprecated_copy(PyObject* self, py::Args args, const py::Signature& sig, const char* notice) {
  py::Shared<NNIR> network(self);
  sig.bind(args);
  std::fputs(notice, stderr);
  std::fflush(stderr);
  return NNIR{network->nnir}.to_python();
}

py::Ref split_convs(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "split_convs", {});
  return deprecated_copy(self, args, sig,
                         "deprecation warning: `split_convs` is now performed automatically \u2014 explicitly "
                         "calling it is now a noop and is deprecated\n");
}

py::Ref unweave(PyObject* self, py::Args args) {
  static const py::Signature sig("NNIR", "unweave", {});
  return deprecated_copy(self, args, sig,
                         "deprecation warning: `unweave` is now performed automatically \u2014 explicitly calling "
                         "it is now a noop and is deprecated\n");
}

}  // namespace

void append_transform_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&streaming_transform>("streaming_transform", streaming_transform_doc));
  methods.push_back(py::method<&split_convs>("split_convs", split_convs_doc));
  methods.push_back(py::method<&unweave>("unweave", unweave_doc));
}

}  // namespace quarn_compiler::nnir
