// Folding of precision conversions into the constants they convert.
#pragma once

#include "quarn2_compiler_core/gir/gir.h"

namespace quarn2_compiler_core::gir {

// Replaces every HalfToSingle or SingleToHalf whose input is a Constant or
// Zeros node by a copy of that node in the converted precision. The original
// constant stays, possibly unread, until the graph is pruned.
Gir fold_constant_precision_conversions(Gir gir);

}  // namespace quarn2_compiler_core::gir
