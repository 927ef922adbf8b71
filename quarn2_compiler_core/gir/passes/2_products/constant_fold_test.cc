/*
 * Tests for constant folding. Most tests build a GIR with GirFixture and fold it to the fixed
 * point through folded(). That helper also checks the result computes the same values over 4
 * timesteps, and the tests then inspect the pruned survivors by kind. Other tests drive
 * constant_fold_step round by round, check the order of float additions in a merged bias, check
 * the stop messages for Sums the pass cannot handle, and check that a graph without constants is
 * still rebuilt.
 */
#include "quarn2_compiler_core/gir/passes/2_products/constant_fold.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using LD = LayerDiscriminants;

// The live nodes of a kind, in index order, once the unread leftovers of the
// pass are pruned.
std::vector<Node> live_of_kind(Gir g, LD kind) {
  // g is a copy, so the caller's graph keeps its leftovers.
  g.prune();
  std::vector<Node> out;
  for (const Node& n : g.graph.nodes)
    if (n.layer.kind() == kind) out.push_back(n);
  return out;
}

// Folds to the fixed point and checks the meaning over several timesteps;
// gives the result pruned.
Gir folded(const GirFixture& f) {
  Gir g = f.gir;
  constant_fold(g, f.config());
  test_support::expect_same_meaning(f.gir, g, f.config(), 4);
  g.prune();
  return g;
}

Id constant(GirFixture& f, std::vector<float> values, AF::Kind kind = AF::Kind::Half) {
  const std::size_t n = values.size();
  return f.add(layers::Constant{f.act(), std::move(values)}, AF{kind, n});
}

TEST(ConstantFold, SliceOfAnUnsharedConstantBecomesItsValues) {
  GirFixture f;
  const Id x = f.input(2);
  const Id c = constant(f, {1, 2, 3, 4});
  // slice(1, 3) of {1, 2, 3, 4} is {2, 3}, and the clamp's maximum of 2.5 turns it into {2, 2.5}.
  const Id s = f.add(layers::Slice{c, SliceOrBroadcast::slice(1, 3), f.act()}, 2, NodeClamp{std::nullopt, 2.5f});
  const Id p = f.add(layers::Pointwise{{x, s}, PointwiseOp::Add, f.act()}, 2);
  f.output({p}, 2);
  const Gir g = folded(f);
  const auto constants = live_of_kind(g, LD::Constant);
  ASSERT_EQ(constants.size(), 1u);
  const Node& k = constants[0];
  EXPECT_EQ(k.layer.get_if<layers::Constant>()->values, (std::vector<float>{2, 2.5f})) << "clamped, then unclamped";
  EXPECT_TRUE(k.clamp.is_noop());
  EXPECT_EQ(k.core, GirCore::input());
  EXPECT_EQ(k.output_features, OutputFeatures(AF::half(2)));
  EXPECT_TRUE(live_of_kind(g, LD::Slice).empty());
}

// Whether a node reading only constants becomes a constant.
TEST(ConstantFold, WhichNodesFold) {
  enum class Shape { ConcatOfTwo, SingleToHalf, HalfToSingle, PointwiseSameInputTwice, SharedInput, NoopWithOrdering };
  const struct {
    Shape shape;
    bool folds;
  } cases[] = {
      {Shape::ConcatOfTwo, false},  // larger than its first input
      {Shape::SingleToHalf, true},  // half the memory
      {Shape::HalfToSingle, false},  // twice the memory
      {Shape::PointwiseSameInputTwice, true},  // one user, read twice
      {Shape::SharedInput, false},
      {Shape::NoopWithOrdering, true},
  };
  for (const auto& c : cases) {
    GirFixture f;
    const Id x = f.input(4);
    Id node;
    std::vector<Id> outputs;
    switch (c.shape) {
      case Shape::ConcatOfTwo: {
        const Id a = constant(f, {1, 2});
        const Id b = constant(f, {3, 4});
        node = f.add(layers::Concat{{a, b}, f.act(), {{0, 2}, {0, 2}}}, 4);
        break;
      }
      case Shape::SingleToHalf:
        node = f.add(layers::SingleToHalf{constant(f, {1, -2, 3, 5}, AF::Kind::Single), f.act()}, 4);
        break;
      case Shape::HalfToSingle:
        node = f.add(layers::HalfToSingle{constant(f, {1, -2, 3, 5}), f.act()}, AF::single(4));
        node = f.add(layers::SingleToHalf{node, f.act()}, 4);
        break;
      case Shape::PointwiseSameInputTwice: {
        const Id a = constant(f, {1, -2, 3, 5});
        node = f.add(layers::Pointwise{{a, a}, PointwiseOp::Mul, f.act()}, 4);
        break;
      }
      case Shape::SharedInput: {
        const Id a = constant(f, {1, -2, 3, 5});
        node = f.add(layers::Pointwise{{a, a}, PointwiseOp::Mul, f.act()}, 4);
        outputs.push_back(f.add(layers::Pointwise{{x, a}, PointwiseOp::Add, f.act()}, 4));
        break;
      }
      case Shape::NoopWithOrdering:
        node = f.add(layers::Noop{{constant(f, {1, -2, 3, 5}), x}, f.act()}, 4);
        break;
    }
    // Every case's node is read by an add with x, which never folds.
    outputs.push_back(f.add(layers::Pointwise{{x, node}, PointwiseOp::Add, f.act()}, 4));
    f.output(outputs, 4 * outputs.size());
    const Gir g = folded(f);
    // The Pointwise adds reading x never fold; what is left besides them shows
    // whether the node folded.
    std::size_t others = 0;
    Gir p = g;
    p.prune();
    for (const Node& n : p.graph.nodes) {
      const auto k = n.layer.kind();
      // Counts every node except constants, the input, the output and the adds whose first operand
      // is x (node 0).
      if (k != LD::Constant && k != LD::Input && k != LD::Output &&
          !(k == LD::Pointwise && n.layer.input_ids()[0] == p.graph.id_at(0)))
        ++others;
    }
    EXPECT_EQ(others == 0, c.folds) << static_cast<int>(c.shape);
  }
}

