// Whole-network transformations of the Python NNIR class.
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

}  // namespace

void append_transform_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::method<&streaming_transform>("streaming_transform", streaming_transform_doc));
}

}  // namespace quarn_compiler::nnir
