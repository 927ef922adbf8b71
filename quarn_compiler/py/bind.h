// Binding of Python call arguments to a method's parameter table, and the
// conversions of Python values into C++ values.
//
// A method declares its parameters once, in order, in a `Signature`; a call
// binds its positional and keyword arguments to them (with the interpreter's
// usual refusals, worded as users of this module see them) and then converts
// each bound value with `Bound::get`, which names the parameter in a failed
// conversion's TypeError.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_compiler/py/error.h"
#include "quarn_compiler/py/ref.h"

namespace quarn_compiler::py {

struct Param {
  const char* name;
  // Required parameters come first among the positional ones.
  bool required = true;
  // Keyword-only parameters come after every positional one.
  bool keyword_only = false;
};

inline constexpr Param required(const char* name) { return {name, true, false}; }
inline constexpr Param optional(const char* name) { return {name, false, false}; }
inline constexpr Param keyword_only(const char* name, bool is_required = false) { return {name, is_required, true}; }

// The arguments of a vectorcall-style call (METH_FASTCALL | METH_KEYWORDS):
// `nargs` positional values, then one value per name of `kwnames`.
struct Args {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;
};

class Bound;

class Signature {
 public:
  // `cls` is the class name, or null for a plain function; `func` the
  // method's Python name.
  Signature(const char* cls, const char* func, std::initializer_list<Param> params);

  // "Class.method()", the name every binding error starts with.
  const std::string& full_name() const { return full_name_; }
  const std::vector<Param>& params() const { return params_; }

  Bound bind(Args args) const;
  // The same from a tuple of positional arguments and a dict of keywords
  // (either may be null), as constructors receive them.
  Bound bind(PyObject* args, PyObject* kwargs) const;

 private:
  Bound bind_impl(PyObject* const* positional, std::size_t nargs,
                  const std::vector<std::pair<PyObject*, PyObject*>>& keywords) const;

  std::string full_name_;
  std::vector<Param> params_;
  std::size_t num_positional_ = 0;
  std::size_t num_required_positional_ = 0;
};

// Conversions of one Python value. `From<T>::convert(object)` returns the C++
// value or unwinds with the Python error set (TypeError for a failed type
// test). Specialised below for integers, floats, bools, texts, optionals and
// lists; classes of the module add their own.
template <class T>
struct From;

template <class T>
T from_python(PyObject* o) {
  return From<T>::convert(o);
}

// The bound arguments of one call: borrowed references, null where a
// parameter was not given.
class Bound {
 public:
  Bound(const Signature* signature, std::vector<PyObject*> values)
      : signature_(signature), values_(std::move(values)) {}

  bool given(std::size_t i) const { return values_.at(i) != nullptr; }
  PyObject* object(std::size_t i) const { return values_.at(i); }

  // The converted value of parameter i, which must have been given.
  template <class T>
  T get(std::size_t i) const {
    return convert_argument<T>(i, [&](PyObject* o) { return from_python<T>(o); });
  }
  // The converted value of parameter i, or `fallback` when it was not given.
  template <class T>
  T get_or(std::size_t i, T fallback) const {
    if (!given(i)) return fallback;
    return get<T>(i);
  }
  // Runs a conversion of parameter i's value under the parameter's name.
  template <class T, class F>
  T convert_argument(std::size_t i, F&& convert) const {
    try {
      return convert(values_.at(i));
    } catch (const Error&) {
      prefix_argument_error(signature_->params()[i].name);
      throw;
    }
  }

 private:
  const Signature* signature_;
  std::vector<PyObject*> values_;
};

// Unsigned integers through the integer-index protocol: a non-integer gives
// the interpreter's TypeError, a negative or too large value its
// OverflowError.
std::uint64_t to_u64(PyObject* o);
// Signed 64-bit integers through the integer-index protocol.
std::int64_t to_i64(PyObject* o);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct From<T> {
  static T convert(PyObject* o) {
    std::uint64_t v = to_u64(o);
    if (v > std::numeric_limits<T>::max())
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<T>(v);
  }
};

template <>
struct From<std::int64_t> {
  static std::int64_t convert(PyObject* o) { return to_i64(o); }
};

// Floats through the float protocol (float, int, __float__, __index__).
template <>
struct From<double> {
  static double convert(PyObject* o);
};
// As double, then narrowed to the nearest 32-bit float (an infinity beyond
// its range).
template <>
struct From<float> {
  static float convert(PyObject* o) { return static_cast<float>(From<double>::convert(o)); }
};

// Exactly True or False.
template <>
struct From<bool> {
  static bool convert(PyObject* o);
};

// Only `str` (and its subclasses), as UTF-8.
template <>
struct From<std::string> {
  static std::string convert(PyObject* o);
};

// None, or a T.
template <class T>
struct From<std::optional<T>> {
  static std::optional<T> convert(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    return from_python<T>(o);
  }
};

// Anything that passes the interpreter's sequence test (a `str` included),
// element by element.
void require_sequence(PyObject* o);
template <class T>
struct From<std::vector<T>> {
  static std::vector<T> convert(PyObject* o) {
    require_sequence(o);
    std::vector<T> out;
    Py_ssize_t len = PySequence_Size(o);
    if (len < 0)
      PyErr_Clear();  // the length is only a hint
    else
      out.reserve(static_cast<std::size_t>(len));
    Ref it = own(PyObject_GetIter(o));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) out.push_back(from_python<T>(item.get()));
    if (PyErr_Occurred() != nullptr) throw_error();
    return out;
  }
};

// Python values of C++ results.
Ref to_python(std::uint64_t v);
Ref to_python(double v);
Ref to_python(bool v);
Ref to_python(std::string_view v);
inline Ref to_python(const char* v) { return to_python(std::string_view(v)); }
inline Ref to_python(float v) { return to_python(static_cast<double>(v)); }
inline Ref to_python(Ref r) { return r; }
inline Ref none() { return Ref::borrow(Py_None); }
inline Ref not_implemented() { return Ref::borrow(Py_NotImplemented); }
// None, or the value.
template <class T>
Ref to_python(const std::optional<T>& v) {
  return v ? to_python(*v) : none();
}
// A new list of the values.
template <class T>
Ref to_python(const std::vector<T>& values) {
  Ref list = own(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(values[i]).release());
  return list;
}

}  // namespace quarn_compiler::py
