/*
 * Tests the batch-norm collapse on small networks built by hand. Each test builds a network with
 * an input, batch norms over vectors and linear layers, runs both rebuilds in driver order, then
 * checks the node kinds left, names, metadata or precisions, and that the result evaluates like
 * the original. Cases cover bitwise factors, folding with and without a bias, what blocks a fold,
 * non-finite scales, several users and extreme statistics.
 */
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_batchnorm.h"

#include <bit>
#include <cmath>
#include <limits>

#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
namespace cb = collapse_batchnorm;
using test_support::kE4M3;

// Both rebuilds, as the unweave driver runs them.
NNIR collapse(const NNIR& net, bool allow_mixed_precision_fusion = true) {
  // The fold must run first; replacing first would leave no BatchNorm to fold.
  return cb::replace_remaining(cb::fold_into_linears(net, allow_mixed_precision_fusion));
}

// Variances are drawn from [0.5, 2), so every scale is finite and a Bf16 batch norm built here
// folds unless a test alters it; a fixed seed makes the statistics repeatable.
BatchNorm batchnorm(Id input, std::size_t n, ActivationPrecision precision = kBf16, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(0.5f, 2.0f), any(-1.0f, 1.0f);
  std::vector<float> mean(n), variance(n), gamma(n), beta(n);
  for (std::size_t i = 0; i < n; ++i) {
    mean[i] = any(rng);
    variance[i] = pos(rng);
    gamma[i] = any(rng);
    beta[i] = any(rng);
  }
  return BatchNorm{Array::vector(mean),  Array::vector(variance), 1e-5f,    input,
                   Array::vector(gamma), Array::vector(beta),     precision};
}

// A batch norm over a vector; adding refuses one-axis batch norms, which
// only the unweave makes.
Id add_batchnorm(NNIR& net, BatchNorm bn, std::size_t n) { return raw(net, std::move(bn), {n}, "bn", cores({4})); }

// The linear gets core partition 1 and the batch norm 4, so tests can tell whose metadata a folded
// node kept.
Id add_linear(NNIR& net, Id input, std::size_t out, std::size_t in, WeightPrecision p = WeightPrecision::Bf16,
              bool bias = true, std::uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::optional<Array> b;
  if (bias) b = eval_test_support::random_array(rng, {out});
  return add(net, Linear{random_matrix(rng, out, in), p, std::move(b), input}, "lin", cores({1}));
}

// Three channels: an ordinary one, a zero variance with a negative-zero mean (epsilon 1e-3 gives s
// = 1 / sqrt(0.001) ≈ 31.6), and a zero gamma (s = 0, t = 5). The shift and scale are compared as
// bit patterns against the same steps done in floats.
TEST(CollapseBatchNorm, FactorsInSinglePrecisionOrder) {
  BatchNorm bn{Array::vector({0.3f, -0.0f, 1.0f}), Array::vector({0.7f, 0.0f, 2.0f}), 1e-3f, Id{},
               Array::vector({1.1f, 1.0f, 0.0f}),  Array::vector({-0.2f, 0.0f, 5.0f})};
  const cb::Affine a = cb::affine_of(bn);
  for (std::size_t i = 0; i < 3; ++i) {
    const float s = bn.gamma.data()[i] / std::sqrt(bn.variance.data()[i] + bn.epsilon);
    const float ms = bn.mean.data()[i] * s;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.scale[i]), std::bit_cast<std::uint32_t>(s)) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.shift[i]), std::bit_cast<std::uint32_t>(bn.beta.data()[i] - ms)) << i;
  }
}

// With 5 inputs and 3 outputs, the bias must have the output length 3 whether it started from the
// layer's bias or from zeros.
TEST(CollapseBatchNorm, FoldsIntoTheLinearItFeeds) {
  // Not square: the bias gets one element per output, also without a bias.
  for (const bool bias : {true, false}) {
    SCOPED_TRACE(bias);
    NNIR n;
    const Id nx = n.add_model_input("x", {5}, kBf16);
    output(n, {add_linear(n, add_batchnorm(n, batchnorm(nx, 5), 5), 3, 5, WeightPrecision::Bf16, bias)});
    const NNIR after = collapse(n);
    EXPECT_EQ(kinds(after), "Input 1, Linear 1, Output 1");
    const Node& l = fed(after);
    EXPECT_EQ(l.name, "lin");
    EXPECT_EQ(l.meta.core_partition, (std::vector<std::size_t>{1}));
    ASSERT_TRUE(l.layer.get_if<Linear>()->bias.has_value());
    EXPECT_EQ(l.layer.get_if<Linear>()->bias->shape(), Shape{3});
    expect_equivalent(n, after, 1e-5f);
  }
}

// The second batch norm feeds only an output, so it is replaced; its two constants are 4-element
// vectors named after it.
TEST(CollapseBatchNorm, BeforeAndAfterALinear) {
  NNIR net;
  const Id x = net.add_model_input("x", {6}, kBf16);
  const Id lin = add_linear(net, add_batchnorm(net, batchnorm(x, 6), 6), 4, 6);
  output(net, {add_batchnorm(net, batchnorm(lin, 4, kBf16, 7), 4)});
  const NNIR after = collapse(net);
  // The one before folds; the one after becomes a multiplication and an
  // addition of uncompacted constants.
  EXPECT_EQ(kinds(after), "Input 1, Linear 1, Constant 2, Pointwise 2, Output 1");
  for (auto [id, node] : after.graph.iter())
    if (const auto* c = node.layer.get_if<Constant>()) {
      EXPECT_EQ(c->data.shape(), Shape{4});
      EXPECT_EQ(node.name, "bn");
    }
  expect_equivalent(net, after, 1e-5f);
}

