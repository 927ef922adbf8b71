#include "quarn2_compiler_core/gir/compile/state_history_copies.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "quarn2_compiler_core/gir/allocation/initial_values.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

using test_support::GirFixture;
using IV = ActivationInitialValues;

// x, a = x * x, a's state (tag 0) read one and two timesteps back, and a
// state (tag 1) of the concatenation of those two reads, whose previous
// value is the output: through it, a's value two timesteps back is both the
// inner state's second initial value and the second half of the outer
// state's.
TEST(CopyConflictingStateHistories, OnlyWhereTheInitialValuesDisagree) {
  const std::vector<float> first{1, 2, 3, 4}, second{5, 6, 7, 8};
  const struct {
    std::vector<float> outer;
    bool copied;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, true},
      {{9, 9, 9, 9, 5, 6, 7, 9}, true},
      // Its second half is a's value two back, as the inner state has it.
      {{9, 9, 9, 9, 5, 6, 7, 8}, false},
  };
  for (const auto& c : cases) {
    GirFixture f;
    const Id x = f.input(4);
    const Id a = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
    const GirStatefulTensorTag inner{0}, outer{1};
    const Id two_back = f.add(layers::PreviousTimestep{2, inner}, 4);
    const Id one_back = f.add(layers::PreviousTimestep{1, inner}, 4);
    f.add(layers::TimestepSink{a, inner, {IV::constant(first), IV::constant(second)}}, 4);
    const Id both = f.add(layers::BlockAlignedConcat{{two_back, one_back}}, 8);
    const Id out = f.add(layers::PreviousTimestep{1, outer}, 8);
    f.add(layers::TimestepSink{both, outer, {IV::constant(c.outer)}}, 8);
    f.output({out, one_back}, 12);
    Gir g = f.gir;
    copy_conflicting_state_histories(g, f.config());
    std::size_t noops = 0;
    for (const Node& n : g.graph.nodes) noops += n.layer.kind() == LayerDiscriminants::Noop;
    if (!c.copied) {
      EXPECT_EQ(noops, 0u);
      EXPECT_EQ(g.graph.generation, f.gir.graph.generation) << "left as it was";
      continue;
    }
    // The outer state's concatenation reads copies of both earlier values.
    EXPECT_EQ(noops, 2u);
    for (const Node& n : g.graph.nodes) {
      if (const auto* cat = n.layer.get_if<layers::BlockAlignedConcat>()) {
        for (const Id in : cat->inputs) EXPECT_EQ(g.graph[in].layer.kind(), LayerDiscriminants::Noop);
      }
    }
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);
  }
}

