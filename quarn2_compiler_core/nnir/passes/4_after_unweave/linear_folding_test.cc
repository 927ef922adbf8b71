#include "quarn2_compiler_core/nnir/passes/4_after_unweave/linear_folding.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include <tbb/global_control.h>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/e4m3.h"
#include "quarn2_compiler_core/nnir/model/equivalence_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_batchnorm.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_linear_weighted_sums.h"
#include "quarn2_compiler_core/nnir/passes/4_after_unweave/collapse_sequential_linears.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace equivalence_test_support;
using namespace layers;
using test_support::kE4M3;
using tir::PointwiseOp;

// The value the weight store keeps for an E4M3 weight: the nearest E4M3
// value, saturated at the largest.
float stored_e4m3(float w) {
  const auto code = hw::vm::bit_accurate::e4m3::E4M3::from_f32(w);
  if (!code) ADD_FAILURE() << code.error().message();
  return code ? code->to_f32().value_or(0.0f) : 0.0f;
}

// The network as the bit-accurate machine computes it: every E4M3 layer with
// the weights the store keeps.
NNIR as_stored(NNIR net) {
  for (Node& node : net.graph.nodes)
    if (auto* l = node.layer.get_if<Linear>(); l && l->weight_precision == kE4M3)
      l->weight = l->weight->map(stored_e4m3);
  return net;
}

// E4M3 weights of powers of two at most 4, so that the scales of the cases
// below give folded weights E4M3 holds exactly. Row 0 and column 0 hold 4.
Array e4m3_weights(float factor = 1.0f) {
  return Array({3, 4}, {4, 1, -2, 0.5f, -2, 2, 1, -0.25f, 1, 1, -4, 2}).map([&](float w) { return w * factor; });
}

// One factor per element, `s` the first: it scales row 0 or column 0.
Array factors(std::size_t n, float s) {
  const float all[] = {s, 0.5f, 2.0f, 1.0f};
  return Array::vector(std::vector<float>(all, all + n));
}

Id e4m3_linear(NNIR& net, Id in, Array w = e4m3_weights()) {
  return add(net, Linear{std::move(w), kE4M3, Array::vector({0.5f, -1.0f, 0.25f}), in}, "lin");
}

// x [4] → `before` → E4M3 Linear [3 × 4] → `after` → output.
NNIR around_linear(const std::function<Id(NNIR&, Id)>& before, const std::function<Id(NNIR&, Id)>& after) {
  NNIR net;
  const Id x = net.add_model_input("x", {4}, kBf16);
  output(net, {after(net, e4m3_linear(net, before(net, x)))});
  return net;
}

Id same(NNIR&, Id in) { return in; }

Id times(NNIR& net, Id in, Array c) {
  const std::size_t n = c.size();
  const Id constant = raw(net, Constant{std::move(c), {n}}, {n}, "c");
  return add(net, Pointwise{PointwiseOp::mul(kBf16), {in, constant}}, "mul");
}

