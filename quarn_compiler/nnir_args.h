// Argument kinds of the NNIR builder methods beyond the binding kit's own.
#pragma once

#include <vector>

#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/error.h"

namespace quarn_compiler::py {

// A sequence of T other than a `str`: a text is refused instead of being
// read as its characters.
template <class T>
struct NonTextList {
  std::vector<T> values;
};

template <class T>
struct From<NonTextList<T>> {
  static NonTextList<T> convert(PyObject* o) {
    if (PyUnicode_Check(o)) raise_conversion(o, "Sequence");
    return {from_python<std::vector<T>>(o)};
  }
};

// A Python `list` (or subclass) itself, kept for converting its items later.
struct ListArg {
  Ref list;
};

template <>
struct From<ListArg> {
  static ListArg convert(PyObject* o) {
    if (!PyList_Check(o)) raise_conversion(o, "list");
    return {Ref::borrow(o)};
  }
};

}  // namespace quarn_compiler::py
