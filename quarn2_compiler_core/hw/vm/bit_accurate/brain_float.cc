/*
 * Stops the program with an assertion-style message when a bit pattern is not a brain float of the
 * given width.
 */
#include "quarn2_compiler_core/hw/vm/bit_accurate/brain_float.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::brain_float {

void not_a_brain_float(unsigned n, std::uint32_t bits, std::uint32_t expected) {
  // Each pattern prints as 0b plus 32 binary digits, so the low bits that should be zero line up
  // with the expected pattern.
  base::stopf(
      "assertion `left == right` failed: value is not a {}-bit brain float\n  left: {:#034b}\n "
      "right: {:#034b}",
      n, bits, expected);
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::brain_float
