// The matrix product of the compile road's weight folding, with the packing
// of its right operand and its blocks of rows by columns shared out over the
// work pool and the interrupt flag looked at between pieces of work, so a
// Ctrl-C lands within a fraction of a second even in a product of large
// matrices. Each element's sum is that of nd::matmul, so
// the result does not depend on the number of threads.
#pragma once

#include <optional>

#include "ndarray/array.h"

namespace quarn2_compiler_core::parallel {

// a · b of two matrices; nothing once the interrupt flag has been seen (the
// partial product is dropped).
std::optional<nd::Array<float>> interruptible_matmul(const nd::Array<float>& a, const nd::Array<float>& b);

}  // namespace quarn2_compiler_core::parallel
