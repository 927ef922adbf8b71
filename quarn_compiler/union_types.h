// Arguments that are one value or a sequence of values, and results that are
// one value or a tuple of values.
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop.h"
#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/error.h"

namespace quarn_compiler::union_types {

// "{type}: {message}" of the pending Python exception, which is cleared.
std::string take_error_text();

template <class T>
class ValueOrSequence {
 public:
  struct Value {
    T value;
  };
  struct Sequence {
    std::vector<T> values;
  };

  explicit ValueOrSequence(Value v) : alternative_(std::move(v)) {}
  explicit ValueOrSequence(Sequence s) : alternative_(std::move(s)) {}

  // One T if the object converts to one, else a sequence of T, else the
  // TypeError that lists why each alternative failed.
  static ValueOrSequence from_python(PyObject* o) {
    std::string value_error, sequence_error;
    try {
      return ValueOrSequence(Value{py::from_python<T>(o)});
    } catch (const py::Error&) {
      value_error = take_error_text();
    }
    try {
      return ValueOrSequence(Sequence{py::from_python<std::vector<T>>(o)});
    } catch (const py::Error&) {
      sequence_error = take_error_text();
    }
    py::raise(PyExc_TypeError, fmt::format("failed to extract enum ValueOrSequence ('T | Sequence[T]')\n"
                                           "- variant Value (T): {}\n"
                                           "- variant Sequence (Sequence[T]): {}",
                                           value_error, sequence_error));
  }

  bool is_value() const { return std::holds_alternative<Value>(alternative_); }

  // The list view: one value becomes a list of one.
  std::vector<T> into_vec() && {
    if (auto* v = std::get_if<Value>(&alternative_)) {
      std::vector<T> out;
      out.push_back(std::move(v->value));
      return out;
    }
    return std::move(std::get<Sequence>(alternative_).values);
  }

 private:
  std::variant<Value, Sequence> alternative_;
};

template <class T>
class ValueOrTuple {
 public:
  // One element gives the element itself, more give a tuple; an empty list
  // is a broken invariant (every result has at least one element).
  static ValueOrTuple from_vec(std::vector<T> items) {
    base::check(!items.empty(), "The given Vec shouldn't be empty.");
    return ValueOrTuple(std::move(items));
  }

  bool is_value() const { return items_.size() == 1; }
  const std::vector<T>& items() const { return items_; }

  py::Ref to_python() && {
    using py::to_python;
    if (items_.size() == 1) return to_python(std::move(items_[0]));
    py::Ref tuple = py::own(PyTuple_New(static_cast<Py_ssize_t>(items_.size())));
    for (std::size_t i = 0; i < items_.size(); ++i)
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), to_python(std::move(items_[i])).release());
    return tuple;
  }

 private:
  explicit ValueOrTuple(std::vector<T> items) : items_(std::move(items)) {}
  std::vector<T> items_;
};

}  // namespace quarn_compiler::union_types

namespace quarn_compiler::py {

template <class T>
struct From<union_types::ValueOrSequence<T>> {
  static union_types::ValueOrSequence<T> convert(PyObject* o) {
    return union_types::ValueOrSequence<T>::from_python(o);
  }
};

}  // namespace quarn_compiler::py
