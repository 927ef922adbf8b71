/*
 * Defines the Python class NNIR and the helpers its builder methods share. The class's method
 * table is filled once from the builder families, then a type is made whose construction gives an
 * empty network and whose str and repr both show the network's display text. A core Report turns
 * into a Python RuntimeError carrying its long form, add_layer sends core refusals down that path,
 * and refuse_f32 raises ValueError for the FP32 format.
 */
#include "quarn_compiler/nnir.h"

#include <fmt/format.h>

#include "quarn_compiler/nnir_builder.h"
#include "quarn_compiler/nnir_compile.h"

namespace quarn_compiler::nnir {

py::Ref NNIR::to_python() && { return py::wrap(std::move(*this)); }

py::Ref make_py_err(base::Report report) {
  py::Ref text = py::text(report.long_form());
  // PyObject_CallOneArg builds the exception instance with the text as its one argument, and
  // py::own takes over that new reference.
  return py::own(PyObject_CallOneArg(PyExc_RuntimeError, text.get()));
}

void raise_py_err(base::Report report) {
  py::Ref error = make_py_err(std::move(report));
  // The instance, not just the class, is set as the error, so Python sees the full report text;
  // the C++ throw then unwinds with the error already set.
  PyErr_SetObject(PyExc_RuntimeError, error.get());
  throw py::Error{};
}

py::Ref add_layer(core::NNIR& network, OptName name, core::Layer layer, CoreMeta meta) {
  base::Result<Id> id = network.add_layer(std::move(name), std::move(layer), std::move(meta));
  // raise_py_err does not return, so the dereference below runs only on success.
  if (!id) raise_py_err(std::move(id).error());
  return id_to_python(*id);
}

void refuse_f32(NumberFormat format, const char* layer_word) {
  // Any format other than FP32 passes without effect.
  if (format.value == NumberFormat::FP32)
    py::raise(PyExc_ValueError, fmt::format("{} does not support f32 precision", layer_word));
}

namespace {

// An empty network with a fresh generation; arguments are ignored.
py::Ref construct(PyTypeObject*, PyObject*, PyObject*) { return NNIR{}.to_python(); }

py::Ref text(PyObject* self) {
  py::Shared<NNIR> network(self);
  return py::to_python(network->nnir.display());
}

}  // namespace
}  // namespace quarn_compiler::nnir

namespace quarn_compiler::py {

PyTypeObject* PythonClass<nnir::NNIR>::create() {
  // Further entries (loading, transforming, compiling) join this table.
  static std::vector<PyMethodDef> methods;
  // The vector is static and filled only on the first call, so the pointer handed to the type
  // stays valid and later calls neither refill it nor add duplicates.
  if (methods.empty()) {
    nnir::append_graph_io_methods(methods);
    nnir::append_shape_layer_methods(methods);
    nnir::append_weighted_layer_methods(methods);
    nnir::append_sequence_layer_methods(methods);
    nnir::append_pointwise_layer_methods(methods);
    nnir::append_recurrent_layer_methods(methods);
    nnir::append_transform_methods(methods);
    nnir::append_onnx_methods(methods);
    nnir::append_compile_methods(methods);
    // The all-null entry ends the table, as CPython requires of a PyMethodDef array.
    methods.push_back({nullptr, nullptr, 0, nullptr});
  }
  // Str and repr share one slot function, so print() and repr() give the same text.
  return make_type<nnir::NNIR>({
      .name = "NNIR",
      .doc = nnir::docs::nnir_class,
      .methods = methods.data(),
      .slots = {{Py_tp_new, reinterpret_cast<void*>(&new_entry<nnir::construct>)},
                {Py_tp_str, reinterpret_cast<void*>(&unary_entry<nnir::text>)},
                {Py_tp_repr, reinterpret_cast<void*>(&unary_entry<nnir::text>)}},
  });
}

}  // namespace quarn_compiler::py
