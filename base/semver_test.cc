/*
 * Table-driven tests of Version::parse, display and compare_precedence. Each accepted text must
 * split into the expected fields and come back unchanged from display. Each malformed text must be
 * refused. A fixed ascending list is checked pairwise in both directions.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Version, ParsesAndDisplays) {
  struct Case {
    std::string_view text;
    std::uint64_t major, minor, patch;
    std::string_view pre, build;
  };
  // The last case is the largest std::uint64_t value, so parse must take numbers right up to that
  // limit; the next value up is among the refused texts.
  const Case cases[] = {
      {"28.0.2", 28, 0, 2, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"28.0.0-rc1", 28, 0, 0, "rc1", ""},
      {"1.2.3-alpha.1+build.007", 1, 2, 3, "alpha.1", "build.007"},
      {"1.2.3+meta-data", 1, 2, 3, "", "meta-data"},
      {"1.2.3-x-y-z.--", 1, 2, 3, "x-y-z.--", ""},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto v = Version::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    // Round-trip check: leading zeros are refused in the three numbers, so each accepted number
    // has only one spelling and display can rebuild the input exactly.
    EXPECT_EQ(v->display(), c.text);
  }
}

TEST(Version, RefusesMalformedTexts) {
  for (std::string_view text :
       {"", "28", "28.0", "28.0.2.1", "28.0.x", "028.0.0", "1.02.0", "1.0.00", " 1.0.0", "1.0.0 ", "1.0.0-",
        "1.0.0+", "1.0.0-a..b", "1.0.0-01", "1.0.0-a_b", "1.0.0+a+b", "-1.0.0", "1.0.0-é",
        "18446744073709551616.0.0", "v1.0.0", "1..0"})
    EXPECT_FALSE(Version::parse(text)) << "accepted " << text;
}

TEST(Version, PrecedenceFollowsTheSemanticVersioningOrder) {
  // Each is below the next.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0",
                             "10.0.0"};
  // Writing the bound as i + 1 < size avoids unsigned underflow. Only neighbours are compared, and
  // they chain from the lowest entry to the highest.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto a = *Version::parse(ascending[i]), b = *Version::parse(ascending[i + 1]);
    EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::less) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_precedence(b, a), std::strong_ordering::greater);
  }
  const auto with_build = *Version::parse("1.0.0+x"), plain = *Version::parse("1.0.0");
  EXPECT_EQ(compare_precedence(with_build, plain), std::strong_ordering::equal);
  EXPECT_NE(with_build, plain);  // equality looks at every part
  // A pre-release identifier wider than std::uint64_t must still parse and still rank numerically:
  // twenty digits ranks above 100, rather than being refused or wrapped.
  EXPECT_EQ(compare_precedence(*Version::parse("1.0.0-99999999999999999999"), *Version::parse("1.0.0-100")),
            std::strong_ordering::greater);
}

}  // namespace
}  // namespace base
