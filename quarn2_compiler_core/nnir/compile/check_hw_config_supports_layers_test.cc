#include "quarn2_compiler_core/nnir/compile/check_hw_config_supports_layers.h"

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"

namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers {
namespace {

using hw::config::HwConfig;
using hw::config::HwFeatures;
using hw::config::HwFeaturesStatic;
using test_support::zeros;
using tir::PointwiseOp;
using test_support::kBf16;
const auto kF32 = ActivationPrecision::F32;

HwConfig config_with(std::initializer_list<std::string_view> features) {
  HwConfig c = HwConfig::ip_core(4, 16);
  c.features = HwFeaturesStatic::from(features);
  return c;
}

// A network of one input (4, 4) followed by the given layer over it.
NNIR one_layer(const std::function<Layer(Id)>& make) {
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {4, 4}, kBf16);
  auto r = net.add_layer(std::nullopt, make(x), {});
  if (!r) ADD_FAILURE() << r.error().message();
  return net;
}

Layer linear(Id x, WeightPrecision p) { return layers::Linear{zeros({4, 4}), p, {}, x}; }
Layer pointwise(Id x, PointwiseOp op) { return layers::Pointwise{op, {x, x}}; }

TEST(HwFeatureCheck, WhichFeaturesEachLayerNeeds) {
  struct Case {
    const char* name;
    std::function<Layer(Id)> layer;
    std::initializer_list<std::string_view> features;
    std::string expected;  // empty: supported; "fp8", "pw", ...: the refusal's kind
  };
  auto bf16_linear = [](Id x) { return linear(x, WeightPrecision::Bf16); };
  auto e4m3_linear = [](Id x) { return linear(x, WeightPrecision::E4M3); };
  auto e4m3_lstm = [](Id x) {
    layers::Lstm l{
        .weights_ih = zeros({16, 4}), .weights_hh = zeros({16, 4}), .weight_precision = WeightPrecision::E4M3};
    l.input = x;
    return l;
  };
  auto matmul = [](WeightPrecision p) { return [p](Id x) { return layers::MatMul{{x, x}, p}; }; };
  auto mxv = [](Id x) { return layers::MxV{{x, x}, std::nullopt, WeightPrecision::Bf16}; };
  auto tanh = [](Id x) { return pointwise(x, PointwiseOp::tanh()); };
  auto add = [](ActivationPrecision p) { return [p](Id x) { return pointwise(x, PointwiseOp::add(p)); }; };
  auto where = [](ActivationPrecision p) {
    return [p](Id x) { return layers::WhereCmp{PointwiseOp::sub(p), {x, x, x, x}}; };
  };
  auto batchnorm = [](ActivationPrecision p) {
    return [p](Id x) { return layers::BatchNorm{zeros({4}), zeros({4}), 1e-5f, x, zeros({4}), zeros({4}), p}; };
  };
  auto pool = [](ActivationPrecision p) { return [p](Id x) { return layers::MaxPool1d{x, 2, 1, 1, p}; }; };
  auto layernorm = [](Id x) { return layers::LayerNorm{{4}, std::nullopt, std::nullopt, 1e-5f, x}; };
  auto rmsnorm = [](Id x) { return layers::RMSNorm{{4}, std::nullopt, 1e-5f, x}; };
  auto clamp = [](Id x) { return layers::Clamp{0.0f, std::nullopt, x, kF32}; };
  const std::string fp8 = "FP8 weights (E4M3) not supported on ";
  const Case cases[] = {
      {"bf16 linear", bf16_linear, {}, ""},
      {"bf16 matmul", matmul(WeightPrecision::Bf16), {}, ""},
      {"bf16 mxv", mxv, {}, ""},
      {"bf16 where without pw",
       where(kBf16),
       {"fp32pw", "slice"},
       "WhereCmp layer (lowers to a pointwise compare and select) not supported on "},
      {"bf16 where", where(kBf16), {"pw"}, ""},
      {"bf16 batchnorm", batchnorm(kBf16), {}, ""},
      {"clamp in f32", clamp, {}, ""},
      {"e4m3 linear", e4m3_linear, {"pw", "fp32pw", "dynweights", "slice"}, fp8},
      {"e4m3 matmul", matmul(WeightPrecision::E4M3), {}, fp8},
      {"e4m3 lstm", e4m3_lstm, {}, fp8},
      {"e4m3 with fp8", e4m3_linear, {"fp8"}, ""},
      {"e4m3 lstm with fp8", e4m3_lstm, {"fp8"}, ""},
      {"tanh without pw", tanh, {"fp32pw"}, "Pointwise layer (op Tanh) not supported on "},
      {"tanh with pw", tanh, {"pw"}, ""},
      {"f32 add without pw",
       add(kF32),
       {"fp32pw"},
       "Pointwise layer (op Add { activation_precision: F32 }) not supported on "},
      {"f32 add without fp32pw",
       add(kF32),
       {"pw"},
       "HwConfig doesn't support pointwise Add in fp32 precision, HwConfig::features: [ pw ]"},
      {"f32 add", add(kF32), {"pw", "fp32pw"}, ""},
      {"bf16 add", add(kBf16), {"pw"}, ""},
      {"f32 where without fp32pw",
       where(kF32),
       {"pw"},
       "HwConfig doesn't support pointwise Sub in fp32 precision, HwConfig::features: [ pw ]"},
      {"f32 where without pw",
       where(kF32),
       {"fp32pw"},
       "WhereCmp layer (lowers to a pointwise compare and select) not supported on "},
      {"f32 where", where(kF32), {"pw", "fp32pw"}, ""},
      {"layernorm without pw",
       layernorm,
       {"fp32pw", "slice"},
       "LayerNorm layer (lowers to pointwise products and a reciprocal square root) not supported on "},
      {"rmsnorm without pw",
       rmsnorm,
       {},
       "RMSNorm layer (lowers to pointwise products and a reciprocal square root) not supported on "},
      {"layernorm", layernorm, {"pw"}, ""},
      {"rmsnorm", rmsnorm, {"pw"}, ""},
      {"f32 batchnorm",
       batchnorm(kF32),
       {"pw", "slice", "my_feature"},
       "HwConfig doesn't support pointwise Mul in fp32 precision, HwConfig::features: [ pw, slice, my_feature ]"},
      {"f32 batchnorm with fp32pw", batchnorm(kF32), {"fp32pw"}, ""},
      {"maxpool without pw", pool(kBf16), {"fp32pw"}, "MaxPool1d layer (lowers to pointwise Max) not supported on "},
      {"f32 maxpool",
       pool(kF32),
       {"pw"},
       "HwConfig doesn't support pointwise Max in fp32 precision, HwConfig::features: [ pw ]"},
      {"bf16 maxpool", pool(kBf16), {"pw"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HwConfig config = config_with(c.features);
    const NNIR net = one_layer(c.layer);
    auto r = check_hw_config_supports_layers_impl(net, config);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().report.message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().node, net.graph.id_at(1));
    const std::string& msg = r.error().report.message();
    if (c.expected.ends_with("on ")) {
      EXPECT_EQ(msg, c.expected + config.display());
    } else {
      EXPECT_EQ(msg, c.expected);
    }
  }
}

TEST(HwFeatureCheck, DynamicLinearNeedsDynWeights) {
  NNIR net;
  Id v = net.add_model_input(std::nullopt, {4}, kBf16);
  Id r = net.add_model_input(std::nullopt, {2, 4}, kBf16);
  ASSERT_TRUE(net.add_layer(std::nullopt, layers::DynamicLinear{{{v, v, r}}, true, std::nullopt}, {}));
  auto refused = check_hw_config_supports_layers_impl(net, config_with({"pw", "fp32pw", "fp8", "slice"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().report.message(),
            "model uses dynamic weights (DynamicLinear layer) but the target hardware does not support them (missing "
            "dynweights feature); HwConfig features: [ fp32pw, fp8, pw, slice ]");
  EXPECT_EQ(refused.error().node.index, 2u);
  EXPECT_TRUE(check_hw_config_supports_layers_impl(net, config_with({"dynweights"})));
}

TEST(HwFeatureCheck, FirstFailingNodeOnly) {
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {4, 4}, kBf16);
  Id t = *net.add_layer(std::nullopt, pointwise(x, PointwiseOp::tanh()), {});
  (void)*net.add_layer(std::nullopt, linear(t, WeightPrecision::E4M3), {});
  auto r = check_hw_config_supports_layers_impl(net, config_with({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().node, t);
  EXPECT_TRUE(r.error().report.message().starts_with("Pointwise layer (op Tanh)"));
  // With "pw" the linear further on is the first failure.
  auto later = check_hw_config_supports_layers_impl(net, config_with({"pw"}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().node.index, 2u);
}

TEST(HwFeatureCheck, FailureInsideScanBody) {
  NNIR inner;
  Id y = inner.add_model_input(std::nullopt, {4}, kBf16);
  Id e = *inner.add_layer("exp", pointwise(y, PointwiseOp::exp(kF32)), {});
  ASSERT_TRUE(inner.add_model_output(std::nullopt, {e}, 0, kBf16));
  NNIR body;
  Id x = body.add_model_input(std::nullopt, {10, 4}, kBf16);
  Id s = *body.add_layer(std::nullopt, layers::Scan{{x}, inner, {}, {0}, {0}}, {});
  Id si = *body.add_layer(std::nullopt, layers::ScanIndex{s, 0}, {});
  ASSERT_TRUE(body.add_model_output(std::nullopt, {si}, 0, kBf16));
  NNIR net;
  Id in = net.add_model_input(std::nullopt, {3, 10, 4}, kBf16);
  Id outer = *net.add_layer(std::nullopt, layers::Scan{{in}, body, {}, {0}, {0}}, {});

  auto r = check_hw_config_supports_layers_impl(net, config_with({"pw"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().node, outer);
  const std::vector<std::string> chain = r.error().report.chain();
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed inside Scan at node Id(1) : " + body.graph[s].display());
  EXPECT_EQ(chain[1],
            "failed inside Scan at node Id(1) : (exp) Pointwise(op: Exp { activation_precision: F32 }, inputs: (Id(0), "
            "Id(0))) - [4] ");
  EXPECT_EQ(chain[2], "HwConfig doesn't support pointwise Exp in fp32 precision, HwConfig::features: [ pw ]");
  EXPECT_TRUE(check_hw_config_supports_layers_impl(net, config_with({"pw", "fp32pw"})));
}

TEST(HwFeatureCheck, PointwiseRule) {
  const HwConfig none = config_with({});
  EXPECT_TRUE(hw_config_supports_pointwise_op(none, PointwiseOp::gelu(false)));
  EXPECT_TRUE(hw_config_supports_pointwise_op(none, PointwiseOp::exp2(kBf16)));
  auto r = hw_config_supports_pointwise_op(none, PointwiseOp::exp2(kF32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "HwConfig doesn't support pointwise Exp2 in fp32 precision, HwConfig::features: [  ]");
  EXPECT_TRUE(hw_config_supports_pointwise_op(config_with({"fp32pw"}), PointwiseOp::min(kF32)));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers
