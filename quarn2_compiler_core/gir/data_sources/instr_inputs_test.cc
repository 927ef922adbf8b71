/*
 * Tests instr_inputs on small TestGir graphs: operands of ordinary nodes, widening of slice reads
 * to blocks, stored timesteps of state reads, the choice and order of Sum representatives per
 * core, local and stopping Sums, and the inline-then-heap storage of InstrInput. Expectations
 * compare whole operands built with piece. key_up and key_down order activations by id or by its
 * reverse, which flips every key comparison the code under test makes.
 */
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::data_sources {

// Lets gtest print an InstrInput through its debug string when an expectation fails.
inline void PrintTo(const InstrInput& s, std::ostream* os) { *os << s.debug(); }

namespace {

using testing::F;
using testing::TestGir;

const GirCore c0 = GirCore::compute(0), c1 = GirCore::compute(1), c2 = GirCore::compute(2);

// Keys: the activation id, or its negation to reverse the order.
auto key_up = [](GirActivationId a) { return static_cast<long>(a.value); };
auto key_down = [](GirActivationId a) { return -static_cast<long>(a.value); };

// Uses key_up and a block size of 16 by default; the expectations below assume these values.
template <class K = decltype(key_up)>
std::vector<InstrInput> inputs_of(const TestGir& t, Id id, std::optional<std::size_t> core, K key = key_up,
                                  std::size_t block_size = 16) {
  return instr_inputs(t.gir, id, core, testing::config(block_size), testing::SettledLocation{&t.gir}, key, t.tags());
}

// Builds a piece whose read and source features match, with block offset 0 and repeat false. The
// nonzero argument fills the last field, which for Sum pieces means the producer is a direct
// input.
PartialInstrInputTensor piece(F f, std::optional<Location> loc, std::uint64_t activation, std::size_t timesteps = 1,
                              std::size_t stored = 1, bool nonzero = false) {
  return PartialInstrInputTensor{f, f, loc, GirActivationId{activation}, 0, timesteps, stored, false, nonzero};
}

TEST(InstrInputs, OrdinaryNodes) {
  TestGir t;
  const WeightOutputFeatures w{{8, 8}};
  const Id x = t.input(F::half(8));                                                          // act 0
  const Id n = t.noop(x, F::half(8));                                                        // act 1
  const Id ww = t.add(layers::WeightWrite{{x}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  const Id dyn = t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(n, ww), {GirWeightId{0}}, {}, t.act()});
  const Id z = t.add(layers::Zeros{8}, F::half(8), GirCore::unneeded());
  const Id pw = t.add(layers::Pointwise{{z, x}, PointwiseOp::Add, t.act()});

  // The no-op's single data input, x, is read whole from the host as one piece, so the operand
  // stays unspilled.
  const auto noop = inputs_of(t, n, 0);
  ASSERT_EQ(noop.size(), 1u);
  EXPECT_EQ(noop[0], (InstrInput{piece(F::half(8), Location::Host, 0)}));
  EXPECT_FALSE(noop[0].spilled());
  EXPECT_TRUE(inputs_of(t, x, 0).empty());
  // The weight comes from a WeightWrite, which is not followed here.
  EXPECT_EQ(inputs_of(t, dyn, 0), (std::vector{InstrInput{piece(F::half(8), Location::compute(0), 1)}}));
  // Each data input of the Pointwise becomes its own operand: the Zeros input becomes a zeros
  // piece and x becomes a tensor piece.
  EXPECT_EQ(inputs_of(t, pw, 0), (std::vector{InstrInput{PartialInstrInput::zeros(F::half(8))},
                                              InstrInput{piece(F::half(8), Location::Host, 0)}}));

  const Id weight_slice = t.add(layers::Slice{ww, SliceOrBroadcast::slice(0, 4), t.act()});
  // A slice of a weight reaches prepared_read with a requested range but no activation features,
  // so its check stops.
  EXPECT_STOP(inputs_of(t, weight_slice, 0), "assertion failed: read_slice.is_none()");
  const Id unplaced = t.mxv(x, F::half(8), GirCore::unallocated());
  // Reading through an MxV whose core is unallocated is expected to stop with this message.
  EXPECT_STOP(inputs_of(t, t.noop(unplaced), 0), "explicit panic");
}

TEST(InstrInputs, ReadsAreWidenedToWholeBlocks) {
  const struct {
    F input;
    SliceOrBroadcast slice;
    ElementRange read;
  } cases[] = {
      {F::half(40), SliceOrBroadcast::slice(18, 20), {16, 32}},
      {F::half(24), SliceOrBroadcast::slice(18, 20), {16, 24}},
      {F::half(40), SliceOrBroadcast::broadcast_to_block(7), {0, 16}},
      {F::single(40), SliceOrBroadcast::slice(18, 20), {16, 24}},
  };
  // Each case is worked by hand. At 16 half elements per block, 18..20 widens to 16..32 (16
  // elements, offset 1), or to 16..24 once clamped to a 24-element input. Broadcast index 7 gives
  // 0..16. At 8 single elements per block, 18..20 becomes 16..24 (offset 2).
  for (const auto& c : cases) {
    TestGir t;
    const Id x = t.input(c.input);
    const Id s = t.add(layers::Slice{x, c.slice, t.act()}, F::half(2));
    const auto got = inputs_of(t, s, 0);
    ASSERT_EQ(got.size(), 1u);
    const auto* p = got[0][0].tensor();
    ASSERT_NE(p, nullptr);
    // The offset counts whole blocks, so the expected value divides the read's start by the
    // elements per block for the input's precision.
    const std::size_t block_elements = c.input.precision() == precision::ActivationPrecision::F32 ? 8 : 16;
    EXPECT_EQ(p->read_features.num_elements, c.read.end - c.read.start) << c.slice.debug();
    EXPECT_EQ(p->block_offset, c.read.start / block_elements) << c.slice.debug();
  }
}

TEST(InstrInputs, StateReadsAndStoredTimesteps) {
  TestGir t;
  const Id x = t.input(F::half(16));
  const Id early = t.mxv(x, F::half(16));  // act 1
  std::vector<float> init(16, 0.0f);
  init[3] = std::numeric_limits<float>::quiet_NaN();
  // Two initial values give n = 2, so the read reaches three timesteps. The NaN at index 3 sets
  // the piece's nonzero flag.
  t.sink(early, 0, {ActivationInitialValues::zeros(16), ActivationInitialValues::constant(init)});
  const Id p = t.prev(0, 2, F::half(16));
  const Id reader = t.noop(p, F::half(16));  // act 2: later than the source
  const auto read = [&](std::optional<std::size_t> core, auto key) {
    auto in = inputs_of(t, reader, core, key);
    return *in.at(0)[0].tensor();
  };
  // The source comes before the reader: it holds all three values.
  EXPECT_EQ(read(0, key_up), piece(F::half(16), Location::compute(0), 1, 3, 3, true));
  // After the reader in key order, one fewer value must be held.
  EXPECT_EQ(read(0, key_down).stored_timesteps, 2u);
  // Without a core the key comparison is skipped, and all n + 1 = 3 values stay stored.
  EXPECT_EQ(read(std::nullopt, key_down).stored_timesteps, 3u);

  EXPECT_FALSE(detail::nonzero_initial_values({ActivationInitialValues::zeros(4)}));
  // -0.0f compares equal to 0.0f, so it is not counted as non-zero.
  EXPECT_FALSE(detail::nonzero_initial_values({ActivationInitialValues::constant({0.0f, -0.0f})}));
  EXPECT_TRUE(detail::nonzero_initial_values({ActivationInitialValues::constant({0.0f, 2.0f})}));
}

TEST(InstrInputs, SumReadsOneProductPerOtherCore) {
  TestGir t;
  const Id x = t.input();
  const Id a0 = t.mxv(x, F::half(8), c0);
  const Id a1 = t.mxv(x, F::half(8), c1);
  const Id a2 = t.mxv(x, F::half(8), c2);
  const Id b0 = t.mxv(x, F::half(8), c0);
  // The Sum sits on core 1, so a1, on the same core, is skipped, while a0 and b0 compete for core
  // 0.
  const Id s = t.sum({a2, a1, b0, a0}, F::half(8), c1);
  // Per core the greatest key: b0 (act 4) over a0 (act 1); ordered by the
  // representatives' ids: a2 (3) before b0 (4).
  EXPECT_EQ(inputs_of(t, s, 1), (std::vector{InstrInput{piece(F::half(8), Location::compute(2), 3, 1, 1, true)},
                                             InstrInput{piece(F::half(8), Location::compute(0), 4, 1, 1, true)}}));
  // Reversed keys choose a0, which now comes first.
  EXPECT_EQ(inputs_of(t, s, 1, key_down),
            (std::vector{InstrInput{piece(F::half(8), Location::compute(0), 1, 1, 1, true)},
                         InstrInput{piece(F::half(8), Location::compute(2), 3, 1, 1, true)}}));
  EXPECT_STOP(inputs_of(t, s, std::nullopt), "Expected core to be allocated to sum node");
}

TEST(InstrInputs, LocalSums) {
  const LstmPostOp lstm{GirCellStateId{0}, false};
  const struct {
    GirCore producers;
    std::optional<LstmPostOp> lstm;
    std::size_t inputs;
  } cases[] = {
      {c1, std::nullopt, 0},
      {c0, std::nullopt, 0},  // all together on another core, no cell update: still local
      {c0, lstm, 1},
      {c1, lstm, 0},
  };
  // Producers that share one core make the Sum local unless it has an LSTM post-op and that core
  // differs from its own. With slots at core + 2, c0 gives slot 2 against the Sum's 3, so only the
  // third case reads an input.
  for (const auto& c : cases) {
    TestGir t;
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), c.producers), b = t.mxv(x, F::half(8), c.producers);
    const Id s = t.sum({a, b}, F::half(8), c1, c.lstm);
    EXPECT_EQ(inputs_of(t, s, 1).size(), c.inputs) << c.producers.debug();
  }
}

