/*
 * Checks the conversion from counters to a summary on a worked set of counters and its two debug
 * strings. Also checks the error for each unset counter in the order they are tested, the stop on
 * each ordering violation, and that recording keeps the first cycle while moving the last.
 */
#include "quarn2_compiler_core/hw/vm/cycle_summary.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

TEST(CycleSummary, WorkedExample) {
  const auto s = CycleSummary::try_from(CycleCounters{5, 9, 20, 24, 30});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (CycleSummary{5, 4, 15, 19, 24}));
  EXPECT_EQ(s->debug(), "CycleSummary { precompute: 5, last_input: 4, first_output: 15, last_output: 19, last_cycle: 24 }");
  EXPECT_EQ(s->debug_alternate(),
            "CycleSummary {\n    precompute: 5,\n    last_input: 4,\n    first_output: 15,\n    last_output: 19,\n"
            "    last_cycle: 24,\n}");
}

TEST(CycleSummary, CycleZeroSaturates) {
  // With all zeros, the last cycle saturates to 0, which still equals the first input, so no check
  // fires.
  EXPECT_EQ(CycleSummary::try_from(CycleCounters{0, 0, 0, 0, 0}).value(), (CycleSummary{0, 0, 0, 0, 0}));
}

TEST(CycleSummary, MissingCountersInOrder) {
  struct Case {
    CycleCounters c;
    const char* message;
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3}, "Expected first input cycle count to be set"},
      {{1, std::nullopt, std::nullopt, std::nullopt, 3}, "Expected last input cycle count to be set"},
      {{1, 1, std::nullopt, std::nullopt, 3}, "Expected first output cycle count to be set"},
      {{1, 1, 2, std::nullopt, 3}, "Expected last output cycle count to be set"},
  };
  // Each case leaves unset the first counter in check order, so the message names exactly that
  // counter even when later ones are also unset.
  for (const auto& c : cases) {
    const auto s = CycleSummary::try_from(c.c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(CycleSummary, BrokenOrderStops) {
  EXPECT_STOP(CycleSummary::try_from(CycleCounters{5, 4, 6, 6, 7}), "Received last input before first input");
  EXPECT_STOP(CycleSummary::try_from(CycleCounters{5, 5, 4, 6, 7}), "Received first output before first input.");
  EXPECT_STOP(CycleSummary::try_from(CycleCounters{5, 5, 5, 4, 7}), "Received last output before first input.");
  // A cycle count of 5 makes the last cycle 4, one before the first input at 5.
  EXPECT_STOP(CycleSummary::try_from(CycleCounters{5, 5, 5, 5, 5}), "Last cycle occurred before first input.");
}

TEST(CycleCounters, RecordKeepsFirstMovesLast) {
  CycleCounters c;
  c.cycle = 3;
  c.record_input();
  c.record_output();
  c.cycle = 8;
  c.record_input();
  c.record_output();
  // The second records, at cycle 8, leave both firsts at 3 and move both lasts to 8.
  EXPECT_EQ(c, (CycleCounters{3, 8, 3, 8, 8}));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
