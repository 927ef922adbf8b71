/*
 * Tests `LazyCache` and each `CachedGir` query on small graphs built with `TestGir`. The cases
 * cover building only once, refusing re-entry and recovering after a failed build. They also check
 * the expected maps on normal graphs and the stop messages on malformed ones. Some cases change
 * the graph after a query to show that the cached result stays as first built.
 */
#include "quarn2_compiler_core/gir/model/cached_gir.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir {
namespace {

using data_sources::testing::F;
using data_sources::testing::TestGir;

TEST(LazyCache, BuildsOnceAndRefusesReentry) {
  LazyCache<int> cache;
  int builds = 0;
  EXPECT_EQ(cache.get([&] { return ++builds; }), 1);
  EXPECT_EQ(cache.get([&] { return ++builds; }), 1);
  EXPECT_EQ(builds, 1);

  LazyCache<int> self;
  // The inner call finds the cache still building and stops. That stop unwinds the outer build and
  // returns the cache to empty.
  EXPECT_STOP(self.get([&] { return self.get([] { return 0; }); }), "reentrant init");
  // A failed build leaves the cache empty, not stuck half-built.
  EXPECT_EQ(self.get([] { return 7; }), 7);
}

TEST(CachedGir, UsersAndDepths) {
  TestGir t;
  const Id x = t.input();
  const Id c = t.add(layers::Constant{t.act(), std::vector<float>(8, 1.0f)});
  const Id p = t.add(layers::Pointwise{{x, x}, PointwiseOp::Add, t.act()});
  const Id n = t.add(layers::Noop{{p, c}, t.act()});
  const Id prev = t.prev(0, 1, F::half(8));
  t.sink(n, 0);
  CachedGir view(t.gir);
  // Depths: x and c are 0, p is 1 and n is max(1, 0) + 1 = 2.
  EXPECT_EQ(*view.users_map().get(x), (ml_graph::UserList{p}));  // read twice, listed once
  EXPECT_EQ(*view.users_map().get(c), (ml_graph::UserList{n}));   // ordering input counts
  // The PreviousTimestep node is read by no one.
  EXPECT_TRUE(view.users_map().get(prev)->empty());
  const auto& depth = view.node_max_depth();
  EXPECT_EQ(*depth.get(x), 0u);
  EXPECT_EQ(*depth.get(c), 0u);
  EXPECT_EQ(*depth.get(prev), 0u);
  EXPECT_EQ(*depth.get(n), 2u);
  // A second request returns the same cached object.
  EXPECT_EQ(&view.node_max_depth(), &depth);
}

TEST(CachedGir, PostComputeDependencies) {
  {
    // A sink fed by a Constant: both post-compute, neither has an entry.
    TestGir t;
    const Id c = t.add(layers::Constant{t.act(), std::vector<float>(8, 1.0f)});
    const Id s = t.sink(c, 0);
    CachedGir view(t.gir);
    EXPECT_TRUE(view.post_compute_to_last_main_compute_dependency().empty());
    EXPECT_EQ(view.post_compute_ids(), (std::unordered_set<Id>{c, s}));
  }
  {
    // A post-compute Noop over main-compute nodes 3 and 7 waits for 7,
    // whatever the input order.
    TestGir t;
    const Id x = t.input();
    std::vector<Id> m;
    for (int i = 0; i < 7; ++i) m.push_back(t.mxv(x));
    const Id main3 = m[2], main7 = m[6];
    // x takes index 0, so m[2] sits at index 3.
    EXPECT_EQ(main3.index, 3u);
    t.add(layers::Output{0, m}, F::half(8));  // keeps every product main-compute
    const Id noop = t.add(layers::Noop{{main7, main3}, t.act()});
    const Id s = t.sink(noop, 0);
    CachedGir view(t.gir);
    const auto& deps = view.post_compute_to_last_main_compute_dependency();
    // The sink after the Noop also waits for main7 through the Noop's entry.
    EXPECT_EQ(deps, (std::unordered_map<Id, Id>{{noop, main7}, {s, main7}}));
    EXPECT_TRUE(view.post_compute_ids().contains(noop));
  }
  {
    TestGir t;
    t.mxv(t.input());
    CachedGir view(t.gir);
    EXPECT_TRUE(view.post_compute_ids().empty());
    EXPECT_TRUE(view.post_compute_to_last_main_compute_dependency().empty());
  }
}

TEST(CachedGir, SumGroups) {
  TestGir t;
  const Id x = t.input();
  const Id a = t.mxv(x), c = t.mxv(x), d = t.mxv(x);
  const Id b = t.add(layers::Slice{x, SliceOrBroadcast::slice(0, 8), t.act()});
  const Id s1 = t.sum({a, b, c});
  // s2 reads only the Slice b, so its group is empty.
  const Id s2 = t.sum({b});
  const Id s3 = t.sum({d, a});
  t.concat({x, x, s1}, F::half(24));
  t.concat({s3, s2}, F::half(16));
  CachedGir view(t.gir);
  const IdGroups& groups = view.sum_direct_mxv_inputs();
  // s1 drops b, a non-MxV input, and keeps a and c in input order.
  EXPECT_EQ(groups.groups, (std::vector<std::vector<Id>>{{a, c}, {}, {d, a}}));
  EXPECT_EQ(*groups.id_to_group.get(a), 2u);  // the later Sum's group
  EXPECT_EQ(*groups.id_to_group.get(c), 0u);
  // a is listed through s1 at position 2 and through s3 at 0.
  EXPECT_EQ(view.sum_block_concat_ixs(),
            (std::unordered_map<Id, std::size_t>{{a, 0}, {b, 1}, {c, 2}, {d, 0}}));
}

TEST(CachedGir, WeightWritesOfDynamicWeights) {
  TestGir t;
  const WeightOutputFeatures w{{8, 8}};
  const Id x = t.input();
  const Id ww = t.add(layers::WeightWrite{{x}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  t.sink(ww, 0);
  const Id prev = t.prev(0, 1, w);
  // The product's dynamic weight comes from the PreviousTimestep, which is traced through the
  // state's sink back to ww.
  const Id user = t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, prev), {GirWeightId{1}}, {}, t.act()});
  CachedGir view(t.gir);
  // Index 2 is the TimestepSink, which is also mapped because its weight input comes straight from
  // ww.
  EXPECT_EQ(view.user_to_weight_write_map(8), (std::unordered_map<Id, Id>{{t.gir.graph.id_at(2), ww}, {user, ww}}));
  EXPECT_EQ(*view.stateful_tensor_tag_to_sink_map().get(GirStatefulTensorTag{0}), t.gir.graph.id_at(2));

