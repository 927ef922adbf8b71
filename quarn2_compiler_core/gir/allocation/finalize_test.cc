/*
 * Tests for finalising a buffer allocation. compute_core_tables is expected to place each buffer's
 * copies in rows, oldest timestep first, and to attach initial values, which Sum seeds may
 * replace. output_core_tables is expected to group the output core's activations into buffers by
 * delay and to reject layouts that exceed tensor RAM depth or the descriptor count. The detail
 * helpers merge the initial values that several reads give, locate the final core of each cell
 * state, add staging buffers and check RAM on each core. All layouts use a block size of 4, so an
 * activation's rows are its element count divided by 4.
 */
#include "quarn2_compiler_core/gir/allocation/finalize.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::allocation {
namespace {

using buffers::ActivationBufferSize;
using buffers::BufferId;
using buffers::BufferType;
using buffers::CoreBufferAllocationResult;
using data_sources::testing::F;
using data_sources::testing::TestGir;
using IV = ActivationInitialValues;
using Offsets = std::map<std::pair<GirActivationId, std::uint64_t>, std::uint64_t>;

constexpr GirActivationId X{1}, Y{2}, Z{3};

IV constant(std::vector<float> v) { return IV::constant(std::move(v)); }

// One buffer of `type` holding `members`; block size 4, so 8 elements are 2 rows.
CoreBufferAllocationResult one_buffer(BufferType type, std::vector<GirActivationId> members) {
  CoreBufferAllocationResult r;
  const BufferId b{0};
  // Every member maps to the same buffer 0, so each test sees a single-buffer core.
  for (const auto a : members) r.activation_to_buffer_id[a] = b;
  // Only a timestep buffer records its timestep count beside the member list; other kinds keep
  // nullopt.
  r.buffer_activations[b] = {
      members, type.kind == BufferType::Kind::Timestep ? std::optional(type.n) : std::nullopt};
  r.buffer_to_type[b] = type;
  // Noc is the writer mode under which an existing scratchpad can serve as a cell-state staging
  // buffer in CellStateStagingBuffers.
  r.buffer_to_writer_mode[b] = buffers::BufferWriterMode::Noc;
  return r;
}

TEST(ComputeCoreTables, TimestepBufferLayoutAndInitialValues) {
  const ActivationSizes sizes{{X, {F::half(8), 2, 2}}, {Z, {F::half(12), 2, 2}}};
  const ActivationInitialValuesMap init{{X, {constant({1, 2, 3, 4, 5, 6, 7, 8})}}, {Z, {IV::zeros(12)}}};
  const auto t = compute_core_tables(one_buffer(BufferType::timestep(2), {X, Z}), sizes, init, {}, 4);
  const BufferId b{0};
  // Copies of timestep 1 come before those of timestep 0. X takes 2 rows (8/4) and Z takes 3 rows
  // (12/4), so the offsets are X@1 0, Z@1 2, X@0 2+3=5 and Z@0 7.
  EXPECT_EQ(t.buffer_activation_offsets.at(b), (Offsets{{{X, 1}, 0}, {{Z, 1}, 2}, {{X, 0}, 5}, {{Z, 0}, 7}}));
  // The initial region ends where the timestep-0 copies begin, after the 5 rows of past copies.
  EXPECT_EQ(t.buffer_initial_end_offsets.at(b), 5u);
  EXPECT_EQ(t.buffer_activations.at(b).second, 2u);
  // Only the past copies (timestep 1) carry initial values, in member order, each at Bf16
  // precision.
  const std::vector<BufferInitialValue> want{{X, 1, constant({1, 2, 3, 4, 5, 6, 7, 8}), precision::ActivationPrecision::Bf16},
                                             {Z, 1, IV::zeros(12), precision::ActivationPrecision::Bf16}};
  EXPECT_EQ(t.buffer_initial_values.at(b), want);

  // Seeds replace the stored values: zeros of the value's length, or the seed.
  SumSeeds seeds;
  seeds.zero_seeded_activations.insert(X);
  seeds.seeded_initial_values.emplace(Z, constant({9}));
  const auto seeded = compute_core_tables(one_buffer(BufferType::timestep(2), {X, Z}), sizes, init, seeds, 4);
  // A zero seed keeps the stored value's length: X's stored value has 8 elements, so it becomes
  // zeros(8).
  EXPECT_EQ(seeded.buffer_initial_values.at(b)[0].values, IV::zeros(8));
  // A seeded value is used as given, even though its single element is shorter than Z's 12.
  EXPECT_EQ(seeded.buffer_initial_values.at(b)[1].values, constant({9}));
}

// A member without a copy for a timestep leaves a gap, except before the
// first copy placed.
TEST(ComputeCoreTables, GapsInATimestepBuffer) {
  const ActivationSizes sizes{{X, {F::half(8), 1, 1}}, {Y, {F::half(12), 2, 1}}};
  // X stores only one timestep and has no initial values, so it has no timestep-1 copy to place.
  const ActivationInitialValuesMap init{{X, {}}, {Y, {IV::zeros(12)}}};  // x keeps no past value
  const struct {
    std::vector<GirActivationId> members;
    Offsets offsets;
  } cases[] = {
      {{X, Y}, {{{Y, 1}, 0}, {{X, 0}, 3}, {{Y, 0}, 5}}},
      {{Y, X}, {{{Y, 1}, 0}, {{Y, 0}, 5}, {{X, 0}, 8}}},
  };
  // With X first, X's missing timestep-1 copy precedes any placed copy, so Y@1 starts at 0 with no
  // gap. With Y first, X's 2-row gap follows Y@1's 3 rows, so Y@0 sits at 5 and X@0 at 8.
  for (const auto& c : cases)
    EXPECT_EQ(compute_core_tables(one_buffer(BufferType::timestep(1), c.members), sizes, init, {}, 4)
                  .buffer_activation_offsets.at(BufferId{0}),
              c.offsets);
}

// A member whose past another core reads further back than this one has
// initial values beyond its copies here; its gap starts as zeros.
TEST(ComputeCoreTables, GapOfAMemberReadFurtherBackElsewhere) {
  const ActivationSizes sizes{{X, {F::half(8), 3, 2}}, {Y, {F::half(4), 2, 2}}};
  const ActivationInitialValuesMap init{{X, {constant({1}), constant({2})}}, {Y, {constant({3}), constant({4})}}};
  const auto t = compute_core_tables(one_buffer(BufferType::timestep(2), {X, Y}), sizes, init, {}, 4);
  const BufferId b{0};
  // X stores 3 timesteps here while the buffer keeps 2, so X@2 occupies rows 0..2. Y has no
  // timestep-2 copy, which leaves a 1-row gap at row 2. That gives X@1 3, Y@1 5, X@0 6 and Y@0 8.
  EXPECT_EQ(t.buffer_activation_offsets.at(b),
            (Offsets{{{X, 2}, 0}, {{X, 1}, 3}, {{Y, 1}, 5}, {{X, 0}, 6}, {{Y, 0}, 8}}));
  const auto bf16 = precision::ActivationPrecision::Bf16;
  // Initial value i belongs to timestep i+1, so X@2 takes X's second value. Y's gap at timestep 2
  // is filled with zeros(4) rather than Y's second value; Y@1 takes Y's first value.
  EXPECT_EQ(t.buffer_initial_values.at(b), (std::vector<BufferInitialValue>{{X, 2, constant({2}), bf16},
                                                                            {Y, 2, IV::zeros(4), bf16},
                                                                            {X, 1, constant({1}), bf16},
                                                                            {Y, 1, constant({3}), bf16}}));
}

TEST(ComputeCoreTables, ScratchpadAndConstantBuffers) {
  const ActivationSizes sizes{{X, {F::half(8), 1, 1}}, {Y, {F::half(12), 1, 1}}};
  const auto pad = compute_core_tables(one_buffer(BufferType::scratchpad(), {X, Y}), sizes, {}, {}, 4);
  // In a scratchpad every row counts as initial: X's 2 rows plus Y's 3 give 5.
  EXPECT_EQ(pad.buffer_initial_end_offsets.at(BufferId{0}), 5u);
  EXPECT_EQ(pad.buffer_activation_offsets.at(BufferId{0}), (Offsets{{{X, 0}, 0}, {{Y, 0}, 2}}));
  EXPECT_TRUE(pad.buffer_initial_values.at(BufferId{0}).empty());

  const ActivationInitialValuesMap init{{X, {constant({1})}}, {Y, {constant({2}), constant({3})}}};
  const auto c = compute_core_tables(one_buffer(BufferType::constant(), {X}), sizes, init, {}, 4);
  // A constant buffer has no timestep copies ahead of its value, so its initial region ends at 0.
  EXPECT_EQ(c.buffer_initial_end_offsets.at(BufferId{0}), 0u);
  EXPECT_EQ(c.buffer_initial_values.at(BufferId{0}),
            (std::vector<BufferInitialValue>{{X, 0, constant({1}), precision::ActivationPrecision::Bf16}}));
  // Y has two initial values, and a constant must have exactly one.
  EXPECT_STOP((void)compute_core_tables(one_buffer(BufferType::constant(), {Y}), sizes, init, {}, 4),
              "internal compiler error: constant should have exactly one initial value");
}

TEST(OutputCoreTables, SharedScratchpadAndOwnTimestepBuffers) {
  const GirActivationId p{5}, q{1}, u{3};
  const ActivationSizes sizes{{p, {F::half(4), 1, 1}}, {q, {F::half(8), 2, 2}}, {u, {F::half(4), 1, 1}}};
  const ActivationInitialValuesMap init{{q, {constant({7, 7, 7, 7, 7, 7, 7, 7})}}};
  auto hw = data_sources::testing::config(4);
  // The output core holds 2 rows for the p/u scratchpad and 4 rows for q (2 rows times 2
  // timesteps), which fills a depth of 6.
  hw.tensor_ram_depth = 6;  // the scratchpad's 2 rows and q's 4, one after another, end exactly there
  hw.tensor_descriptor_count = 2;
  // The third argument orders the activations: p and u each keep one timestep, so they share
  // scratchpad buffer 0 in that order; q gets a timestep buffer.
  const auto t = output_core_tables(sizes, {p, q, u}, init, hw);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->buffer_activations.at(BufferId{0}), (std::pair<std::vector<GirActivationId>, std::uint64_t>{{p, u}, 1}));
  EXPECT_EQ(t->buffer_to_type.at(BufferId{0}), BufferType::scratchpad());
  EXPECT_EQ(t->buffer_to_type.at(BufferId{1}), BufferType::timestep(2));
  EXPECT_EQ(t->buffer_activation_offsets.at(BufferId{1}), (Offsets{{{q, 1}, 0}, {{q, 0}, 2}}));
  EXPECT_EQ(t->buffer_required_sizes.at(BufferId{1}), 4u);
  EXPECT_EQ(t->buffer_initial_values.at(BufferId{1}).size(), 1u);

