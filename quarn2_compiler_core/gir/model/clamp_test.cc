#include "quarn2_compiler_core/gir/model/clamp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarn2_compiler_core/gir/model/node_eval.h"

namespace quarn2_compiler_core::gir {
namespace {

constexpr std::optional<float> none = std::nullopt;

struct Case {
  NodeClamp inner, outer, want;
};

const Case kCases[] = {
    // Disjoint ranges pin to the bound of the outer clamp nearest the inner one.
    {{2, 3}, {5, 9}, {5, 5}},
    {{7, 9}, {0, 4}, {4, 4}},
    {{none, 3}, {5, none}, {5, 5}},
    {{7, none}, {none, 4}, {4, 4}},
    // Overlapping ranges intersect.
    {{0, 10}, {2, 12}, {2, 10}},
    {{2, 12}, {0, 10}, {2, 10}},
    {{-1, 4}, {0, 6}, {0, 4}},
    // One-sided and empty clamps.
    {{}, {1, none}, {1, none}},
    {{1, none}, {}, {1, none}},
    {{}, {}, {}},
    {{none, 3}, {1, none}, {1, 3}},
    {{-1, 0.5f}, {0, 1}, {0, 0.5f}},
    {{2, 3}, {0, 1}, {1, 1}},
    // Touching ranges are not disjoint.
    {{2, 3}, {3, 9}, {3, 3}},
};

std::vector<float> probe_values() {
  std::vector<float> v;
  for (int i = -60; i <= 60; ++i) v.push_back(static_cast<float>(i) / 4.0f);
  v.push_back(std::numeric_limits<float>::infinity());
  v.push_back(-std::numeric_limits<float>::infinity());
  return v;
}

TEST(ComposeClamps, Table) {
  for (const Case& c : kCases) {
    EXPECT_EQ(compose_clamps(c.outer, c.inner), c.want) << c.inner.debug() << " then " << c.outer.debug();
  }
}

// The composed clamp does what the two did in turn, on every probe value.
TEST(ComposeClamps, SameEffectAsApplyingBothInTurn) {
  const std::vector<float> x = probe_values();
  for (const Case& c : kCases) {
    const auto twice = NodeValue::activation(x).clamp(c.inner).clamp(c.outer);
    const auto once = NodeValue::activation(x).clamp(compose_clamps(c.outer, c.inner));
    EXPECT_EQ(once, twice) << c.inner.debug() << " then " << c.outer.debug();
  }
}

TEST(ComposeClamps, NanBoundsNeverPin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rule 1 would need outer.min > inner.max, which a NaN never is.
  const NodeClamp a = compose_clamps({nan, none}, {none, 3});
  EXPECT_TRUE(std::isnan(*a.min));
  EXPECT_EQ(a.max, 3.0f);
  // Between two minimums the NaN one never wins over inner's.
  const NodeClamp b = compose_clamps({nan, none}, {1, none});
  EXPECT_EQ(b.min, 1.0f);
  EXPECT_FALSE(b.max);
}

TEST(CanonicalClamp, NanBoundsGoAndCrossedBoundsMeetAtTheUpper) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const struct {
    std::optional<float> min, max;
    NodeClamp want;
    std::vector<float> gives;  // for the probe inputs -1, 0, 0.3, 1
  } cases[] = {
      {0.5f, 0.25f, {0.25f, 0.25f}, {0.25f, 0.25f, 0.25f, 0.25f}},
      {nan, 0.5f, {none, 0.5f}, {-1, 0, 0.3f, 0.5f}},
      {-inf, nan, {-inf, none}, {-1, 0, 0.3f, 1}},
      {nan, nan, {}, {-1, 0, 0.3f, 1}},
      {0.25f, 0.5f, {0.25f, 0.5f}, {0.25f, 0.25f, 0.3f, 0.5f}},
      {none, none, {}, {-1, 0, 0.3f, 1}},
  };
  for (const auto& c : cases) {
    const NodeClamp got = canonical_clamp(c.min, c.max);
    EXPECT_EQ(got, c.want) << got.debug();
    EXPECT_EQ(NodeValue::activation({-1, 0, 0.3f, 1}).clamp(got), NodeValue::activation(c.gives)) << got.debug();
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
