#include "quarn2_compiler_core/gir/allocation/allocation_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using errors::CoreAllocationError;
using errors::Resource;
using errors::ResourceExceededError;
using precision::WeightPrecision;
using test_support::AF;
using test_support::GirFixture;

// Four-element blocks: a 4 x 4 matrix is one weight-store block, an E4M3 one
// half a block.
hw::config::HwConfig config(std::size_t num_cores = 2) {
  hw::config::HwConfig c;
  c.num_cores = num_cores;
  c.block_size = 4;
  c.tensor_ram_depth = 64;
  c.tensor_descriptor_count = 8;
  c.weight_store_depth = 4;
  c.cell_state_depth = 4;
  return c;
}

// A placement attempt keyed by node index, whose order map holds the placed
// nodes only.
struct Attempt {
  GirFixture& f;
  hw::config::HwConfig hw = config();
  bool check_tensor_ram = true;
  AllocationState state = AllocationState::create(hw);
  std::map<std::uint64_t, Id> order;

  explicit Attempt(GirFixture& fixture, hw::config::HwConfig c = config(), bool check = true)
      : f(fixture), hw(c), check_tensor_ram(check), state(AllocationState::create(c)) {}
  std::expected<Placement, CoreAllocationError> place(Id id, std::size_t core) {
    CachedGir cached(f.gir);
    auto key = [](Id n) -> std::optional<std::uint64_t> { return n.index; };
    return state.try_allocate<std::uint64_t>(core, id, cached, hw, key, order, check_tensor_ram, false);
  }
  void accept(Id id, std::size_t core) { ASSERT_TRUE(place(id, core).has_value()) << id.debug() << " on " << core; }
  // A refusal: the state and the order map are as before.
  CoreAllocationError refuse(Id id, std::size_t core) {
    const AllocationState before = state;
    const auto order_before = order;
    auto got = place(id, core);
    EXPECT_FALSE(got.has_value()) << id.debug() << " on " << core;
    EXPECT_TRUE(state == before) << "a refusal changed the state";
    EXPECT_EQ(order, order_before);
    return got.has_value() ? CoreAllocationError::disallowed() : got.error();
  }
};

nd::Array<float> square(float v) { return nd::Array<float>({4, 4}, std::vector<float>(16, v)); }

Id mxv(GirFixture& f, Id x, float v, WeightPrecision p = WeightPrecision::Bf16) {
  return f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(square(v), p), {}, f.act()}, 4);
}
Id sum(GirFixture& f, std::vector<Id> inputs, std::optional<GirCellStateId> cs = {}) {
  std::optional<LstmPostOp> op;
  if (cs) op = LstmPostOp{*cs, false};
  return f.add(layers::Sum{std::move(inputs), f.act(), {}, op}, 4);
}

TEST(AllocationState, InputAndUnneededNodesBookNothing) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id out = f.output({x}, 4);
  f.gir.graph.index_mut(out).core = GirCore::unneeded();
  Attempt a(f);
  const AllocationState empty = a.state;
  for (const Id id : {x, out})
    for (std::size_t core : {0, 1}) EXPECT_EQ(a.place(id, core), Placement{});
  EXPECT_TRUE(a.state == empty);
}

// Weight-store accounting, including E4M3 half blocks sharing one block.
TEST(AllocationState, WeightStoreBlocksAndHalfBlocks) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id b1 = mxv(f, x, 1), b2 = mxv(f, x, 2), b3 = mxv(f, x, 3);
  const Id e1 = mxv(f, x, 4, WeightPrecision::E4M3), e2 = mxv(f, x, 5, WeightPrecision::E4M3);
  const Id e3 = mxv(f, x, 6, WeightPrecision::E4M3);
  const Id b4 = mxv(f, x, 7), shared = mxv(f, x, 1);  // `shared` reuses b1's weight
  auto c = config();
  c.weight_store_depth = 4;
  Attempt a(f, c);
  a.accept(b1, 0), a.accept(b2, 0), a.accept(b3, 0);
  a.accept(e1, 0);  // 3 whole blocks and a pending half
  EXPECT_EQ(a.state.core_weight_usage[0], (WeightUsage{3, true}));
  // A whole block no longer fits; the pending half counts as a block in `current`.
  EXPECT_EQ(a.refuse(b4, 0), CoreAllocationError(ResourceExceededError{Resource::WeightRAM, 4, 1, 4}));
  a.accept(e2, 0);  // the two halves fill the last block
  EXPECT_EQ(a.state.core_weight_usage[0], (WeightUsage{4, false}));
  EXPECT_EQ(a.refuse(e3, 0), CoreAllocationError(ResourceExceededError{Resource::WeightRAM, 4, 1, 4}));
  a.accept(shared, 0);  // already in the store: no demand
  EXPECT_EQ(a.state.core_weight_usage[0], (WeightUsage{4, false}));
  a.accept(e3, 1);
  EXPECT_EQ(a.state.core_weight_usage[1], (WeightUsage{0, true}));
  EXPECT_EQ(a.state.core_weights[0].size(), 5u);
}