TEST(InstrInputs, SumRepresentatives) {
  TestGir t;
  const Id x = t.input();
  const Id late = t.mxv(x, F::half(8), c0);  // reached through state only
  t.sink(late, 0, {ActivationInitialValues::zeros(8)});
  const Id prev = t.prev(0, 1, F::half(8));
  const Id direct = t.mxv(x, F::half(8), c0);
  // A direct input beats a producer reached through state, whatever the keys.
  const Id own = t.mxv(x, F::half(8), c1);
  // Under key_down, late (key -1) outranks direct (key -2), but the direct flag is compared first,
  // so direct, with activation 2, is read.
  const Id s = t.sum({prev, direct, own}, F::half(8), c1);
  EXPECT_EQ(inputs_of(t, s, 1, key_down), (std::vector{InstrInput{piece(F::half(8), Location::compute(0), 2, 1, 1, true)}}));
  // With only the state producer on core 0: not direct, two timesteps, and
  // the stored count by key order against the Sum.
  const Id s2 = t.sum({prev, own}, F::half(8), c1);
  // Under key_up the Sum's key exceeds late's key of 1, so the non-direct producer keeps stored =
  // 2. key_down reverses the comparison and leaves stored = 1.
  EXPECT_EQ(inputs_of(t, s2, 1, key_up), (std::vector{InstrInput{piece(F::half(8), Location::compute(0), 1, 2, 2, false)}}));
  EXPECT_EQ(inputs_of(t, s2, 1, key_down),
            (std::vector{InstrInput{piece(F::half(8), Location::compute(0), 1, 2, 1, false)}}));
  // Equal keys: the later id.
  const Id d2 = t.mxv(x, F::half(8), c0);
  const Id s3 = t.sum({direct, d2, own}, F::half(8), c1);
  // A tie never compares less, so the producer met later replaces the current representative; here
  // that producer is d2.
  auto same = [](GirActivationId) { return 0; };
  EXPECT_EQ((*inputs_of(t, s3, 1, same).at(0)[0].tensor()).activation, *t.gir.graph[d2].layer.activation());
}

