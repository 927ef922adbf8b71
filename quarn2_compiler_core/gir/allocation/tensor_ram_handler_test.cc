#include "quarn2_compiler_core/gir/allocation/tensor_ram_handler.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/allocation/test_buffer_view.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using buffers::TensorRead;
using buffers::test::FakeView;
using hw::instr::Location;
using ml_graph::Id;
using Handler = TensorRamHandler;
using NodeCores = dense_hash_map::map::DenseHashMap<Id, std::size_t>;

hw::config::HwConfig config() {
  hw::config::HwConfig c;
  c.num_cores = 2;
  c.block_size = 32;
  c.tensor_ram_depth = 10;
  c.tensor_descriptor_count = 4;
  return c;
}

TensorRead read(std::uint64_t a, std::size_t elements, std::uint64_t min_timesteps = 1) {
  return {GirActivationId{a}, ActivationOutputFeatures::half(elements), min_timesteps, min_timesteps, false, Id{1, 0}};
}

// Runs a test against an empty placement, so an exact test always fits.
std::expected<Handler::CheckAddResult, errors::CoreAllocationError> check(
    const Handler& h, std::size_t core, Id id, const std::vector<TensorRead>& reads, const Gir& gir,
    const NodeCores& node_cores = {}, const FakeView& view = {}) {
  return h.check_add_activations<std::uint64_t>(core, id, reads, gir, view, config(), node_cores, view.placed(),
                                                false);
}

Handler::CheckAddResult uncommitted(std::vector<std::pair<std::size_t, std::uint64_t>> increases) {
  return Handler::Uncommitted{std::move(increases)};
}

TEST(TensorRamHandler, SimpleModeCountsOnlyNewRows) {
  const Gir gir;
  auto h = Handler::create(config());
  const Id n{1, 0};
  EXPECT_EQ(check(h, 0, n, {}, gir), uncommitted({}));
  const std::vector a1{read(1, 64)};  // 2 rows
  ASSERT_EQ(check(h, 0, n, a1, gir), uncommitted({{0, 2}}));
  h.add_to_uncommitted_changes(0, a1, {{0, 2}});
  const struct {
    std::vector<TensorRead> reads;
    std::size_t core;
    std::uint64_t rows;
  } cases[] = {
      {{read(1, 64)}, 0, 0},                // held with as many timesteps
      {{read(1, 64, 3)}, 0, 4},             // two more timesteps of 2 rows
      {{read(1, 64)}, 1, 2},                // another core holds nothing
      {{read(2, 32), read(2, 32)}, 0, 2},   // one node's reads count separately
      {{read(3, 33)}, 0, 2},                // rows round up
  };
  for (const auto& c : cases)
    EXPECT_EQ(check(h, c.core, n, c.reads, gir), uncommitted({{c.core, c.rows}})) << c.core << " " << c.rows;
  EXPECT_EQ(h.core_usage(0), 2u);
}

TEST(TensorRamHandler, OverflowFallsBackToTheExactTestForGood) {
  const Gir gir;
  auto h = Handler::create(config());
  const Id n{1, 0};
  h.add_to_uncommitted_changes(0, {read(1, 64)}, {{0, 2}});
  const std::vector<TensorRead> big{read(2, 9 * 32)};
  const Handler before = h;
  const auto r = check(h, 0, n, big, gir);
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<Handler::BufferAlloc>(*r));
  EXPECT_EQ(h, before);  // a test changes nothing
  h.set_to_buffer_alloc(config());
  EXPECT_TRUE(h.buffer_alloc_mode());
  EXPECT_EQ(h.core_usage(0), 0u);
  // From now on even a node without reads gets the exact answer.
  EXPECT_TRUE(std::holds_alternative<Handler::BufferAlloc>(*check(h, 0, n, {}, gir)));
  EXPECT_STOP(h.add_to_uncommitted_changes(0, {}, {}),
              "add_to_uncommitted_changes should not be called after real buffer allocation is set");
}