// Every fold that scales E4M3 weights by a constant: the scale `s` takes
// the largest folded weight to 4 |s|, and the fold happens only when that is
// within E4M3's range. Beyond it the stored weight would saturate: the
// stored networks then differ, which the meaning check below sees.
TEST(LinearFolding, E4M3WeightsFoldOnlyWhileE4M3HoldsThem) {
  struct Site {
    const char* name;
    std::function<NNIR(float)> build;
    std::function<NNIR(const NNIR&)> fold;
  };
  const auto pointwise_step = [](const NNIR& n) { return n.collapse_pointwise_linear_inputs_step(true).first; };
  const Site sites[] = {
      {"x * c -> Linear",
       [](float s) { return around_linear([&](NNIR& n, Id in) { return times(n, in, factors(4, s)); }, same); },
       pointwise_step},
      {"Linear * c",
       [](float s) { return around_linear(same, [&](NNIR& n, Id in) { return times(n, in, factors(3, s)); }); },
       pointwise_step},
      {"BatchNorm -> Linear",
       [](float s) {
         return around_linear(
             [&](NNIR& n, Id in) {
               // Variance 1 and no epsilon: the scales are exactly gamma.
               BatchNorm bn{Array::full({4}, 0.25f), Array::full({4}, 1.0f), 0.0f, in, factors(4, s),
                            Array::full({4}, 0.5f)};
               return raw(n, std::move(bn), {4}, "bn");
             },
             same);
       },
       [](const NNIR& n) { return collapse_batchnorm::fold_into_linears(n, true); }},
      {"a x + b -> Linear",
       [](float s) {
         return around_linear([&](NNIR& n, Id in) { return add(n, WeightedSum{Array::vector({s}), 0.5f, {in}}); },
                              same);
       },
       [](const NNIR& n) { return collapse_linear_weighted_sums::run(n, true); }},
      {"a Linear + b",
       [](float s) {
         return around_linear(same,
                              [&](NNIR& n, Id in) { return add(n, WeightedSum{Array::vector({s}), 0.5f, {in}}); });
       },
       [](const NNIR& n) { return collapse_linear_weighted_sums::run(n, true); }},
      {"E4M3 Linear -> E4M3 Linear",
       [](float s) {
         // (s / 2) I then 2 W: the product is s W.
         NNIR net;
         const Id x = net.add_model_input("x", {4}, kBf16);
         Array diagonal = Array::zeros({4, 4});
         for (std::size_t i = 0; i < 4; ++i) diagonal.at({i, i}) = s / 2;
         const Id first = add(net, Linear{std::move(diagonal), kE4M3, std::nullopt, x}, "first");
         output(net, {e4m3_linear(net, first, e4m3_weights(2.0f))});
         return net;
       },
       [](const NNIR& n) { return collapse_sequential_linears::run(n, 4, true); }},
  };
  const struct {
    float s;
    bool folds;
  } scales[] = {{8.0f, true}, {112.0f, true}, {-112.0f, true}, {116.0f, false}, {-128.0f, false}, {680.0f, false}};
  for (const Site& site : sites)
    for (const auto& scale : scales) {
      SCOPED_TRACE(fmt::format("{}, scale {}", site.name, scale.s));
      const NNIR before = site.build(scale.s);
      const NNIR after = site.fold(before);
      if (scale.folds) {
        EXPECT_EQ(kinds(after), "Input 1, Linear 1, Output 1");
        EXPECT_EQ(linear_fed(after).weight_precision, kE4M3);
      } else {
        EXPECT_EQ(kinds(after), kinds(before));
      }
      // Folded weights up to 448 against inputs scaled first: roundings of
      // single precision up to 448 · 2^-23 apart.
      expect_equivalent(as_stored(before), as_stored(after), 1e-3f);
    }
}

// The check on its own: bf16 weights hold any value, E4M3 ones stop at 448.
TEST(LinearFolding, PrecisionHoldsFoldedWeights) {
  const Array large = Array::vector({1.0f, -449.0f});
  const Array bounded = Array::vector({448.0f, -448.0f, 0x1p-12f});
  EXPECT_TRUE(linear_folding::precision_holds(large, WeightPrecision::Bf16));
  EXPECT_FALSE(linear_folding::precision_holds(large, kE4M3));
  EXPECT_TRUE(linear_folding::precision_holds(bounded, kE4M3));
}

// Matrices from one row to past the size that goes to the work pool, with
// row counts off the groups of rows summed together: every row's sum is the
// plain loop's, bit for bit, on any number of threads.
TEST(LinearFolding, MatVecSumsEachRowInColumnOrder) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  auto draw = [&](std::size_t count) {
    std::vector<float> v(count);
    for (float& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    return v;
  };
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 5}, {13, 7}, {1027, 1030}, {4101, 64}};
  for (const auto& [rows, cols] : shapes) {
    const Array w({rows, cols}, draw(rows * cols));
    const std::vector<float> v = draw(cols);
    std::vector<float> want(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      float acc = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) acc = acc + w.data()[i * cols + j] * v[j];
      want[i] = acc;
    }
    for (const std::size_t threads : {1, 4}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      const Array got = linear_folding::mat_vec(w, v);
      ASSERT_EQ(got.size(), rows);
      for (std::size_t i = 0; i < rows; ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got.data()[i]), std::bit_cast<std::uint32_t>(want[i]))
            << rows << " x " << cols << " on " << threads << " threads: row " << i;
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
