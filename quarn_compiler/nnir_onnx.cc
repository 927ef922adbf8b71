// NNIR.from_onnx: a network read from an ONNX model file.
#include "quarn_compiler/nnir_builder.h"
#include "quarn_compiler/union_types.h"
#include "quarn_onnx/onnx.h"

namespace quarn_compiler::nnir {
namespace {

using py::optional;
using py::required;

// Docstring handed to the Python static method at registration. It spells out the accepted forms
// of `override_input_shapes`.
constexpr const char* from_onnx_doc =
    "from_onnx(onnx_path: str, override_input_shapes: Optional[Sequence[int] | Sequence[Sequence[int]]]) -> NNIR\n"
    "\n"
    "Load an ONNX model from a file and convert it to an NNIR graph\n"
    "\n"
    "Args:\n"
    "    onnx_path: The path to the ONNX file.\n"
    "    override_input_shapes: If the model has dynamic input shapes, fixed input shapes must be passed\n"
    "        here: a Sequence[int] for single-input models, or a Sequence[Sequence[int]] for multi-input\n"
    "        models (this also works for single-input models). When given, there must be a shape for\n"
    "        each model input.";

// Registered as a static method, so the first parameter is ignored and no existing network is
// locked. An absent or None `override_input_shapes` leaves `shapes` empty for the loader. A single
// shape and a list of shapes both end up as a vector of shapes.
py::Ref from_onnx(PyObject*, py::Args args) {
  static const py::Signature sig("NNIR", "from_onnx", {required("onnx_path"), optional("override_input_shapes")});
  py::Bound a = sig.bind(args);
  const std::string path = a.get<std::string>(0);
  std::optional<std::vector<std::vector<std::uint64_t>>> shapes;
  if (a.given(1) && a.object(1) != Py_None)
    shapes = a.get<union_types::ValueOrSequence<std::vector<std::uint64_t>>>(1).into_vec();
  // The path and the optional shapes go straight to the ONNX loader, which reports failure through
  // its Result.
  base::Result<core::NNIR> network = quarn_onnx::load_nnir(path, shapes);
  // A load failure is raised as a Python exception, and no NNIR object is created.
  if (!network) raise_py_err(std::move(network).error());
  // The loaded core network is moved into a new Python-side NNIR.
  return NNIR{*std::move(network)}.to_python();
}

}  // namespace

// Static method: Python calls it on the NNIR type itself, not on an instance.
void append_onnx_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(py::static_method<&from_onnx>("from_onnx", from_onnx_doc));
}

}  // namespace quarn_compiler::nnir