// A product split in two bands, gathered once and stored by a buffer (tag 0)
// and by a buffer of that buffer's newest slot (tag 2); a third state (tag
// 1) takes tag 0's previous value. The first copies go to tag 1's read of
// tag 0; tags 0 and 2 still store the same bands, so where their initial
// values differ each must store a copy of its own.
TEST(CopyConflictingStateHistories, StatesSharingAViewStoreCopiesWhereTheyDisagree) {
  test_support::RandomValues values;
  const std::vector<float> newest = values.vector(8);
  const struct {
    std::vector<float> other;
    bool copied;
  } cases[] = {
      {std::vector<float>(8, 0.0f), true},
      {[&] {
         std::vector<float> v = newest;
         v[5] = 1.5f;
         return v;
       }(),
       true},
      {newest, false},
  };
  for (const auto& c : cases) {
    GirFixture f;
    const Id x = f.input(4);
    const Id low = f.mxv(x, values.matrix(4, 4)), high = f.mxv(x, values.matrix(4, 4));
    const Id both = f.add(layers::BlockAlignedConcat{{low, high}}, 8);
    const GirStatefulTensorTag buffer{0}, older{1}, other{2};
    f.add(layers::TimestepSink{both, buffer, {IV::constant(newest)}}, 8);
    f.add(layers::TimestepSink{both, other, {IV::constant(c.other)}}, 8);
    const Id previous = f.add(layers::PreviousTimestep{1, buffer}, 8);
    f.add(layers::TimestepSink{previous, older, {IV::constant(values.vector(8))}}, 8);
    const Id a = f.add(layers::PreviousTimestep{1, older}, 8);
    const Id b = f.add(layers::PreviousTimestep{1, other}, 8);
    f.output({a, b}, 16);
    Gir g = f.gir;
    copy_conflicting_state_histories(g, f.config());

    auto nowhere = [](Id) -> std::optional<hw::instr::Location> { return std::nullopt; };
    auto by_id = [](GirActivationId id) { return id.value; };
    const auto sinks = data_sources::stateful_tensor_tag_to_sink_map(g);
    EXPECT_TRUE(allocation::states_of_conflicting_initial_values(g, f.config(), nowhere, by_id, sinks).empty());
    // What the two states of the bands store, through views and states. The
    // rebuild renumbers tags but keeps the sinks' order: theirs come first.
    std::vector<Id> order;
    for (auto [id, node] : g.graph.iter())
      if (node.layer.kind() == LayerDiscriminants::TimestepSink) order.push_back(id);
    ASSERT_EQ(order.size(), 3u);
    std::set<Id> stored[2];
    for (int k = 0; k < 2; ++k)
      for (const auto& [id, _] : data_sources::potential_data_sources(g, order[k], f.block_size(), sinks,
                                                                      data_sources::SumHandling::StopAtSums))
        stored[k].insert(id);
    std::size_t shared = 0;
    for (const Id id : stored[0]) shared += stored[1].contains(id);
    EXPECT_EQ(shared, c.copied ? 0u : 2u) << "bands both states store";
    // One copy of the older state's read, one for each state in
    // disagreement; none where they agree.
    std::size_t noops = 0;
    for (const Node& n : g.graph.nodes) noops += n.layer.kind() == LayerDiscriminants::Noop;
    EXPECT_EQ(noops, c.copied ? 3u : 0u);
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);
  }
}

// Two states store one product with different initial values, and a third,
// of another product, is what a Sum adds one timestep later (a recurrence
// split across timesteps). Only the two in disagreement store copies: the
// third must keep storing its product, whose bias the Sum later takes over.
TEST(CopyConflictingStateHistories, StatesOutsideTheConflictKeepTheirInput) {
  test_support::RandomValues values;
  GirFixture f;
  const Id x = f.input(4);
  const Id shared = f.mxv(x, values.matrix(4, 4));
  const Id recurrent = f.mxv(x, values.matrix(4, 4), f.bias({1, 2, 3, 4}));
  const GirStatefulTensorTag first{0}, second{1}, carried{2};
  f.add(layers::TimestepSink{shared, first, {IV::constant(values.vector(4))}}, 4);
  f.add(layers::TimestepSink{shared, second, {IV::constant(values.vector(4))}}, 4);
  f.add(layers::TimestepSink{recurrent, carried, {IV::zeros(4)}}, 4);
  const Id a = f.add(layers::PreviousTimestep{1, first}, 4);
  const Id b = f.add(layers::PreviousTimestep{1, second}, 4);
  const Id now = f.mxv(x, values.matrix(4, 4));
  const Id sum = f.add(layers::Sum{{f.add(layers::PreviousTimestep{1, carried}, 4), now}, f.act(), std::nullopt,
                                   std::nullopt},
                       4);
  f.output({a, b, sum}, 12);
  Gir g = f.gir;
  copy_conflicting_state_histories(g, f.config());

  std::vector<LayerDiscriminants> stored;
  for (const Node& n : g.graph.nodes)
    if (const auto* sink = n.layer.get_if<layers::TimestepSink>()) stored.push_back(g.graph[sink->input].layer.kind());
  EXPECT_EQ(stored, (std::vector{LayerDiscriminants::Noop, LayerDiscriminants::Noop, LayerDiscriminants::MxV}));
  test_support::expect_same_meaning(f.gir, g, f.config(), 4);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
