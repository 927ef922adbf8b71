// Loading a program: the in-memory program rebuilt from a decoded container.
// Unless the environment variable SKIP_UNPACK_CHECK is present, the rebuilt
// program is packed again and must give the very container that was read,
// so only containers this compiler wrote load.
#pragma once

#include <string>

#include "quarn2_compiler_core/program/program.h"
#include "zek_program/flat_program.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::program::pack {

// Converting a container slice type into an activation precision fails for
// ArgMaxIndices, which has none.
struct PrecisionFromSliceTypeError {
  zek::program::SliceType slice_type = zek::program::ArgMaxIndices;
  // "PrecisionFromSliceTypeError(ArgMaxIndices)".
  std::string debug() const;
};

// Stops the load with the failed check's message on a container it cannot
// rebuild.
Program<> unpack_program(const zek_program::FlatProgram& container);
// The same load of a container decoded into messages.
Program<> unpack_program(const zek::program::ZekProgram& container);

}  // namespace quarn2_compiler_core::program::pack
