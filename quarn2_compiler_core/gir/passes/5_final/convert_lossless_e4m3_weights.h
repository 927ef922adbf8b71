// On hardware with fp8 weights, static matrices that E4M3 holds exactly are
// stored in E4M3: half the weight-store space, the same products.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// Whether storing x as E4M3 gives back exactly the bf16 value x would be
// stored as otherwise (zeros of either sign count as equal; NaN and infinity
// never pass).
bool e4m3_is_lossless(float x);

// Switches every static bf16 slot some node refers to to E4M3 when every
// element (padding included) passes `e4m3_is_lossless`. The graph and all
// ids stay as they are; dynamic slots and E4M3 slots are left alone.
void convert_lossless_e4m3_weights(Gir& gir);

}  // namespace quarn2_compiler_core::gir
