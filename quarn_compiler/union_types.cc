/*
 * Formats the pending Python exception as type name and message, clearing it, or "unknown error"
 * when none is pending.
 */
#include "quarn_compiler/union_types.h"

namespace quarn_compiler::union_types {

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing makes the value an exception instance, so its type name and text can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  py::Ref owned_type = py::Ref::steal(type), owned_value = py::Ref::steal(value), owned_tb = py::Ref::steal(traceback);
  if (!owned_value) return "unknown error";
  return fmt::format("{}: {}", py::type_name(owned_value.get()), py::exception_text(owned_value.get()));
}

}  // namespace quarn_compiler::union_types
