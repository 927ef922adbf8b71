// The number format of a model input or output as Python sees it.
#pragma once

#include <cstdint>

#include "quarn2_compiler_core/precision.h"
#include "quarn_compiler/py/object.h"

namespace quarn_compiler {

struct NumberFormat {
  static constexpr std::uint8_t BF16 = 0;
  static constexpr std::uint8_t FP32 = 1;

  // Equal to the activation precision's value: BF16 is Bf16, FP32 is F32.
  std::uint8_t value = BF16;

  static NumberFormat from_precision(quarn2_compiler_core::precision::ActivationPrecision p) {
    return {static_cast<std::uint8_t>(p)};
  }
  quarn2_compiler_core::precision::ActivationPrecision precision() const {
    return value == FP32 ? quarn2_compiler_core::precision::ActivationPrecision::F32
                         : quarn2_compiler_core::precision::ActivationPrecision::Bf16;
  }

  // A new Python NumberFormat holding `value` (0 or 1).
  static py::Ref to_python(std::uint8_t value);
};

}  // namespace quarn_compiler

namespace quarn_compiler::py {
template <>
struct PythonClass<NumberFormat> {
  static PyTypeObject* create();
};

// Only NumberFormat instances; the value is copied out.
template <>
struct From<NumberFormat> {
  static NumberFormat convert(PyObject* o) {
    if (!is_instance<NumberFormat>(o)) raise_not_instance<NumberFormat>(o);
    return value_of<NumberFormat>(o);
  }
};
}  // namespace quarn_compiler::py
