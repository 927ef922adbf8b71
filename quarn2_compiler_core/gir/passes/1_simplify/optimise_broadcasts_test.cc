/*
 * Tests for the broadcast-absorbing rounds and the pointwise-through-repeat-block rewrite. Each
 * test builds a small GIR with GirFixture, runs the pass on a copy, and compares the copy against
 * the original. expect_same_meaning checks that both compute the same values, describe lists the
 * surviving nodes in order, and the round count shows how far a broadcast travelled. The
 * table-driven cases share one runner, while separate tests cover products, clamp composition and
 * the stop messages for a broadcast index past its input and for a non-activation input.
 */
#include "quarn2_compiler_core/gir/passes/1_simplify/optimise_broadcasts.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::optimise_broadcasts {
namespace {

using test_support::AF;
using test_support::describe;
using test_support::GirFixture;
using test_support::RandomValues;

constexpr std::optional<float> none = std::nullopt;
// The default operation for unary(); Exp2 takes one operand, so a broadcast under it may be
// absorbed.
const PointwiseOp kExp2 = PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::High);

// The pipeline's loop: rounds with a prune after each until one changes
// nothing. Returns the number of rounds run; the meaning is checked.
std::size_t push_up(const GirFixture& f, Gir& g) {
  // Counts every round, including the last one that changes nothing, so a single absorption gives
  // 2 and no absorption gives 1.
  std::size_t rounds = 0;
  bool changed = true;
  while (changed) {
    changed = push_broadcasts_up_step(g, f.block_size());
    // Pruning after each round removes the producers a round left without users before the next
    // round looks at who reads what.
    g.graph.prune();
    ++rounds;
  }
  // The rewritten graph must compute what the original did over 3 timesteps.
  test_support::expect_same_meaning(f.gir, g, f.config(), 3);
  return rounds;
}

// Builds a broadcast of element `index` of x, which outputs one block: with block size 4 that is
// a4h in bf16, or a2s in f32, where an element takes twice the room.
Id broadcast(GirFixture& f, Id x, std::size_t index, NodeClamp clamp = {}, AF::Kind kind = AF::Kind::Half) {
  const std::size_t e = kind == AF::Kind::Single ? f.block_size() / 2 : f.block_size();
  return f.add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(index), f.act()}, AF{kind, e}, clamp);
}
// Feeds x as both operands and keeps x's output features; with kExp2 this is a one-operand
// operation, so a broadcast under it can be absorbed.
Id unary(GirFixture& f, Id x, PointwiseOp op = kExp2, NodeClamp clamp = {}) {
  return f.add(layers::Pointwise{{x, x}, op, f.act()}, f.gir.graph[x].output_features, clamp);
}

// Block size 32 and a 32x64 product: broadcasting output element 5 should leave a product whose
// every row is row 5 of m and whose bias is bias[5] in every element.
TEST(PushBroadcastsUp, ProductComputesOnlyTheBroadcastRow) {
  GirFixture f(32);
  RandomValues v;
  const Id x = f.input(64);
  const nd::Array<float> m = v.matrix(32, 64).map([](float w) { return w / 8.0f; });
  std::vector<float> bias = v.vector(32);
  const Id p = f.mxv(x, m, f.bias(bias));
  f.output({broadcast(f, p, 5)}, 32);
  Gir g = f.gir;
  // One absorbing round plus one round that changes nothing.
  EXPECT_EQ(push_up(f, g), 2u);
  ASSERT_EQ(g.graph.nodes.size(), 3u) << "the old product is pruned";
  // After the prune the nodes are input, new product and output, so index 1 is the product.
  const Node& row = g.graph.nodes[1];
  const auto* l = row.layer.get_if<layers::MxV>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(row.output_features, OutputFeatures(AF::half(32)));
  const weights::Weights& w = *g.weights.at(l->weights.id).as_static();
  ASSERT_EQ(w.output_size, 32u);
  ASSERT_EQ(w.input_size, 64u);
  for (std::size_t r = 0; r < 32; ++r)
    for (std::size_t c = 0; c < 64; ++c) ASSERT_EQ(w.padded_at(r, c), m.at({5, c})) << r << ", " << c;
  auto recovered = g.bias(g.graph.id_at(1))->recover_bias();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(std::move(*recovered).into_vec(), std::vector<float>(32, bias[5]));
}

