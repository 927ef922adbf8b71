/*
 * Tests one scheduling pass (allocate_loop) on small fixtures. OnePass builds the hardware config,
 * the cached view and a BusyAttempt, and places the input and constant nodes the way the driver
 * does. Each test then runs pass() and reads either the order nodes were copied in or the core
 * each one landed on. The tests cover node selection, candidate ranking under each option,
 * sum-group steering, refusal reporting, the post-compute dependency order and the seeded
 * tie-break.
 */
#include <gtest/gtest.h>

#include "quarn2_compiler_core/gir/allocation/busy_alloc/busy_allocate.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/interrupt.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {
namespace {

using hw::config::HwConfig;
using test_support::GirFixture;
using test_support::RandomValues;

// Every test uses the Agilex fabric, so only the core count and block size vary.
HwConfig config_of(std::size_t cores, std::size_t block_size = 8) {
  HwConfig c = HwConfig::ip_core(cores, block_size);
  c.fabric = hw::config::Fabric::Agilex;
  return c;
}

// A pointwise Add of `a` with itself; `partition`, when given, limits the cores it may use.
Id pointwise(GirFixture& f, Id a, std::size_t n = 8, std::optional<std::vector<std::size_t>> partition = {}) {
  const Id id = f.add(layers::Pointwise{{a, a}, PointwiseOp::Add, f.act()}, n);
  f.gir.graph.index_mut(id).meta.core_partition = std::move(partition);
  return id;
}

// One scheduling pass over a fixture after the no-compute nodes are placed.
struct OnePass {
  // hw, options and view are declared before attempt, so they exist when it is built. BusyAttempt
  // keeps pointers to all three, which means a OnePass must stay where it was built.
  OnePass(const Gir& gir, const HwConfig& config, BusyAllocateOptions options_,
      AllocationState state = AllocationState::create(HwConfig{}))
      : hw(config), options(std::move(options_)), view(gir) {
    // The default state is built for a default HwConfig. It is replaced by one for `config`
    // whenever its core_weights is empty, and a supplied state with core weights is kept.
    if (state.core_weights.empty()) state = AllocationState::create(hw);
    attempt.emplace(view, hw, std::move(state), options);
    attempt->place_no_compute_nodes();
  }
  std::expected<void, CompileError> pass(const std::unordered_set<Id>* excluded = nullptr,
                                         const std::unordered_map<Id, Id>* deps = nullptr) {
    return allocate_loop(*attempt, excluded, deps);
  }
  // The view nodes in the order they were copied (placed or offered).
  std::vector<Id> order() const { return attempt->copied_from; }
  std::size_t core_of(Id id) const {
    // Only valid for a node the pass has already copied: id_map holds no copy of any other node.
    const GirCore c = attempt->allocated[*attempt->id_map[id.index]].core;
    EXPECT_TRUE(c.is_compute());
    return c.core_id;
  }

  HwConfig hw;
  BusyAllocateOptions options;
  CachedGir view;
  std::optional<BusyAttempt> attempt;
};

TEST(AllocateLoop, ImmediateKindsFirstThenSmallestKey) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id m1 = f.mxv(x, RandomValues().matrix(8, 8));
  const Id p1 = pointwise(f, x);
  const Id m2 = f.mxv(x, RandomValues(3).matrix(8, 8));
  const Id s2 = f.add(layers::Sum{{m2}, f.act(), {}, {}}, 8);
  const Id s1 = f.add(layers::Sum{{m1}, f.act(), {}, {}}, 8);
  const Id p2 = pointwise(f, x);
  OnePass r(f.gir, config_of(2), {});
  ASSERT_TRUE(r.pass());
  // m1 and p1 tie on their earliest start (12 on either core): the smaller
  // id goes first. Once m1 is placed its Sum is chosen before every other
  // ready node, although it starts later; once m2 is placed, both Sums
  // are ready and the smaller id (s2) comes first.
  EXPECT_EQ(r.order(), (std::vector<Id>{x, m1, s1, p1, m2, s2, p2}));
}

// An empty graph leaves the ready set empty, so its pass succeeds at once. With the flag set, the
// pass stops before its first step.
TEST(AllocateLoop, EmptyReadySetAndInterrupt) {
  GirFixture f(8);
  const Id x = f.input(8);
  pointwise(f, x);
  {
    GirFixture empty(8);
    OnePass r(empty.gir, config_of(2), {});
    EXPECT_TRUE(r.pass());
  }
  OnePass r(f.gir, config_of(2), {});
  // The flag is set after construction, so the input x is already placed and is the only node
  // copied.
  INTERRUPT_FLAG.store(true);
  auto result = r.pass();
  // The flag is global and is cleared before any assertion, so a failing ASSERT cannot return
  // early and leave later tests interrupted.
  INTERRUPT_FLAG.store(false);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_interrupt());
  EXPECT_EQ(r.order(), std::vector<Id>{x});
}

