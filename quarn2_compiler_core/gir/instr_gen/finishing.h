// The last steps of a run: tensors renamed to descriptor indexes, the setup
// phase closed, instructions merged and cut, the last output of an inference
// marked, the program lints, and the check that no core addresses more
// accumulator rows than it has.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;

// Rows of the accumulator store that the core's compute instructions of the
// model phases reach (one past the highest address).
std::size_t accumulator_rows_used(const program::Program<>& program, std::size_t core);

program::Program<> finish_program(program::Program<BufferId>&& program, const hw::config::HwConfig& hw_config);

// Reads of every compute core's and the output core's model-phase stream
// made relative, with the pointer advances they need; every compute core's
// clamp table gets the no-op clamp the inserted instructions use.
void finish_streams(program::Program<BufferId>& program, const allocation::AllocationResult& allocation,
                    const hw::config::HwConfig& hw_config);

}  // namespace quarn2_compiler_core::gir::instr_gen