  hw.tensor_descriptor_count = 1;
  // Two buffers need two descriptors, so a count of 1 fails and reports both numbers.
  EXPECT_EQ(output_core_tables(sizes, {p, q, u}, init, hw).error(),
            (FinalizationError{FinalizationError::InsufficientTensorDescriptors{1, 2}}));
  hw.tensor_descriptor_count = 2;
  // Each buffer fits alone at 4 and 5 rows, not all of them: the error
  // names the rows they need together.
  for (const std::uint64_t depth : {3, 4, 5}) {
    // At each of these depths the error reports the full 6 rows the buffers need together.
    hw.tensor_ram_depth = depth;
    EXPECT_EQ(output_core_tables(sizes, {p, q, u}, init, hw).error(),
              (FinalizationError{FinalizationError::InsufficientOutputCoreRAM{depth, 6}}));
  }
}

TEST(OutputCoreTables, DelayedActivationsShareOneBufferPerDelay) {
  // q and r are kept two timesteps, v three: q and r share buffer 1, its
  // copies a timestep at a time in member order, v takes buffer 2.
  const GirActivationId p{5}, q{1}, r{4}, v{2};
  const ActivationSizes sizes{{p, {F::half(4), 1, 1}},
                              {q, {F::half(8), 2, 2}},
                              {r, {F::half(4), 2, 2}},
                              {v, {F::half(4), 3, 3}}};
  const ActivationInitialValuesMap init{{q, {constant({1, 1, 1, 1, 1, 1, 1, 1})}},
                                        {r, {constant({2, 2, 2, 2})}},
                                        {v, {constant({3, 3, 3, 3}), constant({4, 4, 4, 4})}}};
  auto hw = data_sources::testing::config(4);
  hw.tensor_ram_depth = 16;
  hw.tensor_descriptor_count = 3;
  // v sits between q and r in this order, yet r still joins q's buffer, because buffers are
  // grouped by delay.
  const auto t = output_core_tables(sizes, {p, q, v, r}, init, hw);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->buffer_activations.at(BufferId{1}), (std::pair<std::vector<GirActivationId>, std::uint64_t>{{q, r}, 2}));
  EXPECT_EQ(t->buffer_activations.at(BufferId{2}), (std::pair<std::vector<GirActivationId>, std::uint64_t>{{v}, 3}));
  EXPECT_EQ(t->activation_to_buffer_id.at(r), BufferId{1});
  EXPECT_EQ(t->buffer_to_type.at(BufferId{1}), BufferType::timestep(2));
  // q takes 2 rows and r takes 1 per timestep: q@1 0, r@1 2, q@0 3, r@0 5, with the past copies
  // ending at 3.
  EXPECT_EQ(t->buffer_activation_offsets.at(BufferId{1}),
            (Offsets{{{q, 1}, 0}, {{r, 1}, 2}, {{q, 0}, 3}, {{r, 0}, 5}}));
  EXPECT_EQ(t->buffer_initial_end_offsets.at(BufferId{1}), 3u);
  // The required rows are p's 1, q and r's (2+1)×2=6, and v's 1×3=3: 10 rows in all, within a
  // depth of 16.
  EXPECT_EQ(t->buffer_required_sizes,
            (std::map<BufferId, std::uint64_t>{{BufferId{0}, 1}, {BufferId{1}, 6}, {BufferId{2}, 3}}));
  const auto bf16 = precision::ActivationPrecision::Bf16;
  EXPECT_EQ(t->buffer_initial_values.at(BufferId{1}),
            (std::vector<BufferInitialValue>{{q, 1, constant({1, 1, 1, 1, 1, 1, 1, 1}), bf16},
                                             {r, 1, constant({2, 2, 2, 2}), bf16}}));
  // v's two past copies run oldest first, so v@2 takes v's second value and v@1 its first.
  EXPECT_EQ(t->buffer_initial_values.at(BufferId{2}),
            (std::vector<BufferInitialValue>{{v, 2, constant({4, 4, 4, 4}), bf16},
                                             {v, 1, constant({3, 3, 3, 3}), bf16}}));
  EXPECT_TRUE(t->buffer_initial_values.at(BufferId{0}).empty());
}