// Which core takes the last node, with and without the option that
// decides it.
TEST(AllocateLoop, CandidateRankingOptions) {
  struct Case {
    const char* what;
    std::size_t cores;
    std::function<Id(GirFixture&, Id)> build;  // returns the node whose core is checked
    std::function<void(BusyAllocateOptions&)> set;
    std::function<void(AllocationState&, const Gir&)> preload;
    // Expected core of the checked node with the option off and on.
    std::size_t off, on;
  };
  const auto none = [](AllocationState&, const Gir&) {};
  // A product of an n x n weight reading a node placed on core 0.
  const auto product_on_core0 = [](std::size_t n) {
    return [n](GirFixture& f, Id x) {
      const Id p = pointwise(f, x, n, std::vector<std::size_t>{0});
      return f.mxv(p, RandomValues().matrix(n, n));
    };
  };
  const auto ws = [](BusyAllocateOptions& o) { o.ws = true; };
  const auto weight_on_core1 = [](AllocationState& s, const Gir& g) {
    // Makes core 1 hold the fixture's first weight, which in the product cases is the only one.
    s.core_weights[1].insert(g.weights.id_to_weights.begin()->first);
  };
  // With no seed the tie-break is the core id, so in the first case core 1 beats core 2 although
  // the partition lists 2 first. For ws, the 16 x 16 weight spans 2 x 2 = 4 blocks of 8 and
  // counts; the 8 x 8 weight spans one block and does not.
  const std::vector<Case> cases = {
      {"equal candidates go to the smaller core id", 3,
       [](GirFixture& f, Id x) { return pointwise(f, x, 8, std::vector<std::size_t>{2, 1}); },
       [](BusyAllocateOptions&) {}, none, 1, 1},
      {"lru prefers the least recently used core", 2,
       [](GirFixture& f, Id x) {
         pointwise(f, x, 8, std::vector<std::size_t>{1});
         pointwise(f, x, 8, std::vector<std::size_t>{0});
         return pointwise(f, x);
       },
       [](BusyAllocateOptions& o) { o.lru = true; }, none, 0, 1},
      {"ws prefers the core holding a multi-block weight", 2, product_on_core0(16), ws, weight_on_core1, 0, 1},
      {"ws ignores a single-block weight", 2, product_on_core0(8), ws, weight_on_core1, 0, 0},
  };
  for (const Case& c : cases) {
    GirFixture f(8);
    const Id x = f.input(16);
    const Id target = c.build(f, x);
    // Each case runs twice on a fresh state, because preload changes the state it is given.
    for (const bool on : {false, true}) {
      BusyAllocateOptions options;
      if (on) c.set(options);
      AllocationState state = AllocationState::create(config_of(c.cores));
      c.preload(state, f.gir);
      OnePass r(f.gir, config_of(c.cores), options, std::move(state));
      ASSERT_TRUE(r.pass()) << c.what;
      EXPECT_EQ(r.core_of(target), on ? c.on : c.off) << c.what << (on ? " (on)" : " (off)");
    }
  }
}

TEST(AllocateLoop, AccumulatorGroupSteersItsMembersToOneCore) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id m1 = f.mxv(x, RandomValues().matrix(8, 8));
  const Id m2 = f.mxv(x, RandomValues(2).matrix(8, 8));
  f.add(layers::Sum{{m1, m2}, f.act(), {}, {}}, 8);
  OnePass r(f.gir, config_of(2), {});
  // Greedy grouping puts m1 and m2, the two inputs of the Sum, in one group.
  r.attempt->groups = build_sum_groups(f.gir, r.view, 8, SumGroupStrategy::greedy(2));
  // rank and step index group_cores with at(), so it needs one entry per group before the pass.
  r.attempt->group_cores.resize(r.attempt->groups.num_groups);
  ASSERT_TRUE(r.pass());
  EXPECT_EQ(r.core_of(m1), 0u);
  // m1 fixes the group's core as 0, and the group's affinity component outranks the earlier start
  // on core 1.
  EXPECT_EQ(r.core_of(m2), 0u);  // core 1 would start it earlier
  OnePass plain(f.gir, config_of(2), {});
  ASSERT_TRUE(plain.pass());
  EXPECT_EQ(plain.core_of(m2), 1u);
}

