#include "quarn2_compiler_core/gir/allocation/busy_alloc/sum_groups.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {
namespace {

using data_sources::testing::F;
using data_sources::testing::TestGir;
using Strategy = SumGroupStrategy;
using Sizes = std::vector<std::size_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(SumGroupStrategy, Names) {
  const std::pair<Strategy, const char*> cases[] = {
      {Strategy::all_or_none(4), "allornone-4"},       {Strategy::all_or_none(0), "allornone-0"},
      {Strategy::all_or_none(kMax), "allornone-max"},  {Strategy::greedy(3), "greedy-3"},
      {Strategy::even_spread(3, 2), "evenspread-3-2"},
  };
  for (const auto& [s, name] : cases) EXPECT_EQ(s.name(), name);
}

TEST(SumGroupStrategy, CutSizes) {
  const struct {
    Strategy strategy;
    std::size_t k;
    Sizes sizes;
  } cases[] = {
      {Strategy::greedy(4), 10, {4, 4, 2}},
      {Strategy::greedy(4), 8, {4, 4}},
      {Strategy::greedy(5), 3, {3}},
      {Strategy::greedy(0), 3, {1, 1, 1}},  // every input a group of its own
      {Strategy::greedy(1), 2, {1, 1}},
      {Strategy::greedy(4), 0, {}},  // no inputs, no group
      {Strategy::even_spread(3, 2), 7, {3, 2, 2}},
      {Strategy::even_spread(3, 2), 6, {2, 2, 2}},
      {Strategy::even_spread(3, 2), 5, {5}},  // 5 / 3 = 1 < 2: one group
      {Strategy::even_spread(3, 2), 0, {0}},  // an empty group still takes a number
      {Strategy::even_spread(3, 1), 11, {4, 4, 3}},
      {Strategy::even_spread(4, 1), 7, {2, 2, 2, 1}},
      {Strategy::even_spread(4, 2), 7, {7}},
      {Strategy::even_spread(4, 0), 2, {1, 1}},  // q = 0: the remainder groups alone
      {Strategy::even_spread(4, 0), 0, {}},
      {Strategy::even_spread(1, 1), 3, {3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cut_group_sizes(c.strategy, c.k), c.sizes) << c.strategy.name() << " " << c.k;

  EXPECT_STOP(cut_group_sizes(Strategy::even_spread(0, 1), 3), "EvenSpread needs at least one group");
  EXPECT_STOP(cut_group_sizes(Strategy::all_or_none(3), 3), "not cut per Sum");
}

// Sum A reads a1, a2, a3 (listed in reverse: traced inputs follow id order);
// Sum B reads b1 directly and b2 through a PreviousTimestep of its sink;
// Sum C reads nothing.
struct ThreeSums {
  TestGir t;
  Id a1, a2, a3, b1, b2, a, b, c;

  ThreeSums() {
    const Id x = t.input();
    a1 = t.mxv(x), a2 = t.mxv(x), a3 = t.mxv(x);
    b1 = t.mxv(x), b2 = t.mxv(x);
    t.sink(b2, 0);
    const Id b2_prev = t.prev(0, 1, F::half(8));
    a = t.sum({a3, a2, a1});
    b = t.sum({b1, b2_prev});
    c = t.sum({});
  }
};

using Expected = std::vector<std::pair<Id, std::uint64_t>>;

void expect_groups(const SumGroups& got, const Expected& expected, std::uint64_t num_groups,
                   const Strategy& s) {
  EXPECT_EQ(got.num_groups, num_groups) << s.name();
  EXPECT_EQ(got.groups.len(), expected.size()) << s.name();
  for (const auto& [id, g] : expected) {
    const SumGroup* found = got.groups.get(id);
    ASSERT_NE(found, nullptr) << s.name() << " " << id.debug();
    EXPECT_EQ(found->value, g) << s.name() << " " << id.debug();
  }
}

TEST(BuildSumGroups, EachStrategyOnThreeSums) {
  ThreeSums f;
  CachedGir view(f.t.gir);
  const auto [a1, a2, a3, b1, b2] = std::tuple(f.a1, f.a2, f.a3, f.b1, f.b2);
  const struct {
    Strategy strategy;
    Expected groups;
    std::uint64_t num_groups;
  } cases[] = {
      // A has three inputs: too many; B takes group 0 and the empty C group 1.
      {Strategy::all_or_none(2), {{b1, 0}, {b2, 0}}, 2},
      {Strategy::all_or_none(kMax), {{a1, 0}, {a2, 0}, {a3, 0}, {b1, 1}, {b2, 1}}, 3},
      // C has no inputs and so no group.
      {Strategy::greedy(2), {{a1, 0}, {a2, 0}, {a3, 1}, {b1, 2}, {b2, 2}}, 3},
      {Strategy::greedy(0), {{a1, 0}, {a2, 1}, {a3, 2}, {b1, 3}, {b2, 4}}, 5},
      // A: 3 / 3 = 1 >= 1, three groups; B: 2 / 3 = 0 < 1, one group; C: one
      // empty group.
      {Strategy::even_spread(3, 1), {{a1, 0}, {a2, 1}, {a3, 2}, {b1, 3}, {b2, 3}}, 5},
      {Strategy::even_spread(2, 1), {{a1, 0}, {a2, 0}, {a3, 1}, {b1, 2}, {b2, 3}}, 5},
  };
  for (const auto& c : cases)
    expect_groups(build_sum_groups(f.t.gir, view, 8, c.strategy), c.groups, c.num_groups, c.strategy);
}

TEST(BuildSumGroups, LstmSumsOfOneCellStateShareAGroup) {
  TestGir t;
  const Id x = t.input();
  const Id m1 = t.mxv(x), m2 = t.mxv(x), m3 = t.mxv(x), m4 = t.mxv(x);
  const Id other = t.mxv(x);
  const LstmPostOp cell{GirCellStateId{5}, false};
  t.sum({other});
  const Id s1 = t.sum({m1, m2}, F::half(8), GirCore::compute(0), cell);
  const Id s2 = t.sum({m3, m4}, F::half(8), GirCore::compute(0), cell);
  CachedGir view(t.gir);

  // s1 records s2 into its group; s2 then reuses it.
  expect_groups(build_sum_groups(t.gir, view, 8, Strategy::all_or_none(2)),
                {{other, 0}, {m1, 1}, {m2, 1}, {s1, 1}, {s2, 1}, {m3, 1}, {m4, 1}}, 2,
                Strategy::all_or_none(2));
  // Greedy ignores cell states.
  expect_groups(build_sum_groups(t.gir, view, 8, Strategy::greedy(2)),
                {{other, 0}, {m1, 1}, {m2, 1}, {m3, 2}, {m4, 2}}, 3, Strategy::greedy(2));
}

TEST(BuildSumGroups, LstmSiblingTooLargeStillJoinsTheGroup) {
  TestGir t;
  const Id x = t.input();
  const Id m1 = t.mxv(x), m2 = t.mxv(x), m3 = t.mxv(x), m4 = t.mxv(x);
  const LstmPostOp cell{GirCellStateId{0}, false};
  const Id s1 = t.sum({m1}, F::half(8), GirCore::compute(0), cell);
  const Id s2 = t.sum({m2, m3, m4}, F::half(8), GirCore::compute(0), cell);
  CachedGir view(t.gir);
  // s2's inputs exceed n and stay ungrouped, but s2 itself was recorded by s1.
  expect_groups(build_sum_groups(t.gir, view, 8, Strategy::all_or_none(2)), {{m1, 0}, {s1, 0}, {s2, 0}}, 1,
                Strategy::all_or_none(2));
}

TEST(BuildSumGroups, NoSumsNoGroups) {
  TestGir t;
  t.mxv(t.input());
  CachedGir view(t.gir);
  for (const Strategy& s : {Strategy::all_or_none(kMax), Strategy::greedy(1), Strategy::even_spread(1, 0)})
    expect_groups(build_sum_groups(t.gir, view, 8, s), {}, 0, s);
}

TEST(BuildSumGroups, BrokenGraphsStop) {
  {
    TestGir t;  // one product feeding two Sums
    const Id m = t.mxv(t.input());
    t.sum({m});
    t.sum({m});
    CachedGir view(t.gir);
    EXPECT_STOP(build_sum_groups(t.gir, view, 8, Strategy::greedy(4)), "Sum node inputs must be unique");
    // Under AllOrNone a Sum too large for a group records nothing.
    expect_groups(build_sum_groups(t.gir, view, 8, Strategy::all_or_none(0)), {}, 0,
                  Strategy::all_or_none(0));
  }
  {
    TestGir t;  // a Sum fed by a model input
    t.sum({t.input()});
    CachedGir view(t.gir);
    EXPECT_STOP(
        build_sum_groups(t.gir, view, 8, Strategy::greedy(4)),
        "assertion failed: traced_inputs.iter().all(|input|\n        matches!(gir.graph[*input].layer, "
        "Layer::MxV { .. }))");
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
