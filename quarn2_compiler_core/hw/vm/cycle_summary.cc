/*
 * Turns the counters a VM keeps into cycle counts measured from the first input, and prints both
 * structures for debugging. try_from first requires all four optional counters, returning an error
 * that names the first unset one. It then stops on any counter that comes before the first input,
 * so the subtractions that follow cannot wrap.
 */
#include "quarn2_compiler_core/hw/vm/cycle_summary.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm {

std::string CycleCounters::debug() const {
  return base::DebugStruct("CycleCounters")
      .field("first_input", first_input)
      .field("last_input", last_input)
      .field("first_output", first_output)
      .field("last_output", last_output)
      .field("cycle", cycle)
      .finish();
}

base::Result<CycleSummary> CycleSummary::try_from(CycleCounters c) {
  if (!c.first_input) return base::error("Expected first input cycle count to be set");
  if (!c.last_input) return base::error("Expected last input cycle count to be set");
  if (!c.first_output) return base::error("Expected first output cycle count to be set");
  if (!c.last_output) return base::error("Expected last output cycle count to be set");
  const std::uint64_t f = *c.first_input;
  // cycle counts the steps taken, so the last cycle index is one less, and a count of zero maps to
  // zero rather than wrapping: cycle 30 gives 29, and cycle 0 gives 0.
  const std::uint64_t l = c.cycle == 0 ? 0 : c.cycle - 1;
  base::check(*c.last_input >= f, "Received last input before first input");
  base::check(*c.first_output >= f,
              "Received first output before first input. This currently shouldn't be possible in a "
              "compiler-produced program");
  base::check(*c.last_output >= f,
              "Received last output before first input. This currently shouldn't be possible in a "
              "compiler-produced program");
  base::check(l >= f,
              "Last cycle occurred before first input. This is only possible in programs with no inputs, which "
              "currently aren't supported in the compiler");
  // Each field is relative to the first input, and precompute keeps the absolute first input
  // cycle: counters {5, 9, 20, 24, 30} give {5, 9-5=4, 20-5=15, 24-5=19, 29-5=24}.
  return CycleSummary{f, *c.last_input - f, *c.first_output - f, *c.last_output - f, l - f};
}

std::string CycleSummary::debug() const {
  return base::DebugStruct("CycleSummary")
      .field("precompute", precompute)
      .field("last_input", last_input)
      .field("first_output", first_output)
      .field("last_output", last_output)
      .field("last_cycle", last_cycle)
      .finish();
}

std::string CycleSummary::debug_alternate() const {
  return fmt::format(
      "CycleSummary {{\n    precompute: {},\n    last_input: {},\n    first_output: {},\n    last_output: {},\n"
      "    last_cycle: {},\n}}",
      precompute, last_input, first_output, last_output, last_cycle);
}

}  // namespace quarn2_compiler_core::hw::vm
