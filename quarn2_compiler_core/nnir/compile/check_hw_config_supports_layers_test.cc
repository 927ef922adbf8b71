/*
 * Tests for two network checks: the hardware-feature check, which refuses the first node that the
 * target configuration cannot run, and the finite-parameter check, which refuses the first layer
 * whose weights or constant matrix operand hold NaN or infinity. Each test builds a small network
 * (usually one input followed by the layers under test, sometimes nested Scans), runs a check, and
 * compares the refused node and the exact report text. Most tests are tables of cases run in a
 * loop. Each case traced with SCOPED_TRACE so a failure names its case. Configurations come from
 * config_with, so a case's feature list is the whole feature set.
 */
#include "quarn2_compiler_core/nnir/compile/check_hw_config_supports_layers.h"

#include <cmath>
#include <functional>
#include <limits>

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
// The tests pair this with kBf16 to choose a precision, since a layer's need for "fp32pw" depends
// on it.
const auto kF32 = ActivationPrecision::F32;

// Starts from ip_core(4, 16) and replaces its features instead of adding to them, so a case with
// {} runs on a configuration with no features at all.
HwConfig config_with(std::initializer_list<std::string_view> features) {
  HwConfig c = HwConfig::ip_core(4, 16);
  c.features = HwFeaturesStatic::from(features);
  return c;
}

// A network of one input (4, 4) followed by the given layer over it.
NNIR one_layer(const std::function<Layer(Id)>& make) {
  // The input takes index 0 and the layer index 1, which is why the table test expects the refusal
  // at id_at(1).
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {4, 4}, kBf16);
  auto r = net.add_layer(std::nullopt, make(x), {});
  // A layer the graph rejects is recorded as a test failure, but the network is still returned so
  // the remaining cases run.
  if (!r) ADD_FAILURE() << r.error().message();
  return net;
}

// Zero [4, 4] weights and no bias: only the weight format matters to the feature check.
Layer linear(Id x, WeightPrecision p) { return layers::Linear{zeros({4, 4}), p, {}, x}; }
// The same node is fed to both inputs, which is enough for a binary op.
Layer pointwise(Id x, PointwiseOp op) { return layers::Pointwise{op, {x, x}}; }

