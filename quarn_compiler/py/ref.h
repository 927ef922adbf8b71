// Owning handle of one Python object reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace quarn_compiler::py {

// Holds one strong reference and drops it on destruction. The interpreter
// lock must be held wherever a Ref is created, copied or destroyed.
class Ref {
 public:
  Ref() = default;
  // Takes over a reference the caller owns (a "new reference" of the C API).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to an object the caller only borrows.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& o) : ptr_(o.ptr_) { Py_XINCREF(ptr_); }
  Ref(Ref&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(ptr_, o.ptr_);
    return *this;
  }
  ~Ref() { Py_XDECREF(ptr_); }

  PyObject* get() const { return ptr_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() { return std::exchange(ptr_, nullptr); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : ptr_(o) {}
  PyObject* ptr_ = nullptr;
};

}  // namespace quarn_compiler::py
