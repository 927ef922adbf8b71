#include "quarn_compiler/id.h"

namespace quarn_compiler {

py::Ref id_to_python(ml_graph::Id id) { return py::wrap(id); }

}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<ml_graph::Id>::create() {
  // No slots: identity comparison and hashing are the interpreter's
  // defaults, and calling the class is refused.
  return make_type<ml_graph::Id>({.name = "Id", .doc = "The index of a node in a [`Graph`]"});
}

}  // namespace quarn_compiler::py