TEST(HwFeatureCheck, WhichFeaturesEachLayerNeeds) {
  // A case names a layer builder, the exact feature list and the expected refusal text, or no text
  // if the layer must pass.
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
  // Returns a builder that captures the precision, so one table entry can name the format inline.
  auto matmul = [](WeightPrecision p) { return [p](Id x) { return layers::MatMul{{x, x}, p}; }; };
  auto mxv = [](Id x) { return layers::MxV{{x, x}, std::nullopt, WeightPrecision::Bf16}; };
  auto tanh = [](Id x) { return pointwise(x, PointwiseOp::tanh()); };
  auto add = [](ActivationPrecision p) { return [p](Id x) { return pointwise(x, PointwiseOp::add(p)); }; };
  auto where = [](ActivationPrecision p) {
    // WhereCmp carries Sub as its compare op, which is why the fp32 refusals below name Sub and
    // not WhereCmp.
    return [p](Id x) { return layers::WhereCmp{PointwiseOp::sub(p), {x, x, x, x}}; };
  };
  auto batchnorm = [](ActivationPrecision p) {
    // With kF32 the refusal names Mul, so the check looks at the op the batch norm carries for its
    // precision.
    return [p](Id x) { return layers::BatchNorm{zeros({4}), zeros({4}), 1e-5f, x, zeros({4}), zeros({4}), p}; };
  };
  // Kernel 2, stride 1, dilation 1, in precision p; in fp32 the refusal names Max.
  auto pool = [](ActivationPrecision p) { return [p](Id x) { return layers::MaxPool1d{x, 2, 1, 1, p}; }; };
  auto layernorm = [](Id x) { return layers::LayerNorm{{4}, std::nullopt, std::nullopt, 1e-5f, x}; };
  auto rmsnorm = [](Id x) { return layers::RMSNorm{{4}, std::nullopt, 1e-5f, x}; };
  // An f32 Clamp passes with no features at all, so needing "fp32pw" depends on the layer kind and
  // not only on its precision.
  auto clamp = [](Id x) { return layers::Clamp{0.0f, std::nullopt, x, kF32}; };
  // Refusals ending in "on " are completed with the configuration's display in the loop below.
  const std::string fp8 = "FP8 weights (E4M3) not supported on ";
  // The table shows the order in which reasons are chosen. Lacking "pw" gives the layer's own
  // message even when fp32 is also at stake (f32 add with only "fp32pw"). Having "pw" but lacking
  // "fp32pw" gives the pointwise-rule message. An E4M3 layer without "fp8" is refused for FP8 even
  // when every other feature is present.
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
    // The layer is at index 1, after the model input, so the refusal must name it.
    EXPECT_EQ(r.error().node, net.graph.id_at(1));
    const std::string& msg = r.error().report.message();
    // Layer-level messages end with the configuration's display, which depends on the whole
    // HwConfig. They are completed here. Pointwise-rule messages list only the features, in the
    // order given, and are compared whole.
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
  // The layer reads both inputs, so it is the third node and takes index 2, which the refusal must
  // name.
  ASSERT_TRUE(net.add_layer(std::nullopt, layers::DynamicLinear{{{v, v, r}}, true, std::nullopt}, {}));
  // Every feature but "dynweights", so the refusal can only be about dynamic weights.
  auto refused = check_hw_config_supports_layers_impl(net, config_with({"pw", "fp32pw", "fp8", "slice"}));
  ASSERT_FALSE(refused);
  // Unlike the pointwise-rule message, this one lists the features sorted, not in the order
  // config_with received them.
  EXPECT_EQ(refused.error().report.message(),
            "model uses dynamic weights (DynamicLinear layer) but the target hardware does not support them (missing "
            "dynweights feature); HwConfig features: [ fp32pw, fp8, pw, slice ]");
  EXPECT_EQ(refused.error().node.index, 2u);
  // "dynweights" alone is enough: a DynamicLinear needs neither "pw" nor "fp32pw" here.
  EXPECT_TRUE(check_hw_config_supports_layers_impl(net, config_with({"dynweights"})));
}

TEST(HwFeatureCheck, FirstFailingNodeOnly) {
  NNIR net;
  Id x = net.add_model_input(std::nullopt, {4, 4}, kBf16);
  // The tanh takes index 1 and the E4M3 linear fed by it takes index 2. With no features both are
  // unsupported.
  Id t = *net.add_layer(std::nullopt, pointwise(x, PointwiseOp::tanh()), {});
  (void)*net.add_layer(std::nullopt, linear(t, WeightPrecision::E4M3), {});
  auto r = check_hw_config_supports_layers_impl(net, config_with({}));
  ASSERT_FALSE(r);
  // Only the first node in index order is reported. The linear at index 2, though also
  // unsupported, does not appear.
  EXPECT_EQ(r.error().node, t);
  EXPECT_TRUE(r.error().report.message().starts_with("Pointwise layer (op Tanh)"));
  // With "pw" the linear further on is the first failure.
  auto later = check_hw_config_supports_layers_impl(net, config_with({"pw"}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().node.index, 2u);
}

// Three levels: net holds a Scan over body, and body holds a Scan over inner, whose fp32 Exp needs
// "fp32pw".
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
  // The refusal names the outermost Scan node, the one visible in the checked network, not the Exp
  // deep inside it.
  EXPECT_EQ(r.error().node, outer);
  const std::vector<std::string> chain = r.error().report.chain();
  // Each Scan level adds one frame showing the failing node of its body, so two nested Scans give
  // two frames above the pointwise reason.
  ASSERT_EQ(chain.size(), 3u);
  EXPECT_EQ(chain[0], "failed inside Scan at node Id(1) : " + body.graph[s].display());
  EXPECT_EQ(chain[1],
            "failed inside Scan at node Id(1) : (exp) Pointwise(op: Exp { activation_precision: F32 }, inputs: (Id(0), "
            "Id(0))) - [4] ");
  EXPECT_EQ(chain[2], "HwConfig doesn't support pointwise Exp in fp32 precision, HwConfig::features: [ pw ]");
  // With "fp32pw" added, the Exp passes and the whole nest is accepted.
  EXPECT_TRUE(check_hw_config_supports_layers_impl(net, config_with({"pw", "fp32pw"})));
}