// An LSTM Sum's cell state is charged once, on the core that first takes it;
// a second Sum of the same cell state may only go there.
TEST(AllocationState, CellStateCoreAndMemory) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id m0 = mxv(f, x, 1), m1 = mxv(f, x, 2);
  const GirCellStateId cs{0};
  const Id s1 = sum(f, {m0, m1}, cs);  // 4 x 4 / 4 = 4 units
  const Id s2 = sum(f, {m0, m1}, cs);
  const Id s3 = sum(f, {m0, m1}, GirCellStateId{1});
  Attempt a(f);
  a.accept(m0, 0), a.accept(m1, 1);
  a.accept(s1, 1);
  EXPECT_EQ(a.state.core_cell_state_usage, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(a.state.result.cell_state_cores, (std::map<GirCellStateId, std::uint64_t>{{cs, 1}}));
  EXPECT_EQ(a.refuse(s2, 0), CoreAllocationError::disallowed());
  a.accept(s2, 1);
  EXPECT_EQ(a.state.core_cell_state_usage, (std::vector<std::uint64_t>{0, 4}));
  EXPECT_EQ(a.refuse(s3, 1), CoreAllocationError(ResourceExceededError{Resource::CellStateRAM, 4, 4, 4}));
  a.accept(s3, 0);
  EXPECT_EQ(a.state.core_cell_state_usage, (std::vector<std::uint64_t>{4, 4}));
}

// A Sum whose producers all sit on one core adds up there: it is recorded on
// that core whatever core was offered, and books nothing of its own.
TEST(AllocationState, SingleCoreSumStaysWithItsInputs) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id m0 = mxv(f, x, 1), m1 = mxv(f, x, 2);
  const Id s = sum(f, {m0, m1});
  const Id lstm = sum(f, {m0, m1}, GirCellStateId{0});
  Attempt a(f);
  a.accept(m0, 0), a.accept(m1, 0);
  const auto sizes_before = a.state.result.core_allocations;
  a.accept(s, 1);
  EXPECT_EQ(*a.state.node_cores.get(s), 0u);
  EXPECT_EQ(a.state.result.core_allocations, sizes_before);
  EXPECT_FALSE(a.order.contains(s.index));
  // With an LSTM post-operation only the inputs' own core makes it single-core.
  a.accept(lstm, 1);
  EXPECT_EQ(*a.state.node_cores.get(lstm), 1u);
  EXPECT_EQ(a.state.result.cell_state_cores.at(GirCellStateId{0}), 1u);
  EXPECT_TRUE(a.order.contains(lstm.index));
}

// The clamp store holds each distinct setting once, the unclamped one from
// the start; a Sum that adds up where its inputs are clamps on their core.
TEST(AllocationState, ClampStoreSettings) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  auto clamped = [&](float bound) {
    return f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 4, NodeClamp{-bound, bound});
  };
  const Id c1 = clamped(1), c2 = clamped(2), again = clamped(1), c3 = clamped(3);
  const Id plain = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
  // Bounds that round to those of c2 in bf16 are the same setting.
  const Id near_c2 = clamped(2.001f);
  const Id m0 = mxv(f, x, 1), m1 = mxv(f, x, 2);
  const Id s = f.add(layers::Sum{{m0, m1}, f.act(), {}, {}}, 4, NodeClamp{-4.0f, 4.0f});
  auto c = config();
  c.clamp_store_depth = 3;
  Attempt a(f, c);
  a.accept(c1, 0), a.accept(c2, 0), a.accept(again, 0), a.accept(plain, 0), a.accept(near_c2, 0);
  EXPECT_EQ(a.state.core_clamps[0].size(), 3u);
  EXPECT_EQ(a.refuse(c3, 0), CoreAllocationError(ResourceExceededError{Resource::ClampStore, 3, 1, 3}));
  a.accept(c3, 1);
  EXPECT_EQ(a.state.core_clamps[1], (std::vector<hw::core::ClampConfig>{{}, {-3, 3, false}}));
  a.accept(m0, 0), a.accept(m1, 0);
  // The Sum's setting would go to core 0, whichever core is offered.
  EXPECT_EQ(a.refuse(s, 1), CoreAllocationError(ResourceExceededError{Resource::ClampStore, 3, 1, 3}));
}