// Block size 4 and an 8-output product, i.e. two blocks, with biases that differ per block,
// contain a zero block or repeat one block. In f32 a block holds 2 elements, so index 7 lies in
// the last block.
TEST(PushBroadcastsUp, ProductsOfEveryBiasKindAndPrecision) {
  const struct {
    const char* name;
    AF::Kind kind;
    std::vector<float> bias;  // empty: no bias
    std::size_t index;
  } cases[] = {
      {"bf16, no bias", AF::Kind::Half, {}, 6},
      {"bf16, bias differing per block", AF::Kind::Half, {1, 2, 3, 4, 5, 6, 7, 8}, 6},
      {"bf16, a zero bias block", AF::Kind::Half, {0, 0, 0, 0, 5, 6, 7, 8}, 2},
      {"bf16, one repeated bias block", AF::Kind::Half, {1, 2, 3, 4, 1, 2, 3, 4}, 5},
      {"f32", AF::Kind::Single, {1, 2, 3, 4, 5, 6, 7, 8}, 7},
  };
  for (const auto& c : cases) {
    GirFixture f(4);
    RandomValues v;
    const Id x = f.input(6, c.kind);
    std::optional<GirBiasId> b;
    if (!c.bias.empty()) b = f.bias(c.bias);
    const Id p = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(v.matrix(8, 6)), b, f.act()},
                       AF{c.kind, 8});
    const Id bc = broadcast(f, p, c.index, {}, c.kind);
    // The output is as wide as the broadcast: 4 elements in bf16, 2 in f32.
    f.output({bc}, f.gir.graph[bc].output_features.unwrap_activation().num_elements);
    Gir g = f.gir;
    EXPECT_EQ(push_up(f, g), 2u) << c.name;
    EXPECT_EQ(g.graph.nodes.size(), 3u) << c.name;
  }
}

// The output also reads p, so p has two users and the broadcast stays. A single round changes
// nothing, and the graph is left as it was.
TEST(PushBroadcastsUp, ProducerWithAnotherUserStays) {
  GirFixture f(4);
  RandomValues v;
  const Id x = f.input(4);
  const Id p = f.mxv(x, v.matrix(4, 4));
  f.output({broadcast(f, p, 1), p}, 8);
  Gir g = f.gir;
  EXPECT_EQ(push_up(f, g), 1u);
  EXPECT_EQ(describe(g), describe(f.gir));
}

struct Case {
  const char* name;
  std::function<void(GirFixture&)> build;
  // For example, 2 means one absorbing round followed by one that changes nothing.
  std::size_t rounds;  // including the last, which changes nothing
  std::vector<std::string> want;
};

