/*
 * Checks the compare-and-select sweep on small networks of four bf16 inputs of shape [4]. Each
 * test builds a WhereCmp pattern through Net, then runs one sweep or sweeps to a fixed point. It
 * checks the replacement's kind, op and inputs, the node kinds left after pruning, and that the
 * rewritten network computes the same outputs as the original. Expected inputs come from the
 * rewritten graph's own iter_inputs_model_order, so ins[0] to ins[3] stand for a, b, s and t
 * there, rather than the ids Net recorded.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/optimise_wherecmp.h"

#include <limits>

#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
using tir::PointwiseOp;
namespace ow = optimise_wherecmp;

// Sweeps until nothing changes; also the number of sweeps that changed.
std::pair<NNIR, std::size_t> to_fixed_point(const NNIR& net) {
  // The first sweep is counted only if a later loop pass shows it changed something. A network
  // needing no rewrite gives 0. The chain in the last test gives 2: two changing sweeps, then a
  // third that reports no change.
  auto [cur, changed] = ow::sweep(net);
  std::size_t sweeps = 0;
  while (changed) {
    ++sweeps;
    std::tie(cur, changed) = ow::sweep(cur);
  }
  return {std::move(cur), sweeps};
}

// Fixture with four bf16 model inputs of shape [4]: a and b are compared, and s and t are
// selected.
struct Net {
  NNIR net;
  Id a, b, s, t;
  Net() {
    a = net.add_model_input("a", {4}, kBf16);
    b = net.add_model_input("b", {4}, kBf16);
    s = net.add_model_input("s", {4}, kBf16);
    t = net.add_model_input("t", {4}, kBf16);
  }
  // One stored element spread over [4], so the sweep's every-element-is-zero check sees that
  // single value; zero(-0.0f) and zero(0.5f) drive the signed-zero and non-zero cases.
  Id zero(float v = 0.0f) { return constant(net, Array::vector({v}), {4}, "zero"); }
  // Every WhereCmp is named "where" and placed on core partition {3}, which MaximumAndMinimum
  // checks the replacement keeps.
  Id where(PointwiseOp op, Id cl, Id cr, Id il, Id ir) {
    return add(net, WhereCmp{op, {cl, cr, il, ir}}, "where", cores({3}));
  }
};

TEST(OptimiseWhereCmp, MaximumAndMinimum) {
  for (const auto p : {kBf16, kF32}) {
    Net n;
    // Selecting the compared pair in order, a >= b ? a : b, is max(a, b).
    output(n.net, {n.where(PointwiseOp::sub(p), n.a, n.b, n.a, n.b)});
    // Selecting it crossed, a >= b ? b : a, is min. The Pointwise inputs follow select order, so b
    // comes first.
    output(n.net, {n.where(PointwiseOp::sub(p), n.a, n.b, n.b, n.a)});
    // With all four ids equal, the in-order pattern is tested first, giving max(a, a).
    output(n.net, {n.where(PointwiseOp::sub(p), n.a, n.a, n.a, n.a)});
    // A single sweep replaces all three outputs' WhereCmps.
    const auto [after, changed] = ow::sweep(n.net);
    EXPECT_TRUE(changed);
    const auto ins = after.graph.iter_inputs_model_order();
    const Pointwise* max = fed(after, 0).layer.get_if<Pointwise>();
    const Pointwise* min = fed(after, 1).layer.get_if<Pointwise>();
    const Pointwise* same = fed(after, 2).layer.get_if<Pointwise>();
    ASSERT_TRUE(max && min && same);
    EXPECT_EQ(max->op, PointwiseOp::max(p));
    EXPECT_EQ(max->inputs, (std::array<Id, 2>{ins[0], ins[1]}));
    EXPECT_EQ(min->op, PointwiseOp::min(p));
    EXPECT_EQ(min->inputs, (std::array<Id, 2>{ins[1], ins[0]}));
    EXPECT_EQ(same->op, PointwiseOp::max(p));
    EXPECT_EQ(fed(after, 0).name, "where");
    EXPECT_EQ(fed(after, 0).meta.core_partition, (std::vector<std::size_t>{3}));
    expect_equivalent(n.net, after);
  }
}

// Only a subtraction moves into the comparison: the select takes its left
// input where the operands are equal, which means "q >= 0" for q = u - v
// alone.
TEST(OptimiseWhereCmp, SubtractionComparedWithZero) {
  // An empty folded means the sweep must leave the network exactly as it was.
  struct Case {
    const char* name;
    PointwiseOp where_op;
    PointwiseOp q;
    bool zero_on_right;
    float zero_value;
    std::optional<PointwiseOp> folded;  // the new WhereCmp's op
  };
  // The precision rows show the folded subtraction is F32 when either the comparison or the
  // subtraction is F32, and bf16 otherwise. The rejected rows cover other Pointwise kinds, a
  // non-zero constant, and a WhereCmp whose op is not a subtraction, which the sweep copies
  // unchanged.
  const Case cases[] = {
      {"sub >= 0", PointwiseOp::sub(kBf16), PointwiseOp::sub(kBf16), true, 0.0f, PointwiseOp::sub(kBf16)},
      {"bf16 sub, f32 comparison", PointwiseOp::sub(kF32), PointwiseOp::sub(kBf16), true, 0.0f, PointwiseOp::sub(kF32)},
      {"f32 sub, bf16 comparison", PointwiseOp::sub(kBf16), PointwiseOp::sub(kF32), true, 0.0f, PointwiseOp::sub(kF32)},
      {"-0.0 is zero", PointwiseOp::sub(kBf16), PointwiseOp::sub(kBf16), true, -0.0f, PointwiseOp::sub(kBf16)},
      {"0 >= sub", PointwiseOp::sub(kBf16), PointwiseOp::sub(kBf16), false, 0.0f, PointwiseOp::sub(kBf16)},
      {"0 >= sub, f32 comparison", PointwiseOp::sub(kF32), PointwiseOp::sub(kBf16), false, 0.0f, PointwiseOp::sub(kF32)},
      {"add >= 0: u + u < 0 for u < 0", PointwiseOp::sub(kBf16), PointwiseOp::add(kBf16), true, 0.0f, std::nullopt},
      {"0 >= add", PointwiseOp::sub(kBf16), PointwiseOp::add(kBf16), false, 0.0f, std::nullopt},
      {"mul >= 0: -0.0 has its sign bit", PointwiseOp::sub(kF32), PointwiseOp::mul(kBf16), true, 0.0f, std::nullopt},
      {"max >= 0", PointwiseOp::sub(kBf16), PointwiseOp::max(kBf16), true, 0.0f, std::nullopt},
      {"min >= 0", PointwiseOp::sub(kBf16), PointwiseOp::min(kBf16), false, 0.0f, std::nullopt},
      {"div >= 0", PointwiseOp::sub(kBf16), PointwiseOp::div(), true, 0.0f, std::nullopt},
      {"tanh >= 0: no comparison flags", PointwiseOp::sub(kBf16), PointwiseOp::tanh(), true, 0.0f, std::nullopt},
      {"gelu >= 0", PointwiseOp::sub(kBf16), PointwiseOp::gelu(true), true, 0.0f, std::nullopt},
      {"non-zero constant", PointwiseOp::sub(kBf16), PointwiseOp::sub(kBf16), true, 0.5f, std::nullopt},
      {"a WhereCmp that does not subtract", PointwiseOp::add(kBf16), PointwiseOp::sub(kBf16), true, 0.0f, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    const Id q = add(n.net, Pointwise{c.q, {n.a, n.b}});
    const Id z = n.zero(c.zero_value);
    output(n.net, {c.zero_on_right ? n.where(c.where_op, q, z, n.s, n.t) : n.where(c.where_op, z, q, n.s, n.t)});
    const auto [after, changed] = ow::sweep(n.net);
    EXPECT_EQ(changed, c.folded.has_value());
    const auto* w = fed(after).layer.get_if<WhereCmp>();
    ASSERT_NE(w, nullptr);
    const auto ins = after.graph.iter_inputs_model_order();
    if (c.folded) {
      EXPECT_EQ(w->op, *c.folded);
      // Zero on the left compares the operands the other way round; the
      // selected inputs stay.
      EXPECT_EQ(w->inputs, (std::array<Id, 4>{c.zero_on_right ? ins[0] : ins[1], c.zero_on_right ? ins[1] : ins[0],
                                              ins[2], ins[3]}));
      // Once folded, the subtraction and the zero constant have no users left and are pruned.
      EXPECT_EQ(kinds(after), "Input 4, WhereCmp 1, Output 1");
    } else {
      // An unfolded network must print identically, not merely compute the same.
      EXPECT_EQ(text(after), text(n.net));
    }
    expect_equivalent(n.net, after);
  }
}

TEST(OptimiseWhereCmp, TiesAndSignedZerosSelectAsBefore) {
  for (const bool zero_on_right : {true, false}) {
    SCOPED_TRACE(zero_on_right ? "sub >= 0" : "0 >= sub");
    Net n;
    const Id q = add(n.net, Pointwise{PointwiseOp::sub(kBf16), {n.a, n.b}});
    output(n.net, {zero_on_right ? n.where(PointwiseOp::sub(kBf16), q, n.zero(-0.0f), n.s, n.t)
                                 : n.where(PointwiseOp::sub(kBf16), n.zero(), q, n.s, n.t)});
    const auto [after, changed] = ow::sweep(n.net);
    ASSERT_TRUE(changed);
    // With zero on the right, q = a - b is {0, 0, -0, 1}, and q - (-0) is never negative, so every
    // element takes s = 5. The folded a >= b ties in the first three elements (1 = 1, 0 = -0, -0 =
    // 0) and has 3 > 2 in the last. With zero on the left, 0 - q and the folded b - a = 2 - 3 are
    // both negative only in the last element, which takes t = 7.
    const Array a = Array::vector({1, 0, -0.0f, 3}), b = Array::vector({1, -0.0f, 0, 2});
    const Array s = Array::vector({5, 5, 5, 5}), t = Array::vector({7, 7, 7, 7});
    const Array expected = zero_on_right ? Array::vector({5, 5, 5, 5}) : Array::vector({5, 5, 5, 7});
    EXPECT_EQ(outputs_of(n.net, {a, b, s, t})[0], expected);
    EXPECT_EQ(outputs_of(after, {a, b, s, t})[0], expected);
  }
}

// A comparison with NaN is false: those elements take the right input.
TEST(OptimiseWhereCmp, ComparisonsWithNaNConstantsSelectTheRightInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Array data;  // the constant, spread over [4]
    bool on_right;
    const char* kinds;
  };
  // An all-NaN constant, whether one element spread over [4] or four stored NaNs, turns the output
  // into the right input t with no WhereCmp left. A partial one leaves three constants (cleared,
  // mask, zeros) and two WhereCmps.
  const Case cases[] = {
      {"x >= NaN", Array::vector({nan}), true, "Input 4, Output 1"},
      {"NaN >= x", Array::vector({nan}), false, "Input 4, Output 1"},
      {"every element NaN", Array::vector({nan, nan, nan, nan}), true, "Input 4, Output 1"},
      {"x >= some NaNs", Array::vector({nan, 0, 2, nan}), true, "Input 4, Constant 3, WhereCmp 2, Output 1"},
      {"some NaNs >= x", Array::vector({1, nan, -1, 0}), false, "Input 4, Constant 3, WhereCmp 2, Output 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net n;
    const Id k = constant(n.net, c.data, {4}, "k");
    output(n.net, {c.on_right ? n.where(PointwiseOp::sub(kBf16), n.a, k, n.s, n.t)
                              : n.where(PointwiseOp::sub(kBf16), k, n.a, n.s, n.t)});
    // Only the first sweep changes anything. The second sweep sees constants without NaNs, and a
    // mask compared with zeros is not a Pointwise, so nothing further folds.
    const auto [after, sweeps] = to_fixed_point(n.net);
    EXPECT_EQ(sweeps, 1u);
    EXPECT_EQ(kinds(after), c.kinds);
    expect_equivalent(n.net, after);
    // For "x >= some NaNs", a = {1, 0, -1, 2} against {NaN, 0, 2, NaN} gives {7, 5, 7, 7}. The NaN
    // differences compare false, 0 - 0 = 0 selects s, and -1 - 2 < 0 selects t.
    const Array a = Array::vector({1, 0, -1, 2}), s = Array::vector({5, 5, 5, 5}), t = Array::vector({7, 7, 7, 7});
    const Array full = c.data.broadcast_to({4});
    std::vector<float> expected;
    for (std::size_t i = 0; i < 4; ++i) {
      const float l = c.on_right ? a.data()[i] : full.data()[i], r = c.on_right ? full.data()[i] : a.data()[i];
      expected.push_back(l - r >= 0.0f ? 5.0f : 7.0f);
    }
    // Input b is never read by these networks, so a is passed in its place.
    EXPECT_EQ(outputs_of(after, {a, a, s, t})[0], Array::vector(expected));
  }
}

TEST(OptimiseWhereCmp, OtherUsersKeepTheOperandsAndChainsFoldOneLinkPerSweep) {
  {
    Net n;
    const Id q = add(n.net, Pointwise{PointwiseOp::sub(kBf16), {n.a, n.b}});
    const Id z = n.zero();
    output(n.net, {n.where(PointwiseOp::sub(kBf16), q, z, n.s, n.t)});
    // The sub q also feeds an output and z feeds an add, so both survive the fold: the pruned
    // graph keeps the sub and the add (Pointwise 2) and the zero constant.
    output(n.net, {q});
    output(n.net, {add(n.net, Pointwise{PointwiseOp::add(kBf16), {z, n.a}})});
    const auto [after, changed] = ow::sweep(n.net);
    EXPECT_TRUE(changed);
    EXPECT_EQ(kinds(after), "Input 4, Pointwise 2, Constant 1, WhereCmp 1, Output 3");
    expect_equivalent(n.net, after);
  }
  {
    // where(sub(sub(a, b), z) >= z): two sweeps fold it, the third changes
    // nothing.
    Net n;
    const Id z = n.zero();
    const Id m = add(n.net, Pointwise{PointwiseOp::sub(kBf16), {n.a, n.b}});
    // The first sweep folds d >= z into m >= z, with u = m and v = z. The second sweep folds that
    // into a >= b, since m is a subtraction and z a zero constant on the right.
    const Id d = add(n.net, Pointwise{PointwiseOp::sub(kBf16), {m, z}});
    output(n.net, {n.where(PointwiseOp::sub(kBf16), d, z, n.s, n.t)});
    const auto [after, sweeps] = to_fixed_point(n.net);
    EXPECT_EQ(sweeps, 2u);
    const auto ins = after.graph.iter_inputs_model_order();
    EXPECT_EQ(fed(after).layer.get_if<WhereCmp>()->inputs, (std::array<Id, 4>{ins[0], ins[1], ins[2], ins[3]}));
    EXPECT_EQ(kinds(after), "Input 4, WhereCmp 1, Output 1");
    expect_equivalent(n.net, after);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