// A Sum placed before one of its producers books its setting on its own
// core; when the last producer joins the others on one core, the Sum adds up
// there and its setting moves with it, so that core must have room for it.
TEST(AllocationState, PendingSumSettingMovesToWhereItAddsUp) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id m0 = mxv(f, x, 1), m1 = mxv(f, x, 2);
  const Id s = f.add(layers::Sum{{m0, m1}, f.act(), {}, {}}, 4, NodeClamp{-4.0f, 4.0f});
  const Id c1 = f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 4, NodeClamp{-1.0f, 1.0f});
  auto c = config();
  c.clamp_store_depth = 2;
  const std::vector<hw::core::ClampConfig> plain{{}}, with_sum{{}, {-4, 4, false}};

  Attempt moves(f, c, false);
  moves.accept(m0, 0), moves.accept(s, 1);
  EXPECT_EQ(moves.state.core_clamps[1], with_sum);
  moves.accept(m1, 0);
  EXPECT_EQ(moves.state.core_clamps[0], with_sum);
  EXPECT_EQ(moves.state.core_clamps[1], plain);
  EXPECT_TRUE(moves.state.pending_sums.empty());

  Attempt full(f, c, false);
  full.accept(m0, 0), full.accept(s, 1), full.accept(c1, 0);
  EXPECT_EQ(full.refuse(m1, 0), CoreAllocationError(ResourceExceededError{Resource::ClampStore, 2, 1, 2}));
  // Elsewhere the Sum adds up on its own core and keeps its setting there.
  full.accept(m1, 1);
  EXPECT_EQ(full.state.core_clamps[1], with_sum);
  EXPECT_TRUE(full.state.pending_sums.empty());
}

TEST(AllocationState, SumWithoutPlacedInputsStops) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id m0 = mxv(f, x, 1);
  const Id s = sum(f, {m0});
  Attempt a(f);
  EXPECT_STOP((void)a.place(s, 0), "none of the inputs to Sum have been allocated");
}

// Reads are booked per core; the tensor-RAM test refuses an overflow only
// when it is asked for, and the exact answer switches the handler for good.
TEST(AllocationState, TensorRamTestAndBooking) {
  GirFixture f;
  const Id x = f.input(16);  // 4 rows
  f.gir.graph.index_mut(x).core = GirCore::input();
  auto big = [&](Id in) {
    return f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(in),
                             f.weight(nd::Array<float>({16, 16}, std::vector<float>(256, 1))), {}, f.act()},
                 16);
  };
  const Id m0 = big(x), m1 = big(m0), m2 = big(m1), m3 = big(m2), m4 = big(m3);
  auto c = config();
  c.weight_store_depth = 64;
  c.tensor_ram_depth = 12;
  {
    Attempt a(f, c);
    a.accept(m0, 0);
    EXPECT_EQ(a.state.tensor_ram_handler.core_usage(0), 4u);
    const auto& sizes = a.state.result.core_allocations[0].activation_features_and_timesteps;
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes.begin()->second, (buffers::ActivationBufferSize{AF::half(16), 1, 1}));
    a.accept(m1, 0);
    a.accept(m2, 0);  // 12 rows by the running count: still fits
    EXPECT_FALSE(a.state.tensor_ram_handler.buffer_alloc_mode());
    // The running count says 16 rows; in the exact assignment m0 leaves the
    // scratchpad before m2 is written, so 12 rows fit and the node is
    // accepted with every core's buffers.
    auto got = a.place(m3, 0);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->buffers.has_value());
    EXPECT_EQ(got->buffers->results().size(), 2u);
    EXPECT_TRUE(a.state.tensor_ram_handler.buffer_alloc_mode());
    // From now on every test is exact, even one the running count would pass.
    auto next = a.place(m4, 1);
    ASSERT_TRUE(next.has_value());
    EXPECT_TRUE(next->buffers.has_value());
  }
  {
    c.tensor_ram_depth = 3;
    Attempt strict(f, c);
    const auto e = strict.refuse(m0, 0);
    EXPECT_EQ(e, CoreAllocationError(ResourceExceededError{Resource::TensorRAM, 0, 4, 3}));
    Attempt quick(f, c, /*check=*/false);
    quick.accept(m0, 0);
    EXPECT_EQ(quick.state.tensor_ram_handler.core_usage(0), 0u);
  }
}