// In the wanted descriptions, "Broadcast i n" reads element i of node n, and the final suffix
// gives element count and precision.
const Case kCases[] = {
    {"a broadcast of a range slice reads the underlying element",
     [](GirFixture& f) {
       const Id x = f.input(24);
       const Id keep = f.add(layers::Slice{x, SliceOrBroadcast::slice(10, 20), f.act()}, 10);
       // The unary reader gives x a second user, so the broadcast moves into the slice (element 10
       // + 3 = 13) but stops at x.
       f.output({broadcast(f, keep, 3), unary(f, x)}, 28);
     },
     2, {"Input Slice { start: 0, end: 24 } a24h", "Broadcast 13 0 a4h", "PW Exp2(High) 0 0 a24h", "Output 1 2 a28h"}},
    {"a broadcast of a broadcast reads the same element",
     [](GirFixture& f) {
       const Id x = f.input(8);
       const Id seven = broadcast(f, x, 7);
       // The outer index 2 is discarded: every element of `seven` is x[7].
       f.output({broadcast(f, seven, 2), unary(f, x)}, 12);
     },
     2, {"Input Slice { start: 0, end: 8 } a8h", "Broadcast 7 0 a4h", "PW Exp2(High) 0 0 a8h", "Output 1 2 a12h"}},
    {"input, range slice, pointwise and broadcast fold in three rounds",
     [](GirFixture& f) {
       const Id x = f.input(16);
       const Id part = f.add(layers::Slice{x, SliceOrBroadcast::slice(4, 12), f.act()}, 8);
       // Element 5 of slice(4, 12) is x[9]. The broadcast moves into the pointwise, then the
       // slice, then the input, and a fourth round changes nothing.
       f.output({broadcast(f, unary(f, part), 5)}, 4);
     },
     4, {"Input BroadcastToBlock { index: 9 } a4h", "PW Exp2(High) 0 0 a4h", "Output 1 a4h"}},
    {"squaring under a broadcast, not a product of two values",
     [](GirFixture& f) {
       const Id x = f.input(8);
       const Id y = f.input(8);
       // x*y has two different operands, so its broadcast stays. y*y is a squaring and absorbs its
       // broadcast, leaving a pointwise on a broadcast of y[6].
       f.output({broadcast(f, f.add(layers::Pointwise{{x, y}, PointwiseOp::Mul, f.act()}, 8), 1),
                 broadcast(f, f.add(layers::Pointwise{{y, y}, PointwiseOp::Mul, f.act()}, 8), 6)},
                8);
     },
     // y has two readers, so its broadcast stops above it.
     2,
     {"Input Slice { start: 0, end: 8 } a8h", "Input Slice { start: 0, end: 8 } a8h", "PW Mul 0 1 a8h",
      "Broadcast 1 2 a4h", "Broadcast 6 1 a4h", "PW Mul 4 4 a4h", "Output 3 5 a8h"}},
    {"an f32 model input reads half a block",
     [](GirFixture& f) { f.output({broadcast(f, f.input(8, AF::Kind::Single), 5, {}, AF::Kind::Single)}, 2); },
     2, {"Input BroadcastToBlock { index: 5 } a2s", "Output 0 a2h"}},
    {"a clamped broadcast of a model input stays",
     [](GirFixture& f) { f.output({broadcast(f, f.input(8), 2, {0, 1})}, 4); },
     1, {"Input Slice { start: 0, end: 8 } a8h", "Broadcast 2 0 a4h [0, 1]", "Output 1 a4h"}},
    {"kinds that cannot take a broadcast keep it",
     [](GirFixture& f) {
       const Id x = f.input(4);
       // A Concat is not among the producers that absorb a broadcast.
       f.output({broadcast(f, f.add(layers::Concat{{x, x}, f.act(), {{0, 4}, {0, 4}}}, 8), 5)}, 4);
     },
     1, {"Input Slice { start: 0, end: 4 } a4h", "Concat 0 0 a8h", "Broadcast 5 1 a4h", "Output 2 a4h"}},
};

TEST(PushBroadcastsUp, Cases) {
  for (const Case& c : kCases) {
    GirFixture f(4);
    c.build(f);
    Gir g = f.gir;
    EXPECT_EQ(push_up(f, g), c.rounds) << c.name;
    EXPECT_EQ(describe(g), c.want) << c.name;
  }
}

// The broadcast's clamp [0, 1] composes with the producer's clamp, which applies first. For
// example, [2, 3] then [0, 1] pins every value to 1, giving {1, 1}, and [-1, 0.5] then [0, 1]
// gives [0, 0.5].
TEST(PushBroadcastsUp, ClampsCompose) {
  const struct {
    const char* kind;
    NodeClamp producer, want;
  } cases[] = {
      {"pointwise", {2, 3}, {1, 1}},
      {"pointwise", {-1, 0.5f}, {0, 0.5f}},
      {"pointwise", {}, {0, 1}},
      {"product", {2, 3}, {1, 1}},
      {"slice", {-1, 0.5f}, {0, 0.5f}},
  };
  for (const auto& c : cases) {
    GirFixture f(4);
    const Id x = f.input(8);
    Id producer;
    if (std::string_view(c.kind) == "pointwise") {
      producer = unary(f, x, kExp2, c.producer);
    } else if (std::string_view(c.kind) == "product") {
      producer = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(RandomValues().matrix(8, 8)), {},
                                   f.act()},
                       8, c.producer);
    } else {
      const Id keep = unary(f, x);  // keeps the slice's input from being absorbed too
      producer = f.add(layers::Slice{keep, SliceOrBroadcast::slice(0, 8), f.act()}, 8, c.producer);
      // Giving keep a second user stops absorption at the slice, so the slice is the node whose
      // clamp is checked.
      f.output({keep}, 8);
    }
    f.output({broadcast(f, producer, 3, {0, 1})}, 4);
    Gir g = f.gir;
    push_up(f, g);
    const Id out = *g.graph.outputs.rbegin();
    // The node the last output reads is the one that absorbed the broadcast and now carries the
    // composed clamp.
    const Node& last = g.graph[g.graph[out].input_ids()[0]];
    EXPECT_EQ(last.clamp, c.want) << c.kind << " " << c.producer.debug();
  }
}

