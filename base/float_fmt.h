// Decimal texts of single-precision values for the compiler's listings: the
// shortest digits that read back as the same value, laid out either plainly
// (never an exponent) or in the debug layout (always a fractional part, an
// exponent for very small and very large magnitudes).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace base {

// 1, 0.5, 0.00001, 100000000000000000000, -0, NaN, inf, -inf.
std::string float_plain_text(float v);

// 1.0, 0.5, 0.0001, 1e-5, 1.5e-5, 1e16, -0.0, NaN, inf, -inf: the exponent
// form is used for non-zero magnitudes below 1e-4 or from 1e16 on.
std::string float_debug_text(float v);

// "[0.5, -1, 2]" in plain texts; 500 values or more show the first five, "..."
// and the last five.
std::string float_list_text(std::span<const float> values);

}  // namespace base
