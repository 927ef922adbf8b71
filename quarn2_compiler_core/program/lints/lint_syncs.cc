/*
 * Checks that sync handshakes balance in every phase, from setup through each model. For each
 * compute core, the waits in its write unit must equal the signals its compute instructions send,
 * and the reverse must hold too. The output core's write unit must neither wait nor signal. Phases
 * are labelled "setup" and "model N main". The function returns a report for the first phase that
 * fails, joining all of that phase's messages.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "quarn2_compiler_core/program/lints/lints.h"

namespace quarn2_compiler_core::program {

namespace {

template <class L, class F>
std::size_t count(const L& list, F&& pred) {
  // count_if returns a signed difference, which is cast so it compares directly with the other
  // size_t counts.
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), pred));
}

base::Report phase_report(const std::vector<std::string>& messages, const std::string& label) {
  // Messages are separated by blank lines, and the report's context names the phase.
  return base::Report(fmt::format("{}", fmt::join(messages, "\n\n"))).context(fmt::format("{} phase", label));
}

}  // namespace

base::Result<void> lint_syncs(const Program<>& program) {
  // The vector holds pointers into `program`, so it is valid only while `program` is.
  std::vector<std::pair<std::string, const PhaseInstructions<>*>> phases{{"setup", &program.setup}};
  for (std::size_t m = 0; m < program.model_instructions.size(); ++m)
    phases.emplace_back(fmt::format("model {} main", m), &program.model_instructions[m]);

  auto requires_sync = [](const auto& i) { return i.wait_sync; };
  auto sends_sync = [](const auto& i) { return i.signal_sync; };

  for (const auto& [label, phase] : phases) {
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < phase->core_instrs.size(); ++i) {
      // write_instrs is indexed by the same core number as core_instrs.
      const auto& writes = base::at(phase->write_instrs, i);
      const auto& computes = phase->core_instrs[i];
      const std::size_t w_req = count(writes, requires_sync), w_send = count(writes, sends_sync);
      const std::size_t c_req = count(computes, requires_sync), c_send = count(computes, sends_sync);
      // Example: two write-unit waits but only one compute signal on core 1 gives "requires: 2,
      // receives: 1".
      if (w_req != c_send)
        messages.push_back(fmt::format("core {} write unit sync mismatch:\n requires: {}\n receives: {}", i, w_req, c_send));
      if (c_req != w_send)
        messages.push_back(fmt::format("core {} sync mismatch:\n requires: {}\n receives: {}", i, c_req, w_send));
    }
    // Failing here stops the check, so later phases are not checked for core mismatches and the
    // output-core pass never runs.
    if (!messages.empty()) return std::unexpected(phase_report(messages, label));
  }

  // This pass runs only after every phase has passed the core check above.
  for (const auto& [label, phase] : phases) {
    std::vector<std::string> messages;
    for (const auto& w : phase->output_write_instrs) {
      if (w.wait_sync)
        messages.emplace_back("output core write unit should not require a sync as output instructions cannot send syncs");
      if (w.signal_sync)
        messages.emplace_back("output core write unit should not send a sync as output instructions cannot receive syncs");
    }
    if (!messages.empty()) return std::unexpected(phase_report(messages, label));
  }
  return {};
}

}  // namespace quarn2_compiler_core::program
