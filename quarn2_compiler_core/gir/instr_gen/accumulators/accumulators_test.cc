#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {
inline void PrintTo(const AccumWithType& a, std::ostream* os) { *os << a.debug(); }

namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

TEST(FreeIntervalTracker, CoalescesAndFitsFirst) {
  FreeIntervalTracker t;
  t.insert_and_coalesce(0, 2);
  t.insert_and_coalesce(4, 6);
  t.insert_and_coalesce(2, 4);
  EXPECT_EQ(t.ranges(), (Ranges{{0, 6}}));

  FreeIntervalTracker u;
  u.insert_and_coalesce(0, 2);
  u.insert_and_coalesce(5, 9);
  EXPECT_EQ(u.take_first_fit(3), std::optional<std::size_t>(5));
  EXPECT_EQ(u.ranges(), (Ranges{{0, 2}, {8, 9}}));
  EXPECT_EQ(u.take_first_fit(2), std::optional<std::size_t>(0));
  EXPECT_EQ(u.take_first_fit(2), std::nullopt);
  EXPECT_EQ(u.take_ending_at(9), std::optional<std::size_t>(8));
  EXPECT_TRUE(u.ranges().empty());
}

// Block size 4; node i (i >= 1) is an MxV on core 0 whose group takes
// rows[i - 1] rows.
struct Fixture {
  TestGir t;
  hw::config::HwConfig hw = data_sources::testing::config(4);
  std::vector<Id> ids;  // ids[i] is node i

  explicit Fixture(const std::vector<std::size_t>& rows, std::size_t num_cores = 1) {
    hw.num_cores = num_cores;
    ids.push_back(t.input(F::half(8)));
    for (std::size_t r : rows) {
      const GirWeightId w = t.gir.weights.find_or_add_weight(
          weights::Weights::from_array(nd::Array<float>::full({r * 4, 8}, 1.0f), 4, precision::WeightPrecision::Bf16));
      ids.push_back(t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(ids[0]), {w}, {}, t.act()}, F::half(r * 4)));
    }
  }
  AccumulatorGroup group(std::vector<std::size_t> positions, InferenceStep step = InferenceStep::Current) const {
    AccumulatorGroup g;
    for (std::size_t p : positions) g.members.emplace_back(step, ids[p]);
    return g;
  }
  std::size_t address(std::size_t position, const AccumulatorAllocation& a) const {
    return a.node_accumulators.at(ids[position]).second;
  }
};

weights::BiasType multi(std::vector<float> values) {
  return weights::Bias::split_and_pad(nd::Array<float>::vector(std::move(values)), 4).bias_type;
}

TEST(AllocateAccumulators, EmptyCoresAndNoCores) {
  Fixture f({});
  const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{}}, f.hw, false);
  EXPECT_EQ(a.accum_depth, std::vector<std::size_t>{0});
  EXPECT_EQ(a.reset_accum_depth, std::vector<std::size_t>{0});
  EXPECT_TRUE(a.node_accumulators.empty());

  f.hw.num_cores = 0;
  const AccumulatorAllocation none = allocate_accumulators(f.t.gir, {}, f.hw, false);
  EXPECT_TRUE(none.accum_depth.empty() && none.accum_initial_values.empty() &&
              none.core_accum_addr_to_reset_addr.empty() && none.node_accumulators.empty());
}

TEST(AllocateAccumulators, EqualBiasesShareOneConstant) {
  Fixture f({2, 2, 1});
  AccumulatorGroup g1 = f.group({1}), g2 = f.group({2}), g3 = f.group({3});
  g1.bias = multi({1, 2, 3, 4, 5, 6, 7, 8});
  g2.bias = multi({1, 2, 3, 4, 5, 6, 7, 8});
  g3.bias = weights::BiasType::repeated_block(hw::core::AccumBlock::Values(nd::Array<float>::vector({9, 9, 9, 9})));
  const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{g1, g2, g3}}, f.hw, false);
  const AccumWithType shared = AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, 0});
  EXPECT_EQ(a.node_accumulators.at(f.ids[1]).first, shared);
  EXPECT_EQ(a.node_accumulators.at(f.ids[2]).first, shared);
  EXPECT_EQ(a.node_accumulators.at(f.ids[3]).first,
            AccumWithType::with_bias({AccumWithBiasType::Kind::RepeatedBlock, 2}));
  ASSERT_EQ(a.accum_initial_values[0].size(), 2u);
  EXPECT_EQ(a.accum_initial_values[0].at(0).size(), 8u);
  EXPECT_EQ(a.accum_initial_values[0].at(2).size(), 4u);
  // Accumulators start after the three constant rows; each group lives at
  // one position only, so the three share their rows.
  EXPECT_EQ(f.address(1, a), 3u);
  EXPECT_EQ(f.address(2, a), 3u);
  EXPECT_EQ(a.accum_depth[0], 5u);
}