TEST(OutputCoreTables, BuffersCountAgainstTheDescriptorsInstructionsCanName) {
  // A delay of 1 .. n timesteps each: n + 1 buffers, whatever the table holds
  // beyond the 64 descriptors an instruction can name.
  auto hw = data_sources::testing::config(4);
  // Ample RAM: at n=64 the rows come to 1 + Σ(d+1) for d=1..64 = 2145, far below 4096, so only
  // descriptors can fail.
  hw.tensor_ram_depth = 4096;
  hw.tensor_descriptor_count = 1024;
  for (const std::uint64_t n : {63, 64}) {
    ActivationSizes sizes{{GirActivationId{0}, {F::half(4), 1, 1}}};
    std::vector<GirActivationId> order{GirActivationId{0}};
    ActivationInitialValuesMap init;
    for (std::uint64_t d = 1; d <= n; ++d) {
      sizes[GirActivationId{d}] = {F::half(4), d + 1, d + 1};
      order.push_back(GirActivationId{d});
      init[GirActivationId{d}] = std::vector<IV>(d, IV::zeros(4));
    }
    // The layout has one scratchpad for activation 0 plus one timestep buffer per delay d, which
    // makes n+1 buffers.
    const auto t = output_core_tables(sizes, order, init, hw);
    if (n == 63) {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->buffer_to_type.size(), 64u);
    } else {
      // Sixty-five buffers exceed the 64 an instruction can name, and the error reports 64 as the
      // limit, not the table's 1024.
      EXPECT_EQ(t.error(), (FinalizationError{FinalizationError::InsufficientTensorDescriptors{64, 65}}));
    }
  }
}

