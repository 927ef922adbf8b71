// The algebraic clean-up passes as the unweave driver runs them on the
// unweaved network.
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using hw::config::HwConfig;
using hw::config::HwFeaturesStatic;

// Adds one for each node whose layer kind name equals `kind`, since the comparison is a bool that
// counts as 0 or 1.
std::size_t count(const NNIR& net, std::string_view kind) {
  std::size_t n = 0;
  for (const Node& node : net.graph.nodes) n += node.layer.kind_name() == kind;
  return n;
}

// Each entry is scale·((7·row + 3·col) mod 11) − 0.4, so the values are fixed, varied and partly
// negative. For example, with scale 0.1 entry [1, 2] is 0.1·(13 mod 11) − 0.4 = −0.2.
Array counting_matrix(std::size_t rows, std::size_t cols, float scale) {
  return Array::from_fn({rows, cols},
                        [&](const nd::Index& i) { return scale * float((i[0] * 7 + i[1] * 3) % 11) - 0.4f; });
}

// x [3, 8] → BatchNorm → Linear 4×8 → Linear 4×4 → where(y >= 0, y, 0·y).
NNIR batchnorm_mlp() {
  NNIR net;
  const Id x = net.add_model_input("x", {3, 8}, kBf16);
  std::vector<float> mean(8), variance(8), gamma(8), beta(8);
  // Each channel gets its own statistics, and the variance is at least 1, so the BatchNorm divisor
  // stays well away from zero.
  for (std::size_t i = 0; i < 8; ++i) {
    mean[i] = 0.1f * float(i);
    variance[i] = 1.0f + 0.2f * float(i);
    gamma[i] = 0.5f + 0.1f * float(i);
    beta[i] = -0.3f + 0.05f * float(i);
  }
  const Id bn = add(net, BatchNorm{Array::vector(mean), Array::vector(variance), 1e-5f, x, Array::vector(gamma),
                                   Array::vector(beta), kBf16});
  const Id l1 = add(net, Linear{counting_matrix(4, 8, 0.1f), WeightPrecision::Bf16, Array::vector({1, 2, 3, 4}), bn});
  const Id l2 = add(net, Linear{counting_matrix(4, 4, 0.2f), WeightPrecision::Bf16, std::nullopt, l1});
  // The zero is broadcast to [3, 4], the shape of the second Linear's output, so it can pair with
  // l2 in the comparison.
  const Id zero = constant(net, Array::scalar(0.0f), {3, 4});
  output(net, {add(net, WhereCmp{tir::PointwiseOp::sub(kBf16), {l2, zero, l2, zero}})});
  return net;
}

TEST(UnweaveCleanup, BatchNormAndLinearsFoldIntoOneLinearPerPosition) {
  const NNIR net = batchnorm_mlp();
  // A failed unweave prints its long-form error, so the assertion message explains why it failed.
  const base::Result<NNIR> out = net.unweave_optimised(HwConfig::ip_core(1, 16), {});
  ASSERT_TRUE(out.has_value()) << out.error().long_form();
  EXPECT_EQ(count(*out, "BatchNorm"), 0u);
  EXPECT_EQ(count(*out, "WhereCmp"), 0u);  // became a maximum
  // One Linear is expected for each of x's 3 rows. The 4×4 weight times the 4×8 weight, with the
  // BatchNorm folded in, gives the single 4×8 weight checked below.
  EXPECT_EQ(count(*out, "Linear"), 3u) << out->display();
  for (const Node& node : out->graph.nodes)
    if (const auto* l = node.layer.get_if<Linear>()) {
      EXPECT_EQ(l->weight.shape(), (Shape{4, 8}));
    }
  // The rewritten network must still compute what the original did.
  eval_test_support::expect_same_outputs(net, *net.data_dims_map(false), *out, 1);
}

TEST(UnweaveCleanup, DiagonalLinearsAreDecomposedOnlyWithThePointwiseUnit) {
  NNIR net;
  const Id x = net.add_model_input("x", {2, 8}, kBf16);
  Array diagonal = Array::zeros({8, 8});
  // The weight is zero off the diagonal, and its diagonal runs 0.5, 1.5, …, 7.5.
  for (std::size_t i = 0; i < 8; ++i) diagonal.at({i, i}) = 0.5f + float(i);
  output(net, {add(net, Linear{std::move(diagonal), WeightPrecision::Bf16, std::nullopt, x})});
  HwConfig with_pw = HwConfig::ip_core(1, 2);
  HwConfig without_pw = with_pw;
  // This copy lists only these three features and is the configuration without the pointwise unit;
  // everything else matches with_pw.
  without_pw.features = HwFeaturesStatic::from({"fp32pw", "slice", "dynweights"});
  const base::Result<NNIR> decomposed = net.unweave_optimised(with_pw, {});
  const base::Result<NNIR> kept = net.unweave_optimised(without_pw, {});
  ASSERT_TRUE(decomposed.has_value() && kept.has_value());
  // With the pointwise unit the diagonal product leaves no Linear. Without it, one Linear remains
  // for each of x's 2 rows.
  EXPECT_EQ(count(*decomposed, "Linear"), 0u) << decomposed->display();
  EXPECT_EQ(count(*kept, "Linear"), 2u) << kept->display();
  const DataDimsMap dims = *net.data_dims_map(false);
  // Both the decomposed and the kept forms must match the original network's outputs.
  eval_test_support::expect_same_outputs(net, dims, *decomposed, 1);
  eval_test_support::expect_same_outputs(net, dims, *kept, 1);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
