/*
 * Turns compressed output phases (lists of ranges) into RISC-V control programs made of output
 * instructions and jumps, and reads such programs back. riscv_instructions splits each range into
 * OutputZekInstr chunks of at most MAX_N. A single-model program is setup, then main, then a
 * JumpRegister whose offset is the main's start in bytes. A multi-model program follows setup with
 * a JumpRegister, a table of forward JumpImmediates and each model's main, ending in a jump back
 * to that JumpRegister. Recovery finds the first JumpRegister, counts the table after it and
 * splits the rest at jumps.
 */
#include "quarn2_compiler_core/program/pack/riscv_layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::program::riscv {

namespace {

using ::riscv::instr::JumpImmediate;
using ::riscv::instr::JumpRegister;
using ::riscv::instr::OutputZekInstr;
using ::riscv::instr::Register;
using compress::MAX_N;
using compress::Range;

// Every JumpRegister built here names X31.
constexpr Register X31{31};
// Jump offsets count bytes while positions in the word list count 32-bit words, hence the factor 4
// throughout.
constexpr std::int64_t kBytesInWord = 4;
// The dispatch jump's offset is a 12-bit signed immediate.
constexpr std::size_t kMaxJumpOffset = 2047;

void append(std::vector<Instruction>& out, const CompressedProgramPhase& phase) {
  for (const Instruction& i : riscv_instructions(phase)) out.push_back(i);
}

Instruction decode(std::uint32_t w) { return Instruction::unpack(w); }

bool is_jump_register(std::uint32_t w) { return decode(w).get_if<JumpRegister>() != nullptr; }

// Position of the first JumpRegister and the number of forward
// JumpImmediates right after it (the dispatch table).
std::pair<std::size_t, std::size_t> find_dispatch(std::span<const std::uint32_t> words, const char* none_message) {
  // Scans to the first JumpRegister, stopping with none_message if there is none, then counts the
  // positive-offset JumpImmediates that follow. Counting ends at the first non-jump or at a return
  // jump, since return jumps have negative offsets.
  std::size_t j = 0;
  while (j < words.size() && !is_jump_register(words[j])) ++j;
  if (j == words.size()) base::stop(none_message);
  std::size_t n = 0;
  for (std::size_t k = j + 1; k < words.size(); ++k) {
    const Instruction i = decode(words[k]);
    const auto* jump = i.get_if<JumpImmediate>();
    if (jump == nullptr || jump->relative_offset <= 0) break;
    ++n;
  }
  return {j, n};
}

// S of a one-model program: the last word's offset in words.
std::size_t loop_start(std::span<const std::uint32_t> words) {
  // In the single-model layout the last word is the JumpRegister, and its byte offset divided by 4
  // is the setup length s: offset 12 gives s = 3, so words 0 to 2 are setup and the rest before
  // the jump is main.
  const Instruction last = decode(words.back());
  const auto* jr = last.get_if<JumpRegister>();
  if (jr == nullptr) base::stopf("Unexpected last instruction is not a JumpRegister, it is: {}", last.debug());
  base::check(jr->relative_offset % kBytesInWord == 0,
              "assertion failed: relative_offset as i32 % bytes_in_word == 0");
  if (jr->relative_offset < 0)
    base::stopf("called `Result::unwrap()` on an `Err` value: TryFromIntError(()) (offset {})", jr->relative_offset);
  const std::size_t s = static_cast<std::size_t>(jr->relative_offset / kBytesInWord);
  // s may still equal words.size(); the callers stop on that case themselves.
  if (s > words.size()) base::stopf("range end index {} out of range for slice of length {}", s, words.size());
  return s;
}

// Sum of the output lengths; every word must be an output instruction.
std::size_t count_outputs(std::span<const std::uint32_t> words) {
  // Stops on any word that is not an output instruction, so an empty span returns 0 while a span
  // containing a jump stops.
  std::size_t n = 0;
  for (std::uint32_t w : words) {
    const Instruction i = decode(w);
    const auto* o = i.get_if<OutputZekInstr>();
    if (o == nullptr) base::stopf("Expected an OutputZekInstr, got: {}", w);
    n += o->len;
  }
  return n;
}

// Pieces of the words cut at every JumpImmediate (the jumps dropped).
std::vector<std::span<const std::uint32_t>> split_at_jumps(std::span<const std::uint32_t> words) {
  // k jumps give k + 1 pieces. When every main ends in its return jump, the last piece is empty.
  std::vector<std::span<const std::uint32_t>> pieces;
  std::size_t start = 0;
  for (std::size_t k = 0; k < words.size(); ++k)
    if (decode(words[k]).get_if<JumpImmediate>() != nullptr) {
      pieces.push_back(words.subspan(start, k - start));
      start = k + 1;
    }
  pieces.push_back(words.subspan(start));
  return pieces;
}

// Every output instruction of the phases must start at a position its offset
// field can hold.
std::optional<LayoutError> check_offsets(std::span<const CompressedProgramPhase* const> phases) {
  // Collects the largest offending start across all phases and reports it only if at least one
  // range exceeds the limit.
  std::size_t highest = 0;
  bool over = false;
  for (const auto* phase : phases)
    for (const Range& r : phase->sequence)
      if (r.end > r.start) {
        // This is where riscv_instructions places the range's last chunk: a range of length
        // 2*MAX_N + 1 starting at r ends with a chunk at r + 2*MAX_N.
        const std::size_t last_start = r.start + (r.len() - 1) / MAX_N * MAX_N;
        if (last_start > MAX_OUTPUT_OFFSET) {
          over = true;
          highest = std::max(highest, last_start + 1);
        }
      }
  if (!over) return std::nullopt;
  return LayoutError{LayoutError::Kind::OffsetTooLarge, highest, MAX_OUTPUT_OFFSET + 1};
}

std::expected<RiscvProgram, LayoutError> finish(std::vector<Instruction> instrs, std::size_t program_ram_size) {
  // The count covers every emitted word, including jumps and the dispatch table.
  if (instrs.size() > program_ram_size)
    return std::unexpected(LayoutError{LayoutError::Kind::ProgramTooLong, instrs.size(), program_ram_size});
  return RiscvProgram{std::move(instrs)};
}

}  // namespace

