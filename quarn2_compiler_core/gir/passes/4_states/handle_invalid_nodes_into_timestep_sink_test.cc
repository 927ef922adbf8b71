/*
 * Tests the state-view clearing step on small graphs built with GirFixture: compaction of repeated
 * states, handling of views deeper on sink paths, and the stops for allocated graphs, feedback
 * loops and weight states. Results are checked by node kinds and output features, and where
 * possible by comparing the rewritten graph's meaning with the original's.
 */
#include "quarn2_compiler_core/gir/passes/4_states/handle_invalid_nodes_into_timestep_sink.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using LD = LayerDiscriminants;
using test_support::of_kind;

const auto constant = test_support::constant_initial;
const auto zeros = test_support::zeros_initial;

// Rounds until nothing changes; the number of rounds that changed something.
std::size_t run(Gir& g, std::size_t block_size) {
  std::size_t changed = 0;
  while (handle_invalid_nodes_into_timestep_sink_step(g, block_size)) ++changed;
  return changed;
}

// x (4 values, one block) squared, repeated over two blocks and stored; the
// output reads the previous timestep of the state and x squared.
GirFixture repeated_state(std::vector<InitialValues> initial, std::size_t readers = 1) {
  GirFixture f;
  const Id x = f.input(4);
  const Id a = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
  const GirStatefulTensorTag tag{0};
  std::vector<Id> outs{a};
  // Reader r reads r + 1 timesteps back, so each reader is a distinct node reading the full
  // 8-element state.
  for (std::size_t r = 0; r < readers; ++r) outs.push_back(f.add(layers::PreviousTimestep{r + 1, tag}, 8));
  // The stored value is a (4 elements) repeated to two blocks, so the RepeatBlock is the sink's
  // direct input.
  f.add(layers::TimestepSink{f.add(layers::RepeatBlock{a}, 8), tag, std::move(initial)}, 8);
  f.output(outs, 4 + 8 * readers);
  return f;
}

TEST(HandleInvalidNodesIntoTimestepSink, RepeatedStatesStoreOneBlock) {
  const struct {
    const char* name;
    std::vector<InitialValues> initial;
    bool compacts;
    std::vector<InitialValues> want;  // the compacted sink's initial values
  } cases[] = {
      {"zeros", {zeros(8), zeros(8)}, true, {zeros(4), zeros(4)}},
      {"periodic constants", {constant({1, 2, 3, 4, 1, 2, 3, 4}), zeros(8)}, true, {constant({1, 2, 3, 4}), zeros(4)}},
      {"short constant, padded", {constant({1, 2})}, true, {constant({1, 2, 0, 0})}},
      {"one entry breaks the period", {zeros(8), constant({1, 2, 3, 4, 1, 2, 3, 5})}, false, {}},
      {"NaN", {constant({NAN, 2, 3, 4, NAN, 2, 3, 4})}, false, {}},
  };
  // NaN breaks the period because NaN compares unequal to itself; the other failing case differs
  // only in its last value, 5 against 4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two readers where there are two initial values.
    const GirFixture f = repeated_state(c.initial, c.initial.size());
    Gir g = f.gir;
    // One round either compacts the state or inserts the Noop; after it no unhandled view is left
    // on the sink's path.
    EXPECT_EQ(run(g, f.block_size()), 1u);
    // The reference reads a too-short initial value as it is.
    if (c.initial[0].unwrap_activation().len() == 8) test_support::expect_same_meaning(f.gir, g, f.config(), 5);
    const auto sinks = of_kind(g, LD::TimestepSink);
    ASSERT_EQ(sinks.size(), 1u);
    const auto& sink = *sinks[0]->layer.get_if<layers::TimestepSink>();
    const LD stored = g.graph[sink.input].layer.kind();
    if (c.compacts) {
      EXPECT_EQ(stored, LD::Pointwise);
      EXPECT_EQ(sink.initial_values, c.want);
      // Compacted to one Half block of 4 elements.
      EXPECT_EQ(sinks[0]->output_features, OutputFeatures(AF::half(4)));
      // Every reader reads one block and repeats it to its old size.
      const auto readers = of_kind(g, LD::PreviousTimestep);
      EXPECT_EQ(readers.size(), c.initial.size());
      for (const Node* r : readers) EXPECT_EQ(r->output_features, OutputFeatures(AF::half(4)));
      for (const Node* r : of_kind(g, LD::RepeatBlock)) {
        EXPECT_EQ(g.graph[r->layer.input_ids()[0]].layer.kind(), LD::PreviousTimestep);
        EXPECT_EQ(r->output_features, OutputFeatures(AF::half(8)));
      }
    } else {
      // When not compacted, the sink reads a Noop copy of the RepeatBlock.
      ASSERT_EQ(stored, LD::Noop);
      EXPECT_EQ(g.graph[g.graph[sink.input].layer.input_ids()[0]].layer.kind(), LD::RepeatBlock);
    }
  }
}

TEST(HandleInvalidNodesIntoTimestepSink, StateWithoutInitialValuesIsCompacted) {
  // No initial values pass the period check vacuously, so even a state with no readers is
  // compacted.
  GirFixture f = repeated_state({}, 0);
  run(f.gir, f.block_size());
  const auto sinks = of_kind(f.gir, LD::TimestepSink);
  ASSERT_EQ(sinks.size(), 1u);
  EXPECT_EQ(sinks[0]->output_features, OutputFeatures(AF::half(4)));
}

