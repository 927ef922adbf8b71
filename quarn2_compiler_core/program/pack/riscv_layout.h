// The control programs of the accelerator's units: which stretches of the
// instruction RAM a unit streams in its setup phase and in each model's
// phase, laid out as a RISC-V program that runs the setup once and then
// loops over the one model, or dispatches on x31 between several models;
// and the readers that turn a saved control program back into its layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/program/pack/compress.h"
#include "riscv/instr.h"

namespace quarn2_compiler_core::program::riscv {

using compress::CompressedProgramPhase;
using ::riscv::instr::Instruction;
using ::riscv::instr::RiscvProgram;

struct RiscvProgramBuilder {
  CompressedProgramPhase setup;
  std::vector<CompressedProgramPhase> mains;  // one per model, in model order

  friend bool operator==(const RiscvProgramBuilder&, const RiscvProgramBuilder&) = default;
  std::string debug() const;
};

// Why a layout cannot be built for the given phases.
struct LayoutError {
  enum class Kind {
    // The setup needs more output instructions than the dispatch jump can
    // skip (511 for one model, 510 for several): `required` is the setup's
    // output-instruction count, `limit` the largest accepted.
    SetupTooLong,
    // The program is longer than the control-program RAM: `required` is its
    // length with the jumps, `limit` the RAM size.
    ProgramTooLong,
    // An output instruction would start at a RAM position its 13-bit offset
    // cannot name: `required` is one past the highest such start, `limit`
    // 8192.
    OffsetTooLarge,
  };
  Kind kind = Kind::ProgramTooLong;
  std::size_t required = 0;
  std::size_t limit = 0;

  // "jump_offset should fit in i12", "assertion failed: instrs.len() <= program_ram_size"
  // or "payload {} doesn't fit in 13 bits".
  std::string message() const;
  friend bool operator==(const LayoutError&, const LayoutError&) = default;
  std::string debug() const;
};

// RAM positions an output instruction can start at.
inline constexpr std::size_t MAX_OUTPUT_OFFSET = 8191;

// One output instruction per 128 positions of each range, in order.
std::vector<Instruction> riscv_instructions(const CompressedProgramPhase& phase);

// Setup once, then the main phase forever.
std::expected<RiscvProgram, LayoutError> new_setup_and_loop(std::size_t program_ram_size,
                                                            const CompressedProgramPhase& setup,
                                                            const CompressedProgramPhase& main);
// Setup once, then the model that x31 / 4 names, then back to the dispatch.
std::expected<RiscvProgram, LayoutError> new_setup_and_multi_model(std::size_t program_ram_size,
                                                                   const RiscvProgramBuilder& builder);
// A RAM holding the setup at [0, setup_len) and each main phase after it in
// one piece.
RiscvProgramBuilder simple_layout(std::size_t setup_len, std::span<const std::size_t> main_lens);
// The program of a RAM filled phase by phase: the one-model layout for a
// single main phase unless `force_multi_model`, else the dispatch layout.
std::expected<RiscvProgram, LayoutError> new_simple(std::size_t program_ram_size, std::size_t setup_len,
                                                    std::span<const std::size_t> main_lens, bool force_multi_model);

// Readers of saved control programs; a word or shape the layouts never
// produce stops.
CompressedProgramPhase recover_phase(std::span<const std::uint32_t> words);
RiscvProgramBuilder recover_riscv_program(std::span<const std::uint32_t> words);
// (setup count, main count) of a one-model program.
std::pair<std::size_t, std::size_t> recover_num_instructions_single(std::span<const std::uint32_t> words);
// (setup count, (start, count) per main phase) of a program made by `new_simple`.
std::pair<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> simple_recover_num_setup_and_mains(
    std::span<const std::uint32_t> words);

}  // namespace quarn2_compiler_core::program::riscv
