// The read-only result classes `Metrics` (static resource figures of a
// program) and `CycleSummary` (the cycles of one inference).
#pragma once

#include "quarn2_compiler_core/hw/vm/cycle_summary.h"
#include "quarn2_compiler_core/metrics.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

struct Metrics {
  quarn2_compiler_core::metrics::Metrics<quarn2_compiler_core::metrics::Bytes> metrics;

  // A new Python Metrics holding the record unchanged.
  py::Ref to_python() &&;
};

struct CycleSummary {
  quarn2_compiler_core::hw::vm::CycleSummary summary;

  py::Ref to_python() &&;
};

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<Metrics> {
  static PyTypeObject* create();
};
template <>
struct PythonClass<CycleSummary> {
  static PyTypeObject* create();
};
}  // namespace quarn_compiler::py
