/*
 * Runs fold_self_loop_states on small graphs built with GirFixture and compares each result with
 * the graph it came from. A table of self-loop states checks which ones fold, that sink and
 * readers are then gone, and that each reader's replacement has the reader's size, no clamp and
 * the expected core. It also checks that the meaning is kept over timesteps. Further tests cover
 * the order of new activation ids, that a state fed by another node stays, and the three stops for
 * broken or allocated graphs.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/fold_self_loop_states.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using LD = LayerDiscriminants;
using test_support::of_kind;

// Counts the nodes of one layer kind, so a test can check which kinds survive the pass.
std::size_t count(const Gir& g, LD kind) {
  return static_cast<std::size_t>(
      std::ranges::count_if(g.graph.nodes, [&](const Node& n) { return n.layer.kind() == kind; }));
}

const auto constant = test_support::constant_initial;
const auto zeros = test_support::zeros_initial;

// x plus each reader of a state that feeds itself through a reader
// `feeding_back` timesteps back; readers of the given timesteps back.
GirFixture self_loop(std::vector<InitialValues> initial, std::size_t feeding_back, std::vector<std::size_t> readers,
                     std::size_t n = 2) {
  GirFixture f;
  const Id x = f.input(n);
  const GirStatefulTensorTag tag{0};
  std::vector<Id> outs;
  // Each reader k gets its own PreviousTimestep, added to x by a Pointwise. This gives each reader
  // a user besides the sink, so its timesteps back counts as observed.
  for (std::size_t k : readers)
    outs.push_back(f.add(layers::Pointwise{{x, f.add(layers::PreviousTimestep{k, tag}, n)}, PointwiseOp::Add, f.act()}, n));
  // The sink reads a separate reader of the same tag, which makes the state a self-loop. That
  // reader comes after all the others in node order.
  f.add(layers::TimestepSink{f.add(layers::PreviousTimestep{feeding_back, tag}, n), tag, std::move(initial)}, n);
  // With no readers, x alone is the output, so the graph still has one. The output size is n for
  // each entry.
  if (outs.empty()) outs.push_back(x);
  f.output(outs, n * outs.size());
  return f;
}

TEST(FoldSelfLoopStates, ReadersBecomeTheInitialValuesTheyRead) {
  const struct {
    const char* name;
    std::vector<InitialValues> initial;
    std::size_t feeding_back;
    std::vector<std::size_t> readers;
    bool folds;
  } cases[] = {
      {"three equal entries", {constant({1, 2}), constant({1, 2}), constant({1, 2})}, 1, {1, 2, 3}, true},
      // The reference reads five zeros here, so the meaning check is left out.
      {"zeros of another length", {zeros(5)}, 1, {1}, true},
      {"zeros as constants", {zeros(2), constant({0, -0.0f})}, 1, {2}, true},
      {"only the first entry is read", {constant({1, 2}), constant({3, 4})}, 1, {1}, true},
      {"nothing but the sink reads it", {constant({1, 2}), constant({3, 4})}, 2, {}, true},
      // Each of these states changes over time: a reader two back sees the
      // second entry once and the first entry after that; a state fed from
      // two back alternates; a NaN equals nothing.
      {"older entry differs", {constant({1, 2}), constant({3, 4})}, 1, {2}, false},
      {"alternating", {constant({1, 2}), constant({3, 4})}, 2, {1}, false},
      {"NaN", {constant({1, NAN}), constant({1, NAN})}, 1, {2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GirFixture f = self_loop(c.initial, c.feeding_back, c.readers);
    Gir g = f.gir;
    fold_self_loop_states(g);
    // Every case, folding or not, expects a newer generation, since the pass always rebuilds the
    // graph.
    EXPECT_GT(g.graph.generation, f.gir.graph.generation);
    if (std::string_view(c.name) != "zeros of another length")
      test_support::expect_same_meaning(f.gir, g, f.config(), 6);
    EXPECT_EQ(count(g, LD::TimestepSink), c.folds ? 0u : 1u);
    // A kept state keeps every reader plus the sink's own feeding reader, hence readers.size() +
    // 1.
    EXPECT_EQ(count(g, LD::PreviousTimestep), c.folds ? 0u : c.readers.size() + 1);
    if (!c.folds) continue;
    // One replacement per reader, each the reader's own size.
    std::size_t replacements = 0;
    for (const Node& n : g.graph.nodes) {
      if (const auto* z = n.layer.get_if<layers::Zeros>()) {
        // This holds even for zeros(5): the Zeros length comes from the reader's output features,
        // not from the initial value.
        EXPECT_EQ(z->len, 2u);
        EXPECT_EQ(n.core, GirCore::unneeded());
      } else if (n.layer.kind() == LD::Constant) {
        EXPECT_EQ(n.core, GirCore::input());
      } else {
        continue;
      }
      EXPECT_EQ(n.output_features, OutputFeatures(AF::half(2)));
      EXPECT_TRUE(n.clamp.is_noop());
      ++replacements;
    }
    // The feeding reader is folded too, but its only user was the sink, so the prune drops it.
    // That leaves one replacement per listed reader.
    EXPECT_EQ(replacements, c.readers.size());
  }
}

// Two readers 1 back give node order input, constant, add, constant, add, so the expected ids 0 to
// 4 interleave copies and new constants. The feeding reader's constant comes last and is pruned.
TEST(FoldSelfLoopStates, ConstantsTakeActivationIdsInNodeOrder) {
  GirFixture f = self_loop({constant({1, 2})}, 1, {1, 1});
  fold_self_loop_states(f.gir);
  std::vector<std::uint64_t> ids;
  for (const Node& n : f.gir.graph.nodes)
    if (auto a = n.layer.activation()) ids.push_back(a->value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4})) << "input, (constant, add) twice";
  EXPECT_EQ(count(f.gir, LD::Constant), 2u);
}

// Sink a stores x, not one of its own readers, and sink b stores a reader of tag a. Neither is a
// self-loop, so both states and both readers stay.
TEST(FoldSelfLoopStates, OtherStatesStay) {
  GirFixture f;
  const Id x = f.input(2);
  const GirStatefulTensorTag a{0}, b{1};
  const Id read_a = f.add(layers::PreviousTimestep{1, a}, 2);
  f.add(layers::TimestepSink{x, a, {zeros(2)}}, 2);
  f.add(layers::TimestepSink{read_a, b, {zeros(2)}}, 2);
  f.output({f.add(layers::PreviousTimestep{1, b}, 2)}, 2);
  Gir g = f.gir;
  fold_self_loop_states(g);
  EXPECT_EQ(count(g, LD::TimestepSink), 2u);
  EXPECT_EQ(count(g, LD::PreviousTimestep), 2u);
  test_support::expect_same_meaning(f.gir, g, f.config(), 4);
}

TEST(FoldSelfLoopStates, BrokenStatesStop) {
  // One initial value but a reader 2 back: the lookup of entry index 1 fails with an out-of-range
  // stop.
  GirFixture beyond = self_loop({zeros(2)}, 1, {2});
  EXPECT_STOP(fold_self_loop_states(beyond.gir), "out of");
  // A weight entry passes the equality check, since a depth of 1 compares nothing. It then stops
  // when the rebuild finds no activation values.
  GirFixture weight = self_loop({WeightInitialValues{nd::Array<float>::zeros({2, 1})}}, 1, {1});
  EXPECT_STOP(fold_self_loop_states(weight.gir), "invalid TimestepSink PreviousTimestep loop");
  GirFixture placed = self_loop({zeros(2)}, 1, {1});
  // Putting any node on a compute core marks the graph as allocated, so the guard stops before any
  // folding.
  placed.gir.graph.nodes[0].core = GirCore::compute(1);
  EXPECT_STOP(fold_self_loop_states(placed.gir), "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
