// Copies of the constants that model outputs read directly.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A model output is read from the output core, which only ever receives
// values that compute cores send it; a Constant is no such value (it sits in
// the compute cores' memories as initial data). Every Output input that is a
// Constant gets a Noop copy on its edge, which a compute core runs every
// timestep and sends on.
void insert_output_constant_noops(Gir& gir);

}  // namespace quarn2_compiler_core::gir
