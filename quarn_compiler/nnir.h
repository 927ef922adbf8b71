// The Python network builder class `NNIR`: it owns one core network and
// appends one checked node per builder call.
#pragma once

#include "base/report.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler::nnir {

struct NNIR {
  quarn2_compiler_core::nnir::NNIR nnir;

  // A new Python NNIR owning this network.
  py::Ref to_python() &&;
};

// The Python RuntimeError that carries a core error report: its message is
// the report's long form (the message, then "Caused by:" and the causes).
py::Ref make_py_err(base::Report report);
// Sets make_py_err's exception and unwinds.
[[noreturn]] void raise_py_err(base::Report report);

}  // namespace quarn_compiler::nnir

namespace quarn_compiler::py {
template <>
struct PythonClass<nnir::NNIR> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
