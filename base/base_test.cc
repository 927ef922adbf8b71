/*
 * Tests the base error and checking helpers. It covers how a Report chains context lines and
 * renders them, how a typed payload survives added context, how QTRY passes errors outwards with
 * context, the messages of failed checks, and the debug texts of values.
 */
#include <gtest/gtest.h>

#include "base/report.h"
#include "base/stop.h"
#include "base/testing.h"

namespace base {
namespace {

TEST(Report, DisplaysAndChain) {
  // Each context call pushes a new outermost line, so message() is the last line added and chain()
  // runs from there down to the root.
  Report r = Report("root cause").context("middle").context("outer");
  EXPECT_EQ(r.message(), "outer");
  EXPECT_EQ(fmt::format("{}", r), "outer");
  EXPECT_EQ(fmt::format("{:#}", r), "outer: middle: root cause");
  EXPECT_EQ(r.chain(), (std::vector<std::string>{"outer", "middle", "root cause"}));
  // Two or more causes are numbered from 0; with a single cause, as in the next line, the number
  // is left out.
  EXPECT_EQ(r.long_form(), "outer\n\nCaused by:\n    0: middle\n    1: root cause");
  EXPECT_EQ(Report("a").context("b").long_form(), "b\n\nCaused by:\n    a");
  EXPECT_EQ(Report("alone").long_form(), "alone");
}

// A payload type with its own formatter below, so with_payload can use its display text as the
// root message.
struct Mismatch {
  int field;
};
}  // namespace
}  // namespace base

template <>
struct fmt::formatter<base::Mismatch> : fmt::formatter<std::string> {
  auto format(const base::Mismatch& m, format_context& ctx) const {
    return fmt::formatter<std::string>::format(fmt::format("mismatch in {}", m.field), ctx);
  }
};

namespace base {
namespace {

TEST(Report, TypedPayloadSurvivesContext) {
  Report r = Report::with_payload(Mismatch{7}).context("while checking");
  ASSERT_NE(r.payload<Mismatch>(), nullptr);
  EXPECT_EQ(r.payload<Mismatch>()->field, 7);
  // A payload is returned only for the exact type it was made with, so asking for int yields null.
  EXPECT_EQ(r.payload<int>(), nullptr);
  EXPECT_EQ(r.alternate(), "while checking: mismatch in 7");
}

Result<int> parse_positive(int x) {
  if (x <= 0) return errorf("{} is not positive", x);
  return x;
}

Result<int> doubled(int x) {
  // On failure QTRY returns the context-wrapped error from doubled at once; otherwise it yields
  // the parsed int.
  int v = QTRY(context(parse_positive(x), "doubling"));
  return 2 * v;
}

Result<void> nothing(bool fail) {
  if (fail) return error("failed");
  return {};
}

Result<int> after_nothing(bool fail) {
  // On a Result<void>, QTRY is used only for its early return.
  QTRY(nothing(fail));
  return 1;
}

TEST(Result, PropagationAddsContext) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto e = doubled(-1);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().alternate(), "doubling: -1 is not positive");
  EXPECT_EQ(after_nothing(false).value(), 1);
  EXPECT_EQ(after_nothing(true).error().message(), "failed");
}

TEST(Stop, MessagesOfChecks) {
  EXPECT_STOP(check(false, "assertion failed: step != 0"), "assertion failed: step != 0");
  try {
    assert_eq(std::vector<int>{1, 2}, std::vector<int>{2, 1}, "lists differ");
    FAIL();
  } catch (const Stop& s) {
    // The expected text puts the message after the colon and shows each side in its dbg form, so
    // vectors appear in brackets.
    EXPECT_EQ(s.message(), "assertion `left == right` failed: lists differ\n  left: [1, 2]\n right: [2, 1]");
  }
  EXPECT_STOP(assert_eq(1, 2), "assertion `left == right` failed\n  left: 1\n right: 2");
  std::vector<int> v{1};
  EXPECT_STOP(at(v, 3), "index out of bounds: the len is 1 but the index is 3");
}

TEST(Debug, ValueTexts) {
  // Floats print with the shortest digits that read back as the same value, so 0.1f reads as 0.1
  // and not as its longer exact binary value.
  EXPECT_EQ(dbg(1.0f), "1.0");
  EXPECT_EQ(dbg(0.1f), "0.1");
  EXPECT_EQ(dbg(std::string("x")), "\"x\"");
  EXPECT_EQ(dbg(std::optional<int>()), "None");
  EXPECT_EQ(dbg(std::optional<int>(3)), "Some(3)");
  EXPECT_EQ(DebugStruct("P").field("a", 1).field("b", true).finish(), "P { a: 1, b: true }");
}

}  // namespace
}  // namespace base
