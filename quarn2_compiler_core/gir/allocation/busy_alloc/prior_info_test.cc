/*
 * Checks that prior records start empty per core, merge by union and refuse conflicting ids or
 * core counts. Also checks how remap_weight_conflicts renumbers a model's weights against a prior
 * store: equal contents reuse the prior id, other weights take fresh ids above it, and a graph
 * already placed on cores is refused untouched.
 */
#include "quarn2_compiler_core/gir/allocation/busy_alloc/prior_info.h"

#include <gtest/gtest.h>

#include <cmath>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/weight_remap.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {
namespace {

using hw::config::HwConfig;
using weights::GirWeightId;
using weights::WeightSlot;

// Builds a bf16 static slot with block size 4 from values laid out row by row, with cols = size /
// rows; four values give a 2 by 2 matrix.
WeightSlot slot_of(std::vector<float> values, std::size_t rows = 2) {
  const std::size_t cols = values.size() / rows;
  return WeightSlot::static_weights(weights::Weights::from_array(nd::Array<float>({rows, cols}, std::move(values)), 4,
                                                                 precision::WeightPrecision::Bf16));
}

// A column-wise dynamic slot of block size 4 with the given input and output sizes.
WeightSlot dynamic_slot(std::size_t in, std::size_t out) {
  return WeightSlot::dynamic_weights({4, in, out, weights::DynamicWeightOrder::ColWise});
}

TEST(PriorGirAllocationInfo, CreateAndCombineEmpty) {
  const auto a = PriorGirAllocationInfo::create(HwConfig::ip_core(6, 16));
  EXPECT_EQ(a.core_weights.size(), 6u);
  EXPECT_TRUE(a.weights.empty());
  // combine is rvalue-qualified and a is const, so a copy is combined with a; the union of a
  // record with itself must equal it.
  auto merged = PriorGirAllocationInfo(a).combine(a);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, a);
}

TEST(PriorGirAllocationInfo, CombineMergesWeightsAndCoreSets) {
  auto a = PriorGirAllocationInfo::create(HwConfig::ip_core(4, 16));
  auto b = a;
  a.weights.emplace(GirWeightId{7}, slot_of({1, 2, 3, 4}));
  a.core_weights[1].insert(GirWeightId{7});
  b.weights.emplace(GirWeightId{7}, slot_of({1, 2, 3, 4}));
  b.weights.emplace(GirWeightId{9}, dynamic_slot(8, 8));
  b.core_weights[2].insert(GirWeightId{7});
  b.core_weights[3].insert(GirWeightId{9});
  // Id 7 is equal on both sides, so it is kept once, and the core sets are unioned index by index.
  auto merged = std::move(a).combine(b);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->weights.size(), 2u);
  EXPECT_EQ(merged->core_weights[1], std::set<GirWeightId>{GirWeightId{7}});
  EXPECT_EQ(merged->core_weights[2], std::set<GirWeightId>{GirWeightId{7}});
  EXPECT_EQ(merged->core_weights[3], std::set<GirWeightId>{GirWeightId{9}});
}

TEST(PriorGirAllocationInfo, CombineRefusals) {
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    WeightSlot left, right;
    std::size_t left_cores, right_cores;
    std::string message;
  };
  const std::string conflict = "Conflicting weights associated with weight id GirWeightId(3)";
  const std::vector<Case> cases = {
      {"one value differs", slot_of({1, 2, 3, 4}), slot_of({1, 2, 3, 5}), 4, 4, conflict},
      {"NaN never equals itself", slot_of({1, nan, 3, 4}), slot_of({1, nan, 3, 4}), 4, 4, conflict},
      {"static against dynamic", slot_of({1, 2, 3, 4}), dynamic_slot(2, 2), 4, 4, conflict},
      {"different dynamic shapes", dynamic_slot(2, 2), dynamic_slot(2, 4), 4, 4, conflict},
      {"core counts", slot_of({1, 2, 3, 4}), slot_of({1, 2, 3, 4}), 4, 6, "The number of cores should match"},
  };
  for (const Case& c : cases) {
    auto a = PriorGirAllocationInfo::create(HwConfig::ip_core(c.left_cores, 16));
    auto b = PriorGirAllocationInfo::create(HwConfig::ip_core(c.right_cores, 16));
    a.weights.emplace(GirWeightId{3}, c.left);
    b.weights.emplace(GirWeightId{3}, c.right);
    auto merged = std::move(a).combine(b);
    ASSERT_FALSE(merged) << c.what;
    EXPECT_EQ(merged.error().message(), c.message) << c.what;
  }
}

// ---------------------------------------------------------------------------

using test_support::GirFixture;

nd::Array<float> matrix(std::vector<float> v) { return nd::Array<float>({2, 2}, std::move(v)); }