TEST(AllocateAccumulators, BiasesShareByIeeeEquality) {
  // 0.0 and -0.0 are equal, so those biases share; a bias holding NaN equals
  // nothing, not even a copy of itself, and gets a constant of its own.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Fixture f({2, 2, 2, 2});
  AccumulatorGroup g1 = f.group({1}), g2 = f.group({2}), g3 = f.group({3}), g4 = f.group({4});
  g1.bias = multi({0.0f, 2, 3, 4, 5, 6, 7, 8});
  g2.bias = multi({-0.0f, 2, 3, 4, 5, 6, 7, 8});
  g3.bias = multi({nan, 2, 3, 4, 5, 6, 7, 8});
  g4.bias = multi({nan, 2, 3, 4, 5, 6, 7, 8});
  const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{g1, g2, g3, g4}}, f.hw, false);
  const std::size_t bias_at[] = {0, 0, 2, 4};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(a.node_accumulators.at(f.ids[i + 1]).first,
              AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, bias_at[i]}))
        << "group " << i + 1;
  EXPECT_EQ(a.accum_initial_values[0].size(), 3u);
}

TEST(AllocateAccumulators, EphemeralRowsReusedOnlyAfterTheLastMember) {
  struct Case {
    std::vector<std::size_t> a, b;
    std::size_t b_address;
    std::size_t depth;
  };
  // A lives at positions 3..5, B at 6..8 (B reuses A's rows) or 5..8 (A is
  // still live where B starts).
  for (const Case& c : {Case{{3, 4, 5}, {6, 7, 8}, 0, 2}, Case{{3, 4, 5}, {5, 7, 8}, 2, 4}}) {
    Fixture f({2, 2, 2, 2, 2, 2, 2, 2});
    const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{f.group(c.a), f.group(c.b)}}, f.hw, false);
    EXPECT_EQ(f.address(c.a[0], a), 0u);
    EXPECT_EQ(f.address(c.b[0], a), c.b_address);
    EXPECT_EQ(a.accum_depth[0], c.depth);
    // Later members add onto the group; the first starts from zero.
    EXPECT_EQ(a.node_accumulators.at(f.ids[c.b[0]]).first, std::nullopt);
    EXPECT_EQ(a.node_accumulators.at(f.ids[c.b[1]]).first, AccumWithType::accumulator(c.b_address));
  }
}

TEST(AllocateAccumulators, FreeRangeAtTheTopGrowsTheTop) {
  // X: 6 rows over 1..10; Y: 2 rows at 2 only; Z: 4 rows from 3. Y's rows
  // [6, 8) are free and end at the top when Z comes: Z takes 6..10.
  Fixture f({2, 6, 2, 4, 2, 2, 2, 2, 2, 2});
  const AccumulatorAllocation a =
      allocate_accumulators(f.t.gir, {{f.group({2, 10}), f.group({3}), f.group({4})}}, f.hw, false);
  EXPECT_EQ(f.address(2, a), 0u);
  EXPECT_EQ(f.address(3, a), 6u);
  EXPECT_EQ(f.address(4, a), 6u);
  EXPECT_EQ(a.accum_depth[0], 10u);
}

