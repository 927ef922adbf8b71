#include "quarn2_compiler_core/gir/post_compute/pre_to_post_compute.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"

namespace quarn2_compiler_core::gir::post_compute {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using LD = LayerDiscriminants;
using test_support::of_kind;

const auto constant = test_support::constant_initial;
const auto zeros = test_support::zeros_initial;

// Steps until nothing moves; the number of steps that moved something.
std::size_t steps(Gir& g, const hw::config::HwConfig& config) {
  CellStates cells = g.cell_state_initialisations;
  std::size_t moved = 0;
  while (pre_compute_to_post_compute_step(g, cells, config)) ++moved;
  return moved;
}

// x and a state of x * x with initial values {1, 2} then {3, -1}.
struct Stateful {
  GirFixture f;
  Id x;
  GirStatefulTensorTag tag{0};
  Id reader(std::size_t back) { return f.add(layers::PreviousTimestep{back, tag}, 2); }
  void store() {
    f.add(layers::TimestepSink{f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 2), tag,
                               {constant({1, 2}), constant({3, -1})}},
          2);
  }
  Stateful() : x(f.input(2)) {}
};

TEST(PreToPostCompute, WhatMoves) {
  enum class Shape { Chain, TwoBack, OutputOfReaders, OnlyFeedsAState, OrderingUserOnly, ZeroResult };
  const struct {
    Shape shape;
    std::size_t moving_steps;
    std::size_t new_states;  // sinks added
  } cases[] = {
      // prev -> A -> B -> output: A moves, then B.
      {Shape::Chain, 2, 2},
      {Shape::TwoBack, 1, 1},
      {Shape::OutputOfReaders, 0, 0},
      // A node that only feeds a state is already after the main computation.
      {Shape::OnlyFeedsAState, 0, 0},
      // A node read only as a Noop's ordering input has no data user: it is
      // not post-compute work, so it moves.
      {Shape::OrderingUserOnly, 1, 1},
      {Shape::ZeroResult, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    Stateful s;
    GirFixture& f = s.f;
    std::vector<Id> outs{s.x};
    switch (c.shape) {
      case Shape::Chain: {
        const Id a = f.add(layers::Pointwise{{s.reader(1), s.reader(2)}, PointwiseOp::Sub, f.act()}, 2);
        outs.push_back(f.add(layers::Pointwise{{a, a}, PointwiseOp::Mul, f.act()}, 2));
        break;
      }
      case Shape::TwoBack:
        outs.push_back(f.add(layers::Pointwise{{s.reader(2), s.reader(2)}, PointwiseOp::Add, f.act()}, 2));
        break;
      case Shape::OutputOfReaders:
        outs = {s.reader(1), s.reader(2)};
        break;
      case Shape::OnlyFeedsAState: {
        const Id a = f.add(layers::Pointwise{{s.reader(1), s.reader(1)}, PointwiseOp::Add, f.act()}, 2);
        f.add(layers::TimestepSink{a, GirStatefulTensorTag{1}, {zeros(2)}}, 2);
        outs.push_back(f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{1}}, 2));
        break;
      }
      case Shape::OrderingUserOnly: {
        const Id a = f.add(layers::Pointwise{{s.reader(1), s.reader(1)}, PointwiseOp::Add, f.act()}, 2);
        outs.push_back(f.add(layers::Noop{{s.x, a}, f.act()}, 2));
        break;
      }
      case Shape::ZeroResult:
        outs.push_back(f.add(layers::Pointwise{{s.reader(1), s.reader(1)}, PointwiseOp::Sub, f.act()}, 2));
        break;
    }
    s.store();
    f.output(outs, 2 * outs.size());
    const std::size_t sinks_before = of_kind(f.gir, LD::TimestepSink).size();

    Gir stepped = f.gir;
    EXPECT_EQ(steps(stepped, f.config()), c.moving_steps);
    EXPECT_EQ(of_kind(stepped, LD::TimestepSink).size(), sinks_before + c.new_states);

    Gir g = f.gir;
    pre_compute_to_post_compute(g, f.config());
    test_support::expect_same_meaning(f.gir, g, f.config(), 6);
    if (c.shape == Shape::ZeroResult) {
      const auto sinks = of_kind(g, LD::TimestepSink);
      ASSERT_FALSE(sinks.empty());
      EXPECT_EQ(sinks.back()->layer.get_if<layers::TimestepSink>()->initial_values, std::vector<InitialValues>{zeros(2)});
    }
    if (c.shape == Shape::OutputOfReaders) {
      EXPECT_EQ(of_kind(g, LD::Output).at(0)->layer.input_ids().size(), 2u);
    }
  }
}

