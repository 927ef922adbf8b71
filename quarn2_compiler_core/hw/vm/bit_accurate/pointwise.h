// The truncating bf16 adder of the pointwise and LSTM units.
#pragma once

namespace quarn2_compiler_core::hw::vm::bit_accurate::pointwise {

// a + b for bf16 values (f32 patterns with zero low halves) as the hardware
// adds them: the smaller operand's shifted-out bits are dropped, the sum is
// truncated, never rounded, results below the normal range flush to zero, and
// there is no overflow check. The result is again a bf16 value.
float brain_add(float a, float b);

}  // namespace quarn2_compiler_core::hw::vm::bit_accurate::pointwise