TEST(AllocateAccumulators, StatefulGroups) {
  Fixture f({2, 2, 2, 2});
  const nd::Array<float> init = nd::Array<float>::vector({1, 2, 3, 4, 5, 6, 7, 8});
  // Smallest member Current: it adds onto the carried sum.
  AccumulatorGroup current_first = f.group({1});
  current_first.members.emplace_back(InferenceStep::Previous, f.ids[2]);
  current_first.initial_values = init;
  current_first.bias = multi({1, 2, 3, 4, 5, 6, 7, 8});
  // Smallest member Previous: it starts from the bias.
  AccumulatorGroup previous_first = f.group({4});
  previous_first.members.insert(previous_first.members.begin(), {InferenceStep::Previous, f.ids[3]});
  previous_first.initial_values = init;
  previous_first.bias = multi({1, 2, 3, 4, 5, 6, 7, 8});

  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset);
    const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{current_first, previous_first}}, f.hw, reset);
    // Bias rows 0-1; with the reset flag two 2-row reset copies at 2 and 4.
    const std::size_t first = reset ? 6 : 2;
    EXPECT_EQ(a.node_accumulators.at(f.ids[1]).first, AccumWithType::accumulator(first));
    EXPECT_EQ(a.node_accumulators.at(f.ids[1]).second, first);
    // Its Previous member comes after the sum was read: it starts the next
    // inference's sum from the bias, not on top of this one.
    EXPECT_EQ(a.node_accumulators.at(f.ids[2]).first,
              AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, 0}));
    EXPECT_EQ(a.accum_depth[0], 6u);
    EXPECT_EQ(a.reset_accum_depth[0], reset ? 10u : 6u);
    EXPECT_EQ(a.accum_initial_values[0].at(first), init);
    if (reset) {
      EXPECT_EQ(a.core_accum_addr_to_reset_addr[0], (std::map<std::size_t, std::size_t>{{6, 2}, {8, 4}}));
      EXPECT_EQ(a.accum_initial_values[0].at(2), init);
    } else {
      EXPECT_TRUE(a.core_accum_addr_to_reset_addr[0].empty());
    }
  }
  const AccumulatorAllocation a = allocate_accumulators(f.t.gir, {{previous_first}}, f.hw, false);
  // Members walk in id order: node 3 (Previous) first, from the bias.
  EXPECT_EQ(a.node_accumulators.at(f.ids[3]).first, AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, 0}));
  EXPECT_EQ(a.node_accumulators.at(f.ids[4]).first, AccumWithType::accumulator(2));

  AccumulatorGroup no_init = f.group({1});
  no_init.members.emplace_back(InferenceStep::Previous, f.ids[2]);
  EXPECT_STOP(allocate_accumulators(f.t.gir, {{no_init}}, f.hw, false),
              "stateful accumulators should have an initial value");
}

TEST(AllocateAccumulators, GroupSizeByKind) {
  TestGir t;
  hw::config::HwConfig hw = data_sources::testing::config(4);
  const Id x = t.input(F::half(10));
  const Id rep = t.add(layers::MxV{mxv::MxVMode::repeat_weight_over_diagonal(x), {GirWeightId{0}}, {}, t.act()},
                       F::half(10));
  const Id row = t.add(layers::MxV{mxv::MxVMode::repeat_weight_over_row(x), {GirWeightId{0}}, {}, t.act()},
                       F::half(4));
  const Id mean = t.add(layers::SubtractMean{x, {GirWeightId{0}}, t.act()}, F::half(10));
  const Id sum = t.add(layers::Sum{{rep}, t.act(), {}, {}}, F::half(10));
  const Id single = t.input(F::single(10));
  const Id bad = t.add(layers::SubtractMean{single, {GirWeightId{0}}, t.act()}, F::half(10));
  EXPECT_EQ(group_size(t.gir, rep, hw), 3u);
  EXPECT_EQ(group_size(t.gir, row, hw), 1u);
  EXPECT_EQ(group_size(t.gir, mean, hw), 4u);
  EXPECT_EQ(group_size(t.gir, sum, hw), 3u);
  EXPECT_STOP(group_size(t.gir, x, hw), "nodes in accumulator groups should require some accumulator space");
  EXPECT_STOP(group_size(t.gir, bad, hw), "Called unwrap_half on single mode tensor");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
