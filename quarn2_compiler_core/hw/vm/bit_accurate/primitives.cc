#include "quarn2_compiler_core/hw/vm/bit_accurate/primitives.h"

#include "base/stop.h"
#include "custom_float/truncated.h"

namespace quarn2_compiler_core::hw::vm::bit_accurate::primitives {

void CustomFloat::force() const {
  // Thread-safe one-time initialisation; a thread arriving during the check
  // waits for it. A failed check stays failed.
  static const base::Result<void> checked = custom_float::fpu_truncation_check();
  if (!checked) [[unlikely]]
    base::stopf("handle TODO: {}", checked.error());
}

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::primitives
