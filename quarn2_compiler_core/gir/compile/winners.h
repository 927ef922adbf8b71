// The rules that pick the winner of each compile race. They look only at what
// each candidate's result says (success with its cost, failure, interrupt) in
// the order the candidates were raced, never at when a task finished, so a
// compile gives the same program on any machine and any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quarn2_compiler_core::gir::compile {

// A candidate program's cost: the cycle of its last output, then its last
// cycle; smaller is better, compared in that order.
using Cost = std::pair<std::uint64_t, std::uint64_t>;

// What one raced candidate came to.
struct Outcome {
  enum class Kind : std::uint8_t { Success, Failure, Interrupt };
  Kind kind = Kind::Failure;
  Cost cost{};  // for Success

  static Outcome success(Cost c) { return {Kind::Success, c}; }
  static Outcome failure() { return {Kind::Failure, {}}; }
  static Outcome interrupt() { return {Kind::Interrupt, {}}; }
};

struct Verdict {
  enum class Kind : std::uint8_t { Winner, Interrupt, FirstError };
  Kind kind;
  std::size_t index = 0;  // the winner, or the candidate whose error is reported
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The algorithm race: any interrupt ends the race as interrupted; otherwise
// the cheapest success wins, a later one only when strictly cheaper; with no
// success the first candidate's error is reported.
inline Verdict pick_algorithm(std::span<const Outcome> outcomes) {
  for (const Outcome& o : outcomes) {
    if (o.kind == Outcome::Kind::Interrupt) return {Verdict::Kind::Interrupt, 0};
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].kind != Outcome::Kind::Success) continue;
    if (!best || outcomes[i].cost < outcomes[*best].cost) best = i;
  }
  if (best) return {Verdict::Kind::Winner, *best};
  return {Verdict::Kind::FirstError, 0};
}

// The seed race of one busy algorithm: the allocation that finishes earliest
// wins, a later seed only when strictly earlier; with no success the first
// seed's error is reported. `finish_times[i]` is absent for a failed seed.
inline Verdict pick_seed(std::span<const std::optional<std::uint64_t>> finish_times) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < finish_times.size(); ++i) {
    if (!finish_times[i]) continue;
    if (!best || *finish_times[i] < *finish_times[*best]) best = i;
  }
  if (best) return {Verdict::Kind::Winner, *best};
  return {Verdict::Kind::FirstError, 0};
}

// The instruction-generation candidates that succeeded, cheapest first;
// equal costs keep their option order. `costs[i]` is absent for a failure.
inline std::vector<std::size_t> rank_instr_gen(std::span<const std::optional<Cost>> costs) {
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    if (costs[i]) ranked.push_back(i);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) { return *costs[a] < *costs[b]; });
  return ranked;
}

// The first ranked candidate that fits the instruction memory; candidates
// after it are never checked. Absent when none fits (the error reported is
// then the best-ranked candidate's).
template <class Fits>
std::optional<std::size_t> first_fitting(std::span<const std::size_t> ranked, Fits&& fits) {
  for (const std::size_t i : ranked) {
    if (fits(i)) return i;
  }
  return std::nullopt;
}

}  // namespace quarn2_compiler_core::gir::compile
