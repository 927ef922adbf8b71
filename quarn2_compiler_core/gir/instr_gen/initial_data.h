// Values that must stand in a core's memories before the first inference:
// accumulator rows (biases and stateful sums) are part of the core's static
// contents; tensor-RAM values travel as the program's initial data, a stream
// the input core reads during the setup phase and sends to the units that
// store them.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "ndarray/array.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;

// The stream elements of initial values: one per value in half precision,
// two (low half, then high half of the bit pattern) in single precision.
std::vector<program::InitialDataMemoryElem> initial_values_to_initial_data(const ActivationInitialValues& values,
                                                                           bool single);
std::vector<program::InitialDataMemoryElem> initial_values_to_single_precision_initial_data(
    const std::vector<float>& values);

// Appends `elements` to the initial data, padded to whole blocks and whole
// transfer units, with the setup-phase instructions that carry them into
// buffer `buffer` of `target`; gives the number of blocks delivered.
std::size_t load_initial_data(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config,
                              const std::vector<program::InitialDataMemoryElem>& elements,
                              hw::instr::Location target, BufferId buffer, bool block_tags, GirActivationId tag_id,
                              bool single);

// Appends each core's initial accumulator values, in address order, to its
// accumulator blocks; addresses must continue the blocks without gaps.
void store_accumulator_initial_values(program::Program<BufferId>& program,
                                      std::vector<std::map<std::size_t, nd::Array<float>>> values,
                                      const hw::config::HwConfig& hw_config);

// Buffers with initial values: streamed in during setup, or, for a buffer its
// core writes back itself, zeroed by a setup-phase compute instruction.
void load_buffer_initial_values(program::Program<BufferId>& program, const allocation::AllocationResult& allocation,
                                const hw::config::HwConfig& hw_config);

}  // namespace quarn2_compiler_core::gir::instr_gen