const layers::Sum& only_sum(const Gir& g) {
  // The reference returned stays valid only until the next call on the same thread, which
  // overwrites `sums`.
  static thread_local std::vector<Node> sums;
  sums = live_of_kind(g, LD::Sum);
  EXPECT_EQ(sums.size(), 1u);
  return *sums.at(0).layer.get_if<layers::Sum>();
}

std::vector<float> bias_values(const Gir& g, const layers::MxV& m) {
  if (!m.bias) return {};
  return g.biases.at(*m.bias).recover_bias().value().into_vec();
}

TEST(ConstantFold, ConstantFedProductUnderASumMovesIntoTheOtherProductsBias) {
  GirFixture f;
  RandomValues v;
  const Id x = f.input(3);
  const Id a = f.mxv(x, v.matrix(4, 3), f.bias({1, 2, 3, 4}));
  const Id k = constant(f, {0.5f, 0.25f});
  const Id b = f.mxv(k, v.matrix(4, 2), f.bias({-1, 0, 0, 0}));
  const Id sum = f.add(layers::Sum{{a, b}, f.act(), f.bias({10, 0, 0, 20}), std::nullopt}, 4);
  f.output({sum}, 4);

  Gir g = f.gir;
  // b reads a constant and the Sum has another full-weight product, so b is folded even though its
  // memory check is skipped.
  ASSERT_TRUE(constant_fold_step(g, f.config())) << "B becomes a constant";
  EXPECT_EQ(live_of_kind(g, LD::MxV).size(), 1u);
  // The second round moves the new constant into a's bias and drops the Sum's bias.
  ASSERT_TRUE(constant_fold_step(g, f.config())) << "the Sum absorbs it";
  EXPECT_FALSE(constant_fold_step(g, f.config()));
  test_support::expect_same_meaning(f.gir, g, f.config());
  g.prune();

  const layers::Sum& s = only_sum(g);
  EXPECT_FALSE(s.bias);
  ASSERT_EQ(s.inputs.size(), 1u);
  const auto products = live_of_kind(g, LD::MxV);
  ASSERT_EQ(products.size(), 1u);
  // (Sum's bias + A's bias) + B's output.
  const nd::Array<float> wb =
      f.gir.weights.at(f.gir.graph[b].layer.get_if<layers::MxV>()->weights.id).as_static()->padded_array();
  // The Sum's bias {10, 0, 0, 20} plus a's bias {1, 2, 3, 4}.
  std::vector<float> want{11, 2, 3, 24};
  // Adds b's output at k = {0.5, 0.25}, plus b's own bias, which is -1 in row 0 only.
  for (std::size_t r = 0; r < 4; ++r) want[r] = want[r] + (wb.at({r, 0}) * 0.5f + wb.at({r, 1}) * 0.25f + -float(r == 0));
  const auto got = bias_values(g, *products[0].layer.get_if<layers::MxV>());
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t r = 0; r < 4; ++r) EXPECT_NEAR(got[r], want[r], 1e-5f) << r;
}

