#include "quarn2_compiler_core/gir/passes/4_states/insert_multiple_timestep_sinks_noops.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::GirFixture;
using test_support::RandomValues;
using LD = LayerDiscriminants;
using Edge = std::pair<std::size_t, std::size_t>;  // (consumer's index without the copies, input position)

// The edges that read a Noop, with consumers numbered as in a graph without
// Noops (the fixtures have none of their own).
std::vector<Edge> noop_edges(const Gir& g) {
  std::vector<Edge> out;
  std::size_t index = 0;
  for (const Node& n : g.graph.nodes) {
    if (n.layer.kind() == LD::Noop) continue;
    const auto inputs = n.input_ids();
    for (std::size_t i = 0; i < inputs.size(); ++i)
      if (g.graph[inputs[i]].layer.kind() == LD::Noop) out.emplace_back(index, i);
    ++index;
  }
  return out;
}

// A state of `input` whose previous value is a model output.
Id state(GirFixture& f, Id input, std::uint64_t tag, std::vector<Id>& outputs, std::size_t n = 4) {
  outputs.push_back(f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{tag}}, n));
  return f.add(layers::TimestepSink{input, GirStatefulTensorTag{tag}, {ActivationInitialValues::zeros(n)}}, n);
}

TEST(InsertMultipleTimestepSinksNoops, LaterArrivalsReadCopies) {
  enum class Shape {
    NoSinks,
    TwoSinksOneValue,
    OneSinkConcatOfOneValueTwice,
    ThroughAState,
    StateFirst,
    ThreeSinksOneConcat,
    StateOfAConstant,
    StateOfAConcatWithAConstant,
    StateOfAConcatWithZeros,
  };
  const struct {
    Shape shape;
    std::vector<Edge> want;
  } cases[] = {
      {Shape::NoSinks, {}},
      // x, a, prev, sink, prev, sink
      {Shape::TwoSinksOneValue, {{5, 0}}},
      // x, a, concat, prev, sink
      {Shape::OneSinkConcatOfOneValueTwice, {{2, 1}}},
      // x, a, prev A, sink B (reads prev A), prev B, sink A (reads a): B
      // comes first and reaches a through A's sink; A's own edge is the
      // later arrival either way.
      {Shape::ThroughAState, {{5, 0}}},
      // x, a, prev A, sink A, prev B, sink B
      {Shape::StateFirst, {{3, 0}}},
      // x, a, b, concat, then three states of the concatenation
      {Shape::ThreeSinksOneConcat, {{3, 0}, {3, 1}}},
      // A constant's activation cannot also hold a state's history: even its
      // first arrival is a copy. x, a, k, prev, sink
      {Shape::StateOfAConstant, {{4, 0}}},
      // x, a, k, concat, prev, sink
      {Shape::StateOfAConcatWithAConstant, {{3, 1}}},
      // Zeros have no activation to store. x, a, zeros, concat, prev, sink
      {Shape::StateOfAConcatWithZeros, {{3, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.shape));
    GirFixture f;
    RandomValues v;
    const Id x = f.input(4);
    const Id a = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
    std::vector<Id> outputs{a};
    switch (c.shape) {
      case Shape::NoSinks:
        break;
      case Shape::TwoSinksOneValue:
        state(f, a, 0, outputs);
        state(f, a, 1, outputs);
        break;
      case Shape::OneSinkConcatOfOneValueTwice:
        state(f, f.add(layers::BlockAlignedConcat{{a, a}}, 8), 0, outputs, 8);
        break;
      case Shape::ThroughAState: {
        const Id prev_a = f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{0}}, 4);
        state(f, prev_a, 1, outputs);
        f.add(layers::TimestepSink{a, GirStatefulTensorTag{0}, {ActivationInitialValues::zeros(4)}}, 4);
        break;
      }
      case Shape::StateFirst: {
        std::vector<Id> ignored;
        state(f, a, 0, ignored);
        state(f, f.gir.graph.id_at(2), 1, outputs);
        break;
      }
      case Shape::ThreeSinksOneConcat: {
        const Id b = f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 4);
        const Id concat = f.add(layers::BlockAlignedConcat{{a, b}}, 8);
        for (std::uint64_t t = 0; t < 3; ++t) {
          outputs.push_back(f.add(layers::PreviousTimestep{1, GirStatefulTensorTag{t}}, 8));
          f.add(layers::TimestepSink{concat, GirStatefulTensorTag{t}, {ActivationInitialValues::zeros(8)}}, 8);
        }
        break;
      }
      case Shape::StateOfAConstant:
        state(f, f.add(layers::Constant{f.act(), {1, -2, 0, 3}}, 4), 0, outputs);
        break;
      case Shape::StateOfAConcatWithAConstant: {
        const Id k = f.add(layers::Constant{f.act(), {1, -2, 0, 3}}, 4);
        state(f, f.add(layers::BlockAlignedConcat{{a, k}}, 8), 0, outputs, 8);
        break;
      }
      case Shape::StateOfAConcatWithZeros:
        state(f, f.add(layers::BlockAlignedConcat{{a, f.add(layers::Zeros{4}, 4)}}, 8), 0, outputs, 8);
        break;
    }
    std::size_t n = 0;
    for (Id o : outputs) n += f.gir.graph[o].output_features.unwrap_activation().num_elements;
    f.output(outputs, n);
    Gir g = f.gir;
    insert_multiple_timestep_sinks_noops(g, f.block_size());
    EXPECT_GT(g.graph.generation, f.gir.graph.generation);
    EXPECT_EQ(noop_edges(g), c.want);
    test_support::expect_same_meaning(f.gir, g, f.config(), 4);
    // A copy's activation id comes right before that of a reader with one.
    for (std::size_t i = 0; i + 1 < g.graph.nodes.size(); ++i)
      if (g.graph.nodes[i].layer.kind() == LD::Noop)
        if (auto reader = g.graph.nodes[i + 1].layer.activation()) {
          EXPECT_EQ(g.graph.nodes[i].layer.activation()->value + 1, reader->value);
        }
  }
}

TEST(InsertMultipleTimestepSinksNoops, StateFeedingItselfThroughViewsIsRefused) {
  GirFixture f;
  const Id x = f.input(4);
  const GirStatefulTensorTag tag{0};
  const Id prev = f.add(layers::PreviousTimestep{1, tag}, 4);
  f.add(layers::TimestepSink{f.add(layers::RepeatBlock{prev}, 4), tag, {ActivationInitialValues::zeros(4)}}, 4);
  f.output({x}, 4);
  EXPECT_STOP(insert_multiple_timestep_sinks_noops(f.gir, f.block_size()),
              "feeds back into it through views and states only");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
