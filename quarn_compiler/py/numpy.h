// NumPy float32 arrays in and out of the module. The NumPy array interface is
// fetched on the first call that needs it, not when the module is imported.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "ndarray/array.h"
#include "quarn_compiler/py/bind.h"
#include "quarn_compiler/py/ref.h"

namespace quarn_compiler::py {

// Imports NumPy's array interface once; unwinds with the import error when
// NumPy cannot be imported.
void require_numpy();

// A float32 NumPy array of `Dims` dimensions (any number when negative),
// copied out of Python on conversion.
template <int Dims>
struct F32Array {
  nd::Array<float> array;
};

// The data of a `numpy.ndarray` (or subclass) whose element type is
// equivalent to float32, in row-major order; no dtype is cast. `dims` < 0
// accepts any number of dimensions.
nd::Array<float> f32_array_from_python(PyObject* o, int dims);

template <int Dims>
struct From<F32Array<Dims>> {
  static F32Array<Dims> convert(PyObject* o) { return {f32_array_from_python(o, Dims)}; }
};

// A new float32 NumPy array owning a copy of the data.
Ref to_python(const nd::Array<float>& array);

}  // namespace quarn_compiler::py
