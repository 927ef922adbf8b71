// Whether a program's instruction streams fit a configuration's instruction
// words and memories: every field of every instruction within its bits; per
// compute core, the first encoding of its phases (unrolled, then compressed
// with windows of 16 and 32) whose instruction RAM and control program fit;
// per unit that streams its instructions as they are (write units, input
// and output cores), their count and its control program.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/pack/compress.h"
#include "quarn2_compiler_core/program/pack/instr_words.h"
#include "quarn2_compiler_core/program/pack/packing_error.h"
#include "quarn2_compiler_core/program/pack/riscv_layout.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program::pack {

// The compute instructions of core `core`: the setup list, then one list per
// model phase. A phase without a list for the core stops.
std::vector<std::span<const CoreInstr>> compute_core_phases(const Program<>& program, std::size_t core);

// The first encoding that fits core `core`, or the failure of the last one.
std::expected<compress::CompressedProgram, ResourceExceedsConfigLimitErr> try_fit_compute_core_instructions(
    const hw::config::HwConfig& hw, std::size_t core, compress::Phases phases);

// The control program streaming a fitted encoding: the one-model layout for
// exactly one main phase, else the dispatch layout. A layout that cannot be
// built (the jumps push it past `program_size`, the setup is too long for
// the dispatch jump, or a stretch starts beyond the output instruction's
// offset field) is a fit failure of the core.
std::expected<riscv::RiscvProgram, ResourceExceedsConfigLimitErr> compute_core_control_program(
    const hw::config::HwConfig& hw, std::size_t core, const compress::CompressedProgram& fitted);

// Every instruction of every unit, phase by phase (setup first), holds each
// field's value in the bits its word gives it; else the first that does not,
// as "core 0 instruction tensor id", "output core write instruction tensor
// id" and the like, with the field's largest value as the limit.
std::expected<void, ResourceExceedsConfigLimitErr> check_instruction_fields(const Program<>& program);

// Every instruction's fields (`check_instruction_fields`), then every compute
// core in index order with its write unit, then the input core, the output
// core and its write unit, whose instructions fill their RAMs as they are;
// the first failure.
std::expected<void, ResourceExceedsConfigLimitErr> check_instructions_fit(const Program<>& program,
                                                                          const hw::config::HwConfig& hw);

}  // namespace quarn2_compiler_core::program::pack