TEST(InitialValues, EqualityRule) {
  const float nan = std::nanf("");
  const struct {
    IV a, b;
    bool equal;
  } cases[] = {
      {IV::zeros(3), constant({0.0f, -0.0f, 0.0f}), true},
      {constant({0.0f, -0.0f, 0.0f}), IV::zeros(3), true},
      {IV::zeros(3), constant({0.0f, nan, 0.0f}), false},
      {IV::zeros(3), constant({0.0f, 0.0f}), false},
      {IV::zeros(3), IV::zeros(4), false},
      {constant({nan}), constant({nan}), true},
      {constant({nan}), constant({1}), false},
      {constant({1, 2}), constant({1, 2}), true},
  };
  // Zeros match a constant of the same length whose elements are +0 or -0, in either order; a NaN
  // or a length mismatch breaks the match. Two constants holding NaN compare equal.
  for (const auto& c : cases) EXPECT_EQ(same_initial_values(c.a, c.b), c.equal) << c.a.debug() << " " << c.b.debug();
}

TEST(InitialValues, ReadsOfOneActivationMustAgree) {
  ActivationInitialValuesMap m;
  detail::enter_initial_values(m, X, {constant({1, 2})});
  // A longer list whose first value agrees replaces the shorter one already entered.
  detail::enter_initial_values(m, X, {constant({1, 2}), IV::zeros(2)});
  EXPECT_EQ(m.at(X), (std::vector<IV>{constant({1, 2}), IV::zeros(2)}));
  // A shorter list that agrees with the front of the stored one leaves it unchanged.
  detail::enter_initial_values(m, X, {constant({1, 2})});  // shorter: kept as is
  EXPECT_EQ(m.at(X).size(), 2u);
  // zeros(2) disagrees with the stored constant({1, 2}), so the merge stops.
  EXPECT_STOP(detail::enter_initial_values(m, X, {IV::zeros(2)}),
              "internal compiler error: conflicting initial values for buffer");
}

