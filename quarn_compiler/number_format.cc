/*
 * Defines the Python NumberFormat type over a one-byte value: repr, int() and equality all read
 * that byte. The BF16 and FP32 class attributes are created once, together with the type.
 */
#include "quarn_compiler/number_format.h"

namespace quarn_compiler {
namespace {

std::uint8_t value_in(PyObject* self) { return py::value_of<NumberFormat>(self).value; }

py::Ref repr(PyObject* self) {
  // Any value other than FP32 prints as BF16.
  return py::to_python(value_in(self) == NumberFormat::FP32 ? "NumberFormat.FP32" : "NumberFormat.BF16");
}

py::Ref as_int(PyObject* self) { return py::to_python(std::uint64_t{value_in(self)}); }

// Integers (through the integer-index protocol) compare with the value,
// formats with each other; anything else is refused. No ordering.
py::Ref compare(PyObject* self, PyObject* other, int op) {
  // Ordering operators return NotImplemented, so <, > and the like raise TypeError unless the
  // other operand handles them.
  if (op != Py_EQ && op != Py_NE) return py::not_implemented();
  bool equal = false;
  try {
    equal = py::to_i64(other) == value_in(self);
  } catch (const py::Error&) {
    PyErr_Clear();
    // When the other operand is neither an integer nor a NumberFormat, this raises a conversion
    // error instead of answering False, so fmt == 'bf16' raises.
    if (!py::is_instance<NumberFormat>(other)) py::raise_conversion(other, "NumberFormat");
    equal = value_in(other) == value_in(self);
  }
  return py::to_python(op == Py_EQ ? equal : !equal);
}

}  // namespace

py::Ref NumberFormat::to_python(std::uint8_t value) { return py::wrap(NumberFormat{value}); }

}  // namespace quarn_compiler

namespace quarn_compiler::py {

PyTypeObject* PythonClass<NumberFormat>::create() {
  PyTypeObject* type = make_type<NumberFormat>({
      .name = "NumberFormat",
      .doc = "What format a floating point number is represented in.",
      .slots = {{Py_tp_repr, reinterpret_cast<void*>(&unary_entry<repr>)},
                {Py_tp_richcompare, reinterpret_cast<void*>(&compare_entry<compare>)},
                {Py_nb_int, reinterpret_cast<void*>(&unary_entry<as_int>)}},
  });
  // The members are made once, with the type.
  auto* as_object = reinterpret_cast<PyObject*>(type);
  // If either attribute fails to set, the pending Python error is thrown, so the type is returned
  // only once both members are set.
  if (PyObject_SetAttrString(as_object, "BF16", wrap_in(type, NumberFormat{NumberFormat::BF16}).get()) < 0 ||
      PyObject_SetAttrString(as_object, "FP32", wrap_in(type, NumberFormat{NumberFormat::FP32}).get()) < 0)
    throw_error();
  return type;
}

}  // namespace quarn_compiler::py
