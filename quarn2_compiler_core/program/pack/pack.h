// Saving a program: the container of a compiled program, after checking that
// the program can run on the configuration it was compiled for.
#pragma once

#include <expected>

#include "quarn2_compiler_core/program/pack/kernel_image.h"
#include "quarn2_compiler_core/program/pack/packing_error.h"
#include "quarn2_compiler_core/program/program.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::program::pack {

// The configuration within the architecture, every feature the instructions
// need enabled; then the hardware description, one kernel per model, the
// enable writes and the initial data, and the metadata as JSON. Packing the
// same program twice gives equal containers.
std::expected<zek::program::ZekProgram, PackingError> pack_program(const Program<>& program);

// Every feature the program's instructions need is enabled in its
// configuration: the compute instructions of every phase, and "dynweights"
// for the write-unit instructions that write into the weight store. The
// missing ones otherwise.
std::expected<void, PackingError> check_required_features(const Program<>& program);

// The initial-data writes: chunks of 1024 elements, two per word (the first
// in the low half), all at the input link.
std::expected<WriteDataList, PackingError> pack_initial_data(const Program<>& program);

}  // namespace quarn2_compiler_core::program::pack