// A Sum on core 1 adds two PreviousTimestep inputs whose producers sit on
// core 0: that core's accumulation starts from the sum of their initial
// values, or from zeros when they cancel.
TEST(SumSeeds, PreviousTimestepInputsOnAnotherCore) {
  const struct {
    std::vector<float> first, second;
    bool zero;
  } cases[] = {{{1, 2}, {3, -2}, false}, {{1, 2}, {-1, -2}, true}};
  for (const auto& c : cases) {
    TestGir t;
    const Id x = t.input(F::half(2));
    const Id m1 = t.mxv(x, F::half(2)), m2 = t.mxv(x, F::half(2));
    t.sink(m1, 0, {InitialValues(constant(c.first))});
    t.sink(m2, 1, {InitialValues(constant(c.second))});
    const Id p1 = t.prev(0, 1, F::half(2)), p2 = t.prev(1, 1, F::half(2));
    t.sum({p1, p2}, F::half(2), GirCore::compute(1));
    // Both products feed the Sum on core 1 through previous-timestep reads, so both are seeded
    // with the summed initial values.
    const SumSeeds got = sum_seeds(t.gir, 2, 2, t.tags());
    const GirActivationId a1 = *t.gir.graph[m1].layer.activation(), a2 = *t.gir.graph[m2].layer.activation();
    SumSeeds want;
    // In the first case {1,2}+{3,-2}={4,0}, which becomes a seed for each product. In the second
    // case {1,2}+{-1,-2} is all zeros, so both products are zero-seeded instead.
    if (c.zero) {
      want.zero_seeded_activations = {a1, a2};
    } else {
      want.seeded_initial_values = {{a1, constant({4, 0})}, {a2, constant({4, 0})}};
    }
    EXPECT_EQ(got, want);
  }
}