// Every parameter of every layer kind that keeps weights, in either weight
// format: a NaN or an infinity in one element is refused, naming the layer
// and the parameter; the same layer with finite values passes.
TEST(ParameterCheck, NonFiniteParametersAreRefusedNamingTheLayer) {
  // Fills every parameter with 0.5, and element 1 of `bad` with `v`.
  struct Poison {
    // Name of the one parameter to poison. A name that matches no parameter leaves every array
    // finite.
    std::string bad;
    float v;
    Array operator()(const std::string& name, Shape shape) const {
      Array a = Array::full(std::move(shape), 0.5f);
      // Only flat element 1 is changed, so the check must inspect every element and not just the
      // first.
      if (name == bad) a.data_mut()[1] = v;
      return a;
    }
  };
  using Build = std::function<Id(NNIR&, Id, const Poison&)>;
  // Wraps a layer maker into a Build. If add_layer rejects the layer, it records the failure and
  // returns the input id, so the node comparison fails instead of the test crashing.
  const auto layer = [](const std::function<Layer(Id, const Poison&)>& make) -> Build {
    return [make](NNIR& net, Id x, const Poison& p) {
      auto id = net.add_layer(std::nullopt, make(x, p), {});
      if (!id) ADD_FAILURE() << id.error().message();
      return id.value_or(x);
    };
  };
  // Names the weight and the bias separately, so each can be poisoned on its own.
  const auto linear = [&](WeightPrecision f) {
    return layer([f](Id x, const Poison& p) { return layers::Linear{p("weight", {4, 4}), f, p("bias", {4}), x}; });
  };
  // Generic lambda shared by Lstm, StreamingLstm and LstmCell, which use the same four parameter
  // names.
  const auto lstm_weights = [](auto& l, const Poison& p) {
    l.weights_ih = p("weights_ih", {16, 4});
    l.weights_hh = p("weights_hh", {16, 4});
    l.bias_ih = p("bias_ih", {16});
    l.bias_hh = p("bias_hh", {16});
  };
  struct Case {
    const char* kind;
    Build build;
    std::vector<std::string> parameters;
  };
  const Case cases[] = {
      {"Linear", linear(WeightPrecision::Bf16), {"weight", "bias"}},
      {"E4M3 Linear", linear(WeightPrecision::E4M3), {"weight", "bias"}},
      {"Conv1d", layer([](Id x, const Poison& p) {
         return layers::Conv1d{p("weight", {4, 4, 1}), WeightPrecision::Bf16, p("bias", {4}), 1, x, 1};
       }),
       {"weight", "bias"}},
      {"depthwise Conv1d", layer([](Id x, const Poison& p) {
         // Depthwise (groups 4, one input channel per group) and in E4M3, showing the check holds
         // whatever the weight format and grouping.
         return layers::Conv1d{p("weight", {4, 1, 1}), WeightPrecision::E4M3, p("bias", {4}), 1, x, 4};
       }),
       {"weight", "bias"}},
      {"NonStreamingConv1d", layer([](Id x, const Poison& p) {
         return layers::NonStreamingConv1d{x, p("weight", {4, 4, 2}), WeightPrecision::Bf16, p("bias", {4}), 1, 1, 1};
       }),
       {"weight", "bias"}},
      {"StreamingConv1d", layer([](Id x, const Poison& p) {
         return layers::StreamingConv1d{p("weight", {4, 4, 4}), WeightPrecision::Bf16, p("bias", {4}), 1, x, 1};
       }),
       {"weight", "bias"}},
      {"Lstm", layer([&](Id x, const Poison& p) {
         layers::Lstm l;
         lstm_weights(l, p);
         l.input = x;
         return l;
       }),
       {"weights_ih", "weights_hh", "bias_ih", "bias_hh"}},
      {"StreamingLstm", layer([&](Id x, const Poison& p) {
         layers::StreamingLstm l;
         lstm_weights(l, p);
         l.input = x;
         return l;
       }),
       {"weights_ih", "weights_hh", "bias_ih", "bias_hh"}},
      {"LstmCell", layer([&](Id x, const Poison& p) {
         layers::LstmCell l;
         lstm_weights(l, p);
         // LstmCell takes its two inputs as a list, where the other LSTM kinds take one input
         // field.
         l.inputs = {x, x};
         return l;
       }),
       {"weights_ih", "weights_hh", "bias_ih", "bias_hh"}},
      {"LayerNorm", layer([](Id x, const Poison& p) {
         return layers::LayerNorm{{4}, p("weight", {4}), p("bias", {4}), 1e-5f, x};
       }),
       {"weight", "bias"}},
      {"RMSNorm", layer([](Id x, const Poison& p) { return layers::RMSNorm{{4}, p("weight", {4}), 1e-5f, x}; }),
       {"weight"}},
      {"BatchNorm", layer([](Id x, const Poison& p) {
         return layers::BatchNorm{p("mean", {4}), p("variance", {4}), 1e-5f, x, p("gamma", {4}), p("beta", {4})};
       }),
       {"mean", "variance", "gamma", "beta"}},
      {"MatMul with a constant operand",
       [](NNIR& net, Id x, const Poison& p) {
         // Returns the MatMul, not the Constant. The refusal must land on the product that uses
         // the constant as its weights, under the parameter name "constant operand".
         const Id c = *net.add_layer(std::nullopt, layers::Constant{p("constant operand", {4, 4}), {4, 4}}, {});
         return *net.add_layer(std::nullopt, layers::MatMul{{x, c}, WeightPrecision::Bf16}, {});
       },
       {"constant operand"}},
  };
  // Quiet NaN and both infinities: each must be refused alone.
  const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  // Each case is run once per parameter and non-finite value. For example, the Lstm case gives 4 ×
  // 3 = 12 runs.
  for (const Case& c : cases)
    for (const std::string& parameter : c.parameters)
      for (const float v : values) {
        SCOPED_TRACE(fmt::format("{}, {} holding {}", c.kind, parameter, v));
        NNIR net;
        const Id x = net.add_model_input(std::nullopt, {4, 4}, kBf16);
        // The node returned by build is the one the refusal must name.
        const Id bad = c.build(net, x, Poison{parameter, v});
        auto r = check_finite_parameters_impl(net);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().node, bad);
        EXPECT_EQ(r.error().report.message(),
                  fmt::format("this layer's {} holds NaN or infinity: make every value finite", parameter));
        // The same layer with finite values passes, and so does a NaN in a
        // value the layer only reads.
        NNIR finite;
        const Id y = finite.add_model_input(std::nullopt, {4, 4}, kBf16);
        // The empty name matches none of the parameter names, so the same layer is rebuilt with
        // every value at 0.5.
        c.build(finite, y, Poison{"", v});
        EXPECT_TRUE(check_finite_parameters_impl(finite));
      }
}

