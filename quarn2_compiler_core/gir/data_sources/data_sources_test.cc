/*
 * Tests the data-source tracer on small graphs built with TestGir, with a block size of 8 unless
 * stated. Each expectation is either the whole ordered list of DataSource values a trace returns
 * or the stop message that a malformed graph or read produces. trace wraps data_sources with the
 * settled-location function and the activation key; tests that need a visitor or another key call
 * data_sources_inner or data_sources directly.
 */
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::data_sources {
namespace {

using testing::F;
using testing::TestGir;
using Range = std::optional<ReadSlice>;

// Arguments follow the DataSource fields, except that initial values come last, so most cases name
// only read, stored and node.
DataSource src(F read, F stored, Id node, std::size_t block_offset = 0, std::size_t back = 0, bool repeat = false,
               std::vector<ActivationInitialValues> init = {}) {
  return DataSource{read, stored, std::move(init), node, block_offset, back, repeat};
}

// Weight writes are left untraced unless asked for, so tracing a WeightWrite returns nothing by
// default.
std::vector<DataSource> trace(const TestGir& t, Id id, Range r = std::nullopt, std::size_t block_size = 8,
                              bool trace_weight_writes = false) {
  return data_sources(t.gir, trace_weight_writes, id, r, testing::config(block_size),
                      testing::SettledLocation{&t.gir}, testing::activation_key, t.tags());
}

TEST(DataSources, ReadOfAStoredActivation) {
  // block_offset is the read start in memory elements over block size 8; the expected 1 for half
  // {8, 24} and 2 for single {8, 24} mean a single element takes two memory elements, and {24, 30}
  // of half(30) starts at block 3.
  const struct {
    F out;
    ElementRange read;
    std::size_t block_offset;
  } cases[] = {
      {F::half(32), {8, 24}, 1},
      {F::single(32), {8, 24}, 2},
      {F::half(32), {0, 32}, 0},
      {F::half(30), {24, 30}, 3},  // the last element need not end a block
  };
  for (const auto& c : cases) {
    TestGir t;
    const Id m = t.mxv(t.input(c.out), c.out);
    const F read = F::of(c.out.precision(), c.read.end - c.read.start);
    // The read features count the range length in the node's precision, while the stored features
    // stay the whole output.
    EXPECT_EQ(trace(t, m, ReadSlice(c.read)), (std::vector{src(read, c.out, m, c.block_offset)})) << c.read.debug();
  }
}

TEST(DataSources, ReadAlignmentAndEmptyReads) {
  TestGir t;
  const Id m = t.mxv(t.input(F::half(32)), F::half(32));
  const Id sink = t.sink(m, 0);
  // Start 4 lies inside a block; end 12 is neither a block boundary nor the output end 32; {16, 8}
  // is reversed; and an activation cannot take a weight read.
  EXPECT_STOP(trace(t, m, ReadSlice(ElementRange{4, 16})),
              "assertion failed: output_features.precision().num_elements_to_num_memory_elements(read_slice.start)"
              ".is_multiple_of(hw_config.block_size)");
  EXPECT_STOP(trace(t, m, ReadSlice(ElementRange{0, 12})),
              "assertion failed: output_features.precision().num_elements_to_num_memory_elements(read_slice.end)"
              ".is_multiple_of(hw_config.block_size)\n    || read_slice.end == output_features.num_elements()");
  EXPECT_STOP(trace(t, m, ReadSlice(ElementRange{16, 8})), "assertion `left <= right` failed");
  EXPECT_STOP(trace(t, m, ReadSlice(WholeWeight{})), "called unwrap_activation on something that isn't an activation");

  // An empty read neither visits nor looks at the kind (a sink would stop).
  int visits = 0;
  auto count = [&](Id, const Node&, std::size_t) { ++visits; };
  auto loc = testing::SettledLocation{&t.gir};
  auto key = testing::activation_key;
  // Both ends of {8, 8} are block-aligned, so the alignment checks pass before the empty range
  // returns.
  EXPECT_TRUE(data_sources_inner(t.gir, false, sink, Range(ElementRange{8, 8}), testing::config(8), loc, key,
                                 t.tags(), 0, count)
                  .empty());
  EXPECT_EQ(visits, 0);
  // Tracing the sink with a non-empty read reaches the layer switch and its stop.
  EXPECT_STOP(trace(t, sink),
              "internal error: entered unreachable code: TimestepSink tracing should be handled at the corresponding "
              "PreviousTimestep(s)");
}

TEST(DataSources, BlockAlignedConcatAndItsBlockRule) {
  TestGir t;
  const Id x = t.input(F::half(8));
  const Id a = t.mxv(x, F::half(8));
  const Id b = t.mxv(x, F::half(5));
  // b's 5 elements may end off a block because b comes last; a covers block 0 and b block 1, so
  // the slice {8, 13} keeps only b, at offset 0.
  const Id ok = t.concat({a, b}, F::half(13));
  EXPECT_EQ(trace(t, ok), (std::vector{src(F::half(8), F::half(8), a), src(F::half(5), F::half(5), b)}));
  EXPECT_EQ(trace(t, ok, ReadSlice(ElementRange{8, 13})), (std::vector{src(F::half(5), F::half(5), b)}));
  // With b first, the second source starts at element 5, not a block multiple, so the non-last
  // check stops the trace.
  const Id bad = t.concat({b, a}, F::half(13));
  EXPECT_STOP(trace(t, bad), "internal compiler error: non-last data sources should read multiples of a block");
}

TEST(DataSources, ViewsAndZeros) {
  TestGir t;
  const Id x = t.input(F::half(4));
  const Id small = t.mxv(x, F::half(4));
  // small is 4 half elements, within one block of 8, which RepeatBlock requires before it spreads
  // that block over 32 elements.
  const Id rep = t.add(layers::RepeatBlock{small}, F::half(32), GirCore::unneeded());
  // A repeated block keeps its offset however the read is cut.
  EXPECT_EQ(trace(t, rep, ReadSlice(ElementRange{16, 32})),
            (std::vector{src(F::half(16), F::half(4), small, 0, 0, true)}));

  const Id wide = t.mxv(x, F::single(24));
  // Blocks 1 to 3 of single(24) are elements 4 to 12, so the view traces to wide, reading 8
  // elements from block offset 1.
  const Id slice = t.add(layers::BlockAlignedSlice{wide, {1, 3}}, F::single(8), GirCore::unneeded());
  EXPECT_EQ(trace(t, slice), (std::vector{src(F::single(8), F::single(24), wide, 1)}));

  const Id zeros = t.add(layers::Zeros{20}, F::half(20), GirCore::unneeded());
  // A Zeros source stores 0 elements but still gets a block offset: the read {8, 20} starts at
  // block 1 and reads 12.
  EXPECT_EQ(trace(t, zeros, ReadSlice(ElementRange{8, 20})), (std::vector{src(F::half(12), F::half(0), zeros, 1)}));

  // A Noop is its own source; its ordering inputs are never traced.
  const Id n = t.add(layers::Noop{{small, zeros}, t.act()}, F::half(4));
  EXPECT_EQ(trace(t, n), (std::vector{src(F::half(4), F::half(4), n)}));

  const Id big = t.mxv(x, F::half(16));
  const Id rep_big = t.add(layers::RepeatBlock{big}, F::half(32), GirCore::unneeded());
  // big holds 16 half elements, two blocks, so RepeatBlock's one-block bound fails with 16 against
  // 8.
  EXPECT_STOP(trace(t, rep_big), "assertion `left <= right` failed\n  left: 16\n right: 8");
  // Zeros{3} declared with 4 output elements fails the length equality.
  const Id bad_zeros = t.add(layers::Zeros{3}, F::half(4), GirCore::unneeded());
  EXPECT_STOP(trace(t, bad_zeros), "assertion `left == right` failed");
}

TEST(DataSources, WeightOutputs) {
  TestGir t;
  const WeightOutputFeatures w{{4, 4}};
  const Id x = t.input(F::half(8));
  const Id y = t.input(F::half(8));
  const Id ww = t.add(layers::WeightWrite{{x, y}, {GirWeightId{0}}, {}}, w, GirCore::unneeded());
  // Traced, a WeightWrite concatenates its inputs' sources in input order, x then y.
  EXPECT_TRUE(trace(t, ww).empty());
  EXPECT_EQ(trace(t, ww, std::nullopt, 8, true),
            (std::vector{src(F::half(8), F::half(8), x), src(F::half(8), F::half(8), y)}));
  // A weight-outputting node accepts only a WholeWeight read; an element range fails to unwrap.
  EXPECT_STOP(trace(t, ww, ReadSlice(ElementRange{0, 8})), "called unwrap_weight on something that isn't a weight");

  const Id act_ww = t.add(layers::WeightWrite{{x}, {GirWeightId{0}}, {}}, F::half(8), GirCore::unneeded());
  EXPECT_STOP(trace(t, act_ww, std::nullopt, 8, true), "internal compiler error: WeightWrite should output a weight");
  // The same node traced over an empty range returns before the output-kind check, so it does not
  // stop.
  EXPECT_TRUE(trace(t, act_ww, ReadSlice(ElementRange{0, 0}), 8, true).empty());

  const struct {
    Layer layer;
    const char* message;
  } stops[] = {
      {layers::Noop{{x}, t.act()}, "internal compiler error: data_sources shouldn't return a weight-outputting node"},
      {layers::Sum{{x}, t.act(), {}, {}}, "Sum should output an activation"},
      {layers::RepeatBlock{x}, "should trace to an activation"},
      {layers::BlockAlignedSlice{x, {0, 1}}, "internal compiler error: BlockAlignedSlice should output an activation"},
      {layers::Zeros{4}, "internal compiler error: Zeros should output an activation"},
  };
  // Each layer that requires an activation output is given weight features and stops with its own
  // message.
  for (const auto& c : stops) {
    const Id id = t.add(c.layer, w);
    EXPECT_STOP(trace(t, id), c.message);
  }
}

TEST(DataSources, PreviousTimestepAttachesInitialValues) {
  TestGir t;
  const Id x = t.input(F::half(8));
  const Id a = t.mxv(x, F::half(8));
  const Id b = t.mxv(x, F::half(8));
  const Id cat = t.concat({a, b}, F::half(16));
  // Distinct values make each source's cut of the constant checkable by position.
  std::vector<float> values(16);
  for (std::size_t i = 0; i < 16; ++i) values[i] = static_cast<float>(i) + 0.5f;
  t.sink(cat, 0, {ActivationInitialValues::zeros(16), ActivationInitialValues::constant(values),
                  ActivationInitialValues::zeros(16)});
  // Reading two inferences back attaches the sink's first two entries to each source, cut to that
  // source's elements: a takes 0..8, b takes 8..16; the third entry is unused.
  const Id p = t.prev(0, 2, F::half(16));
  auto cut = [&](std::size_t o) {
    return ActivationInitialValues::constant(std::vector<float>(values.begin() + o, values.begin() + o + 8));
  };
  EXPECT_EQ(trace(t, p), (std::vector{
                             src(F::half(8), F::half(8), a, 0, 2, false, {ActivationInitialValues::zeros(8), cut(0)}),
                             src(F::half(8), F::half(8), b, 0, 2, false, {ActivationInitialValues::zeros(8), cut(8)}),
                         }));

  // Nested: the inner PreviousTimestep's entries come first.
  t.sink(p, 1, {ActivationInitialValues::constant(std::vector<float>(16, 2.0f))});
  // outer reads p one inference back, so its sources end up 2 + 1 = 3 back, with the outer sink's
  // single entry appended after the two from p.
  const Id outer = t.prev(1, 1, F::half(16));
  const auto traced = trace(t, outer);
  ASSERT_EQ(traced.size(), 2u);
  EXPECT_EQ(traced[0].timesteps_back, 3u);
  EXPECT_EQ(traced[0].initial_values,
            (std::vector{ActivationInitialValues::zeros(8), cut(0),
                         ActivationInitialValues::constant(std::vector<float>(8, 2.0f))}));

  // The visitor sees the traced nodes and the sink, with its inferences back.
  std::vector<std::pair<Id, std::size_t>> visited;
  auto record = [&](Id id, const Node&, std::size_t back) { visited.emplace_back(id, back); };
  auto loc = testing::SettledLocation{&t.gir};
  auto key = testing::activation_key;
  data_sources_inner(t.gir, false, p, std::nullopt, testing::config(8), loc, key, t.tags(), 0, record);
  // The sink is visited with the deeper count before its input is traced, then cat and its inputs
  // follow in order, all at 2.
  const std::vector<std::pair<Id, std::size_t>> expected = {{p, 0}, {Id{p.generation, 4}, 2}, {cat, 2}, {a, 2}, {b, 2}};
  EXPECT_EQ(visited, expected);
}

TEST(DataSources, PreviousTimestepStops) {
  TestGir t;
  const Id x = t.input(F::half(16));
  const Id m = t.mxv(x, F::half(16));
  const Id zeros = t.add(layers::Zeros{8}, F::half(8), GirCore::unneeded());
  const Id part = t.add(layers::BlockAlignedSlice{m, {1, 2}}, F::half(8), GirCore::unneeded());
  const WeightOutputFeatures w{{4, 4}};
  // Each sink breaks one precondition of attaching initial values: tag 0 reads a Zeros source
  // storing 0 elements, tag 1 reads m from block 1, tag 2 has one entry for two inferences back,
  // tag 3's entry is a weight, and tag 4's 8 values are cut for 16 elements; tag 9 has no sink.
  t.sink(zeros, 0, {ActivationInitialValues::zeros(8)});
  t.sink(part, 1, {ActivationInitialValues::zeros(8)});
  t.sink(m, 2, {ActivationInitialValues::zeros(16)});
  t.sink(m, 3, {InitialValues(WeightInitialValues{nd::Array<float>::full({4, 4}, 0.0f)})});
  t.sink(m, 4, {ActivationInitialValues::zeros(8)});
  const std::string precisely = "internal compiler error: TimestepSink must read precisely what's stored in tensor RAM";
  const struct {
    Id id;
    std::string message;
  } cases[] = {
      {t.prev(0, 1, F::half(8)), precisely},
      {t.prev(1, 1, F::half(8)), precisely},
      {t.prev(2, 2, F::half(16)),
       "internal compiler error: TimestepSink does not have enough timesteps of initial values for the "
       "PreviousTimestep node"},
      {t.prev(3, 1, F::half(16)), "expected initial value to be an activation"},
      {t.prev(4, 1, F::half(16)), "slice out of range"},
      {t.prev(9, 1, F::half(16)), "no entry found for key"},
  };
  for (const auto& c : cases) EXPECT_STOP(trace(t, c.id), c.message);
  // A weight-outputting PreviousTimestep passes its sources on untouched.
  t.sink(t.add(layers::WeightWrite{{x}, {GirWeightId{0}}, {}}, w, GirCore::unneeded()), 5, {});
  // Weight writes must be traced for x to appear; it comes one inference back and has no initial
  // values, since the PreviousTimestep outputs a weight.
  EXPECT_EQ(trace(t, t.prev(5, 1, w), std::nullopt, 8, true), (std::vector{src(F::half(16), F::half(16), x, 0, 1)}));
  // A tag whose entry is not a sink.
  TagToSink wrong = t.tags();
  wrong.insert(GirStatefulTensorTag{2}, m);
  auto loc = testing::SettledLocation{&t.gir};
  auto key = testing::activation_key;
  auto nothing = [](Id, const Node&, std::size_t) {};
  EXPECT_STOP(data_sources_inner(t.gir, false, t.prev(2, 1, F::half(16)), std::nullopt, testing::config(8), loc, key,
                                 wrong, 0, nothing),
              "expected TimestepSink");
}

TEST(ActivationInitialValues, Cuts) {
  // A constant is cut by position and a zeros value only by its length; a reversed or overlong
  // range stops.
  const auto c = ActivationInitialValues::constant({1, 2, 3, 4});
  EXPECT_EQ(c.slice(1, 3), ActivationInitialValues::constant({2, 3}));
  EXPECT_EQ(ActivationInitialValues::zeros(9).slice(2, 9), ActivationInitialValues::zeros(7));
  EXPECT_STOP(c.slice(3, 2), "slice end should not be before slice start");
  EXPECT_STOP(c.slice(2, 5), "slice out of range");
}

// Sums: where the producers lie decides whether the Sum is read itself or
// through the MxV that completes it on one core.
TEST(DataSources, SumResolution) {
  const GirCore c0 = GirCore::compute(0), c1 = GirCore::compute(1);
  {
    TestGir t;
    // a and b lie on different cores, so the Sum is not completed on one core and is its own
    // source.
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), c0), b = t.mxv(x, F::half(8), c1);
    const Id s = t.sum({a, b});
    EXPECT_EQ(trace(t, s), (std::vector{src(F::half(8), F::half(8), s)}));
    // u is Unneeded and so has no location, which puts it in a different group from a, and the Sum
    // again stays its own source.
    const Id u = t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {}, {}, t.act()}, F::half(8),
                       GirCore::unneeded());
    const Id s2 = t.sum({a, u});
    EXPECT_EQ(trace(t, s2), (std::vector{src(F::half(8), F::half(8), s2)}));
    const Id on_host = t.mxv(x, F::half(8), GirCore::input());
    // A producer placed on the host stops the trace instead of counting as another group.
    EXPECT_STOP(trace(t, t.sum({a, on_host})),
                "assertion failed: !inputs_grouped_by_core.contains_key(&Some(Location::Host))");
  }
  {
    // One core: the direct input with the greatest key, on equal keys the
    // greatest id.
    TestGir t;
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), c1);
    const Id b = t.mxv(x, F::half(8), c1);
    const Id c = t.mxv(x, F::half(8), c1);
    const Id s = t.sum({a, c, b}, F::half(8), c1);
    auto with_key = [&](auto key) {
      return data_sources(t.gir, false, s, std::nullopt, testing::config(8), testing::SettledLocation{&t.gir}, key,
                          t.tags());
    };
    // The candidate is replaced whenever a key is not below the best, so ties go to the producer
    // met later; the negated key picks a, and a key raising only activation 2 picks b.
    EXPECT_EQ(with_key(testing::activation_key), (std::vector{src(F::half(8), F::half(8), c)}));
    EXPECT_EQ(with_key([](GirActivationId a) { return -static_cast<int>(a.value); }),
              (std::vector{src(F::half(8), F::half(8), a)}));
    EXPECT_EQ(with_key([](GirActivationId a) { return a.value == 2 ? 1 : 0; }),
              (std::vector{src(F::half(8), F::half(8), b)}));
    EXPECT_EQ(with_key([](GirActivationId) { return 0; }), (std::vector{src(F::half(8), F::half(8), c)}));
    // A producer reached through a view is never chosen, whatever its key.
    const Id late = t.mxv(x, F::half(8), c1);
    const Id view = t.concat({late}, F::half(8));
    const Id s2 = t.sum({a, view}, F::half(8), c1);
    // A producer counts only when it is also a direct input of the Sum, so late, reached through
    // the concat, loses to a.
    EXPECT_EQ(trace(t, s2), (std::vector{src(F::half(8), F::half(8), a)}));
    // Only views as direct inputs: no direct producer.
    EXPECT_STOP(trace(t, t.sum({view}, F::half(8), c1)), "missing value");
    // A Noop direct input with the greatest key is chosen and refused.
    const Id n = t.noop(x, F::half(8), c1);
    EXPECT_STOP(trace(t, t.sum({a, n}, F::half(8), c1)), "Traced inputs to Sums should be MxVs");
    // With an LSTM post-operation the Sum must sit on its producers' core.
    const LstmPostOp lstm{GirCellStateId{0}, false};
    // away sits on c0 while its producer is on c1, so the post-operation keeps it as its own
    // source; on c1 it resolves to a.
    const Id away = t.sum({a}, F::half(8), c0, lstm);
    EXPECT_EQ(trace(t, away), (std::vector{src(F::half(8), F::half(8), away)}));
    EXPECT_EQ(trace(t, t.sum({a}, F::half(8), c1, lstm)), (std::vector{src(F::half(8), F::half(8), a)}));
  }
  {
    // A key type without values: one producer needs no key, two do.
    TestGir t;
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), c1), b = t.mxv(x, F::half(8), c1);
    // no_key stops whenever it is called; a lone producer takes the branch that never asks for a
    // key.
    auto no_key = [](GirActivationId) -> int {
      base::stop("internal compiler error: this shouldn't be needed as Sums with > 1 input core should have been removed");
    };
    auto loc = testing::SettledLocation{&t.gir};
    const Id one = t.sum({a}, F::half(8), c1);
    EXPECT_EQ(data_sources(t.gir, false, one, std::nullopt, testing::config(8), loc, no_key, t.tags()),
              (std::vector{src(F::half(8), F::half(8), a)}));
    EXPECT_STOP(data_sources(t.gir, false, t.sum({a, b}, F::half(8), c1), std::nullopt, testing::config(8), loc, no_key,
                             t.tags()),
                "this shouldn't be needed");
  }
}

TEST(DataSources, RequiredActivationsForWeightWrites) {
  TestGir t;
  const WeightOutputFeatures w{{8, 8}};
  const Id x = t.input(F::half(8));
  const Id y = t.mxv(x, F::half(8), GirCore::compute(2));
  const Id ww = t.add(layers::WeightWrite{{x, y}, {GirWeightId{1}}, {}}, w, GirCore::unneeded());
  // Only the MxV placed on compute core 3 counts; the Unneeded one has no location, so ww's
  // sources x and y are each listed against core 3 in input order.
  t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, ww), {GirWeightId{1}}, {}, t.act()}, F::half(8),
        GirCore::compute(3));
  t.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, ww), {GirWeightId{1}}, {}, t.act()}, F::half(8),
        GirCore::unneeded());
  const auto got = required_activations_for_weight_writes(t.gir, testing::config(8), testing::SettledLocation{&t.gir},
                                                          testing::activation_key, t.tags());
  const std::vector<std::pair<std::size_t, GirActivationId>> expected = {{3, GirActivationId{0}},
                                                                         {3, GirActivationId{1}}};
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::data_sources