// The product behind the state input starts from zeros; the product the Sum
// reads directly holds the Sum's own value once it completes on the core, so
// no seed replaces what the Sum's readers' initial values put there.
TEST(SumSeeds, OwnCoreOrProductsOnTheCoreStartFromZeros) {
  for (const bool with_previous : {true, false}) {
    TestGir t;
    const Id x = t.input(F::half(2));
    const Id m1 = t.mxv(x, F::half(2)), m2 = t.mxv(x, F::half(2));
    t.sink(m2, 0, {InitialValues(constant({1, 1}))});
    std::vector<Id> inputs{m1};
    if (with_previous) inputs.push_back(t.prev(0, 1, F::half(2)));
    const Id s = t.sum(inputs, F::half(2), GirCore::compute(0));
    t.sink(s, 1, {InitialValues(constant({5, 6}))});
    t.prev(1, 1, F::half(2));
    const SumSeeds got = sum_seeds(t.gir, 1, 2, t.tags());
    std::set<GirActivationId> want;
    // Only m2, reached through the previous-timestep input, is zero-seeded. m1, which the Sum
    // reads directly, is neither seeded nor zero-seeded, and no case ever produces a value seed.
    if (with_previous) want = {*t.gir.graph[m2].layer.activation()};
    EXPECT_EQ(got.zero_seeded_activations, want);
    EXPECT_TRUE(got.seeded_initial_values.empty());
  }
}

TEST(Finalize, CellStateCores) {
  TestGir t;
  const Id x = t.input(F::half(4));
  const Id m3 = t.mxv(x, F::half(4), GirCore::compute(3));
  const GirCellStateId s{0}, r{1};
  t.sum({m3}, F::half(4), GirCore::compute(1), LstmPostOp{s, false});
  t.sum({m3}, F::half(4), GirCore::compute(2), LstmPostOp{s, false});
  t.sum({m3}, F::half(4), GirCore::unneeded(), LstmPostOp{r, false});
  // Cell state s, with sums on cores 1 and 2, maps to 2, and r maps to 3.
  EXPECT_EQ(detail::final_cell_state_cores(t.gir), (std::map<GirCellStateId, std::uint64_t>{{s, 2}, {r, 3}}));
  t.sum({m3}, F::half(4), GirCore::input(), LstmPostOp{r, false});
  // A cell-state sum placed on the input core is neither allocated nor unneeded, so the lookup
  // stops.
  EXPECT_STOP((void)detail::final_cell_state_cores(t.gir), "LSTM sum node should be allocated or unneeded");
}

