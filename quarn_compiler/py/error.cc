/*
 * Raising a Python exception and unwinding with the C++ `Error`, the lazily made panic type, type
 * names and exception texts for messages, the parameter prefix on a failed argument conversion,
 * and the mapping of a caught C++ exception to a Python one at an entry point. `raise` and
 * `throw_error` set the interpreter's exception before throwing, so an `Error` that reaches
 * `set_from_current_exception` already carries its Python exception. Other C++ exceptions become
 * MemoryError or the panic type there.
 */
#include "quarn_compiler/py/error.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>

namespace quarn_compiler::py {

void throw_error() {
  // An `Error` must never unwind without an exception set, or the entry point would return its
  // failure value with nothing set; a SystemError fills that gap.
  if (PyErr_Occurred() == nullptr)
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
  throw Error{};
}

void raise(PyObject* type, std::string_view message) {
  // `text` goes through `own`, so a failed decode unwinds from here with the decoding error set.
  Ref value = text(message);
  if (value) PyErr_SetObject(type, value.get());
  throw Error{};
}

PyObject* panic_type() {
  // Stays null when creation fails, so the next call tries again.
  static PyObject* type = nullptr;  // kept for the life of the process
  if (type == nullptr) {
    // The dotted name makes `__module__` "quarn_compiler" and `__name__` "InternalPanic"; the
    // BaseException base keeps `except Exception` from catching it.
    type = PyErr_NewExceptionWithDoc(
        "quarn_compiler.InternalPanic",
        "An internal invariant of the compiler was broken during a call.\n\n"
        "The message names the broken invariant. The call has no result; the module stays usable.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_panic(std::string_view message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // its creation failed and set that error
  // "replace" turns malformed bytes in a C++ message into U+FFFD, so a message with bad bytes
  // still reaches the user.
  Ref value = Ref::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (value) PyErr_SetObject(type, value.get());
}

Ref text(std::string_view utf8) {
  return own(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

std::string type_name(PyObject* o) {
  // Example: "numpy.ndarray" gives "ndarray"; a builtin such as "int" has no dot and is kept
  // whole.
  std::string_view full = Py_TYPE(o)->tp_name;
  auto dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

std::string exception_text(PyObject* value) {
  // Both str() and the UTF-8 encoding can fail (a lone surrogate cannot be encoded); either
  // failure is cleared and the fallback text is returned.
  Ref s = Ref::steal(PyObject_Str(value));
  if (s) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
  }
  PyErr_Clear();
  return fmt::format("<unprintable {} object>", type_name(value));
}

void raise_conversion(PyObject* offered, std::string_view expected) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", type_name(offered), expected));
}

void prefix_argument_error(std::string_view name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // An exact comparison: only TypeError itself is rewritten, so an OverflowError passes on
  // unchanged.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalising makes `value` an exception instance, which str() and `PyException_GetCause` need.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  std::string message = fmt::format("argument '{}': {}", name, exception_text(owned_value.get()));
  // For example, the ValueError that a failing `__index__` set as its TypeError's cause stays
  // attached to the new error.
  Ref cause = owned_value ? Ref::steal(PyException_GetCause(owned_value.get())) : Ref();
  Ref message_text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  // When building the new message or exception fails, that failure is the exception left set.
  if (!message_text) return;
  Ref replacement = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message_text.get()));
  if (!replacement) return;
  // `PyException_SetCause` steals its reference, hence the release.
  if (cause) PyException_SetCause(replacement.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

void set_from_current_exception() {
  try {
    // Rethrowing the exception in flight lets the handlers below dispatch on its type; this must
    // therefore be called from inside a catch block, as `guard` does.
    throw;
  } catch (const Error&) {
    if (PyErr_Occurred() == nullptr)
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const base::Stop& stop) {
    // A stop carries its own message, which becomes the panic's text.
    set_panic(stop.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can hold: out of memory
    // too, whatever the library's text says.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Any other standard exception becomes a panic whose text is its what().
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown C++ exception");
  }
}

}  // namespace quarn_compiler::py
