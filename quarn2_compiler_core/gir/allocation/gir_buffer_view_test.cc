#include "quarn2_compiler_core/gir/allocation/gir_buffer_view.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using data_sources::testing::F;
using data_sources::testing::TestGir;

// x -> m (core 0); m2 (core 1) reads m one timestep back, whose stored
// initial value is not zero; c is a constant on the input side.
TEST(GirBufferView, ReadsLocationsAndProducers) {
  TestGir t;
  const Id x = t.input(F::half(4));
  const Id m = t.mxv(x, F::half(4));
  t.sink(m, 0, {InitialValues(ActivationInitialValues::constant({1, 0, 0, 0}))});
  const Id prev = t.prev(0, 1, F::half(4));
  const Id m2 = t.mxv(prev, F::half(4), GirCore::compute(1));
  const Id c = t.add(layers::Constant{t.act(), {1, 2, 3, 4}}, F::half(4), GirCore::input());
  const CachedGir cached(t.gir);
  const auto hw = data_sources::testing::config(4);
  auto location = [&](Id id) { return data_sources::location_of_core(t.gir.graph[id].core, [] {
                                 return std::optional<hw::instr::Location>{}; }); };
  auto node_key = [](Id id) -> std::optional<std::uint64_t> { return id.index; };
  auto act_key = [&](GirActivationId a) { return producer_of(cached, a).index; };
  const auto view = make_gir_buffer_view<std::uint64_t>(cached, hw, location, node_key, act_key);
  static_assert(buffers::BufferView<decltype(view), std::uint64_t>);

  EXPECT_EQ(view.num_nodes(), t.gir.graph.nodes.size());
  EXPECT_EQ(view.location(m2), hw::instr::Location::compute(1));
  const GirActivationId am = *t.gir.graph[m].layer.activation();
  // Two timesteps of m stay on core 1: the value read and the one before it.
  EXPECT_EQ(view.reads(m2, 1), (std::vector<buffers::TensorRead>{{am, F::half(4), 2, 2, true, m}}));
  EXPECT_EQ(view.reads(m, 0),
            (std::vector<buffers::TensorRead>{{*t.gir.graph[x].layer.activation(), F::half(4), 1, 1, false, x}}));
  EXPECT_TRUE(view.is_constant(*t.gir.graph[c].layer.activation()));
  EXPECT_FALSE(view.is_constant(am));
  EXPECT_TRUE(view.weight_write_reads(m, 0).empty());
  EXPECT_STOP((void)view.producer(GirActivationId{99}), "no entry found for key");
}

using test_support::GirFixture;

// A node reading state written by a node placed after it: its reads depend
// on that later node's key, so they are kept only once every node they
// trace is placed, and never while they trace the node being placed.
TEST(ReadsCache, KeepsOnlyReadsThatCannotChange) {
  GirFixture f(8);
  const Id x = f.input(8);
  const GirStatefulTensorTag tag{0};
  const Id prev = f.add(layers::PreviousTimestep{1, tag}, 8);
  const Id p = f.add(layers::Pointwise{{prev, x}, PointwiseOp::Add, f.act()}, 8);
  const Id q = f.add(layers::Pointwise{{p, p}, PointwiseOp::Add, f.act()}, 8);
  const Id sink = f.add(layers::TimestepSink{q, tag, {InitialValues(ActivationInitialValues::zeros(8))}}, 8);
  // State nodes run on no core, as the lowering makes them.
  f.gir.graph.index_mut(x).core = GirCore::input();
  f.gir.graph.index_mut(prev).core = GirCore::unneeded();
  f.gir.graph.index_mut(sink).core = GirCore::unneeded();
  const CachedGir cached(f.gir);
  const auto config = f.config();

  std::map<Id, std::size_t> cores{{p, 0}};
  std::map<Id, std::uint64_t> keys{{x, 0}, {p, 5}};
  const auto location = [&](Id id) -> std::optional<hw::instr::Location> {
    if (f.gir.graph[id].core.kind == GirCore::Kind::Input) return hw::instr::Location::Host;
    auto it = cores.find(id);
    return it == cores.end() ? std::nullopt : std::optional(hw::instr::Location::compute(it->second));
  };
  const auto key = [&](Id id) -> std::optional<std::uint64_t> {
    auto it = keys.find(id);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  };
  const auto activation_key = [&](GirActivationId a) { return key(producer_of(cached, a)); };
  ReadsCache cache;
  const Id elsewhere = f.gir.graph.id_at(99);  // a placement that touches none of these nodes
  const auto reads_of_p = [&](Id placing) {
    auto view = make_gir_buffer_view<std::uint64_t>(cached, config, location, key, activation_key);
    view.use_cache(cache, placing);
    return view.reads(p, 0);
  };
  const auto stored_of_q = [&](const std::vector<buffers::TensorRead>& reads) {
    for (const auto& r : reads)
      if (r.source == q) return r.min_allocated_timesteps;
    ADD_FAILURE() << "no read of q";
    return std::uint64_t{0};
  };

  // q not placed yet: traced, not kept.
  EXPECT_EQ(stored_of_q(reads_of_p(elsewhere)), 2u);
  EXPECT_EQ(cache.find(p, 0), nullptr);
  // q being placed after p: its trial key decides, but is not kept.
  cores[q] = 1;
  keys[q] = 9;
  EXPECT_EQ(stored_of_q(reads_of_p(q)), 1u);
  EXPECT_EQ(cache.find(p, 0), nullptr);
  // q placed for good: kept, and answered from the cache from then on.
  const auto placed = reads_of_p(elsewhere);
  EXPECT_EQ(stored_of_q(placed), 1u);
  ASSERT_NE(cache.find(p, 0), nullptr);
  EXPECT_EQ(*cache.find(p, 0), placed);
  EXPECT_EQ(cache.find(p, 1), nullptr);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