std::string RiscvProgramBuilder::debug() const {
  return base::DebugStruct("RiscvProgramBuilder").field("setup", setup).field("mains", mains).finish();
}

std::string LayoutError::message() const {
  switch (kind) {
    case Kind::SetupTooLong: return "jump_offset should fit in i12";
    case Kind::ProgramTooLong: return "assertion failed: instrs.len() <= program_ram_size";
    // required holds the offending start plus one, so subtracting 1 prints the start itself.
    case Kind::OffsetTooLarge: return fmt::format("payload {} doesn't fit in 13 bits", required - 1);
  }
  base::unreachable();
}

std::string LayoutError::debug() const {
  // Indexed by kind, so these names must stay in the enum's order.
  static constexpr const char* names[] = {"SetupTooLong", "ProgramTooLong", "OffsetTooLarge"};
  return base::DebugStruct(names[static_cast<int>(kind)])
      .field("required", required)
      .field("limit", limit)
      .finish();
}

std::vector<Instruction> riscv_instructions(const CompressedProgramPhase& phase) {
  std::vector<Instruction> out;
  for (const Range& r : phase.sequence)
    for (std::size_t start = r.start; start < r.end; start += MAX_N) {
      const std::size_t len = std::min(MAX_N, r.end - start);
      // Offsets must fit the 16-bit field. Both layout builders run check_offsets against
      // MAX_OUTPUT_OFFSET before calling this.
      if (start > std::numeric_limits<std::uint16_t>::max())
        base::stopf("payload {} doesn't fit in {} bits", start, 16);
      out.push_back(OutputZekInstr{static_cast<std::uint8_t>(len), static_cast<std::uint16_t>(start)});
    }
  return out;
}