// A Constant read as a value, a weighted sum's factors and shift (the
// streaming transform's form of an elementwise operation with a constant),
// a LSTM's initial states and a sequence buffer's initial value are values,
// not parameters: they pass. Inside a Scan's body a non-finite parameter is
// refused at the Scan, naming the body's node.
TEST(ParameterCheck, ValuesPassAndScanBodiesAreChecked) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  NNIR values;
  const Id x = values.add_model_input(std::nullopt, {4, 4}, kBf16);
  // A NaN Constant used as a plain input to a Mul is a run-time value, so it must not be refused.
  const Id c = *values.add_layer(std::nullopt, layers::Constant{Array::full({4}, nan), {4, 4}}, {});
  (void)*values.add_layer(std::nullopt, pointwise(x, PointwiseOp::add(kBf16)), {});
  (void)*values.add_layer(std::nullopt, layers::Pointwise{PointwiseOp::mul(kBf16), {x, c}}, {});
  (void)*values.add_layer(std::nullopt, layers::WeightedSum{Array::vector({nan, 1.0f}), -nan, {x, x}}, {});
  layers::Lstm lstm{.weights_ih = zeros({16, 4}), .weights_hh = zeros({16, 4})};
  lstm.input = x;
  // The initial states are NaN while the weights are zeros, so any refusal here would come from
  // the states alone.
  lstm.hidden_state_init = Array::full({4}, nan);
  lstm.cell_state_init = Array::full({4}, nan);
  (void)*values.add_layer(std::nullopt, lstm, {});
  (void)*values.add_layer(std::nullopt, layers::SeqBuffer{x, 2, Array::full({4, 4}, nan)}, {});
  EXPECT_TRUE(check_finite_parameters_impl(values));

  NNIR inner;
  const Id y = inner.add_model_input(std::nullopt, {4}, kBf16);
  Array w = zeros({4, 4});
  // A single NaN at (2, 1) of the inner Linear's weights is enough to refuse it.
  w.at({2, 1}) = nan;
  const Id lin = *inner.add_layer("lin", layers::Linear{w, WeightPrecision::Bf16, {}, y}, {});
  ASSERT_TRUE(inner.add_model_output(std::nullopt, {lin}, 0, kBf16));
  NNIR net;
  const Id in = net.add_model_input(std::nullopt, {3, 4}, kBf16);
  const Id scan = *net.add_layer(std::nullopt, layers::Scan{{in}, inner, {}, {0}, {0}}, {});
  auto r = check_finite_parameters_impl(net);
  ASSERT_FALSE(r);
  // As with the feature check, the refusal names the Scan in the checked network.
  EXPECT_EQ(r.error().node, scan);
  const std::vector<std::string> chain = r.error().report.chain();
  // One Scan level gives one frame (naming the body's Linear) plus the reason.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "failed inside Scan at node Id(1) : " + inner.graph[lin].display());
  EXPECT_EQ(chain[1], "this layer's weight holds NaN or infinity: make every value finite");
}

