// A compiled program reduced to its host input and output: the same host
// transfers, input-core reads and output blocks per model, but no compute,
// no static data and zeros in the output blocks. For testing host IO of a
// real program in isolation.
#pragma once

#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program {

// A new program; the source is unchanged. State-reset models keep their
// metadata but get no phase; every compute model must come before them.
Program<> strip_to_io_only(const Program<>& source);

}  // namespace quarn2_compiler_core::program