std::expected<RiscvProgram, LayoutError> new_setup_and_loop(std::size_t program_ram_size,
                                                            const CompressedProgramPhase& setup,
                                                            const CompressedProgramPhase& main) {
  const CompressedProgramPhase* phases[] = {&setup, &main};
  // Offsets are checked before anything is emitted, so an over-large range is reported as
  // OffsetTooLarge even when the program is also too long.
  if (auto e = check_offsets(phases)) return std::unexpected(*e);
  std::vector<Instruction> instrs = riscv_instructions(setup);
  const std::size_t s = instrs.size();
  // The offset 4*s may be at most 2047, so setup may hold at most 511 instructions, the limit
  // reported (2047/4).
  if (4 * s > kMaxJumpOffset) return std::unexpected(LayoutError{LayoutError::Kind::SetupTooLong, s, kMaxJumpOffset / 4});
  append(instrs, main);
  // With setup 3 and main 2, words 0 to 2 are setup, 3 and 4 are main, and this jump sits at 5
  // with offset 12.
  instrs.push_back(JumpRegister{X31, static_cast<std::int16_t>(4 * s)});
  return finish(std::move(instrs), program_ram_size);
}

std::expected<RiscvProgram, LayoutError> new_setup_and_multi_model(std::size_t program_ram_size,
                                                                   const RiscvProgramBuilder& builder) {
  std::vector<const CompressedProgramPhase*> phases{&builder.setup};
  for (const auto& m : builder.mains) phases.push_back(&m);
  if (auto e = check_offsets(phases)) return std::unexpected(*e);
  std::vector<Instruction> instrs = riscv_instructions(builder.setup);
  const std::size_t s = instrs.size();
  // Here the JumpRegister's offset points one past itself, at the table, so setup may hold at most
  // 510 instructions.
  if (4 * (s + 1) > kMaxJumpOffset)
    return std::unexpected(LayoutError{LayoutError::Kind::SetupTooLong, s, kMaxJumpOffset / 4 - 1});
  instrs.push_back(JumpRegister{X31, static_cast<std::int16_t>(4 * (s + 1))});
  const std::size_t m_count = builder.mains.size();
  // Placeholders, because each entry's offset is known only once its main's start is reached.
  for (std::size_t m = 0; m < m_count; ++m) instrs.push_back(JumpImmediate{0});  // table, filled below
  for (std::size_t m = 0; m < m_count; ++m) {
    const std::size_t k = instrs.size();
    const std::size_t entry = s + 1 + m;
    // With s = 2 and two one-instruction mains: setup is 0 and 1, the JumpRegister is at 2 (offset
    // 12) and the table is at 3 and 4. Main 0 starts at 5, so entry 3 gets 4*(5-3) = 8, and its
    // return jump at 6 gets 4*(2-6) = -16. Main 1 starts at 7, so entry 4 gets 12, and its return
    // jump at 8 gets -24.
    instrs[entry] = JumpImmediate{static_cast<std::int32_t>(4 * (k - entry))};
    append(instrs, builder.mains[m]);
    const std::size_t here = instrs.size();
    // Every main ends with this jump back to index s, the JumpRegister; recovery splits the mains
    // at these jumps.
    instrs.push_back(JumpImmediate{static_cast<std::int32_t>(4 * (static_cast<std::int64_t>(s) -
                                                                  static_cast<std::int64_t>(here)))});
  }
  return finish(std::move(instrs), program_ram_size);
}

RiscvProgramBuilder simple_layout(std::size_t setup_len, std::span<const std::size_t> main_lens) {
  // Lays the ranges out back to back: setup 3 and mains {4, 2} give [0, 3), [3, 7) and [7, 9).
  RiscvProgramBuilder b;
  b.setup.sequence.push_back(Range{0, setup_len});
  std::size_t start = setup_len;
  for (std::size_t len : main_lens) {
    b.mains.push_back({{Range{start, start + len}}});
    start += len;
  }
  return b;
}

std::expected<RiscvProgram, LayoutError> new_simple(std::size_t program_ram_size, std::size_t setup_len,
                                                    std::span<const std::size_t> main_lens, bool force_multi_model) {
  const RiscvProgramBuilder b = simple_layout(setup_len, main_lens);
  // One model uses the loop layout unless force_multi_model asks for the table anyway; zero models
  // also take the multi-model path.
  if (b.mains.size() == 1 && !force_multi_model) return new_setup_and_loop(program_ram_size, b.setup, b.mains[0]);
  return new_setup_and_multi_model(program_ram_size, b);
}

