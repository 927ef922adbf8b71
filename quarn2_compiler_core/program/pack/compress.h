// What goes into a compute core's instruction RAM and which stretches of it
// make up each phase. `unrolled` stores every instruction in order, one
// stretch per phase; `streaming_compress` stores each repeated run once and
// describes a phase as a list of stretches of at most MAX_N instructions,
// which the core's control program streams one after the other.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bv/bv.h"
#include "quarn2_compiler_core/program/pack/instr_words.h"

namespace quarn2_compiler_core::program::compress {

using pack::CoreInstr;

// The longest window matched and the longest stretch emitted: the most one
// control-program output instruction streams.
inline constexpr std::size_t MAX_N = 128;

// RAM positions [start, end).
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t len() const { return end - start; }
  friend bool operator==(const Range&, const Range&) = default;
  std::string debug() const;
};

struct CompressedProgramPhase {
  // Streaming the ranges in order gives the phase's instructions.
  std::vector<Range> sequence;

  friend bool operator==(const CompressedProgramPhase&, const CompressedProgramPhase&) = default;
  std::string debug() const;
};

struct CompressedProgram {
  std::vector<CoreInstr> instructions;  // the RAM, position 0 first
  std::vector<CompressedProgramPhase> phases;

  std::string debug() const;
};

// Distinct packed instruction words in order of first appearance.
struct UniqueInstrs {
  std::vector<bv::BV> instrs;
  std::unordered_map<bv::BV, std::size_t> index_of;

  // The index of an equal word, appended when new.
  std::size_t add(const bv::BV& word);
};

using Phases = std::span<const std::span<const CoreInstr>>;

// The phases' instructions as indices of their distinct packed words, so
// that the instructions are packed once however many encodings are tried.
struct IndexedPhases {
  UniqueInstrs unique;
  std::vector<std::vector<std::size_t>> indices;  // one list per phase
};
IndexedPhases index_phases(Phases phases);

CompressedProgram unrolled(Phases phases);
// `min_n`: the shortest window that may be matched (at most MAX_N).
CompressedProgram streaming_compress(Phases phases, std::size_t min_n);
CompressedProgram streaming_compress(const IndexedPhases& phases, std::size_t min_n);
// The window matcher on sequences of unique-instruction indices: the RAM and
// one range list per phase.
std::pair<std::vector<std::size_t>, std::vector<std::vector<Range>>> streaming_compress_inner(
    const std::vector<std::vector<std::size_t>>& phases, std::size_t min_n);

}  // namespace quarn2_compiler_core::program::compress
