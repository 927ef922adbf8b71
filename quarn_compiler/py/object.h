// Python classes over C++ values: the object layout, the per-object borrow
// flag, lazily created type objects and the entry points that the
// interpreter calls (methods, properties and special-method slots), each of
// which runs its body under `guard`.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/error.h"
#include "quarn_compiler/py/ref.h"

namespace quarn_compiler::py {

// Borrow state of one object: the number of shared borrows, or -1 while it is
// borrowed exclusively. It keeps Python code that runs during a call (an
// `__index__`, an iteration) from changing the value the call is using.
struct BorrowFlag {
  std::int64_t state = 0;
};

struct InstanceHeader {
  PyObject_HEAD
  BorrowFlag borrow;
};

template <class T>
inline constexpr std::size_t value_offset =
    (sizeof(InstanceHeader) + alignof(T) - 1) / alignof(T) * alignof(T);

template <class T>
T& value_of(PyObject* o) {
  return *std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(o) + value_offset<T>));
}
inline BorrowFlag& borrow_flag(PyObject* o) { return reinterpret_cast<InstanceHeader*>(o)->borrow; }

// Specialised by every class of the module: `static PyTypeObject* create();`,
// which builds the type object (normally with `make_type<T>`).
template <class T>
struct PythonClass;

// The class's type object, created on first need and kept for the life of
// the process.
template <class T>
PyTypeObject* type_object() {
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = PythonClass<T>::create();
  return type;
}

template <class T>
bool is_instance(PyObject* o) {
  return PyObject_TypeCheck(o, type_object<T>()) != 0;
}

// The type's name as users see it.
inline std::string class_name(PyTypeObject* type) {
  std::string_view full = type->tp_name;
  auto dot = full.rfind('.');
  return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
}

// A shared borrow of an object's value, released on destruction.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* o) : object_(Ref::borrow(o)) {
    BorrowFlag& flag = borrow_flag(o);
    if (flag.state < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag.state;
  }
  Shared(Shared&& o) noexcept = default;
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (object_) --borrow_flag(object_.get()).state;
  }
  const T& operator*() const { return value_of<T>(object_.get()); }
  const T* operator->() const { return &value_of<T>(object_.get()); }
  PyObject* object() const { return object_.get(); }

 private:
  Ref object_;
};

// An exclusive borrow of an object's value, released on destruction.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* o) : object_(Ref::borrow(o)) {
    BorrowFlag& flag = borrow_flag(o);
    if (flag.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag.state = -1;
  }
  Exclusive(Exclusive&& o) noexcept = default;
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (object_) borrow_flag(object_.get()).state = 0;
  }
  T& operator*() const { return value_of<T>(object_.get()); }
  T* operator->() const { return &value_of<T>(object_.get()); }
  PyObject* object() const { return object_.get(); }

 private:
  Ref object_;
};

// The refusal of a value that is not an instance of class T.
template <class T>
[[noreturn]] void raise_not_instance(PyObject* o) {
  raise_conversion(o, class_name(type_object<T>()));
}

// Arguments that are instances of a class, borrowed for the call.
template <class T>
struct From<Shared<T>> {
  static Shared<T> convert(PyObject* o) {
    if (!is_instance<T>(o)) raise_not_instance<T>(o);
    return Shared<T>(o);
  }
};
template <class T>
struct From<Exclusive<T>> {
  static Exclusive<T> convert(PyObject* o) {
    if (!is_instance<T>(o)) raise_not_instance<T>(o);
    return Exclusive<T>(o);
  }
};

// A new Python object of `type` (the type object of class T) holding `value`.
template <class T>
Ref wrap_in(PyTypeObject* type, T value) {
  PyObject* o = check(type->tp_alloc(type, 0));
  new (&borrow_flag(o)) BorrowFlag();
  new (&value_of<T>(o)) T(std::move(value));
  return Ref::steal(o);
}
// A new Python object of class T holding `value`.
template <class T>
Ref wrap(T value) {
  return wrap_in<T>(type_object<T>(), std::move(value));
}

// Entry points. Bodies return a Ref (a new reference) or unwind; the
// wrappers hand the interpreter what it expects.
using MethodBody = Ref (*)(PyObject* self, Args args);
using GetterBody = Ref (*)(PyObject* self);
using SetterBody = void (*)(PyObject* self, PyObject* value);
using NewBody = Ref (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using UnaryBody = Ref (*)(PyObject* self);
using CompareBody = Ref (*)(PyObject* self, PyObject* other, int op);

template <MethodBody F>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self, Args{args, nargs, kwnames}).release(); });
}

template <MethodBody F>
PyMethodDef method(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<F>)),
          METH_FASTCALL | METH_KEYWORDS, doc};
}
// A static method: `self` is null.
template <MethodBody F>
PyMethodDef static_method(const char* name, const char* doc) {
  PyMethodDef def = method<F>(name, doc);
  def.ml_flags |= METH_STATIC;
  return def;
}

template <GetterBody F>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self).release(); });
}

// Deleting a property is refused; setting runs the body.
template <SetterBody F>
int setter_entry(PyObject* self, PyObject* value, void*) noexcept {
  return guard<int>(-1, [&] {
    if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
    F(self, value);
    return 0;
  });
}

template <GetterBody G, SetterBody S>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &getter_entry<G>, &setter_entry<S>, doc, nullptr};
}

template <NewBody F>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(type, args, kwargs).release(); });
}

template <UnaryBody F>
PyObject* unary_entry(PyObject* self) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self).release(); });
}

template <CompareBody F>
PyObject* compare_entry(PyObject* self, PyObject* other, int op) noexcept {
  return guard<PyObject*>(nullptr, [&] { return F(self, other, op).release(); });
}

// `Class()` for classes without a constructor.
PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) noexcept;

template <class T>
void dealloc(PyObject* self) noexcept {
  value_of<T>(self).~T();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// What a class is made of. `methods` and `getset` are null-terminated arrays
// of static storage; `slots` adds special methods (Py_tp_new, Py_tp_str,
// Py_tp_repr, Py_tp_richcompare, Py_nb_int, ...). The name and the docstring
// must be of static storage too.
struct ClassDef {
  const char* name;
  const char* doc;
  PyMethodDef* methods = nullptr;
  PyGetSetDef* getset = nullptr;
  std::vector<PyType_Slot> slots = {};
};

// Builds a type from a class definition with the layout of class T: named without a
// module prefix, derived from object, not subclassable, and without a
// constructor unless the definition gives one.
PyTypeObject* make_type(ClassDef def, std::size_t basic_size, destructor dealloc);

template <class T>
PyTypeObject* make_type(ClassDef def) {
  return make_type(std::move(def), value_offset<T> + sizeof(T), &dealloc<T>);
}

}  // namespace quarn_compiler::py
