/*
 * Binds Python call arguments to the parameters declared in a Signature. Parameters are positional
 * (required ones first, then optional ones), followed by keyword-only ones. Both vectorcall and
 * tuple/dict calls are reduced to one array of positional values plus name-value keyword pairs,
 * then bind_impl fills one slot per parameter. Errors are TypeErrors worded like Python's own. The
 * rest of the file converts between Python objects and C++ scalars and strings.
 */
#include "quarn_compiler/py/bind.h"

#include <fmt/format.h>

#include <cmath>

namespace quarn_compiler::py {

// Example: {required config, optional remember_allocations} gives 2 positional parameters, of
// which 1 is required.
Signature::Signature(const char* cls, const char* func, std::initializer_list<Param> params)
    : full_name_(cls != nullptr ? fmt::format("{}.{}()", cls, func) : fmt::format("{}()", func)),
      params_(params) {
  bool optional_seen = false;
  for (const Param& p : params_) {
    if (p.keyword_only) continue;
    // The index matches the count only if no keyword-only parameter came earlier, so a positional
    // parameter placed after a keyword-only one fails this check.
    base::check(num_positional_ == static_cast<std::size_t>(&p - params_.data()),
                "internal error: keyword-only parameters must follow the positional ones");
    ++num_positional_;
    if (p.required) {
      base::check(!optional_seen, "internal error: a required parameter follows an optional one");
      ++num_required_positional_;
    } else {
      optional_seen = true;
    }
  }
}

namespace {

// 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // A comma is added only for three or more names, which gives the serial comma before "and".
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Example message: "f() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] void raise_missing(const std::string& full_name, std::string_view kind,
                                const std::vector<const char*>& names) {
  raise(PyExc_TypeError, fmt::format("{} missing {} required {} {}: {}", full_name, names.size(), kind,
                                     names.size() == 1 ? "argument" : "arguments", quoted_list(names)));
}

std::string key_text(PyObject* key) {
  if (PyUnicode_Check(key)) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 != nullptr) return std::string(utf8, static_cast<std::size_t>(size));
    // A str that cannot be encoded clears its error and falls back to exception_text, like a
    // non-str key.
    PyErr_Clear();
  }
  return exception_text(key);
}

}  // namespace

// In vectorcall, the keyword values come right after the nargs positional values in args, and
// their names are in kwnames.
Bound Signature::bind(Args a) const {
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (a.kwnames != nullptr) {
    Py_ssize_t n = PyTuple_GET_SIZE(a.kwnames);
    keywords.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      keywords.emplace_back(PyTuple_GET_ITEM(a.kwnames, i), a.args[a.nargs + i]);
  }
  return bind_impl(a.args, static_cast<std::size_t>(a.nargs), keywords);
}

// Null args or kwargs mean no arguments of that kind. The pointers collected here are borrowed
// from the tuple and dict.
Bound Signature::bind(PyObject* args, PyObject* kwargs) const {
  std::vector<PyObject*> positional;
  if (args != nullptr) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < n; ++i) positional.push_back(PyTuple_GET_ITEM(args, i));
  }
  std::vector<std::pair<PyObject*, PyObject*>> keywords;
  if (kwargs != nullptr) {
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) keywords.emplace_back(key, value);
  }
  return bind_impl(positional.data(), positional.size(), keywords);
}

Bound Signature::bind_impl(PyObject* const* positional, std::size_t nargs,
                           const std::vector<std::pair<PyObject*, PyObject*>>& keywords) const {
  // Example: 1 required and 2 positional parameters, called with 3 arguments, gives
  // "ProgramBuilder.__new__() takes from 1 to 2 positional arguments but 3 were given".
  if (nargs > num_positional_) {
    const char* verb = nargs == 1 ? "was" : "were";
    if (num_required_positional_ != num_positional_)
      raise(PyExc_TypeError, fmt::format("{} takes from {} to {} positional arguments but {} {} given", full_name_,
                                         num_required_positional_, num_positional_, nargs, verb));
    raise(PyExc_TypeError,
          fmt::format("{} takes {} positional arguments but {} {} given", full_name_, num_positional_, nargs, verb));
  }
  std::vector<PyObject*> values(params_.size(), nullptr);
  for (std::size_t i = 0; i < nargs; ++i) values[i] = positional[i];

  for (const auto& [key, value] : keywords) {
    std::string name = key_text(key);
    std::size_t slot = params_.size();
    // Keyword-only parameters are looked up before positional ones.
    for (std::size_t i = num_positional_; i < params_.size() && slot == params_.size(); ++i)
      if (name == params_[i].name) slot = i;
    for (std::size_t i = 0; i < num_positional_ && slot == params_.size(); ++i)
      if (name == params_[i].name) slot = i;
    if (slot == params_.size())
      raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", full_name_, name));
    // This also catches an argument passed both by position and by keyword.
    if (values[slot] != nullptr)
      raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", full_name_, name));
    values[slot] = value;
  }

  // Missing positional arguments are reported first, and reporting them stops the call, so missing
  // keyword-only ones show only once all positional ones are given.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < num_required_positional_; ++i)
    if (values[i] == nullptr) missing.push_back(params_[i].name);
  if (!missing.empty()) raise_missing(full_name_, "positional", missing);
  for (std::size_t i = num_positional_; i < params_.size(); ++i)
    if (params_[i].required && values[i] == nullptr) missing.push_back(params_[i].name);
  if (!missing.empty()) raise_missing(full_name_, "keyword", missing);

  return Bound(this, std::move(values));
}

// PyNumber_Index accepts ints and objects with __index__, and rejects floats. Since -1 converted
// is also a valid value, only PyErr_Occurred shows a failure. Negative or oversized ints fail
// here.
std::uint64_t to_u64(PyObject* o) {
  Ref index = own(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw_error();
  return v;
}

std::int64_t to_i64(PyObject* o) {
  Ref index = own(PyNumber_Index(o));
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred() != nullptr) throw_error();
  return v;
}

// -1.0 is a valid result, so only a pending error marks a failure.
double From<double>::convert(PyObject* o) {
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred() != nullptr) throw_error();
  return v;
}

bool From<bool>::convert(PyObject* o) {
  // Only True and False are accepted. Ints such as 1 and other truthy objects raise.
  if (!PyBool_Check(o)) raise_conversion(o, "bool");
  return o == Py_True;
}

std::string From<std::string>::convert(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_conversion(o, "str");
  Py_ssize_t size = 0;
  // The explicit size keeps any embedded NUL characters in the string.
  const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
  if (utf8 == nullptr) throw_error();
  return std::string(utf8, static_cast<std::size_t>(size));
}

void require_sequence(PyObject* o) {
  if (!PySequence_Check(o)) raise_conversion(o, "Sequence");
}

Ref to_python(std::uint64_t v) { return own(PyLong_FromUnsignedLongLong(v)); }
Ref to_python(double v) { return own(PyFloat_FromDouble(v)); }
// True and False are singletons, so a borrowed reference is returned rather than a new object.
Ref to_python(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_python(std::string_view v) {
  // Strict decoding makes invalid UTF-8 fail instead of being replaced.
  return own(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict"));
}

}  // namespace quarn_compiler::py