TEST(RemapWeightConflicts, EqualContentsShareIdsAndNewOnesGoAboveThePriorIds) {
  GirFixture f(4);
  const Id x = f.input(2);
  const Id m0 = f.mxv(x, matrix({1, 2, 3, 4}));  // own id 0
  const Id m1 = f.mxv(x, matrix({5, 6, 7, 8}));  // own id 1
  const Id m2 = f.mxv(x, matrix({1, 2, 3, 4}));  // shares id 0
  const Id out = f.output({m0, m1, m2}, 6);
  const Gir before = f.gir;
  const auto weight_of = [](const Gir& g, Id id) { return g.graph[id].layer.get_if<layers::MxV>()->weights.id; };

  struct Case {
    const char* what;
    std::map<GirWeightId, WeightSlot> prior;
    std::vector<std::size_t> want;  // new ids of m0, m1, m2
  };
  std::vector<Case> cases;
  cases.push_back({"empty prior", {}, {0, 1, 0}});
  // m1's contents equal prior id 4, so it takes that id. m0's own id 0 names other contents in the
  // prior, so m0 and m2 take 5, the first id above the prior's largest.
  cases.push_back({"equal to a prior weight", {{GirWeightId{0}, slot_of({9, 9, 9, 9})}, {GirWeightId{4}, slot_of({5, 6, 7, 8})}},
                   {5, 4, 5}});
  // Ids 0 and 1 are free in the prior, yet the expected ids 3 and 4 lie above prior id 2, in node
  // order.
  cases.push_back({"own id free in the prior store", {{GirWeightId{2}, slot_of({9, 9, 9, 9})}}, {3, 4, 3}});
  for (Case& c : cases) {
    Gir gir = before;
    remap_weight_conflicts(gir, c.prior);
    // Remapping rebuilds the graph under a new generation, so the old Ids are looked up again by
    // node index.
    EXPECT_NE(gir.graph.generation, before.graph.generation);
    ASSERT_EQ(gir.graph.size(), before.graph.size());
    const Id n0 = gir.graph.id_at(m0.index), n1 = gir.graph.id_at(m1.index), n2 = gir.graph.id_at(m2.index);
    EXPECT_EQ(weight_of(gir, n0).value, c.want[0]) << c.what;
    EXPECT_EQ(weight_of(gir, n1).value, c.want[1]) << c.what;
    EXPECT_EQ(weight_of(gir, n2).value, c.want[2]) << c.what;
    // The store holds exactly the referenced weights, with the contents the
    // references had before.
    EXPECT_EQ(gir.weights.id_to_weights.size(), 2u) << c.what;
    // m0 and m2 share one weight, so checking m1 and m0 covers both stored contents.
    EXPECT_TRUE(same_slot(gir.weights.at(weight_of(gir, n1)), before.weights.at(weight_of(before, m1))));
    EXPECT_TRUE(same_slot(gir.weights.at(weight_of(gir, n0)), before.weights.at(weight_of(before, m0))));
    EXPECT_EQ(gir.graph.outputs, (std::set<Id>{gir.graph.id_at(out.index)}));
    EXPECT_EQ(gir.graph.inputs, (std::set<Id>{gir.graph.id_at(x.index)}));
    test_support::expect_same_meaning(before, gir, f.config());
  }
}

TEST(RemapWeightConflicts, OneDynamicWeightKeepsOneIdAcrossItsReferences) {
  GirFixture f(4);
  const Id x = f.input(4);
  // The write and the product name one dynamic slot.
  const GirWeightId dyn = f.gir.weights.find_or_add_weight_slot_ref(dynamic_slot(4, 4));
  const Id ww = f.add(layers::WeightWrite{{x}, {dyn}, weights::DynamicWeightOrder::ColWise},
                      WeightOutputFeatures{{4, 4}});
  const Id m = f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, ww), {dyn}, {}, f.act()}, 4);
  f.output({m}, 4);
  // The prior's id 0 has the same dynamic shape, yet the expected id is 1: both references must
  // move together to one id above it rather than share the prior one.
  std::map<GirWeightId, WeightSlot> prior{{GirWeightId{0}, dynamic_slot(4, 4)}};
  remap_weight_conflicts(f.gir, prior);
  const auto a = f.gir.graph[f.gir.graph.id_at(ww.index)].layer.get_if<layers::WeightWrite>()->weight.id;
  const auto b = f.gir.graph[f.gir.graph.id_at(m.index)].layer.get_if<layers::MxV>()->weights.id;
  EXPECT_EQ(a, GirWeightId{1});
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.gir.weights.id_to_weights.size(), 1u);
}

TEST(RemapWeightConflicts, RefusesAnAllocatedGraphBeforeChangingIt) {
  GirFixture f(4);
  const Id x = f.input(2);
  const Id m = f.mxv(x, matrix({1, 2, 3, 4}));
  // Giving the product a compute core marks the graph as allocated.
  f.gir.graph.index_mut(m).core = GirCore::compute(1);
  const auto generation = f.gir.graph.generation;
  try {
    remap_weight_conflicts(f.gir, {});
    FAIL();
  } catch (const base::Stop& e) {
    EXPECT_EQ(std::string(e.what()), "Transformation should not be run after allocation");
  }
  // The refusal comes before any rebuild, so the generation is unchanged.
  EXPECT_EQ(f.gir.graph.generation, generation);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