TEST(HandleInvalidNodesIntoTimestepSink, ViewsDeeperOnThePath) {
  enum class Shape { NoViews, SliceOverRepeat, RepeatBehindConcat, OtherStateCompacts, OtherStateKeepsItsRepeat };
  const struct {
    Shape shape;
    std::size_t rounds;  // that changed something
    std::size_t noops;
    std::size_t slices;
  } cases[] = {
      {Shape::NoViews, 0, 0, 0},
      // The slice becomes a Slice; the next round sees it as a producer.
      {Shape::SliceOverRepeat, 1, 0, 1},
      {Shape::RepeatBehindConcat, 1, 1, 0},
      // B's state reads A's through a previous timestep and reaches A's
      // RepeatBlock three hops down; A's own trace compacts it, which wins.
      // A's reader then repeats one block right under B's sink, so the
      // second round compacts B too.
      {Shape::OtherStateCompacts, 2, 0, 0},
      // The same with A's initial values off the period: A's sink reads a copy.
      {Shape::OtherStateKeepsItsRepeat, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    GirFixture f;
    const Id x = f.input(4);
    const Id a = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
    std::vector<Id> outs{a};
    std::size_t n = 4;
    // Adds a one-step reader of a state and grows the output size by its length.
    auto reader = [&](std::uint64_t tag, std::size_t len) {
      outs.push_back(f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{tag}}, len));
      n += len;
    };
    switch (c.shape) {
      case Shape::NoViews:
        reader(0, 4);
        f.add(layers::TimestepSink{a, GirStatefulTensorTag{0}, {zeros(4)}}, 4);
        break;
      case Shape::SliceOverRepeat: {
        // Three blocks of a, sliced to blocks 1 and 2; the slice is the first view met, so the
        // RepeatBlock behind it is never handled.
        const Id r = f.add(layers::RepeatBlock{a}, 12);
        const Id s = f.add(layers::BlockAlignedSlice{r, gir::Slice{1, 3}}, 8);
        reader(0, 8);
        f.add(layers::TimestepSink{s, GirStatefulTensorTag{0}, {zeros(8)}}, 8);
        break;
      }
      case Shape::RepeatBehindConcat: {
        const Id r = f.add(layers::RepeatBlock{a}, 8);
        // The RepeatBlock is the concatenation's second piece rather than the sink's direct input,
        // so it gets a Noop instead of compaction.
        const Id cat = f.add(layers::BlockAlignedConcat{{a, r}}, 12);
        reader(0, 12);
        f.add(layers::TimestepSink{cat, GirStatefulTensorTag{0}, {zeros(12)}}, 12);
        break;
      }
      case Shape::OtherStateCompacts:
      case Shape::OtherStateKeepsItsRepeat: {
        const Id r = f.add(layers::RepeatBlock{a}, 8);
        reader(0, 8);
        // B's sink (tag 1) stores A's previous timestep directly.
        const Id prev_a = f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{0}}, 8);
        reader(1, 8);
        f.add(layers::TimestepSink{prev_a, GirStatefulTensorTag{1}, {zeros(8)}}, 8);
        f.add(layers::TimestepSink{r, GirStatefulTensorTag{0},
                                   {c.shape == Shape::OtherStateCompacts ? zeros(8) : constant({1, 2, 3, 4, 5, 6, 7, 8})}},
                      8);
        break;
      }
    }
    f.output(outs, n);
    Gir g = f.gir;
    EXPECT_EQ(run(g, f.block_size()), c.rounds);
    // Generation grows even for NoViews, since every round rebuilds the graph.
    EXPECT_GT(g.graph.generation, f.gir.graph.generation);
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);
    EXPECT_EQ(of_kind(g, LD::Noop).size(), c.noops);
    EXPECT_EQ(of_kind(g, LD::Slice).size(), c.slices);
    EXPECT_TRUE(of_kind(g, LD::BlockAlignedSlice).empty());
  }
}

TEST(HandleInvalidNodesIntoTimestepSink, BrokenGraphsStop) {
  GirFixture placed = repeated_state({zeros(8)});
  // Placing one node on a compute core makes the graph allocated, which the step refuses before
  // doing anything.
  placed.gir.graph.nodes[1].core = GirCore::compute(0);
  EXPECT_STOP(handle_invalid_nodes_into_timestep_sink_step(placed.gir, placed.block_size()),
              "internal compiler error: transformation should not be run after allocation");
  GirFixture loop;
  const GirStatefulTensorTag tag{0};
  const Id prev = loop.add(layers::PreviousTimestep{1, tag}, 8);
  // The state's only value is its own previous timestep seen through a concatenation, a loop of
  // views and states.
  loop.add(layers::TimestepSink{loop.add(layers::BlockAlignedConcat{{prev}}, 8), tag, {zeros(8)}}, 8);
  loop.output({prev}, 8);
  EXPECT_STOP(handle_invalid_nodes_into_timestep_sink_step(loop.gir, loop.block_size()),
              "feeds back into it through views and states only");
  // Weight initial values fail when values_of unwraps them as activations.
  GirFixture weight = repeated_state({WeightInitialValues{nd::Array<float>::zeros({2, 4})}}, 0);
  EXPECT_STOP(handle_invalid_nodes_into_timestep_sink_step(weight.gir, weight.block_size()),
              "called unwrap_activation on something that isn't an activation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
