/*
 * Table-driven checks of the race rules: each case gives the candidates' outcomes in race order
 * together with the verdict expected, so ties, failures and interrupts are settled by position
 * alone. The instruction-generation test also records each index the fit predicate is asked about,
 * which shows that checking follows the ranking and stops at the first fit.
 */
#include "quarn2_compiler_core/gir/compile/winners.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn2_compiler_core::gir::compile {
namespace {

using K = Verdict::Kind;
const Outcome F = Outcome::failure();
const Outcome I = Outcome::interrupt();
// S takes the last-output cycle, then the last cycle; Cost pairs compare on the first member, and
// on the second only when the first ties.
Outcome S(std::uint64_t out, std::uint64_t last) { return Outcome::success({out, last}); }

TEST(Winners, AlgorithmRace) {
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {"smaller last cycle wins on equal last output", {S(100, 150), S(100, 140)}, {K::Winner, 1}},
      {"last output decides first", {S(99, 200), S(100, 140)}, {K::Winner, 0}},
      {"equal pair keeps the earlier", {S(100, 140), S(100, 140)}, {K::Winner, 0}},
      {"failures are passed over", {F, S(7, 9), F, S(7, 8)}, {K::Winner, 3}},
      {"any interrupt interrupts", {S(1, 1), I, S(0, 0)}, {K::Interrupt, 0}},
      {"interrupt beats no success", {F, F, I}, {K::Interrupt, 0}},
      {"no success reports the first error", {F, F, F}, {K::FirstError, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_algorithm(c.outcomes), c.want) << c.name;
}

TEST(Winners, SeedRace) {
  using T = std::optional<std::uint64_t>;
  struct Case {
    std::vector<T> finish;
    Verdict want;
  };
  const std::vector<Case> cases = {
      {{120, 120}, {K::Winner, 0}},
      {{130, 120}, {K::Winner, 1}},
      {{std::nullopt, 150, 140, 140}, {K::Winner, 2}},
      {{std::nullopt, std::nullopt}, {K::FirstError, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(pick_seed(c.finish), c.want);
}

TEST(Winners, InstructionGenerationRankingAndFit) {
  // Expected ranking {2, 1, 0}: candidates 1 and 2 tie at 480, 525 < 530 puts 2 ahead, and 0 comes
  // last at 500.
  const std::vector<std::optional<Cost>> costs = {Cost{500, 520}, Cost{480, 530}, Cost{480, 525}};
  const std::vector<std::size_t> ranked = rank_instr_gen(costs);
  EXPECT_EQ(ranked, (std::vector<std::size_t>{2, 1, 0}));

  // Checked in ranked order, stopping at the first that fits.
  std::vector<std::size_t> checked;
  // Each call clears the record and accepts only index ok, so the record is the prefix of the
  // ranking that was checked; with 99 every candidate is tried and the result is absent.
  auto fits_only = [&](std::size_t ok) {
    checked.clear();
    return first_fitting(ranked, [&, ok](std::size_t i) {
      checked.push_back(i);
      return i == ok;
    });
  };
  EXPECT_EQ(fits_only(2), 2u);
  EXPECT_EQ(checked, (std::vector<std::size_t>{2}));
  EXPECT_EQ(fits_only(1), 1u);
  EXPECT_EQ(checked, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(fits_only(99), std::nullopt);
  EXPECT_EQ(checked, (std::vector<std::size_t>{2, 1, 0}));

  // Failures drop out; equal costs keep option order.
  const std::vector<std::optional<Cost>> mixed = {Cost{5, 5}, std::nullopt, Cost{4, 9}, Cost{5, 5}};
  // Index 1 is a failure and drops out; {4, 9} leads because 4 < 5, and the two equal {5, 5} keep
  // the order 0 then 3.
  EXPECT_EQ(rank_instr_gen(mixed), (std::vector<std::size_t>{2, 0, 3}));
  EXPECT_TRUE(rank_instr_gen(std::vector<std::optional<Cost>>{std::nullopt}).empty());
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