// A matrix product's operand that is a constant moved about (transposed,
// reshaped, broadcast, sliced, concatenated) is its weights: refused when
// the values it takes hold NaN or infinity, not when a slice leaves them out
// or the operand is computed at run time.
TEST(ParameterCheck, ConstantOperandsThroughLayersThatMoveValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A [4, 6] constant with `v` at (1, 5).
  const auto constant = [](NNIR& net, float v) {
    // All other elements are 0.5, so only (1, 5) can make a case refused.
    Array a = Array::full({4, 6}, 0.5f);
    a.at({1, 5}) = v;
    return *net.add_layer(std::nullopt, layers::Constant{a, {4, 6}}, {});
  };
  const auto layer = [](NNIR& net, Layer l) {
    auto id = net.add_layer(std::nullopt, std::move(l), {});
    if (!id) ADD_FAILURE() << id.error().message();
    // On failure returns a default Id, and the shape assertion below then fails visibly.
    return id.value_or(Id{});
  };
  const auto slice = [&](NNIR& net, Id in, std::size_t axis, std::size_t begin, std::size_t end) {
    return layer(net, layers::Slice{in, {SliceIndex::Slice{begin, end}}, axis});
  };
  struct Case {
    const char* name;
    // The [4, 4] operand made from constants, given the value at (1, 5).
    std::function<Id(NNIR&, float)> operand;
    bool refused;
  };
  const Case cases[] = {
      {"columns 2..6", [&](NNIR& n, float v) { return slice(n, constant(n, v), 1, 2, 6); }, true},
      {"columns 0..4", [&](NNIR& n, float v) { return slice(n, constant(n, v), 1, 0, 4); }, false},
      {"row 1 broadcast", [&](NNIR& n, float v) {
         // Row 1 holds the NaN at index 5. Broadcasting copies it into every row, and columns 2..6
         // keep it. Row 2 holds only 0.5.
         const Id row = layer(n, layers::Slice{constant(n, v), {SliceIndex::Index{1}}, 0});
         return slice(n, layer(n, layers::Broadcast{row, {4, 6}}), 1, 2, 6);
       },
       true},
      {"row 2 broadcast", [&](NNIR& n, float v) {
         const Id row = layer(n, layers::Slice{constant(n, v), {SliceIndex::Index{2}}, 0});
         return slice(n, layer(n, layers::Broadcast{row, {4, 6}}), 1, 2, 6);
       },
       false},
      {"transposed, reshaped, concatenated", [&](NNIR& n, float v) {
         const Id t = layer(n, layers::Transpose{constant(n, v), 0, 1});                  // [6, 4]
         // After the transpose the element sits at (5, 1), flat 5 × 4 + 1 = 21. In [3, 8] that is
         // (2, 5), so it falls in top at (2, 1).
         const Id r = layer(n, layers::Reshape{t, {3, 8}});                                // (1, 5) at flat 21
         const Id top = slice(n, r, 1, 4, 8), bottom = slice(n, r, 1, 0, 4);               // [3, 4] each
         // The concat stacks top rows 0..2 over bottom rows 3..5. Rows 1..5 include top row 2, so
         // the NaN is kept.
         return slice(n, layer(n, layers::Concat{{top, bottom}, 0}), 0, 1, 5);             // top rows 1, 2
       },
       true},
      {"reshaped twice, the element left out", [&](NNIR& n, float v) {
         const Id r = layer(n, layers::Reshape{layer(n, layers::Transpose{constant(n, v), 0, 1}), {2, 12}});
         // Flat 21 through [2, 12] and back to [6, 4] is (5, 1) again, and rows 0..4 leave row 5
         // out.
         return slice(n, layer(n, layers::Reshape{r, {6, 4}}), 0, 0, 4);  // (1, 5) at (5, 1)
       },
       false},
  };
  for (const Case& c : cases)
    for (const float v : {nan, inf, -inf, 0.25f}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, v));
      NNIR net;
      const Id x = net.add_model_input(std::nullopt, {3, 4}, kBf16);
      const Id operand = c.operand(net, v);
      // Every builder must yield [4, 4], so the product with the [3, 4] input is well formed
      // whichever path built it.
      ASSERT_EQ(net.graph[operand].dim, (Shape{4, 4}));
      const Id mm = layer(net, layers::MatMul{{x, operand}, WeightPrecision::Bf16});
      auto r = check_finite_parameters_impl(net);
      // A refusal is expected only when the case keeps the element and it is non-finite.
      if (!c.refused || std::isfinite(v)) {
        EXPECT_TRUE(r);
        continue;
      }
      ASSERT_FALSE(r);
      // The refusal names the MatMul, not the Constant or any of the layers that move its values.
      EXPECT_EQ(r.error().node, mm);
      EXPECT_EQ(r.error().report.message(),
                "this layer's constant operand holds NaN or infinity: make every value finite");
    }
  // An operand computed from an input is a value at run time; a matrix-vector
  // product (as the streaming transform makes) is checked like a MatMul.
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {4}, kBf16);
  const Id y = net.add_model_input(std::nullopt, {6}, kBf16);
  const Id c = constant(net, nan);
  const Id wide = layer(net, layers::Broadcast{y, {4, 6}});
  // Multiplying the NaN constant by a broadcast input makes the operand depend on run-time data,
  // so the slice of it must pass.
  const Id scaled = layer(net, layers::Pointwise{PointwiseOp::mul(kBf16), {c, wide}});
  (void)layer(net, layers::MatMul{{x, layer(net, layers::Slice{scaled, {SliceIndex::Slice{0, 4}}, 1})},
                                  WeightPrecision::Bf16});
  EXPECT_TRUE(check_finite_parameters_impl(net));
  // A transpose alone keeps the operand constant, so the MxV over the NaN constant is refused at
  // the MxV.
  const Id mxv = layer(net, layers::MxV{{layer(net, layers::Transpose{c, 0, 1}), x}});
  auto r = check_finite_parameters_impl(net);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().node, mxv);
}

TEST(HwFeatureCheck, PointwiseRule) {
  const HwConfig none = config_with({});
  // An op with no precision, like this Gelu, passes even with no features.
  EXPECT_TRUE(hw_config_supports_pointwise_op(none, PointwiseOp::gelu(false)));
  EXPECT_TRUE(hw_config_supports_pointwise_op(none, PointwiseOp::exp2(kBf16)));
  auto r = hw_config_supports_pointwise_op(none, PointwiseOp::exp2(kF32));
  ASSERT_FALSE(r);
  // An empty feature list prints as "[  ]", with two spaces between the brackets.
  EXPECT_EQ(r.error().message(), "HwConfig doesn't support pointwise Exp2 in fp32 precision, HwConfig::features: [  ]");
  // This rule checks only "fp32pw": an fp32 Min passes without "pw", which is checked per layer
  // elsewhere.
  EXPECT_TRUE(hw_config_supports_pointwise_op(config_with({"fp32pw"}), PointwiseOp::min(kF32)));
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::check_hw_config_supports_layers
