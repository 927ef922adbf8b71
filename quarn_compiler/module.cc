// The extension module: its initialisation registers the classes and the
// exceptions in a fixed order.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "quarn_compiler/config.h"
#include "quarn_compiler/exceptions.h"
#include "quarn_compiler/metrics.h"
#include "quarn_compiler/nnir.h"
#include "quarn_compiler/node_meta.h"
#include "quarn_compiler/number_format.h"
#include "quarn_compiler/program.h"
#include "quarn_compiler/program_builder.h"
#include "quarn_compiler/vm.h"
#include "quarn_compiler/py/error.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {
namespace {

template <class T>
PyObject* class_type() {
  return reinterpret_cast<PyObject*>(py::type_object<T>());
}

struct Registration {
  const char* name;
  PyObject* (*type)();  // creates the type on first call
};

// The registration order is part of the module's interface (it is the order
// of `__all__`): VM, Program, Config, Metrics, CycleSummary, NNIR, NodeMeta,
// ProgramBuilder, NumberFormat, AllocationError, SaveError, LoadError. A class
// is added by one line in its place.
const Registration kRegistrations[] = {
    {"VM", &class_type<VM>},
    {"Program", &class_type<Program>},
    {"Config", &class_type<Config>},
    {"Metrics", &class_type<Metrics>},
    {"CycleSummary", &class_type<CycleSummary>},
    {"NNIR", &class_type<nnir::NNIR>},
    {"NodeMeta", &class_type<nnir::NodeMeta>},
    {"ProgramBuilder", &class_type<ProgramBuilder>},
    {"NumberFormat", &class_type<NumberFormat>},
    {"AllocationError", &allocation_error_type},
    {"SaveError", &save_error_type},
    {"LoadError", &load_error_type},
};

// Makes sure the type exists, appends its name to `__all__` (made empty by
// the first registration), then sets the attribute.
void register_one(PyObject* module, const Registration& r) {
  PyObject* type = r.type();
  py::Ref all = py::Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error();
    PyErr_Clear();
    all = py::own(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) py::throw_error();
  }
  py::Ref name = py::text(r.name);
  if (PyList_Append(all.get(), name.get()) < 0) py::throw_error();
  if (PyObject_SetAttr(module, name.get(), type) < 0) py::throw_error();
}

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "quarn_compiler",
    .m_doc = "",  // an empty docstring, not an absent one
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace
}  // namespace quarn_compiler

PyMODINIT_FUNC PyInit_quarn_compiler() {
  using namespace quarn_compiler;
  return py::guard<PyObject*>(nullptr, [] {
    py::Ref module = py::own(PyModule_Create(&module_def));
    for (const Registration& r : kRegistrations) register_one(module.get(), r);
    return module.release();
  });
}
