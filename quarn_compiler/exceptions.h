// The module's exception classes, each derived from Exception and created
// on first need.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace quarn_compiler {

PyObject* allocation_error_type();
PyObject* save_error_type();
PyObject* load_error_type();

}  // namespace quarn_compiler
