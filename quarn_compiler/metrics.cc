/*
 * Defines the Python classes Metrics and CycleSummary as read-only views of core records. Each
 * attribute is a getset entry whose getter is a template instantiated per record field. The getter
 * reaches the wrapped value through py::Shared and converts the field into a new Python object on
 * every read. str() of either class prints the core record's own text form. to_python hands the
 * C++ value to py::wrap as an rvalue.
 */
#include "quarn_compiler/metrics.h"

namespace quarn_compiler {

// Because of the && qualifier, only an expiring value can be wrapped, so callers write
// std::move(x).to_python().
py::Ref Metrics::to_python() && { return py::wrap(std::move(*this)); }
py::Ref CycleSummary::to_python() && { return py::wrap(std::move(*this)); }

namespace {

using Figures = std::vector<std::uint64_t>;

// Every read converts afresh, so a list handed out is the caller's own.
template <auto Field>
py::Ref metrics_field(PyObject* self) {
  // Field is a pointer to a member of the core Metrics record. One instantiation exists per getset
  // entry below.
  py::Shared<Metrics> m(self);
  return py::to_python((m->metrics).*Field);
}

template <auto Field>
py::Ref instr_counts(PyObject* self) {
  py::Shared<Metrics> m(self);
  // The counts are copied element by element into a vector of 64-bit values. This fixes the
  // element type of the Python list whatever container counts is.
  const auto& counts = ((m->metrics).*Field).counts;
  return py::to_python(Figures(counts.begin(), counts.end()));
}

// Used by str() on Metrics.
py::Ref metrics_text(PyObject* self) {
  py::Shared<Metrics> m(self);
  return py::to_python(m->metrics.display());
}

template <auto Field>
py::Ref summary_field(PyObject* self) {
  py::Shared<CycleSummary> s(self);
  // Brace initialisation rejects narrowing, so a field that cannot widen losslessly to uint64
  // fails to compile instead of being truncated.
  return py::to_python(std::uint64_t{(s->summary).*Field});
}

py::Ref summary_text(PyObject* self) {
  py::Shared<CycleSummary> s(self);
  // str() on CycleSummary gives the record's alternate debug form.
  return py::to_python(s->summary.debug_alternate());
}

// No setter is given, so Python raises AttributeError on any assignment to these attributes. G is
// a getter body that getter_entry turns into the C callback.
template <py::GetterBody G>
PyGetSetDef read_only(const char* name, const char* doc) {
  return {name, &py::getter_entry<G>, nullptr, doc, nullptr};
}

}  // namespace
}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<Metrics>::create() {
  using M = quarn2_compiler_core::metrics::Metrics<quarn2_compiler_core::metrics::Bytes>;
  // The table is static because the type keeps pointing at it after create returns, and the
  // all-null entry ends it. The Python names tensor_ram_depth, weight_store_depth and
  // clamp_store_depth read the record's *_total fields, not fields with those names.
  static PyGetSetDef getset[] = {
      read_only<&metrics_field<&M::tensor_ram_used>>("tensor_ram_used", "Tensor ram used by the program on each core"),
      read_only<&metrics_field<&M::weight_store_used>>("weight_store_used",
                                                       "Amount of weight store used by the program on each core"),
      read_only<&metrics_field<&M::clamp_store_used>>("clamp_store_used",
                                                      "Amount of clamp store used by the program on each core"),
      read_only<&instr_counts<&M::num_instrs>>("num_instrs", "Number of instructions on each core"),
      read_only<&metrics_field<&M::output_bytes>>("output_bytes",
                                                  "Number of bytes output per-inference for each model"),
      read_only<&metrics_field<&M::input_bytes>>("input_bytes", "Number of bytes input per-inference for each model"),
      read_only<&metrics_field<&M::model_names>>("model_names", "The name of each model if specified"),
      read_only<&metrics_field<&M::tensor_ram_total>>("tensor_ram_depth",
                                                      "Total amount of tensor ram available on each core"),
      read_only<&metrics_field<&M::weight_store_total>>("weight_store_depth",
                                                        "Total amount of weight store available on each core"),
      read_only<&metrics_field<&M::clamp_store_total>>("clamp_store_depth",
                                                       "Total amount of clamp store available on each core"),
      read_only<&instr_counts<&M::num_micro_instructions>>("num_micro_instructions",
                                                           "Number of micro instructions on each core"),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Apart from the getters, the only behaviour added here is the str slot.
  return make_type<Metrics>({
      .name = "Metrics",
      .doc = nullptr,
      .getset = getset,
      .slots = {{Py_tp_str, reinterpret_cast<void*>(&unary_entry<metrics_text>)}},
  });
}

PyTypeObject* PythonClass<CycleSummary>::create() {
  using S = quarn2_compiler_core::hw::vm::CycleSummary;
  // Every figure is read through summary_field, so each one reaches Python as an unsigned 64-bit
  // int.
  static PyGetSetDef getset[] = {
      read_only<&summary_field<&S::precompute>>(
          "precompute",
          "The number of cycles of computation that can be performed before any input is received.\n"
          "For example, computation involving data from previous timesteps."),
      read_only<&summary_field<&S::last_input>>(
          "last_input",
          "The number of cycles between the first input cycle (exclusive) and the last input cycle (inclusive)."),
      read_only<&summary_field<&S::first_output>>(
          "first_output",
          "The number of cycles between the first input cycle (exclusive) and the first output cycle (inclusive)."),
      read_only<&summary_field<&S::last_output>>(
          "last_output",
          "The number of cycles between the first input cycle (exclusive) and the last output cycle (inclusive)."),
      read_only<&summary_field<&S::last_cycle>>(
          "last_cycle",
          "The number of cycles between the first input cycle (exclusive) and the last cycle (inclusive).\n"
          "This may be after the last output cycle, as some work for the next timestep can be done\n"
          "before the next set of inputs arrives."),
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // Built the same way as Metrics, with the str slot pointing at summary_text.
  return make_type<CycleSummary>({
      .name = "CycleSummary",
      .doc = nullptr,
      .getset = getset,
      .slots = {{Py_tp_str, reinterpret_cast<void*>(&unary_entry<summary_text>)}},
  });
}

}  // namespace quarn_compiler::py
