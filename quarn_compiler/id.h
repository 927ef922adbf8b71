// The Python handle of a graph node id. The class `Id` has no constructor,
// methods or attributes of its own: Python code keeps the objects and passes
// them back, and the module reads the generation and index out again. The
// class is made when it is first needed and is not a module attribute.
#pragma once

#include "ml_graph/id.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

// A new Python `Id` object holding the id.
py::Ref id_to_python(ml_graph::Id id);

}  // namespace quarn_compiler

namespace quarn_compiler::py {

template <>
struct PythonClass<ml_graph::Id> {
  static PyTypeObject* create();
};

// Only `Id` objects; the generation and index are copied out.
template <>
struct From<ml_graph::Id> {
  static ml_graph::Id convert(PyObject* o) {
    if (!is_instance<ml_graph::Id>(o)) raise_not_instance<ml_graph::Id>(o);
    return value_of<ml_graph::Id>(o);
  }
};

inline Ref to_python(ml_graph::Id id) { return quarn_compiler::id_to_python(id); }

}  // namespace quarn_compiler::py
