// Python errors inside the module's C++ code, and the guard that every entry
// point called by the interpreter runs its body in.
//
// Inside the module a Python error travels as the C++ exception `Error`: the
// Python exception is set in the interpreter, and `Error` unwinds to the entry
// point, where `guard` returns the failure value the interpreter expects. Any
// other C++ exception is turned into a Python exception by `guard` too, so
// none ever reaches the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "quarn_compiler/py/ref.h"

namespace quarn_compiler::py {

// A Python exception is set; the current call must return its failure value.
struct Error {};

// Unwinds with the Python exception that is already set.
[[noreturn]] void throw_error();
// Sets a Python exception of `type` with `message` and unwinds.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Sets the panic exception for a stop met inside a call.
void set_panic(std::string_view message);

// Unwinds when a C API call reported failure with a null result.
inline PyObject* check(PyObject* o) {
  if (o == nullptr) throw_error();
  return o;
}
// The new reference returned by a C API call, or unwinds on null.
inline Ref own(PyObject* o) { return Ref::steal(check(o)); }

// The panic exception: what a broken invariant inside a call raises. It
// derives from BaseException so that `except Exception` does not swallow
// it; it is made on first use and is not a module attribute.
PyObject* panic_type();

// A new Python text from UTF-8 bytes; malformed bytes become U+FFFD.
Ref text(std::string_view utf8);

// `__name__` of the object's type (the type name without its module).
std::string type_name(PyObject* o);
// str() of an exception value, or a stand-in when that fails.
std::string exception_text(PyObject* value);

// The refusal of a failed type test: "'{}' object cannot be converted to '{}'".
[[noreturn]] void raise_conversion(PyObject* offered, std::string_view expected);

// Turns the Python exception set by a failed conversion of parameter `name`
// into the argument error users see: a TypeError becomes a new TypeError
// "argument '{name}': {text}" that keeps the original's cause; any other
// exception stays as it is.
void prefix_argument_error(std::string_view name);

// Sets the Python exception for a C++ exception caught at an entry point.
void set_from_current_exception();

// Runs the body of an entry point. Returns its result, or `failure` with a
// Python exception set when it unwound.
template <class R, class F>
R guard(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_from_current_exception();
    return failure;
  }
}

}  // namespace quarn_compiler::py
