// A model of a program as a container kernel. Kernel 0 carries the memory
// image of the whole program: the constants of every core (weights,
// accumulators, clamps, activation tables, tensor descriptors) and the
// instruction memories and control programs of every unit, holding the
// setup phase and all models. Every kernel carries its model's host
// transfers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/program/pack/instr_words.h"
#include "quarn2_compiler_core/program/pack/packing_error.h"
#include "quarn2_compiler_core/program/program.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::program::pack {

using Core = hw::core::Core<TensorIndex>;
using TensorDescriptors = std::map<TensorIndex, hw::core::TensorDescriptor>;
using WriteData = zek::program::WriteData;
using WriteDataList = std::vector<WriteData>;

// The bfloat16 form of an f32: round to nearest, ties to even; a NaN keeps
// its upper half with the quiet bit (bit 6) set.
std::uint16_t bf16_bits(float value);

// n words for descriptors 0 .. n - 1: first row in the upper half, row count
// in the lower half, 0 for an absent index.
std::vector<std::uint32_t> pack_tensor_descriptors(const TensorDescriptors& descriptors);
// The words of row r of an E4M3 pair: bit 31 set, A's code in bits 15..8,
// B's in bits 7..0.
std::vector<std::uint32_t> pack_mxv_row(const nd::Array<float>& a, const nd::Array<float>& b, std::size_t r);
// One write per row of every weight block of core c.
std::expected<WriteDataList, PackingError> pack_mxv(const Core& core, std::size_t c);
// One write per accumulator block of core c.
std::expected<WriteDataList, PackingError> pack_accum_initial_values(const Core& core, std::size_t c);
// The rows of the input core's single descriptor: the whole input of a
// one-model program, rounded to whole IO transfers, else the whole tensor RAM.
std::size_t input_core_tensor_rows(const Program<>& program);
// Whether those rows fit the descriptor's 16-bit row count.
std::expected<void, ResourceExceedsConfigLimitErr> check_input_core_tensor_rows(const Program<>& program);
// The input core's single descriptor over those rows.
TensorDescriptors input_core_tensor_descriptors(const Program<>& program);
// The constants of kernel 0, core by core, then the input and output cores'
// descriptors.
std::expected<WriteDataList, PackingError> pack_constants(const Program<>& program);
// The instruction RAMs and control programs of every unit.
std::expected<WriteDataList, PackingError> pack_core_instructions(const Program<>& program);
// The kernel of model m.
std::expected<zek::program::ZekKernel, PackingError> pack_kernel(const Program<>& program, std::size_t m);

}  // namespace quarn2_compiler_core::program::pack