TEST(PushBroadcastsUp, Failures) {
  {
    GirFixture f(4);
    const Id p = unary(f, f.input(8));
    // Index 8 is past the last element (7) of the 8-element input.
    f.output({broadcast(f, p, 8)}, 4);
    // Calls one round directly on f.gir, since the round stops before anything is built.
    EXPECT_STOP(push_broadcasts_up_step(f.gir, 4),
                "internal compiler error: BroadcastToBlock index is out of range of its input");
  }
  {
    GirFixture f(4);
    const Id x = f.input(4);
    f.gir.weights.id_to_weights.emplace(
        GirWeightId{50}, weights::WeightSlot::dynamic_weights({4, 4, 1, DynamicWeightOrder::RowWise}));
    const Id ww = f.add(layers::WeightWrite{{x}, {GirWeightId{50}}, DynamicWeightOrder::RowWise},
                        WeightOutputFeatures{{1, 4}});
    f.output({broadcast(f, ww, 0)}, 4);
    // A WeightWrite outputs weight features, which a broadcast cannot read.
    EXPECT_STOP(push_broadcasts_up_step(f.gir, 4), "internal compiler error: input to broadcast must be an activation");
  }
}

// Both operands of `both` repeat 4-element inputs to 12, so the add should run once on the two
// 4-element inputs and be repeated afterwards. `one` has only one repeated operand and must stay.
TEST(PushPointwiseThroughRepeatBlock, OperandsBothRepeated) {
  GirFixture f(4);
  const Id x = f.input(4);
  const Id y = f.input(4);
  const Id rx = f.add(layers::RepeatBlock{x}, 12);
  const Id ry = f.add(layers::RepeatBlock{y}, 12);
  f.gir.graph.index_mut(rx).meta.core_partition = std::vector<std::size_t>{0};
  f.gir.graph.index_mut(ry).meta.core_partition = std::vector<std::size_t>{1, 0};
  // The clamp [-1, 1] moves onto the inner 4-element add.
  const Id both = f.add(layers::Pointwise{{rx, ry}, PointwiseOp::Add, f.act()}, 12, {-1, 1});
  const Id one = f.add(layers::Pointwise{{rx, f.input(12)}, PointwiseOp::Add, f.act()}, 12);
  f.output({both, one}, 24);
  Gir g = f.gir;
  push_pointwise_through_repeat_block(g);
  g.graph.prune();
  test_support::expect_same_meaning(f.gir, g, f.config(), 2);
  EXPECT_EQ(describe(g), (std::vector<std::string>{
                             "Input Slice { start: 0, end: 4 } a4h",
                             "Input Slice { start: 0, end: 4 } a4h",
                             "RepeatBlock 0 a12h",
                             "PW Add 0 1 a4h [-1, 1]",
                             "RepeatBlock 3 a12h",
                             "Input Slice { start: 0, end: 12 } a12h",
                             "PW Add 2 5 a12h",
                             "Output 4 6 a24h",
                         }));
  // The new repeat block (node 4) gets the unneeded core, and its core partition merges the old
  // blocks' {0} and {1, 0} into {0, 1}.
  EXPECT_EQ(g.graph.nodes[4].core, GirCore::unneeded());
  EXPECT_EQ(g.graph.nodes[4].meta.core_partition, (std::vector<std::size_t>{0, 1}));
  // Once a node has a compute core, the graph counts as allocated and the rewrite must stop.
  EXPECT_STOP(([&] {
                g.graph.index_mut(g.graph.id_at(3)).core = GirCore::compute(0);
                push_pointwise_through_repeat_block(g);
              }()),
              "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::optimise_broadcasts
