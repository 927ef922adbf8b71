// The precision lint: every node's output precision must agree with what its
// kind accepts from its inputs (matrix products and sums work on half
// precision, element-wise and data-movement nodes keep their inputs'
// precision, only the two conversions change it), model IO must match its
// metadata, and a stateful tensor's sink and readers must carry the same
// kind of value. A violation is a fault of an earlier stage and stops.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

void assert_consistent_precisions(const Gir& gir);

}  // namespace quarn2_compiler_core::gir
