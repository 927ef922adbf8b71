#include "quarn2_compiler_core/gir/allocation/gir_buffer_view.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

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

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