// Cell states with initial values are loaded in the setup phase through a
// buffer the network writes; a core without one gets an empty buffer.
TEST(Finalize, CellStateStagingBuffers) {
  TestGir t;
  const Id x = t.input(F::half(4));
  const Id m = t.mxv(x, F::half(4), GirCore::compute(0));
  const GirCellStateId s{0}, r{1}, plain{2};
  t.sum({m}, F::half(3), GirCore::compute(0), LstmPostOp{s, false});
  t.sum({m}, F::half(5), GirCore::compute(0), LstmPostOp{r, false});
  t.sum({m}, F::half(2), GirCore::compute(1), LstmPostOp{plain, false});
  // s and r both live on core 0, where the staging buffer is sized to the larger of their 3 and 5
  // rows, 5, not to their sum of 8.
  t.gir.cell_state_initialisations.insert(s, nd::Array<float>::vector({1, 2, 3}));  // 12 elements: 3 rows
  t.gir.cell_state_initialisations.insert(r, nd::Array<float>::vector({1, 2, 3, 4, 5}));  // 20: 5 rows
  auto hw = data_sources::testing::config(4);
  hw.num_cores = 2;
  hw.tensor_descriptor_count = 2;
  const struct {
    std::vector<CoreBufferAllocationResult> before;
    std::optional<std::uint64_t> added_rows;  // on core 0, as its next buffer
  } cases[] = {
      {{{}, {}}, 5},
      // A scratchpad the core writes back, or a Noc buffer of no rows, does not serve.
      {{[] {
          auto b = one_buffer(BufferType::scratchpad(), {X});
          b.buffer_to_writer_mode[BufferId{0}] = buffers::BufferWriterMode::Writeback;
          b.buffer_required_sizes[BufferId{0}] = 2;
          return b;
        }(),
        {}},
       5},
      {{[] {
          auto b = one_buffer(BufferType::scratchpad(), {X});
          b.buffer_required_sizes[BufferId{0}] = 0;
          return b;
        }(),
        {}},
       5},
      // A Noc buffer with rows serves.
      {{[] {
          auto b = one_buffer(BufferType::scratchpad(), {X});
          b.buffer_required_sizes[BufferId{0}] = 1;
          return b;
        }(),
        {}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.before;
    // The call reports no error in any case, and core 1 is left unchanged because its cell state
    // has no initial values.
    EXPECT_EQ(detail::add_cell_state_staging_buffers(t.gir, got, hw), std::nullopt);
    EXPECT_EQ(got[1], c.before[1]) << "core 1's cell state has no initial values";
    if (!c.added_rows) {
      EXPECT_EQ(got[0], c.before[0]);
      continue;
    }
    // The added buffer takes the next free id, equal to the core's previous buffer count.
    const BufferId added{c.before[0].num_buffers()};
    EXPECT_EQ(got[0].num_buffers(), c.before[0].num_buffers() + 1);
    // Each added staging buffer is a Noc-written scratchpad with no members.
    EXPECT_EQ(got[0].buffer_required_sizes.at(added), *c.added_rows);
    EXPECT_EQ(got[0].buffer_to_writer_mode.at(added), buffers::BufferWriterMode::Noc);
    EXPECT_EQ(got[0].buffer_to_type.at(added), BufferType::scratchpad());
    EXPECT_TRUE(got[0].buffer_activations.at(added).first.empty());
    EXPECT_EQ(buffers::cell_state_staging_buffer(got[0]), added);
  }
  // No descriptor left for it.
  hw.tensor_descriptor_count = 1;
  // Here core 0 already holds one writeback buffer, so adding a staging buffer would need 2
  // descriptors.
  auto full = cases[1].before;
  EXPECT_EQ(detail::add_cell_state_staging_buffers(t.gir, full, hw),
            (FinalizationError{FinalizationError::InsufficientTensorDescriptors{1, 2}}));
}

TEST(Finalize, ComputeCoreTensorRamLimit) {
  auto hw = data_sources::testing::config(4);
  hw.num_cores = 2;
  hw.tensor_ram_depth = 5;
  std::vector<CoreBufferAllocationResult> cores(2);
  // Core 0's buffers need 2+3=5 rows, exactly the depth of 5, which passes.
  cores[0].buffer_required_sizes = {{BufferId{0}, 2}, {BufferId{1}, 3}};  // exactly the depth
  cores[1].buffer_required_sizes = {{BufferId{0}, 4}};
  EXPECT_EQ(detail::check_tensor_ram(cores, hw), std::nullopt);
  cores[1].buffer_required_sizes[BufferId{1}] = 3;
  // Core 1 now needs 4+3=7 rows against a depth of 5, so the check fails reporting 7 and 5.
  EXPECT_EQ(detail::check_tensor_ram(cores, hw),
            (FinalizationError{FinalizationError::ResourceExceeded{{errors::Resource::TensorRAM, 0, 7, 5}}}));
  hw.num_cores = 0;
  // With no cores and no tables the check has nothing to reject.
  EXPECT_EQ(detail::check_tensor_ram({}, hw), std::nullopt);
}

// Without compute cores only the output core has tables: it holds what the
// outputs read.
TEST(Finalize, NoComputeCores) {
  TestGir t;
  const Id x = t.input(F::half(4));
  t.add(layers::Output{0, {x}}, F::half(4), GirCore::unneeded());
  const Id loose = t.mxv(x, F::half(4), GirCore::unneeded());  // an unneeded node reads nothing
  (void)loose;
  auto hw = data_sources::testing::config(4);
  hw.tensor_ram_depth = 8;
  hw.tensor_descriptor_count = 2;
  // The lambda supplies each activation's key from its id value.
  const auto got = finalize_allocated_graph(t.gir, [](GirActivationId a) { return a.value; }, hw, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->core_allocations.empty());
  EXPECT_EQ(got->output_core_allocations.activation_features_and_timesteps,
            (ActivationSizes{{*t.gir.graph[x].layer.activation(), {F::half(4), 1, 1}}}));

  // An unallocated node anywhere in the graph makes finalisation stop.
  t.add(layers::Input{SliceOrBroadcast::slice(0, 4), 0, t.act()}, F::half(4), GirCore::unallocated());
  EXPECT_STOP((void)finalize_allocated_graph(t.gir, [](GirActivationId a) { return a.value; }, hw, false),
              "Expected all gir nodes to be allocated");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation
