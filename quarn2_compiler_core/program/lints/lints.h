// Consistency checks over a finished program that catch compiler faults
// before a program leaves the compiler: tensors written both over the
// network and by write-back, broadcast slices longer than one block, read and
// write pointers that would drift apart, unpaired syncs between a compute
// core and its write unit, tags of the wrong length, and descriptor tables
// beyond a configuration's limits. All of them only read the program.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>

#include "base/report.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program {

// Stops when a compute instruction writes back into a tensor that the
// core's write unit also writes.
void check_tensor_lock_correctness(const Program<>& program);

// Stops when a broadcasting slice of a model phase (compute or input core)
// covers more than one block.
void assert_broadcast_slices_read_one_block(const Program<>& program);

// Stops when, in model phase `model`, some tensor's read pointer advances by
// a different number of blocks per inference than are written to it.
void assert_tensor_descriptor_read_write_pointers_advance_same_amount(const Program<>& program, std::size_t model);

// The sync requirements and sends of each core's compute instructions and
// write unit must pair up in every phase, and the output core's write unit
// must neither wait for nor send syncs. The first phase with findings is
// reported, with "{label} phase" as context.
base::Result<void> lint_syncs(const Program<>& program);

// Stops when an instruction's output tag, or a read's tag, is not one entry
// per block of the instruction.
void check_tag_lengths(const Program<>& program);

// A core's descriptor table against the configuration: `CombiningTensorsError`
// when a descriptor ends beyond the tensor RAM, else
// `InsufficientTensorDescriptors` when there are more descriptors than the
// configuration has.
std::expected<void, gir::allocation::AllocationError> check_tensor_descriptors(
    std::size_t tensor_ram_depth, std::size_t tensor_descriptor_count,
    const std::map<hw::instr::TensorIndex, hw::core::TensorDescriptor>& descriptors);

}  // namespace quarn2_compiler_core::program
