/*
 * Runs fuse_noops on small graphs, each through fused, which also checks that the rebuilt graph
 * means the same as the original. A table of cases checks how many no-ops remain and the clamps
 * left on a chosen node kind. Further tests check how producer and no-op clamps merge, that users
 * of a removed no-op read the producer, that a moved clamp carries the no-op's user count, and
 * that an allocated graph is refused.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_noops.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;

// Leaves one bound of a NodeClamp open, as in {none, 1}.
constexpr std::optional<float> none = std::nullopt;

// The clamps of all nodes of one kind, in index order, for comparison with a case's expected list.
std::vector<NodeClamp> clamps_of(const Gir& g, LayerDiscriminants kind) {
  std::vector<NodeClamp> out;
  for (const Node& n : g.graph.nodes)
    if (n.layer.kind() == kind) out.push_back(n.clamp);
  return out;
}

// Runs the pass on a copy and checks that the meaning is kept.
Gir fused(const GirFixture& f) {
  Gir g = f.gir;
  fuse_noops(g);
  test_support::expect_same_meaning(f.gir, g, f.config());
  return g;
}

struct Case {
  const char* name;
  // Builds the network; the node kind whose clamps the test then reads.
  std::function<LayerDiscriminants(GirFixture&)> build;
  // The number of Noop nodes expected after the pass.
  std::size_t noops_left;
  std::vector<NodeClamp> clamps;  // of that kind, in index order, after the pass
};

// A no-op over the given inputs with its own clamp; four elements unless n is given.
Id noop(GirFixture& f, std::vector<Id> inputs, NodeClamp clamp, std::size_t n = 4) {
  return f.add(layers::Noop{std::move(inputs), f.act()}, n, clamp);
}
// A Pointwise reading x for both operands, used as a producer that can take a clamp.
Id exp2(GirFixture& f, Id x, NodeClamp clamp = {}) {
  return f.add(layers::Pointwise{{x, x}, PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::High), f.act()}, 4, clamp);
}

const Case kCases[] = {
    {"a Pointwise read only by the no-op takes its clamp",
     [](GirFixture& f) {
       const Id p = exp2(f, f.input(4));
       f.output({noop(f, {p}, {0, 6})}, 4);
       return LayerDiscriminants::Pointwise;
     },
     0, {{0, 6}}},
    {"a producer read twice keeps the no-op",
     [](GirFixture& f) {
       const Id p = exp2(f, f.input(4));
       // The output reads p as well as the no-op, giving p two users, so the no-op and its {0, 6}
       // clamp stay.
       f.output({noop(f, {p}, {0, 6}), p}, 8);
       return LayerDiscriminants::Noop;
     },
     1, {{0, 6}}},
    {"an ordering edge keeps the no-op",
     [](GirFixture& f) {
       const Id x = f.input(4);
       const Id p = exp2(f, x);
       // The inputs differ, so nothing is forwarded and the Pointwise keeps its empty clamp.
       f.output({noop(f, {p, x}, {0, 6})}, 4);
       return LayerDiscriminants::Pointwise;
     },
     1, {{}}},
    {"one value listed twice counts as one",
     [](GirFixture& f) {
       const Id p = exp2(f, f.input(4));
       f.output({noop(f, {p, p}, {none, 1})}, 4);
       return LayerDiscriminants::Pointwise;
     },
     0, {{none, 1}}},
    {"through a block-aligned concatenation to both products",
     [](GirFixture& f) {
       RandomValues v;
       const Id x = f.input(4);
       const Id a = f.mxv(x, v.matrix(4, 4));
       const Id b = f.mxv(x, v.matrix(4, 4));
       const Id cat = f.add(layers::BlockAlignedConcat{{a, b}}, 8);
       // Each product is the concatenation's only reader, so both receive the no-op's {-1, 1}.
       f.output({noop(f, {cat}, {-1, 1}, 8)}, 8);
       return LayerDiscriminants::MxV;
     },
     0, {{-1, 1}, {-1, 1}}},
    {"a repeated model input cannot clamp",
     [](GirFixture& f) {
       // The search passes through the RepeatBlock to the model input, which cannot take the
       // clamp, so the no-op stays.
       const Id r = f.add(layers::RepeatBlock{f.input(4)}, 8);
       f.output({noop(f, {r}, {0, 1}, 8)}, 8);
       return LayerDiscriminants::Noop;
     },
     1, {{0, 1}}},
    {"a product reading a Sum cannot clamp",
     [](GirFixture& f) {
       RandomValues v;
       const Id x = f.input(4);
       const Id s = f.add(layers::Sum{{f.mxv(x, v.matrix(4, 4))}, f.act(), {}, {}}, 4);
       f.output({noop(f, {f.mxv(s, v.matrix(4, 4))}, {0, 1})}, 4);
       return LayerDiscriminants::Noop;
     },
     1, {{0, 1}}},
    {"a chain of no-ops folds into the producer",
     [](GirFixture& f) {
       const Id p = exp2(f, f.input(4));
       // The inner no-op folds first and leaves p at {0, 10} with one user. The outer no-op then
       // reaches p and narrows it to {2, 10}.
       f.output({noop(f, {noop(f, {p}, {0, 10})}, {2, 12})}, 4);
       return LayerDiscriminants::Pointwise;
     },
     0, {{2, 10}}},
    {"a no-op without clamp is still removed",
     [](GirFixture& f) {
       // The empty clamp composes to nothing new, so p keeps {none, 3} and the no-op is still
       // dropped.
       const Id p = exp2(f, f.input(4), {none, 3});
       f.output({noop(f, {p}, {})}, 4);
       return LayerDiscriminants::Pointwise;
     },
     0, {{none, 3}}},
};

// The case name is attached to each expectation, so a failing row can be found.
TEST(FuseNoops, Cases) {
  for (const Case& c : kCases) {
    GirFixture f;
    const LayerDiscriminants kind = c.build(f);
    const Gir g = fused(f);
    EXPECT_EQ(clamps_of(g, LayerDiscriminants::Noop).size(), c.noops_left) << c.name;
    EXPECT_EQ(clamps_of(g, kind), c.clamps) << c.name;
  }
}

// Each row gives the producer's clamp, the no-op's clamp and the clamp expected on the producer.
// The expected values read as the producer's range clamped into the no-op's range: [2, 3] into [5,
// 9] gives [5, 5].
TEST(FuseNoops, ProducerClampMerges) {
  const struct {
    NodeClamp producer, noop, want;
  } cases[] = {
      {{2, 3}, {5, 9}, {5, 5}},
      {{7, 9}, {0, 4}, {4, 4}},
      {{0, 10}, {2, 12}, {2, 10}},
      {{}, {1, none}, {1, none}},
  };
  for (const auto& c : cases) {
    GirFixture f;
    const Id p = exp2(f, f.input(4), c.producer);
    f.output({noop(f, {p}, c.noop)}, 4);
    const Gir g = fused(f);
    EXPECT_EQ(clamps_of(g, LayerDiscriminants::Pointwise), std::vector<NodeClamp>{c.want})
        << c.producer.debug() << " then " << c.noop.debug();
  }
}

TEST(FuseNoops, UsersOfTheNoopReadTheProducer) {
  GirFixture f;
  const Id x = f.input(4);
  const Id p = exp2(f, x);
  const Id n = noop(f, {p}, {0, 6});
  const Id user = f.add(layers::Pointwise{{n, x}, PointwiseOp::Sub, f.act()}, 4);
  f.output({user}, 4);
  const Gir g = fused(f);
  // With the no-op gone, the Sub is the third node and its first input must be the producer
  // carrying {0, 6}.
  ASSERT_EQ(g.graph.nodes.size(), 4u);
  const auto* sub = g.graph.nodes[2].layer.get_if<layers::Pointwise>();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(g.graph[sub->inputs[0]].layer.kind(), LayerDiscriminants::Pointwise);
  EXPECT_EQ(g.graph[sub->inputs[0]].clamp, (NodeClamp{0, 6}));
}

// Once the clamp moved, the producer stands for the no-op's users: a second
// no-op on the first with two users of its own must not take its place.
TEST(FuseNoops, MovedClampTakesTheNoopsUserCount) {
  GirFixture f;
  const Id p = exp2(f, f.input(4));
  const Id first = noop(f, {p}, {0, 6});
  const Id second = noop(f, {first}, {1, none});
  // first has two users, second and the output. Once its clamp moves onto p, p takes that count,
  // so second finds p shared and must stay with {1, none}.
  f.output({second, first}, 8);
  const Gir g = fused(f);
  EXPECT_EQ(clamps_of(g, LayerDiscriminants::Pointwise), (std::vector<NodeClamp>{NodeClamp{0, 6}}));
  EXPECT_EQ(clamps_of(g, LayerDiscriminants::Noop), (std::vector<NodeClamp>{NodeClamp{1, none}}));
}

TEST(FuseNoops, RefusesAllocatedGraphs) {
  GirFixture f;
  const Id p = exp2(f, f.input(4));
  f.output({noop(f, {p}, {})}, 4);
  // Placing the producer on a compute core marks the graph as allocated, so the guard stops.
  f.gir.graph.index_mut(p).core = GirCore::compute(1);
  EXPECT_STOP(fuse_noops(f.gir), "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