TEST(ConstantFold, SumConstantsMoveIntoTheFirstFullWeightProduct) {
  const struct {
    bool constant_first;
    bool product_reads_constant;
    std::vector<float> sum_bias;  // empty: none
    std::vector<float> mxv_bias;
    std::vector<float> want_bias;  // of the product after folding (k = 1, 2, 3, 4)
  } cases[] = {
      {true, false, {}, {}, {1, 2, 3, 4}},
      {false, false, {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}},  // all-zero biases count as none
      {false, false, {10, 0, 0, 0}, {0, 0, 0, 100}, {11, 2, 3, 104}},
      {false, true, {}, {}, {1, 2, 3, 4}},  // stays a product, reading its constant
  };
  for (const auto& c : cases) {
    GirFixture f;
    RandomValues v;
    const Id x = c.product_reads_constant ? constant(f, {0.5f, -1, 2}) : f.input(3);
    const Id y = f.input(1);
    std::optional<GirBiasId> mb, sb;
    if (!c.mxv_bias.empty()) mb = f.bias(c.mxv_bias);
    if (!c.sum_bias.empty()) sb = f.bias(c.sum_bias);
    const Id a = f.mxv(x, v.matrix(4, 3), mb);
    const Id k = constant(f, {1, 2, 3, 4});
    std::vector<Id> inputs = c.constant_first ? std::vector<Id>{k, a} : std::vector<Id>{a, k};
    const Id sum = f.add(layers::Sum{inputs, f.act(), sb, std::nullopt}, 4);
    const Id out = f.add(layers::Pointwise{{sum, f.add(layers::Slice{y, SliceOrBroadcast::broadcast_to_block(0), f.act()}, 4)},
                                           PointwiseOp::Add, f.act()},
                         4);
    f.output({out}, 4);
    const Gir g = folded(f);
    const layers::Sum& s = only_sum(g);
    EXPECT_FALSE(s.bias);
    ASSERT_EQ(s.inputs.size(), 1u);
    const auto products = live_of_kind(g, LD::MxV);
    ASSERT_EQ(products.size(), 1u) << "a product whose Sum has no other full-weight product stays";
    EXPECT_EQ(bias_values(g, *products[0].layer.get_if<layers::MxV>()), c.want_bias);
  }
}

// The Sum's and the product's biases are added first, then the constants:
// in f32, (1e8 + -1e8) + 1 is 1 where 1e8 + (-1e8 + 1) would be 0.
TEST(ConstantFold, BiasesAddBeforeTheConstants) {
  GirFixture f;
  RandomValues v;
  const Id a = f.mxv(f.input(3), v.matrix(4, 3), f.bias({-1e8f, -1e8f, -1e8f, -1e8f}));
  const Id k = constant(f, {1, 1, 1, 1});
  const Id sum = f.add(layers::Sum{{a, k}, f.act(), f.bias({1e8f, 1e8f, 1e8f, 1e8f}), std::nullopt}, 4);
  f.output({sum}, 4);
  Gir g = f.gir;
  constant_fold(g, f.config());
  // The new product comes right before the new Sum, which reads it last.
  const Node& s = g.graph.nodes.back().layer.kind() == LD::Output ? g.graph.nodes[g.graph.nodes.size() - 2]
                                                                  : g.graph.nodes.back();
  const auto& folded = *s.layer.get_if<layers::Sum>();
  const Node& m = g.graph[folded.inputs.back()];
  // The product's activation id is taken just before the Sum's, so they differ by 1.
  EXPECT_EQ(m.layer.activation()->value + 1, s.layer.activation()->value);
  // -1e8 + 1e8 gives 0 first, and then adding the constant gives 1 in every element.
  EXPECT_EQ(bias_values(g, *m.layer.get_if<layers::MxV>()), (std::vector<float>{1, 1, 1, 1}));
}

TEST(ConstantFold, BrokenSumsStop) {
  {
    GirFixture f;
    RandomValues v;
    const Id a = f.mxv(f.input(3), v.matrix(4, 3));
    const Id z = f.add(layers::Zeros{4}, 4);
    f.output({f.add(layers::Sum{{a, z}, f.act(), std::nullopt, std::nullopt}, 4)}, 4);
    // A Zeros input to a Sum is not accepted the way a Constant is.
    EXPECT_STOP(constant_fold(f.gir, f.config()), "internal compiler error: unexpected input to Sum: Zeros");
  }
  {
    GirFixture f;
    RandomValues v;
    const Id x = f.input(4);
    // A block-diagonal product is not full weight, so the Sum's constant has no bias to move into.
    const Id a = f.add(layers::MxV{mxv::MxVMode::block_diagonal(x), f.weight(v.matrix(4, 4)), std::nullopt, f.act()}, 4);
    const Id k = constant(f, {1, 2, 3, 4});
    f.output({f.add(layers::Sum{{a, k}, f.act(), std::nullopt, std::nullopt}, 4)}, 4);
    EXPECT_STOP(constant_fold(f.gir, f.config()),
                "unfoldable_mxvs check should not allow sum with constant input and no full weight input");
  }
}

TEST(ConstantFold, GraphWithoutConstantsIsRebuiltOnce) {
  GirFixture f;
  RandomValues v;
  const Id x = f.input(3);
  f.output({f.mxv(x, v.matrix(2, 3))}, 2);
  Gir g = f.gir;
  // Nothing folds, yet the graph is rebuilt: its generation grows while the node count stays the
  // same.
  EXPECT_FALSE(constant_fold_step(g, f.config()));
  EXPECT_GT(g.graph.generation, f.gir.graph.generation);
  EXPECT_EQ(g.graph.nodes.size(), f.gir.graph.nodes.size());
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
