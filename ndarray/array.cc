/*
 * Formats a shape as bracketed, comma-separated lengths, such as [2, 3].
 */
#include "ndarray/array.h"

namespace nd {

std::string shape_text(std::span<const std::size_t> shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

}  // namespace nd
