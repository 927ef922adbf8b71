#include "quarn2_compiler_core/gir/compile/state_history_copies.h"

#include <gtest/gtest.h>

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
    for (const Node& n : g.graph.nodes)
      if (const auto* cat = n.layer.get_if<layers::BlockAlignedConcat>())
        for (const Id in : cat->inputs) EXPECT_EQ(g.graph[in].layer.kind(), LayerDiscriminants::Noop);
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