TEST(InstrInputs, SumPlacementStops) {
  TestGir t;
  const Id x = t.input();
  const Id placed = t.mxv(x, F::half(8), c0);
  const Id nowhere = t.mxv(x, F::half(8), GirCore::unneeded());
  const Id nowhere2 = t.mxv(x, F::half(8), GirCore::unneeded());
  const Id on_host = t.mxv(x, F::half(8), GirCore::input());
  const Id noop = t.noop(x, F::half(8), c0);
  // Producers without a location are ignored next to placed ones.
  EXPECT_EQ(inputs_of(t, t.sum({placed, nowhere}, F::half(8), c1), 1).size(), 1u);
  // Both producers sit in the unallocated slot 0, which forms the only group.
  EXPECT_STOP(inputs_of(t, t.sum({nowhere, nowhere2}, F::half(8), c1), 1), "none of the inputs to Sum have been allocated");
  // The host check runs even when the Sum would read nothing.
  EXPECT_STOP(inputs_of(t, t.sum({on_host}, F::half(8), c1), 1), "Sum inputs should be on a compute core");
  // Sum producers on a compute core must be MxV nodes, and a no-op fails that check.
  EXPECT_STOP(inputs_of(t, t.sum({noop}, F::half(8), c0), 0),
              "assertion failed: matches!(self.graph[**id].layer, Layer::MxV { .. })");
  // No producer at all: nothing to read.
  const Id empty_cat = t.concat({}, F::half(0));
  EXPECT_TRUE(inputs_of(t, t.sum({empty_cat}, F::half(0), c1), 1).empty());
}

TEST(InstrInputs, SpillsToTheHeapFromTheSecondPiece) {
  InstrInput in;
  // reserve(3) sizes the heap ahead of the spill, while the first piece still lives inline.
  in.reserve(3);
  in.push_back(PartialInstrInput::zeros(F::half(1)));
  EXPECT_FALSE(in.spilled());
  in.push_back(PartialInstrInput::zeros(F::half(2)));
  in.push_back(PartialInstrInput::zeros(F::half(3)));
  ASSERT_EQ(in.size(), 3u);
  EXPECT_EQ(*in[0].zeros_features(), F::half(1));
  EXPECT_EQ(*in[2].zeros_features(), F::half(3));
  // Index 3 is past the three pieces, so the bounds-checked access stops.
  EXPECT_STOP(in[3], "index out of bounds");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::data_sources