// Attempts on one network that share the exact test's answers: attempts
// that repeat an earlier one's placements (whole or up to some node) read its
// answers, and every trial of every attempt gets the same answer, error and
// assignment as an attempt that shares nothing. Keys change from attempt to
// attempt, some out of order; Sums may add up where their inputs are.
TEST(AllocationState, SharedExactAnswersEqualTheTestAfresh) {
  std::size_t exact_acceptances = 0;
  std::uint64_t read = 0;
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    GirFixture f;
    const Id x = f.input(16);
    f.gir.graph.index_mut(x).core = GirCore::input();
    std::vector<Id> nodes;
    for (std::size_t i = 0; i < 10; ++i) {
      const Id from = nodes.empty() ? x : nodes[pick(nodes.size())];
      const auto is_sum = [&](Id n) { return f.gir.graph[n].layer.get_if<layers::Sum>() != nullptr; };
      if (nodes.size() >= 2 && !is_sum(nodes[nodes.size() - 1]) && !is_sum(nodes[nodes.size() - 2]) && pick(4) == 0) {
        nodes.push_back(
            f.add(layers::Sum{{nodes[nodes.size() - 1], nodes[nodes.size() - 2]}, f.act(), {}, std::nullopt}, 16));
      } else {
        nodes.push_back(f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(from),
                                          f.weight(nd::Array<float>({16, 16}, std::vector<float>(256, 1.0f + i))), {},
                                          f.act()},
                              16));
      }
    }
    auto c = config(2 + pick(2));
    c.weight_store_depth = 64;
    c.tensor_ram_depth = 8 + pick(10);
    c.tensor_descriptor_count = 3 + pick(6);
    const CachedGir cached(f.gir);
    auto answers = std::make_shared<ExactAnswers<std::uint64_t>>(c);
    // Attempt a follows the choices of attempt a % 3 up to node `apart`,
    // then its own.
    for (std::uint32_t a = 0; a < 9; ++a) {
      const bool noc = a % 4 == 3;
      const std::size_t apart = a < 3 ? nodes.size() : pick(nodes.size() + 1);
      std::mt19937 same(seed * 100 + a % 3), own(seed * 100 + 50 + a);
      AllocationState shared = AllocationState::create(c), fresh = AllocationState::create(c);
      shared.tensor_ram_handler.share_exact_answers<std::uint64_t>(answers, &cached);
      std::map<std::uint64_t, Id> shared_order, fresh_order;
      std::vector<std::optional<std::uint64_t>> keys(f.gir.graph.size());
      keys[x.index] = 0;
      auto key_of = [&](Id n) { return keys.at(n.index); };
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::mt19937& choose = i < apart ? same : own;
        auto draw = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(choose); };
        const Id id = nodes[i];
        bool placed = false;
        for (std::size_t t = 0; t < 3 && !placed; ++t) {
          const std::size_t core = draw(c.num_cores);
          keys[id.index] = draw(4) == 0 ? 1 + 2 * draw(40) : 100 + 2 * i;
          if (shared_order.contains(*keys[id.index])) keys[id.index] = 1000 + 2 * i;
          const auto got = shared.try_allocate<std::uint64_t>(core, id, cached, c, key_of, shared_order, true, noc);
          const auto want = fresh.try_allocate<std::uint64_t>(core, id, cached, c, key_of, fresh_order, true, noc);
          ASSERT_EQ(got.has_value(), want.has_value()) << "seed " << seed << " attempt " << a << " node " << i;
          if (!want) {
            EXPECT_EQ(got.error(), want.error()) << "seed " << seed << " attempt " << a << " node " << i;
            keys[id.index].reset();
            continue;
          }
          ASSERT_EQ(got->buffers.has_value(), want->buffers.has_value());
          if (want->buffers) {
            ++exact_acceptances;
            EXPECT_EQ(got->buffers->results(), want->buffers->results())
                << "seed " << seed << " attempt " << a << " node " << i;
          }
          placed = true;
        }
        EXPECT_TRUE(shared == fresh) << "seed " << seed << " attempt " << a << " node " << i;
        EXPECT_EQ(shared_order, fresh_order);
        if (!placed) break;
      }
    }
    read += answers->answers_read();
  }
  // The paths this test is for were taken: exact acceptances, answers read.
  EXPECT_GT(exact_acceptances, 20u);
  EXPECT_GT(read, 20u);
}

TEST(AllocationState, MissingOrderingKeyStops) {
  GirFixture f;
  const Id x = f.input(4);
  f.gir.graph.index_mut(x).core = GirCore::input();
  const Id m0 = mxv(f, x, 1);
  const auto c = config();
  auto state = AllocationState::create(c);
  CachedGir cached(f.gir);
  std::map<std::pair<std::uint64_t, std::uint64_t>, Id> order;
  using Key = std::pair<std::uint64_t, std::uint64_t>;
  auto no_key = [](Id) -> std::optional<Key> { return std::nullopt; };
  auto attempt = [&] { (void)state.try_allocate<Key>(0, m0, cached, c, no_key, order, false, false); };
  EXPECT_STOP(attempt(), "id should have an ordering");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
