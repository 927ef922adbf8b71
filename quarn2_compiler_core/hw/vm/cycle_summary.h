// Cycle counting of a VM and the cycles of one inference, counted from its
// first input: the measure by which compiled programs are compared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/report.h"

namespace quarn2_compiler_core::hw::vm {

// The current cycle number and the cycles at which data first and last
// crossed between host and accelerator since counting was last reset.
struct CycleCounters {
  std::optional<std::uint64_t> first_input;   // first block written into the input core
  std::optional<std::uint64_t> last_input;    // latest such block
  std::optional<std::uint64_t> first_output;  // first block taken by the host
  std::optional<std::uint64_t> last_output;   // latest such block
  std::uint64_t cycle = 0;                    // progressing cycle steps so far

  void record_input() {
    if (!first_input) first_input = cycle;
    last_input = cycle;
  }
  void record_output() {
    if (!first_output) first_output = cycle;
    last_output = cycle;
  }

  friend bool operator==(const CycleCounters&, const CycleCounters&) = default;
  std::string debug() const;
};

struct CycleSummary {
  std::uint64_t precompute = 0;    // cycles before the first input block entered
  std::uint64_t last_input = 0;    // to the last input block
  std::uint64_t first_output = 0;  // to the first block taken by the host
  std::uint64_t last_output = 0;   // to the last block taken by the host
  std::uint64_t last_cycle = 0;    // to the last cycle in which anything progressed

  // Fails while an input or an output has not been recorded.
  static base::Result<CycleSummary> try_from(CycleCounters counters);

  friend bool operator==(const CycleSummary&, const CycleSummary&) = default;
  // "CycleSummary { precompute: 5, last_input: 4, ... }".
  std::string debug() const;
  // One field per line, indented by four spaces.
  std::string debug_alternate() const;
};

}  // namespace quarn2_compiler_core::hw::vm
