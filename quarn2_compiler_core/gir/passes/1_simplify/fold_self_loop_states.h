// States that only ever hold their initial values, replaced by constants.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A TimestepSink whose input is a PreviousTimestep of its own tag stores
// what it read, so its state never leaves its initial values. Every reader
// of such a state becomes the Zeros or Constant initial value it reads, the
// sink goes, and the graph is pruned.
void fold_self_loop_states(Gir& gir);

}  // namespace quarn2_compiler_core::gir
