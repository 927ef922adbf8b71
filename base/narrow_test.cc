#include "base/narrow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/testing.h"

namespace base {
namespace {

// The largest value of each width is kept as it is; one beyond it stops,
// whether it is put in directly or reached by an update.
TEST(Narrow, KeepsValuesUpToItsWidthAndStopsBeyond) {
  struct Case {
    std::size_t widest;
    std::size_t (*put)(std::size_t);
    const char* beyond;
  };
  const Case cases[] = {
      {UINT32_MAX, [](std::size_t v) -> std::size_t { return Narrow<std::uint32_t>(v); },
       "value 4294967296 beyond the largest held, 4294967295"},
      {UINT16_MAX, [](std::size_t v) -> std::size_t { return Narrow<std::uint16_t>(v); },
       "value 65536 beyond the largest held, 65535"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.put(c.widest), c.widest);
    EXPECT_EQ(c.put(0), 0u);
    EXPECT_STOP(c.put(c.widest + 1), c.beyond);
  }
  EXPECT_STOP(Narrow<std::uint32_t>(std::size_t{1} << 40), "value 1099511627776 beyond");

  Narrow<std::uint32_t> n = UINT32_MAX - 1;
  ++n;
  EXPECT_EQ(n, std::size_t{UINT32_MAX});
  EXPECT_STOP(n += 1, "value 4294967296 beyond");
  EXPECT_EQ(n, std::size_t{UINT32_MAX}) << "a refused update leaves the value";
  Narrow<std::uint32_t> zero = 0;
  EXPECT_STOP(zero -= 1, "value 18446744073709551615 beyond");
  EXPECT_STOP(--zero, "beyond the largest held");
}

TEST(Narrow, ReadsAndPrintsAsASize) {
  const Narrow<std::uint32_t> n = 7;
  EXPECT_EQ(n + 1, 8u);
  EXPECT_TRUE(n < std::size_t{8});
  EXPECT_EQ(fmt::format("{} {:>3}", n, n), "7   7");
  EXPECT_EQ(dbg(n), "7");
  EXPECT_EQ(std::hash<Narrow<std::uint32_t>>{}(n), std::hash<std::size_t>{}(7));
}

// An optional keeps absence in the largest value of its width, so the
// largest value it holds is one below; every form it stands in for compares
// as a std::optional<std::size_t> would.
TEST(OptionalNarrow, KeepsValuesBelowAbsenceAndComparesAsAnOptional) {
  using O = OptionalNarrow<std::uint32_t>;
  const std::size_t widest = O::max();
  EXPECT_EQ(widest, std::size_t{UINT32_MAX} - 1);
  O o = widest;
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, widest);
  EXPECT_STOP(O(widest + 1), "value 4294967295 beyond the largest held, 4294967294");
  EXPECT_STOP(O(std::optional<std::size_t>(widest + 1)), "value 4294967295 beyond");

  const O none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(none, std::optional<std::size_t>());
  EXPECT_NE(none, widest + 1) << "absence is no value, not even the one it is kept in";
  EXPECT_NE(none, O(0));
  EXPECT_EQ(O(3), 3u);
  EXPECT_EQ(O(3), std::optional<std::size_t>(3));
  EXPECT_NE(O(3), std::optional<std::size_t>());
  EXPECT_NE(O(3), O(4));
  EXPECT_EQ(std::optional<std::size_t>(O(5)), std::optional<std::size_t>(5));
  EXPECT_EQ(std::optional<std::size_t>(none), std::nullopt);
  EXPECT_EQ(none.value_or(9), 9u);
  EXPECT_EQ(O(2).value_or(9), 2u);
  EXPECT_STOP(none.value(), "bad optional access");
  EXPECT_EQ(dbg(O(4)), "Some(4)");
  EXPECT_EQ(dbg(none), "None");

  o.reset();
  EXPECT_EQ(o, none);
  o = std::optional<std::size_t>(6);
  EXPECT_EQ(o, 6u);
  o = std::nullopt;
  EXPECT_FALSE(o.has_value());
}

}  // namespace
}  // namespace base
