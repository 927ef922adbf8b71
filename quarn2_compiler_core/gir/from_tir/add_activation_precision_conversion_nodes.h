// Reconciles activation precisions after lowering: every producer whose
// precision differs from what a consumer reads gets one conversion node per
// target precision, placed before its first consumer.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A consumer reads in single precision when it outputs single precision, in
// half precision otherwise (weight outputs included).
Gir add_activation_precision_conversion_nodes(Gir gir);

}  // namespace quarn2_compiler_core::gir