TEST(TensorRamHandler, ExactTestReportsTheLargestCoreTotal) {
  // Core 1 needs 12 rows of scratchpad, core 0 needs 11: both overflow.
  FakeView v;
  const auto x = v.add(Location::Host);
  const auto y = v.add(Location::Host);
  const auto r0 = v.add(Location::compute(0));
  const auto r1 = v.add(Location::compute(1));
  v.read(r0, x, 11 * 32);
  v.read(r1, y, 12 * 32);
  const Gir gir;
  auto h = Handler::create(config());
  h.set_to_buffer_alloc(config());
  const auto r = check(h, 1, Id{1, static_cast<std::uint32_t>(r1)}, {}, gir, {}, v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errors::CoreAllocationError(errors::ResourceExceededError{errors::Resource::TensorRAM, 0, 12, 10}));
  // Too many buffers: the assignment's own error, unchanged.
  auto few = config();
  few.tensor_descriptor_count = 0;
  const auto d = h.check_add_activations<std::uint64_t>(1, Id{1, 3}, {}, gir, v, few, {}, v.placed(), false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "Insufficient tensor descriptors: 1 / 0");
}

// A producer p read back by Sum s through a PreviousTimestep node.
struct SumFixture {
  Gir gir;
  Id p, other, prev, prev0, s, s2;
  SumFixture() {
    using F = ActivationOutputFeatures;
    auto add = [&](Layer l, OutputFeatures f, GirCore core) {
      return gir.graph.add_node(Node{std::move(l), {}, std::move(f), core, {}});
    };
    p = add(layers::Input{SliceOrBroadcast::slice(0, 64), 0, GirActivationId{0}}, F::half(64), GirCore::unallocated());
    other = add(layers::Input{SliceOrBroadcast::slice(0, 8), 1, GirActivationId{1}}, F::half(8), GirCore::unallocated());
    prev = add(layers::PreviousTimestep{1, GirStatefulTensorTag{0}}, F::half(64), GirCore::unallocated());
    prev0 = add(layers::PreviousTimestep{0, GirStatefulTensorTag{0}}, F::half(64), GirCore::unallocated());
    s = add(layers::Sum{{prev, other}, GirActivationId{2}, {}, {}}, F::half(64), GirCore::compute(1));
    s2 = add(layers::Sum{{prev0}, GirActivationId{3}, {}, {}}, F::half(64), GirCore::unallocated());
  }
  std::vector<Id> sources(Id pt) const { return pt == prev || pt == prev0 ? std::vector{p} : std::vector<Id>{}; }
};

TEST(TensorRamHandler, ProducersOfASumChargeTheSumsCore) {
  SumFixture f;
  auto h = Handler::create(config());
  const auto sources = [&](Id pt) { return f.sources(pt); };
  h.add_to_post_compute_map(f.p, f.gir, sources);  // not a Sum: ignored
  EXPECT_FALSE(h.post_compute_entry(f.p));
  h.add_to_post_compute_map(f.s, f.gir, sources);
  EXPECT_EQ(h.post_compute_entry(f.p), (std::pair{f.s, std::uint64_t{2}}));
  EXPECT_FALSE(h.post_compute_entry(f.other));  // a plain input of the Sum

  // On the Sum's core: nothing extra. Elsewhere: 2 rows for 2 timesteps.
  EXPECT_EQ(check(h, 1, f.p, {}, f.gir), uncommitted({}));
  EXPECT_EQ(check(h, 0, f.p, {}, f.gir), uncommitted({{0, 0}, {1, 4}}));

  // A later Sum takes the producer over and keeps the larger count.
  h.add_to_post_compute_map(f.s2, f.gir, sources);
  EXPECT_EQ(h.post_compute_entry(f.p), (std::pair{f.s2, std::uint64_t{2}}));
  // That Sum is not placed yet: its core is looked up in the placement.
  EXPECT_STOP((void)check(h, 0, f.p, {}, f.gir), "Sum should already be allocated to a core");
  NodeCores placed;
  placed.insert(f.s2, 0);
  EXPECT_EQ(check(h, 0, f.p, {}, f.gir, placed), uncommitted({}));
  placed.insert(f.s2, 1);
  EXPECT_EQ(check(h, 0, f.p, {}, f.gir, placed), uncommitted({{0, 0}, {1, 4}}));
  // An overflow on the Sum's core alone sends the test to the exact mode.
  h.add_to_uncommitted_changes(1, {}, {{1, 7}});
  EXPECT_TRUE(std::holds_alternative<Handler::BufferAlloc>(*check(h, 0, f.p, {}, f.gir, placed)));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