// A fold needs a Bf16 batch norm and weights that may change: Bf16 weights fold either way, E4M3
// weights only with mixed fusion, and an F32 batch norm never. The linear's weight precision is
// unchanged in every case.
TEST(CollapseBatchNorm, WhenItIsNotFolded) {
  struct Case {
    const char* name;
    ActivationPrecision bn_precision;
    WeightPrecision weights;
    bool allow_mixed_precision_fusion;
    bool folded;
  };
  const Case cases[] = {
      {"bf16 weights", kBf16, WeightPrecision::Bf16, false, true},
      {"e4m3 weights, mixed fusion allowed", kBf16, kE4M3, true, true},
      {"e4m3 weights, mixed fusion off", kBf16, kE4M3, false, false},
      {"single-precision batch norm", kF32, WeightPrecision::Bf16, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input("x", {4}, kBf16);
    output(net, {add_linear(net, add_batchnorm(net, batchnorm(x, 4, c.bn_precision), 4), 4, 4, c.weights)});
    const NNIR after = collapse(net, c.allow_mixed_precision_fusion);
    EXPECT_EQ(kinds(after),
              c.folded ? "Input 1, Linear 1, Output 1" : "Input 1, Constant 2, Pointwise 2, Linear 1, Output 1");
    EXPECT_EQ(fed(after).layer.get_if<Linear>()->weight_precision, c.weights);
    if (!c.folded)
      for (auto [id, node] : after.graph.iter())
        if (const auto* p = node.layer.get_if<Pointwise>()) {
          // When not folded, the replacing multiplication and addition keep the batch norm's
          // precision.
          EXPECT_EQ(p->op.activation_precision(), c.bn_precision);
        }
    expect_equivalent(net, after, 1e-5f);
  }
}

// A variance below -eps gives its channel a NaN scale: folded into the
// Linear's columns it would be a NaN in every row, so the batch norm stays a
// product and a sum of constants.
TEST(CollapseBatchNorm, AScaleThatIsNotFiniteIsNotFolded) {
  for (const float variance : {-1.0f, -0.25f, 1.0f}) {
    SCOPED_TRACE(variance);
    BatchNorm bn = batchnorm(Id{}, 4);
    // Only channel 2 changes; the others keep the seeded statistics.
    bn.variance.data_mut()[2] = variance;
    NNIR net;
    const Id x = net.add_model_input("x", {4}, kBf16);
    // The batch norm was built before the network existed, so its input is set once the input node
    // has an id.
    bn.input = x;
    output(net, {add_linear(net, add_batchnorm(net, bn, 4), 3, 4)});
    const NNIR after = collapse(net);
    EXPECT_EQ(kinds(after), variance > 0 ? "Input 1, Linear 1, Output 1"
                                         : "Input 1, Constant 2, Pointwise 2, Linear 1, Output 1");
    expect_equivalent(net, after, 1e-5f);
  }
}

// Each linear folds its own copy of the batch norm, which then has no users and is pruned.
TEST(CollapseBatchNorm, SeveralUsers) {
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  const Id bn = add_batchnorm(net, batchnorm(x, 4), 4);
  output(net, {add_linear(net, bn, 3, 4, WeightPrecision::Bf16, true, 5)});
  output(net, {add_linear(net, bn, 2, 4, WeightPrecision::Bf16, false, 6)});
  const NNIR both = collapse(net);
  EXPECT_EQ(kinds(both), "Input 1, Linear 2, Output 2");
  expect_equivalent(net, both, 1e-5f);

  // Another user keeps its value as a multiplication and an addition.
  output(net, {bn});
  // The output added at 325 keeps the batch norm alive, so after both linears fold it becomes
  // constants and pointwise ops, and the network has three outputs.
  const NNIR kept = collapse(net);
  EXPECT_EQ(kinds(kept), "Input 1, Constant 2, Pointwise 2, Linear 2, Output 3");
  expect_equivalent(net, kept, 1e-5f);
}

// Epsilon is 0 and the batch norm also feeds an output, so it always survives as constants and
// pointwise ops; the kinds are the same whether or not the linear folded, so only the values tell.
TEST(CollapseBatchNorm, AdversarialStatistics) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> mean, variance, gamma, beta;
  };
  const Case cases[] = {
      {"identity: unit variance, all-ones gamma, zero beta", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
      {"all-zeros gamma", {0.5f, -1, 2}, {1, 2, 3}, {0, 0, 0}, {1, 2, 3}},
      {"negative zeros", {-0.0f, -0.0f, 1}, {1, 1, 1}, {-0.0f, 1, 1}, {-0.0f, 0, 0}},
      {"infinite mean", {inf, 0, 0}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = net.add_model_input("x", {3}, kBf16);
    BatchNorm bn{Array::vector(c.mean),  Array::vector(c.variance), 0.0f, x,
                 Array::vector(c.gamma), Array::vector(c.beta),     kBf16};
    const Id b = add_batchnorm(net, bn, 3);
    output(net, {add_linear(net, b, 2, 3)});
    output(net, {b});
    const NNIR after = collapse(net);
    EXPECT_EQ(kinds(after), "Input 1, Constant 2, Pointwise 2, Linear 1, Output 2");
    // The replaced batch norm computes x·s + t with the same s and t, so it
    // agrees exactly with the fold's inputs; the fold agrees with the batch
    // norm as the evaluator computes it wherever the values are finite.
    expect_equivalent(net, after, 1e-5f);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