  TestGir bad;
  const Id y = bad.input();
  const Id konst = bad.add(layers::Constant{bad.act(), {}}, w);
  // A Constant weight has no WeightWrite behind it, so the build stops.
  bad.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(y, konst), {GirWeightId{1}}, {}, bad.act()});
  EXPECT_STOP(CachedGir(bad.gir).user_to_weight_write_map(8),
              "internal compiler error: Expected Weight input to trace to a WeightWrite node");

  TestGir twice;
  const Id z = twice.input();
  const Id w1 = twice.add(layers::WeightWrite{{z}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  const Id w2 = twice.add(layers::WeightWrite{{z}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  const Id both = twice.add(layers::BlockAlignedConcat{{w1, w2}}, w, GirCore::unneeded());
  twice.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(z, both), {GirWeightId{1}}, {}, twice.act()});
  // The stop is raised by the walk itself when it reaches a BlockAlignedConcat over weights.
  EXPECT_STOP(CachedGir(twice.gir).user_to_weight_write_map(8), "BlockAlignedConcat should output an activation");
}

TEST(CachedGir, WeightWriteMapEdgesAndCaching) {
  const WeightOutputFeatures w{{8, 8}};
  TestGir none;
  const Id a = none.input();
  none.mxv(none.sum({a, none.mxv(a)}));
  // Only activation inputs exist here, so no node gets an entry.
  EXPECT_TRUE(CachedGir(none.gir).user_to_weight_write_map(8).empty());

  // Sums are walked through: two writes summed into one weight are two
  // writes on one path.
  TestGir two;
  const Id x = two.input();
  const Id w1 = two.add(layers::WeightWrite{{x}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  const Id w2 = two.add(layers::WeightWrite{{x}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  const Id summed = two.add(layers::Sum{{w1, w2}, two.act(), {}, {}}, w);
  const Id user =
      two.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, summed), {GirWeightId{1}}, {}, two.act()});
  EXPECT_STOP(CachedGir(two.gir).user_to_weight_write_map(8),
              "internal compiler error: Expected single WeightWrite on traced path: " + w2.debug());

  // With one write behind the Sum the map is built once: a later request
  // does not walk the (since broken) graph again.
  two.gir.graph.nodes[summed.index].layer.get_if_mut<layers::Sum>()->inputs = {w1};
  CachedGir view(two.gir);
  const auto& first = view.user_to_weight_write_map(8);
  EXPECT_EQ(first, (std::unordered_map<Id, Id>{{summed, w1}, {user, w1}}));
  // Pointing the Sum at an activation input would now make a fresh build stop.
  two.gir.graph.nodes[summed.index].layer.get_if_mut<layers::Sum>()->inputs = {x};
  // The already-built map is returned as is, without a second walk.
  EXPECT_EQ(&view.user_to_weight_write_map(8), &first);
  EXPECT_EQ(view.user_to_weight_write_map(8), (std::unordered_map<Id, Id>{{summed, w1}, {user, w1}}));
  // A new view builds from the changed graph and finds no WeightWrite.
  EXPECT_STOP(CachedGir(two.gir).user_to_weight_write_map(8),
              "internal compiler error: Expected Weight input to trace to a WeightWrite node");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