TEST(AllocateLoop, EveryCoreRefusedReportsEachCoresOutcome) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id m = f.mxv(x, RandomValues().matrix(8, 8));
  f.gir.graph.index_mut(m).meta.core_partition = std::vector<std::size_t>{3, 1};
  HwConfig config = config_of(4);
  // A weight store of depth 0 makes every core that is tried refuse the product on weight RAM.
  config.weight_store_depth = 0;
  OnePass r(f.gir, config, {});
  auto result = r.pass();
  ASSERT_FALSE(result);
  const auto* error = result.error().allocation_error();
  ASSERT_NE(error, nullptr);
  const auto* busy = error->get_if<AllocationError::BusyAllocError>();
  ASSERT_NE(busy, nullptr);
  const errors::CoreAllocationError refusal = errors::ResourceExceededError{errors::Resource::WeightRAM, 0, 1, 0};
  const errors::CoreAllocationError disallowed = errors::CoreAllocationError::disallowed();
  // The error list holds one entry per core in core order. Cores 0 and 2 lie outside the
  // partition, are never tried and report disallowed; cores 1 and 3 report their refusal.
  EXPECT_EQ(busy->allocation_error.errors, (std::vector{disallowed, refusal, disallowed, refusal}));
  // The refused node was copied before it was offered.
  EXPECT_EQ(r.order().back(), m);
}

TEST(AllocateLoop, PostComputeOrderFollowsTheLastMainComputeDependency) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id a = pointwise(f, x);
  const Id b = pointwise(f, x);
  const Id c = pointwise(f, x);
  const Id d = pointwise(f, x);
  // Only the index of a dependency is compared. b has no entry, so it sorts before the others,
  // which then follow by dependency index: x's index, then 4, then 9.
  const std::unordered_map<Id, Id> deps{{a, f.gir.graph.id_at(9)}, {c, f.gir.graph.id_at(4)}, {d, x}};
  OnePass r(f.gir, config_of(1), {});
  ASSERT_TRUE(r.pass(nullptr, &deps));
  EXPECT_EQ(r.order(), (std::vector<Id>{x, b, d, c, a}));
  // The excluded nodes are left for a later pass.
  OnePass first(f.gir, config_of(1), {});
  const std::unordered_set<Id> excluded{b, c};
  ASSERT_TRUE(first.pass(&excluded));
  // b and c are never made ready. a and d have equal keys apart from their start, so they go in id
  // order.
  EXPECT_EQ(first.order(), (std::vector<Id>{x, a, d}));
}

TEST(AllocateLoop, SeededTieBreakIsReproducibleAndVaries) {
  GirFixture f(8);
  const Id x = f.input(8);
  std::vector<Id> nodes;
  for (int i = 0; i < 12; ++i) nodes.push_back(pointwise(f, x));
  const auto cores_with = [&](std::optional<std::uint64_t> seed) {
    BusyAllocateOptions o;
    o.seed = seed;
    OnePass r(f.gir, config_of(6), o);
    EXPECT_TRUE(r.pass());
    std::vector<std::size_t> out;
    for (Id n : nodes) out.push_back(r.core_of(n));
    return out;
  };
  // Runs with the same seed draw the same sequence and so place every node alike.
  EXPECT_EQ(cores_with(7), cores_with(7));
  // The first node ties on all six cores: the candidates draw in core
  // order, and the smallest draw wins.
  for (std::uint64_t seed : {0u, 7u, 12345u}) {
    auto g = rng::ChaCha12::seed_from_u64(seed);
    std::vector<std::uint64_t> draws;
    // Follows rank: with no other option on and all cores idle, every other component ties, so
    // only the draw decides.
    for (int k = 0; k < 6; ++k) draws.push_back(rng::uniform_below(g, ~std::uint64_t{0}));
    const auto smallest = static_cast<std::size_t>(std::ranges::min_element(draws) - draws.begin());
    EXPECT_EQ(cores_with(seed).front(), smallest) << seed;
  }
  bool differs = false;
  // At least one seed from 1 to 5 must place some node differently from seed 0.
  for (std::uint64_t seed = 1; seed < 6; ++seed) differs = differs || cores_with(seed) != cores_with(0);
  EXPECT_TRUE(differs);
  // Without a seed ties go to the smaller core id.
  EXPECT_EQ(cores_with(std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