CompressedProgramPhase recover_phase(std::span<const std::uint32_t> words) {
  CompressedProgramPhase phase;
  for (std::uint32_t w : words) {
    const Instruction i = decode(w);
    const auto* o = i.get_if<OutputZekInstr>();
    if (o == nullptr) base::stopf("Expected an OutputZekInstr, got: {}", w);
    // Instructions whose ranges touch are merged, so the MAX_N chunks of one range read back as
    // that range; two separate but adjacent ranges also come back as one.
    const Range r{o->offset, std::size_t{o->offset} + o->len};
    if (!phase.sequence.empty() && phase.sequence.back().end == r.start)
      phase.sequence.back().end = r.end;
    else
      phase.sequence.push_back(r);
  }
  return phase;
}

RiscvProgramBuilder recover_riscv_program(std::span<const std::uint32_t> words) {
  const auto [j, n] = find_dispatch(words, "Should be at least one JumpRegister");
  RiscvProgramBuilder b;
  // With no table entries, or with the JumpRegister as the last word, the words are read as the
  // single-model layout.
  if (j + 1 == words.size() || n == 0) {
    const std::size_t s = loop_start(words);
    b.setup = recover_phase(words.subspan(0, s));
    // With s equal to the word count, nothing is left for the final jump, and the main's length
    // size - 1 - s could not be formed.
    if (s == words.size()) base::stopf("slice index starts at {} but ends at {}", s, words.size() - 1);
    b.mains.push_back(recover_phase(words.subspan(s, words.size() - 1 - s)));
    return b;
  }
  b.setup = recover_phase(words.subspan(0, j));
  if (j + 1 + n > words.size()) base::stopf("range start index {} out of range for slice of length {}", j + 1 + n, words.size());
  auto pieces = split_at_jumps(words.subspan(j + 1 + n));
  // The piece after the last return jump must be empty. It is dropped, and every other piece is
  // one model's main.
  base::check(pieces.back().empty(), "assertion failed: model_main.pop().unwrap().sequence.is_empty()");
  pieces.pop_back();
  for (const auto& piece : pieces) b.mains.push_back(recover_phase(piece));
  return b;
}

std::pair<std::size_t, std::size_t> recover_num_instructions_single(std::span<const std::uint32_t> words) {
  // An empty span would leave loop_start no last word to decode.
  if (words.empty()) base::stop("Expected a non-empty program");
  const std::size_t s = loop_start(words);
  if (s == words.size()) base::stopf("slice index starts at {} but ends at {}", s, words.size() - 1);
  // These are sums of len, the rows each part covers, not counts of instructions.
  return {count_outputs(words.subspan(0, s)), count_outputs(words.subspan(s, words.size() - 1 - s))};
}

std::pair<std::size_t, std::vector<std::pair<std::size_t, std::size_t>>> simple_recover_num_setup_and_mains(
    std::span<const std::uint32_t> words) {
  const auto [j, n] = find_dispatch(words, "Should be at least 1 JumpRegister");
  if (j + 1 == words.size() || n == 0) {
    const auto [s, m] = recover_num_instructions_single(words);
    // The single model's main starts right after the setup rows, at s.
    return {s, {{s, m}}};
  }
  const std::size_t s = count_outputs(words.subspan(0, j));
  if (j + 1 + n > words.size()) base::stopf("range start index {} out of range for slice of length {}", j + 1 + n, words.size());
  const auto pieces = split_at_jumps(words.subspan(j + 1 + n));
  base::assert_eq(count_outputs(pieces.back()), std::size_t{0});
  std::vector<std::pair<std::size_t, std::size_t>> mains;
  // Starts accumulate from the setup count, matching simple_layout's back-to-back placement, so
  // each pair is (start, count).
  std::size_t start = s;
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    const std::size_t count = count_outputs(pieces[k]);
    mains.emplace_back(start, count);
    start += count;
  }
  return {s, std::move(mains)};
}

}  // namespace quarn2_compiler_core::program::riscv
