/*
 * Checks the potential data-source walk. It covers timestep offsets through PreviousTimestep and
 * TimestepSink chains, the three Sum modes, how a BlockAlignedConcat splits a request over its
 * inputs, how a BlockAlignedSlice shifts it, and RepeatBlock being visited under its own entry. It
 * also covers WeightWrite inputs, each stop message and how a caller's mark is passed down.
 * Recorder captures every callback as a Visit, and walk runs the full walk from a start node's
 * whole output.
 */
#include "quarn2_compiler_core/gir/data_sources/walk.h"

#include <gtest/gtest.h>

#include <tuple>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::data_sources {
namespace {

using testing::F;
using testing::TestGir;

// One callback call: the visited entry's id, the input position it was
// reached by, its depth and the requested range (or none for a weight).
struct Visit {
  Id id;
  std::optional<std::size_t> position;
  std::size_t depth;
  std::optional<ElementRange> read;
  friend bool operator==(const Visit&, const Visit&) = default;
};

struct Recorder {
  std::vector<Visit> visits;
  void operator()(PathInfo<NoExtra>& info) {
    std::optional<ElementRange> r;
    // The walk sets read before each callback, so it is never null here. A weight request records
    // no range.
    if (const ElementRange* a = info.read->activation()) r = *a;
    // prev is absent only for the start node, so its position is nullopt.
    visits.push_back(Visit{info.id, info.prev ? std::optional(info.prev->second) : std::nullopt, info.depth, r});
  }
};

Sources walk(const TestGir& t, Id start, SumHandling h, Recorder& rec, std::size_t block_size = 8) {
  return potential_data_sources(t.gir, start, block_size, t.tags(), h, NoExtra{}, rec);
}

TEST(PotentialDataSources, ProducerStartAndTimestepOffsets) {
  TestGir t;
  const Id x = t.input();
  const Id m = t.mxv(x);
  // m is sunk under tag 0. p1 reads tag 0 one step back and is sunk under tag 1. p2 reads tag 1
  // two steps back, so m is 1 + 2 = 3 back from p2.
  t.sink(m, 0);
  const Id p1 = t.prev(0, 1, F::half(8));
  t.sink(p1, 1);
  const Id p2 = t.prev(1, 2, F::half(8));
  const Id both = t.sum({p1, p2});

  Recorder rec;
  // A producer as the start node is visited once and recorded at 0 back. The same Recorder keeps
  // collecting across the later walks, but only its first count is checked.
  EXPECT_EQ(walk(t, m, SumHandling::TraceThroughSums, rec), (Sources{{m, 0}}));
  EXPECT_EQ(rec.visits.size(), 1u);

  // PreviousTimestep(2) → sink → PreviousTimestep(1) → sink → MxV: 3 back.
  EXPECT_EQ(walk(t, p2, SumHandling::TraceThroughSums, rec), (Sources{{m, 3}}));
  // Reached at 1 by one path and 3 by the other: the larger stays.
  EXPECT_EQ(walk(t, both, SumHandling::TraceThroughSums, rec), (Sources{{m, 3}}));
}

TEST(PotentialDataSources, SumModes) {
  TestGir t;
  const Id x = t.input();
  const Id a = t.mxv(x), b = t.mxv(x), c = t.mxv(x);
  const Id s = t.sum({a, b, c});

  Recorder rec;
  EXPECT_EQ(walk(t, s, SumHandling::TraceThroughSums, rec), (Sources{{a, 0}, {b, 0}, {c, 0}}));
  // Sum passes its request unchanged, so each input gets the full 0..8 range at depth 1, in input
  // order.
  const std::vector<Visit> expected = {
      {s, std::nullopt, 0, ElementRange{0, 8}},
      {a, 0, 1, ElementRange{0, 8}},
      {b, 1, 1, ElementRange{0, 8}},
      {c, 2, 1, ElementRange{0, 8}},
  };
  EXPECT_EQ(rec.visits, expected);

  Recorder stop_rec;
  // StopAtSums records the Sum itself and walks no further.
  EXPECT_EQ(walk(t, s, SumHandling::StopAtSums, stop_rec), (Sources{{s, 0}}));
  Recorder panic_rec;
  EXPECT_STOP(walk(t, s, SumHandling::PanicAtSums, panic_rec),
              "internal compiler error: traced to a Sum in PanicAtSums mode");
}

TEST(PotentialDataSources, BlockAlignedConcatVisitsOverlappingInputs) {
  // Trace of the first case: with lengths 4,4,4 and request 6..10, input 0 (offset 0, end 4 < 6)
  // is skipped. Input 1 at offset 4 gets 2..min(4, 6) = 2..4, and input 2 at offset 8 gets
  // 0..min(4, 2) = 0..2.
  const struct Case {
    std::vector<std::size_t> lens;
    ElementRange request;
    std::vector<std::tuple<std::size_t, ElementRange>> visited;  // (position, range)
  } cases[] = {
      {{4, 4, 4}, {6, 10}, {{1, {2, 4}}, {2, {0, 2}}}},
      // An input that ends exactly at the start is visited with nothing.
      {{4, 4}, {4, 8}, {{0, {4, 4}}, {1, {0, 4}}}},
      {{4, 4}, {0, 0}, {}},
      {{4, 4, 4}, {0, 12}, {{0, {0, 4}}, {1, {0, 4}}, {2, {0, 4}}}},
      {{8, 5}, {8, 13}, {{0, {8, 8}}, {1, {0, 5}}}},
  };
  for (const Case& c : cases) {
    TestGir t;
    const Id x = t.input();
    std::vector<Id> inputs;
    std::size_t total = 0;
    for (std::size_t len : c.lens) {
      inputs.push_back(t.mxv(x, F::half(len)));
      total += len;
    }
    const Id cat = t.concat(inputs, F::half(total));
    Recorder rec;
    auto info = PathInfo<NoExtra>::start(cat, t.gir.graph[cat]);
    Sources sources;
    // Calls the inner step directly, because the public entry always asks for a node's whole
    // output and cannot give these partial requests.
    potential_data_sources_inner(t.gir, cat, ReadSlice(c.request), 8, t.tags(), SumHandling::StopAtSums, sources,
                                 info, rec);
    std::vector<std::tuple<std::size_t, ElementRange>> got;
    // Visit 0 is the concat itself, so only the visits to its inputs are compared.
    for (std::size_t i = 1; i < rec.visits.size(); ++i) got.emplace_back(*rec.visits[i].position, *rec.visits[i].read);
    EXPECT_EQ(got, c.visited) << c.request.debug();
    // Each visited input is a separate MxV recorded as a producer, even with an empty range, so
    // the source count equals the visit count.
    EXPECT_EQ(sources.size(), c.visited.size());
  }
}

TEST(PotentialDataSources, BlockAlignedSliceMovesTheRequest) {
  TestGir t;
  const Id x = t.input(F::single(32));
  const Id m = t.mxv(x, F::single(32));
  // At block size 16 and single precision, blocks 1..3 are memory elements 16..48, which are
  // values 8..24. A request of 0..16 therefore reaches the MxV as 8..24.
  const Id slice = t.add(layers::BlockAlignedSlice{m, {1, 3}}, F::single(16), GirCore::unneeded());
  Recorder rec;
  auto info = PathInfo<NoExtra>::start(slice, t.gir.graph[slice]);
  Sources sources;
  potential_data_sources_inner(t.gir, slice, ReadSlice(ElementRange{0, 16}), 16, t.tags(), SumHandling::StopAtSums,
                               sources, info, rec);
  ASSERT_EQ(rec.visits.size(), 2u);
  EXPECT_EQ(rec.visits[1].read, (ElementRange{8, 24}));
  EXPECT_EQ(sources, (Sources{{m, 0}}));
  // A 17-value request is wider than the 16 values the slice covers, so the width check stops.
  EXPECT_STOP(potential_data_sources_inner(t.gir, slice, ReadSlice(ElementRange{0, 17}), 16, t.tags(),
                                           SumHandling::StopAtSums, sources, info, rec),
              "assertion `left <= right` failed\n  left: 17\n right: 16");
  // F32 block bounds in memory elements must be even.
  EXPECT_STOP(potential_data_sources_inner(t.gir, slice, ReadSlice(ElementRange{0, 2}), 3, t.tags(),
                                           SumHandling::StopAtSums, sources, info, rec),
              "assertion `left == right` failed");
}

TEST(PotentialDataSources, RepeatBlockKeepsItsEntry) {
  TestGir t;
  const Id x = t.input(F::half(4));
  const Id m = t.mxv(x, F::half(4));
  // The 4-value MxV is repeated out to 32 values.
  const Id rep = t.add(layers::RepeatBlock{m}, F::half(32), GirCore::unneeded());
  const Id top = t.sink(rep, 0);
  Recorder rec;
  EXPECT_EQ(walk(t, top, SumHandling::StopAtSums, rec), (Sources{{m, 0}}));
  const std::vector<Visit> expected = {
      {top, std::nullopt, 0, ElementRange{0, 32}},
      {rep, 0, 1, ElementRange{0, 32}},
      // The MxV is visited under the RepeatBlock's entry, whole.
      {rep, 0, 1, ElementRange{0, 4}},
  };
  // The RepeatBlock appears twice with the same position and depth. The second time it carries the
  // input's whole 0..4 request, while the MxV itself is never a separate visit.
  EXPECT_EQ(rec.visits, expected);
}

TEST(PotentialDataSources, WeightWrites) {
  TestGir t;
  const WeightOutputFeatures w{{4, 4}};
  const Id x = t.input(F::half(8));
  const Id y = t.input(F::half(8));
  // A WeightWrite with no inputs steps nowhere and yields no producers.
  const Id empty = t.add(layers::WeightWrite{{}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  const Id ww = t.add(layers::WeightWrite{{x, y}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  Recorder rec;
  EXPECT_TRUE(walk(t, empty, SumHandling::StopAtSums, rec).empty());
  EXPECT_EQ(walk(t, ww, SumHandling::StopAtSums, rec), (Sources{{x, 0}, {y, 0}}));
  // Each WeightWrite input is asked for its whole output, so y gets 0..8 at position 1, even
  // though the request was a weight.
  EXPECT_EQ(rec.visits.back(), (Visit{y, 1, 1, ElementRange{0, 8}}));
}

TEST(PotentialDataSources, Stops) {
  TestGir t;
  const WeightOutputFeatures w{{4, 4}};
  const Id x = t.input();
  const Id weight_out = t.add(layers::WeightWrite{{x}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  const Id act_ww = t.add(layers::WeightWrite{{x}, {GirWeightId{0}}, {}}, F::half(8), GirCore::unneeded());
  const Id ww_of_weight = t.add(layers::WeightWrite{{weight_out}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  const Id rep_of_weight = t.add(layers::RepeatBlock{weight_out}, F::half(8), GirCore::unneeded());
  const Id cat_of_weight = t.concat({x, weight_out}, F::half(16));
  const Id weight_cat = t.add(layers::BlockAlignedConcat{{x}}, w, GirCore::unneeded());
  const Id weight_slice = t.add(layers::BlockAlignedSlice{x, {0, 1}}, w, GirCore::unneeded());
  // No TimestepSink carries tag 7, so looking up its sink stops.
  const Id orphan = t.prev(7, 1, F::half(8));
  // An id from another generation is rejected by the graph lookup itself.
  const Id other_generation = Id{t.gir.graph.generation + 1000, 0};

  const struct {
    Id start;
    const char* message;
  } cases[] = {
      {act_ww, "internal compiler error: WeightWrite should output a weight"},
      {ww_of_weight, "internal compiler error: input to WeightWrite should be an activation"},
      {rep_of_weight, "internal compiler error: RepeatBlock input should be an activation"},
      {cat_of_weight, "internal compiler error: BlockAlignedConcat input should be an activation"},
      {weight_cat, "internal compiler error: BlockAlignedConcat should output an activation"},
      {weight_slice, "internal compiler error: BlockAlignedSlice should output an activation"},
      {orphan, "no entry found for key"},
      {other_generation, "Graph and Id generations need to match"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    EXPECT_STOP(walk(t, c.start, SumHandling::StopAtSums, rec), c.message);
  }
}

// A caller's mark travels down the path: once set at a node it reaches every
// node below, and only those.
TEST(PotentialDataSources, ExtraIsCopiedAfterTheCallback) {
  TestGir t;
  const Id x = t.input();
  const Id m = t.mxv(x);
  const Id n = t.noop(m);
  const Id slice = t.add(layers::BlockAlignedSlice{n, {0, 1}}, F::half(8), GirCore::unneeded());
  const Id cat = t.concat({slice, m}, F::half(16));
  const Id top = t.sink(cat, 0);
  std::vector<std::pair<Id, bool>> seen;
  // The mark set at the slice is copied into the slice's children after this callback, so n sees
  // true. m, reached through the concat's second input, still sees false.
  auto mark = [&](PathInfo<bool>& info) {
    seen.emplace_back(info.id, info.extra);
    if (info.node->layer.kind() == LayerDiscriminants::BlockAlignedSlice) info.extra = true;
  };
  // The Noop n has no case of its own in the walk, so it is recorded as a producer and its input
  // is not followed.
  EXPECT_EQ(potential_data_sources(t.gir, top, 8, t.tags(), SumHandling::StopAtSums, false, mark),
            (Sources{{m, 0}, {n, 0}}));
  const std::vector<std::pair<Id, bool>> expected = {
      {top, false}, {cat, false}, {slice, false}, {n, true}, {m, false}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::data_sources
