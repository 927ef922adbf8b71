/*
 * Creates the module's exception classes on demand. Each accessor keeps its type in its own
 * function-local static and passes that slot to a shared helper. The helper builds a class derived
 * from Exception on the first call and returns the stored object on every later call.
 */
#include "quarn_compiler/exceptions.h"

#include "base/stop.h"

namespace quarn_compiler {
namespace {

PyObject* exception_type(PyObject*& slot, const char* qualified_name, const char* doc) {
  if (slot == nullptr) {
    slot = PyErr_NewExceptionWithDoc(qualified_name, doc, PyExc_Exception, nullptr);
    // A class that cannot be created cannot be recovered from here. The Python error is cleared
    // and the process stops instead of returning null.
    if (slot == nullptr) {
      PyErr_Clear();
      base::stop("Failed to initialize new exception type.");
    }
  }
  return slot;
}

}  // namespace

PyObject* allocation_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "quarn_compiler.AllocationError",
                        "Failed to allocate memory during compilation.\n"
                        "\n"
                        "    This can happen if a model requires more space to store weights/activations,\n"
                        "    etc. than is available for the accelerator configuration.");
}

PyObject* save_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "quarn_compiler.SaveError", "Failed to save program.");
}

PyObject* load_error_type() {
  static PyObject* type = nullptr;
  return exception_type(type, "quarn_compiler.LoadError", "Failed to load program.");
}

}  // namespace quarn_compiler
