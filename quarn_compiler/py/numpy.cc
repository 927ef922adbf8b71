/*
 * Copies float32 arrays between NumPy and `nd::Array`. Reading checks that an object is an ndarray
 * (a subclass included) of float32 dtype and, when a rank is asked for, of that rank, then copies
 * its elements in row-major order. Writing makes a new float32 ndarray of the array's shape and
 * copies the data in. Both steps first run `require_numpy`, which loads NumPy's C API table and
 * must come before any other NumPy call.
 */
#include "quarn_compiler/py/numpy.h"

#include <fmt/format.h>

#include <cstring>

// This file is the only one that includes NumPy's headers, so the table of
// its array interface lives here alone.
#define PY_ARRAY_UNIQUE_SYMBOL quarn_compiler_numpy_api
// Builds against NumPy's API without its deprecated names.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

namespace quarn_compiler::py {

void require_numpy() {
  static bool imported = false;
  if (imported) return;
  // The flag is set only after a successful import, so a failed import unwinds with its error and
  // is tried again on the next call.
  if (_import_array() < 0) throw_error();
  imported = true;
}

nd::Array<float> f32_array_from_python(PyObject* o, int dims) {
  require_numpy();
  if (!PyArray_Check(o)) raise_conversion(o, "ndarray");
  auto* array = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);  // a new reference
  // `f32_owner` holds the new descriptor reference and releases it on every path, the raises below
  // included.
  Ref f32_owner = Ref::steal(reinterpret_cast<PyObject*>(f32));
  if (!PyArray_EquivTypes(PyArray_DESCR(array), f32)) {
    // str() of the descriptor gives the dtype name, for example 'float64'.
    std::string dtype = exception_text(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
    raise(PyExc_TypeError, fmt::format("array of dtype '{}' cannot be converted to an array of dtype 'float32'", dtype));
  }
  int ndim = PyArray_NDIM(array);
  // A negative `dims` accepts any rank; otherwise the rank must match exactly.
  if (dims >= 0 && ndim != dims)
    raise(PyExc_TypeError,
          fmt::format("array of {} dimensions cannot be converted to an array of {} dimensions", ndim, dims));
  nd::Shape shape(PyArray_DIMS(array), PyArray_DIMS(array) + ndim);
  // A row-major copy whatever the array's strides and memory order.
  Ref contiguous = own(PyArray_NewCopy(array, NPY_CORDER));
  std::vector<float> data(nd::size_of(shape));
  // An array with no elements copies nothing, so memcpy never sees its data pointer.
  if (!data.empty())
    std::memcpy(data.data(), PyArray_DATA(reinterpret_cast<PyArrayObject*>(contiguous.get())),
                data.size() * sizeof(float));
  return nd::Array<float>(std::move(shape), std::move(data));
}

Ref to_python(const nd::Array<float>& array) {
  require_numpy();
  std::vector<npy_intp> dims(array.shape().begin(), array.shape().end());
  // The new array is C-contiguous and uninitialised; the memcpy fills every element.
  Ref out = own(PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), NPY_FLOAT32));
  if (array.size() != 0)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())), array.data().data(),
                array.size() * sizeof(float));
  return out;
}

}  // namespace quarn_compiler::py