// x * x stored with initial values {1, 2} then {3, -1}, and a node adding a
// reader of it to itself. One back, the moved copy reads what the old state
// stores now, so the old state loses its last reader and goes with what fed
// it. Two back, the copy reads one back of the same state, which keeps only
// the initial value its readers still reach.
TEST(PreToPostCompute, MovedCopyReadsOneTimestepLater) {
  const struct {
    std::size_t back;
    std::vector<std::vector<InitialValues>> want;  // of every sink, in order
  } cases[] = {
      {1, {{constant({2, 4})}}},
      {2, {{constant({1, 2})}, {constant({6, -2})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back);
    Stateful s;
    GirFixture& f = s.f;
    const Id a = f.add(layers::Pointwise{{s.reader(c.back), s.reader(c.back)}, PointwiseOp::Add, f.act()}, 2);
    s.store();
    f.output({a}, 2);
    Gir g = f.gir;
    pre_compute_to_post_compute(g, f.config());
    test_support::expect_same_meaning(f.gir, g, f.config(), 6);
    std::vector<std::vector<InitialValues>> initial;
    for (const Node* n : of_kind(g, LD::TimestepSink)) initial.push_back(n->layer.get_if<layers::TimestepSink>()->initial_values);
    EXPECT_EQ(initial, c.want);
    for (const Node* p : of_kind(g, LD::PreviousTimestep)) EXPECT_EQ(p->layer.get_if<layers::PreviousTimestep>()->timesteps_back, 1u);
    if (c.back == 1) {
      // The copy adds x * x to itself.
      const Node& copy = g.graph[of_kind(g, LD::TimestepSink)[0]->layer.input_ids()[0]];
      EXPECT_EQ(copy.layer.kind(), LD::Pointwise);
      EXPECT_EQ(g.graph[copy.layer.input_ids()[0]].layer.kind(), LD::Pointwise);
    }
  }
}

TEST(PreToPostCompute, StatesWithoutReadersGo) {
  Stateful s;
  s.store();
  s.f.output({s.x}, 2);
  Gir g = s.f.gir;
  EXPECT_EQ(steps(g, s.f.config()), 0u);
  pre_compute_to_post_compute(g, s.f.config());
  EXPECT_TRUE(of_kind(g, LD::TimestepSink).empty());
  EXPECT_TRUE(of_kind(g, LD::Pointwise).empty());
}

// An LSTM step that reads only an earlier timestep runs once at compile time:
// its cell state after that step becomes the initialisation.
TEST(PreToPostCompute, MovedLstmStepAdvancesTheCellState) {
  for (const bool initialised : {false, true}) {
    GirFixture f;
    RandomValues v;
    const Id x = f.input(3);
    const GirStatefulTensorTag tag{0};
    const Id gates = f.add(layers::PreviousTimestep{1, tag}, 8);
    const Id lstm = f.add(layers::Sum{{gates}, f.act(), std::nullopt, LstmPostOp{GirCellStateId{0}, false}}, 2);
    f.add(layers::TimestepSink{f.mxv(x, v.matrix(8, 3)), tag, {constant(v.vector(8))}}, 8);
    f.output({lstm}, 2);
    if (initialised) f.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector({0.5f, -1}));

    Gir g = f.gir;
    pre_compute_to_post_compute(g, f.config());
    test_support::expect_same_meaning(f.gir, g, f.config(), 6);
    EXPECT_TRUE(of_kind(g, LD::Sum).size() == 1 && g.graph.nodes.back().layer.kind() == LD::TimestepSink);
    const auto& sink = *f.gir.graph.nodes[4].layer.get_if<layers::TimestepSink>();
    const nd::Array<float> start = initialised ? nd::Array<float>::vector({0.5f, -1}) : nd::Array<float>::zeros({2});
    const auto [hidden, cell] = eval_lstm_post_op(
        LstmPostOp{GirCellStateId{0}, false},
        nd::Array<float>::vector(sink.initial_values[0].unwrap_activation().values), start);
    ASSERT_EQ(g.cell_state_initialisations.len(), 1u);
    EXPECT_EQ(*g.cell_state_initialisations.get(GirCellStateId{0}), cell);
  }
}

// The rebuild renumbers cell states in order of first use; the advanced
// cell states must follow their LSTMs, or the two would swap.
TEST(PreToPostCompute, CellStatesFollowTheirLstmsToNewIds) {
  GirFixture f;
  RandomValues v;
  const Id x = f.input(3);
  const GirStatefulTensorTag tag{0};
  const Id moved = f.add(layers::Sum{{f.add(layers::PreviousTimestep{1, tag}, 8)}, f.act(), std::nullopt,
                                     LstmPostOp{GirCellStateId{0}, false}},
                         2);
  // The kept step is carried over first, so it takes the moved one's id.
  const Id kept = f.add(layers::Sum{{f.mxv(x, v.matrix(8, 3))}, f.act(), std::nullopt, LstmPostOp{GirCellStateId{1}, false}}, 2);
  f.add(layers::TimestepSink{f.mxv(x, v.matrix(8, 3)), tag, {constant(v.vector(8))}}, 8);
  f.output({moved, kept}, 4);
  f.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector({2, -2}));
  f.gir.cell_state_initialisations.insert(GirCellStateId{1}, nd::Array<float>::vector({-1, 0.5f}));
  Gir g = f.gir;
  pre_compute_to_post_compute(g, f.config());
  test_support::expect_same_meaning(f.gir, g, f.config(), 6);
}

TEST(PreToPostCompute, BrokenStatesStop) {
  Stateful s;
  GirFixture& f = s.f;
  f.output({f.add(layers::Pointwise{{s.reader(1), s.reader(1)}, PointwiseOp::Add, f.act()}, 2)}, 2);
  s.store();
  s.store();
  EXPECT_STOP(pre_compute_to_post_compute(f.gir, f.config()), "Each TimestepSink should have a unique GirStatefulTensorTag");

  Stateful t;
  t.f.output({t.reader(3)}, 2);
  t.store();
  EXPECT_STOP(pre_compute_to_post_compute(t.f.gir, t.f.config()),
              "Found TimestepSink that needs to store more timesteps than it has initial values");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::post_compute
