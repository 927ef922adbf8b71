// Imported networks compute what the ONNX operators define: each model is
// evaluated through its NNIR layers on seeded random inputs and compared with
// a direct implementation of the ONNX operator definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>

#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn_onnx/onnx.h"
#include "quarn_onnx/test_models.h"
#include "shape_ext/shape_ext.h"

namespace quarn_onnx {
namespace {

using testing::attr_f;
using testing::attr_i;
using testing::attr_ints;
using testing::attr_s;
using testing::ModelBuilder;
using FArray = nd::Array<float>;

// Same seed, same array: values are uniform in [lo, hi) from a seeded mt19937_64.
FArray random(nd::Shape shape, std::uint64_t seed, float lo = -2.0f, float hi = 2.0f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(nd::size_of(shape));
  for (float& x : v) x = d(rng);
  return FArray(std::move(shape), std::move(v));
}

std::vector<float> values(const FArray& a) { return {a.data().begin(), a.data().end()}; }
std::vector<std::int64_t> dims(const FArray& a) { return {a.shape().begin(), a.shape().end()}; }

// f applied element by element to a and b broadcast together.
FArray broadcast_pair_zip(const FArray& a, const FArray& b, float (*f)(float, float)) {
  // On a mismatch the test is marked failed but keeps running with an empty array.
  const std::optional<nd::Shape> target = shape_ext::broadcast(a.shape(), b.shape());
  if (!target) ADD_FAILURE() << "operands do not broadcast";
  if (!target) return {};
  return a.broadcast_to(*target).zip(b.broadcast_to(*target), f);
}

// Imports the model and evaluates it on the inputs.
std::vector<FArray> run(const ModelBuilder& b, const std::vector<FArray>& inputs) {
  // An import failure yields no outputs, so the callers' size assertions stop the test.
  auto net = load_nnir_from_bytes(b.bytes(), std::nullopt);
  if (!net) ADD_FAILURE() << net.error().long_form();
  if (!net) return {};
  return quarn2_compiler_core::nnir::eval_test_support::run_once(*net, inputs);
}

// The tolerance scales with the expected value: for want = 3 and tol = 1e-5, the allowed gap is
// 4e-5.
void expect_near(const FArray& got, const FArray& want, float tol = 1e-5f) {
  ASSERT_EQ(got.shape(), want.shape());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got.data()[i], want.data()[i], tol * (1.0f + std::abs(want.data()[i]))) << "element " << i;
}

FArray elementwise(const FArray& x, const std::function<double(double)>& f) {
  // The reference is computed in double and rounded to float once.
  return x.map([&](float v) { return static_cast<float>(f(v)); });
}

// ---- element-wise and activations ----

TEST(ImportMeaning, UnaryOperators) {
  struct Case {
    const char* op;
    std::function<double(double)> f;
    // An empty approximate means no attribute is set on the node.
    std::string approximate;
  };
  const double pi = std::acos(-1.0);
  // Sqrt's reference takes |x| because the inputs are made non-negative before the run.
  const Case cases[] = {
      {"Relu", [](double x) { return std::max(x, 0.0); }, ""},
      {"Neg", [](double x) { return -x; }, ""},
      {"Reciprocal", [](double x) { return 1.0 / x; }, ""},
      {"Sqrt", [](double x) { return std::sqrt(std::abs(x)); }, ""},
      {"Exp", [](double x) { return std::exp(x); }, ""},
      {"Tanh", [](double x) { return std::tanh(x); }, ""},
      {"Sigmoid", [](double x) { return 1.0 / (1.0 + std::exp(-x)); }, ""},
      {"Softplus", [](double x) { return std::log(1.0 + std::exp(x)); }, ""},
      {"Gelu", [](double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }, "none"},
      {"Gelu", [&](double x) { return 0.5 * x * (1.0 + std::tanh(std::sqrt(2.0 / pi) * (x + 0.044715 * x * x * x))); },
       "tanh"},
  };
  for (const Case& c : cases) {
    ModelBuilder b(17);
    b.input("x", {2, 5}).output("y");
    auto& n = b.node(c.op, {"x"}, {"y"});
    if (!c.approximate.empty()) attr_s(n, "approximate", c.approximate);
    FArray x = random({2, 5}, 1);
    // Sqrt gets non-negative inputs so the real square root is defined.
    if (std::string(c.op) == "Sqrt") x = x.map([](float v) { return std::abs(v); });
    auto out = run(b, {x});
    ASSERT_EQ(out.size(), 1u) << c.op;
    expect_near(out[0], elementwise(x, c.f), 1e-5f);
  }
}

TEST(ImportMeaning, BinaryOperatorsBroadcastAndDivideByConstants) {
  // The second operand lies in [0.5, 2), keeping Div away from zero divisors.
  FArray a = random({2, 3}, 2), c = random({3}, 3, 0.5f, 2.0f);
  struct Case {
    const char* op;
    float (*f)(float, float);
  };
  const Case cases[] = {{"Add", [](float x, float y) { return x + y; }},
                        {"Sub", [](float x, float y) { return x - y; }},
                        {"Mul", [](float x, float y) { return x * y; }},
                        {"Div", [](float x, float y) { return x / y; }}};
  for (const Case& k : cases)
    for (bool constant : {true, false}) {
      ModelBuilder b;
      b.input("a", {2, 3}).output("y");
      std::vector<FArray> inputs{a};
      if (constant) {
        b.floats("c", {3}, values(c));
      } else {
        b.input("c", {3});
        inputs.push_back(c);
      }
      b.node(k.op, {"a", "c"}, {"y"});
      auto out = run(b, inputs);
      ASSERT_EQ(out.size(), 1u);
      // The [3] operand broadcasts along the rows of the [2, 3] operand.
      expect_near(out[0], broadcast_pair_zip(a, c, k.f));
    }
}

TEST(ImportMeaning, MinMaxTreesClipAndPow) {
  std::vector<FArray> xs;
  // Opset 13 makes Clip read its bounds from inputs. Only the min bound "lo" is given, so there is
  // no upper bound.
  ModelBuilder b(13);
  std::vector<std::string> names;
  for (int i = 0; i < 5; ++i) {
    names.push_back("x" + std::to_string(i));
    b.input(names.back(), {4});
    xs.push_back(random({4}, 10 + i));
  }
  b.floats("lo", {}, {-0.5f}).floats("two", {1}, {2.0f});
  // Min over five inputs builds a tree that carries an odd element up; Max over three does the
  // same at a smaller size.
  b.node("Min", names, {"mn"});
  b.node("Max", {names[0], names[1], names[2]}, {"mx"});
  b.node("Clip", {"mn", "lo"}, {"cl"});
  // The shape-[1] exponent of 2 broadcasts against the [4] input.
  b.node("Pow", {"mx", "two"}, {"sq"});
  b.output("cl").output("sq");
  auto out = run(b, xs);
  ASSERT_EQ(out.size(), 2u);
  FArray mn = xs[0], mx = xs[0];
  for (int i = 1; i < 5; ++i) mn = mn.zip(xs[i], [](float p, float q) { return std::min(p, q); });
  for (int i = 1; i < 3; ++i) mx = mx.zip(xs[i], [](float p, float q) { return std::max(p, q); });
  expect_near(out[0], mn.map([](float v) { return std::max(v, -0.5f); }));
  expect_near(out[1], mx.map([](float v) { return v * v; }));
}

TEST(ImportMeaning, WhereOverEachComparison) {
  FArray a = random({6}, 4), b = random({6}, 5), x = random({6}, 6), y = random({6}, 7);
  a.data_mut()[0] = b.data()[0];  // a tie decides between > and >=
  struct Case {
    const char* op;
    bool (*holds)(float, float);
  };
  const Case cases[] = {{"Greater", [](float p, float q) { return p > q; }},
                        {"GreaterOrEqual", [](float p, float q) { return p >= q; }},
                        {"Less", [](float p, float q) { return p < q; }},
                        {"LessOrEqual", [](float p, float q) { return p <= q; }}};
  for (const Case& c : cases) {
    ModelBuilder m;
    for (const char* n : {"a", "b", "x", "y"}) m.input(n, {6});
    m.node(c.op, {"a", "b"}, {"c"});
    m.node("Where", {"c", "x", "y"}, {"w"});
    m.output("w");
    auto out = run(m, {a, b, x, y});
    ASSERT_EQ(out.size(), 1u);
    std::vector<float> want(6);
    // The reference picks x where the comparison holds and y elsewhere.
    for (std::size_t i = 0; i < 6; ++i) want[i] = c.holds(a.data()[i], b.data()[i]) ? x.data()[i] : y.data()[i];
    expect_near(out[0], FArray({6}, want));
  }
}

// ---- products, sums, softmax ----

TEST(ImportMeaning, GemmReluDivSoftmax) {
  // The expected value is recomputed from the sample's own weights and bias initializers.
  const ModelBuilder b = testing::sample_models()[0];
  FArray x = random({1, 4}, 8);
  const onnx::GraphProto& g = b.model().graph();
  auto w = FArray({3, 4}, {g.initializer(0).float_data().begin(), g.initializer(0).float_data().end()});
  auto bias = std::vector<float>(g.initializer(1).float_data().begin(), g.initializer(1).float_data().end());
  const float d[] = {2, 4, -8};
  std::vector<double> z(3);
  double sum = 0;
  for (std::size_t j = 0; j < 3; ++j) {
    double acc = bias[j];
    for (std::size_t k = 0; k < 4; ++k) acc += x.at({0, k}) * w.at({j, k});  // A · Bᵀ + C
    // Relu, then division by d[j], then exp with no maximum subtracted, matching the Softmax
    // translation.
    z[j] = std::exp(std::max(acc, 0.0) / d[j]);
    sum += z[j];
  }
  auto out = run(b, {x});
  ASSERT_EQ(out.size(), 1u);
  expect_near(out[0], FArray({1, 3}, {float(z[0] / sum), float(z[1] / sum), float(z[2] / sum)}));
}

// Softmax of a [2, 3, 4] input: opset 13 over one axis, opset 11 over the
// input flattened to 2-D at the axis.
TEST(ImportMeaning, SoftmaxBeforeAndFromOpset13) {
  FArray x = random({2, 3, 4}, 9);
  // Both opset paths are covered, including axis 0 before opset 13, where every element shares one
  // sum.
  for (auto [opset, axis] : {std::pair{13, -1}, {13, 1}, {11, 1}, {11, 2}, {11, 0}}) {
    ModelBuilder b(opset);
    b.input("x", {2, 3, 4}).output("y");
    attr_i(b.node("Softmax", {"x"}, {"y"}), "axis", axis);
    // The axis is wrapped against rank 3, so -1 becomes 2.
    const std::size_t a = static_cast<std::size_t>(axis < 0 ? axis + 3 : axis);
    FArray want = x;
    if (opset >= 13) {
      // From opset 13 each element is divided by the exp sum along axis a alone.
      x.for_each([&](const nd::Index& i, float) {
        double s = 0;
        for (std::size_t k = 0; k < x.len(a); ++k) {
          nd::Index j = i;
          j[a] = k;
          s += std::exp(x.at(j));
        }
        want.at(i) = static_cast<float>(std::exp(x.at(i)) / s);
      });
    } else {
      // Before opset 13 the input is treated as rows of length inner. For a [2, 3, 4] input, a = 1
      // gives inner = 12 and 2 rows, a = 2 gives 4 and 6 rows, and a = 0 gives 24 and a single
      // row.
      const std::size_t inner = nd::size_of(std::span(x.shape()).subspan(a));
      for (std::size_t row = 0; row < x.size() / inner; ++row) {
        double s = 0;
        for (std::size_t k = 0; k < inner; ++k) s += std::exp(x.data()[row * inner + k]);
        for (std::size_t k = 0; k < inner; ++k)
          want.data_mut()[row * inner + k] = static_cast<float>(std::exp(x.data()[row * inner + k]) / s);
      }
    }
    auto out = run(b, {x});
    ASSERT_EQ(out.size(), 1u);
    expect_near(out[0], want);
  }
}

TEST(ImportMeaning, ReductionsAndConcat) {
  FArray x = random({2, 3, 4}, 11);
  ModelBuilder b(13);
  // ReduceSum reads its axes {-1, 0} from an initializer and drops them (keepdims 0), leaving [3].
  // ReduceMean over {0, 2} keeps them, giving [1, 3, 1], with each value divided by 2·4 = 8.
  b.input("x", {2, 3, 4}).ints("axes", {2}, {-1, 0});
  attr_i(b.node("ReduceSum", {"x", "axes"}, {"s"}), "keepdims", 0);
  attr_ints(b.node("ReduceMean", {"x"}, {"m"}), "axes", {0, 2});
  // Axis -2 on rank 3 is axis 1, so the concat result is [2, 6, 4].
  attr_i(b.node("Concat", {"x", "x"}, {"c"}), "axis", -2);
  b.output("s").output("m").output("c");
  auto out = run(b, {x});
  ASSERT_EQ(out.size(), 3u);
  FArray sum = FArray::zeros({3}), mean = FArray::zeros({1, 3, 1});
  x.for_each([&](const nd::Index& i, float v) {
    sum.at({i[1]}) += v;
    mean.at({0, i[1], 0}) += v / 8.0f;
  });
  expect_near(out[0], sum);
  expect_near(out[1], mean);
  std::vector<FArray> parts{x, x};
  expect_near(out[2], FArray::concat(1, parts));
}

// ---- shape operators ----

TEST(ImportMeaning, TransposeMatchesThePermutation) {
  FArray x = random({2, 3, 4, 5}, 12);
  for (std::vector<std::int64_t> perm :
       {std::vector<std::int64_t>{}, {2, 0, 1, 3}, {1, 2, 0, 3}, {0, 3, 1, 2}, {3, 2, 1, 0}, {0, 1, 2, 3}}) {
    ModelBuilder b;
    b.input("x", {2, 3, 4, 5}).output("y");
    auto& n = b.node("Transpose", {"x"}, {"y"});
    if (!perm.empty()) attr_ints(n, "perm", perm);
    std::vector<std::size_t> axes;
    // With no perm the axes are reversed, giving [3, 2, 1, 0].
    for (std::size_t a = 0; a < 4; ++a) axes.push_back(perm.empty() ? 3 - a : static_cast<std::size_t>(perm[a]));
    auto out = run(b, {x});
    ASSERT_EQ(out.size(), 1u);
    expect_near(out[0], x.permute(axes));
  }
}

TEST(ImportMeaning, GatherSliceReshapeExpandSqueeze) {
  FArray x = random({4, 5}, 13);
  ModelBuilder b(13);
  b.input("x", {4, 5});
  // These initializers exercise negative indices, an out-of-range slice start (-20 becomes 0),
  // INT64_MAX as an open end, and a -1 reshape dimension that is inferred as 2.
  b.ints("i", {}, {-1}).ints("list", {3}, {2, 0, -1}).ints("st", {2}, {-20, 1}).ints("en", {2}, {3, INT64_MAX});
  b.ints("shape", {3}, {2, -1, 5}).ints("ex", {3}, {2, 1, 5}).ints("ax", {2}, {0, 2});
  b.node("Gather", {"x", "i"}, {"g0"});
  attr_i(b.node("Gather", {"x", "list"}, {"g1"}), "axis", 1);
  b.node("Slice", {"x", "st", "en"}, {"s"});
  b.node("Reshape", {"x", "shape"}, {"r"});
  b.node("Unsqueeze", {"g0", "ax"}, {"u"});
  b.node("Expand", {"u", "ex"}, {"e"});
  b.node("Squeeze", {"u", "ax"}, {"q"});
  for (const char* o : {"g0", "g1", "s", "r", "e", "q"}) b.output(o);
  auto out = run(b, {x});
  ASSERT_EQ(out.size(), 6u);
  // Gather with index -1 on axis 0 takes row 3. The list {2, 0, -1} on axis 1 takes columns 2, 0
  // and 4.
  expect_near(out[0], x.index_axis(0, 3));
  std::vector<FArray> cols{x.slice_axis(1, 2, 3), x.slice_axis(1, 0, 1), x.slice_axis(1, 4, 5)};
  expect_near(out[1], FArray::concat(1, cols));
  expect_near(out[2], x.slice_axis(0, 0, 3).slice_axis(1, 1, 5));
  expect_near(out[3], x.reshape({2, 2, 5}));
  // Unsqueeze turns the [5] row into [1, 5, 1]. Expanding to {2, 1, 5} broadcasts that to [2, 5,
  // 5].
  expect_near(out[4], x.index_axis(0, 3).reshape({1, 5, 1}).broadcast_to({2, 5, 5}));
  expect_near(out[5], x.index_axis(0, 3));
}

// ---- convolution and normalisation ----

TEST(ImportMeaning, CausalGroupedConvWithBiasThenBatchNorm) {
  // With group 2, each group has 2 of the 4 input channels and 3 of the 6 output channels. Output
  // o reads channels (o / 3)·2 + c, so o = 4 reads channels 2 and 3.
  FArray x = random({1, 4, 7}, 14), w = random({6, 2, 3}, 15), bias = random({6}, 16);
  FArray scale = random({6}, 17), shift = random({6}, 18), mean = random({6}, 19), var = random({6}, 20, 0.5f, 2.0f);
  ModelBuilder b(11);
  b.input("x", {1, 4, 7}).floats("w", dims(w), values(w)).floats("b", {6}, values(bias));
  b.floats("s", {6}, values(scale)).floats("sh", {6}, values(shift)).floats("m", {6}, values(mean));
  b.floats("v", {6}, values(var));
  auto& conv = b.node("Conv", {"x", "w", "b"}, {"c"});
  attr_ints(conv, "dilations", {2});
  // Dilation 2 with kernel 3 spans 5 taps. Padding 4 on the left only keeps the length at 7 + 4 −
  // 4 = 7.
  attr_ints(conv, "pads", {4, 0});
  attr_i(conv, "group", 2);
  attr_f(b.node("BatchNormalization", {"c", "s", "sh", "m", "v"}, {"y"}), "epsilon", 1e-3f);
  b.output("c").output("y");
  auto out = run(b, {x});
  ASSERT_EQ(out.size(), 2u);
  // ONNX Conv with pads [4, 0]: the input padded with 4 zeros on the left.
  FArray conv_want = FArray::zeros({1, 6, 7}), bn_want = FArray::zeros({1, 6, 7});
  for (std::size_t o = 0; o < 6; ++o)
    for (std::size_t t = 0; t < 7; ++t) {
      double acc = bias.data()[o];
      for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t k = 0; k < 3; ++k) {
          // Output t reads padded positions t + 2k − 4. For t = 0 these are −4, −2 and 0, and only
          // 0 lies inside the input.
          const long pos = static_cast<long>(t + 2 * k) - 4;
          if (pos >= 0) acc += w.at({o, c, k}) * x.at({0, (o / 3) * 2 + c, static_cast<std::size_t>(pos)});
        }
      conv_want.at({0, o, t}) = static_cast<float>(acc);
      bn_want.at({0, o, t}) = static_cast<float>(
          (acc - mean.data()[o]) / std::sqrt(var.data()[o] + 1e-3) * scale.data()[o] + shift.data()[o]);
    }
  expect_near(out[0], conv_want, 1e-4f);
  expect_near(out[1], bn_want, 1e-4f);
}

TEST(ImportMeaning, LayerNormalizationOverTrailingAxes) {
  FArray x = random({2, 3, 4}, 21), scale = random({3, 4}, 22), shift = random({3, 4}, 23);
  ModelBuilder b(17);
  b.input("x", {2, 3, 4}).floats("s", {3, 4}, values(scale)).floats("b", {3, 4}, values(shift));
  attr_i(b.node("LayerNormalization", {"x", "s", "b"}, {"y"}), "axis", 1);
  b.output("y");
  auto out = run(b, {x});
  ASSERT_EQ(out.size(), 1u);
  FArray want = x;
  // Axis 1 normalizes over the trailing 3·4 = 12 values of each batch entry, using the population
  // variance and epsilon 1e-5.
  for (std::size_t n = 0; n < 2; ++n) {
    double mean = 0, var = 0;
    for (std::size_t k = 0; k < 12; ++k) mean += x.data()[n * 12 + k] / 12.0;
    for (std::size_t k = 0; k < 12; ++k) var += std::pow(x.data()[n * 12 + k] - mean, 2) / 12.0;
    for (std::size_t k = 0; k < 12; ++k)
      want.data_mut()[n * 12 + k] =
          static_cast<float>((x.data()[n * 12 + k] - mean) / std::sqrt(var + 1e-5) * scale.data()[k] + shift.data()[k]);
  }
  expect_near(out[0], want, 1e-4f);
}

// ---- LSTM ----

// ONNX's LSTM: gates stacked i, o, f, c; Y is [seq, num_directions, batch, hidden].
// `reverse` runs a one-direction LSTM from the last timestep to the first.
FArray onnx_lstm(const FArray& x, const FArray& w, const FArray& r, const FArray& b, const FArray& h0, const FArray& c0,
                 std::size_t dirs, bool reverse) {
  // The hidden size comes from R's last dimension, and the per-direction bias holds 8h values,
  // which are the input and recurrent biases summed.
  const std::size_t seq = x.len(0), batch = x.len(1), in = x.len(2), h = r.len(2);
  FArray y = FArray::zeros({seq, dirs, batch, h});
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (std::size_t d = 0; d < dirs; ++d)
    for (std::size_t n = 0; n < batch; ++n) {
      std::vector<double> hs(h), cs(h);
      for (std::size_t j = 0; j < h; ++j) hs[j] = h0.at({d, n, j}), cs[j] = c0.at({d, n, j});
      for (std::size_t step = 0; step < seq; ++step) {
        // In the bidirectional case direction 1 runs backwards, and each step's output is stored
        // at its own timestep t.
        const bool backwards = dirs == 2 ? d == 1 : reverse;
        const std::size_t t = backwards ? seq - 1 - step : step;
        std::vector<double> g(4 * h);
        for (std::size_t row = 0; row < 4 * h; ++row) {
          double acc = b.at({d, row}) + b.at({d, 4 * h + row});
          for (std::size_t c = 0; c < in; ++c) acc += w.at({d, row, c}) * x.at({t, n, c});
          for (std::size_t c = 0; c < h; ++c) acc += r.at({d, row, c}) * hs[c];
          g[row] = acc;
        }
        for (std::size_t j = 0; j < h; ++j) {
          // Gate rows are laid out i, o, f, c at offsets 0, h, 2h and 3h.
          const double i = sig(g[j]), o = sig(g[h + j]), f = sig(g[2 * h + j]), c = std::tanh(g[3 * h + j]);
          cs[j] = f * cs[j] + i * c;
          hs[j] = o * std::tanh(cs[j]);
          y.at({t, d, n, j}) = static_cast<float>(hs[j]);
        }
      }
    }
  return y;
}

TEST(ImportMeaning, LstmInEachDirection) {
  const std::size_t seq = 4, batch = 2, in = 3, h = 2;
  FArray x = random({seq, batch, in}, 30);
  for (const char* direction : {"forward", "reverse", "bidirectional"}) {
    const std::size_t dirs = std::string(direction) == "bidirectional" ? 2 : 1;
    // The same seeds are used for every direction, so the weights differ only in their leading
    // dims count.
    FArray w = random({dirs, 4 * h, in}, 31), r = random({dirs, 4 * h, h}, 32), b = random({dirs, 8 * h}, 33);
    FArray h0 = random({dirs, batch, h}, 34), c0 = random({dirs, batch, h}, 35);
    ModelBuilder m;
    m.input("x", dims(x)).floats("W", dims(w), values(w)).floats("R", dims(r), values(r));
    m.floats("B", dims(b), values(b)).floats("h0", dims(h0), values(h0)).floats("c0", dims(c0), values(c0));
    // The empty name in slot 4 leaves sequence_lens absent, while h0 and c0 are given as
    // initializers.
    auto& n = m.node("LSTM", {"x", "W", "R", "B", "", "h0", "c0"}, {"y"});
    attr_i(n, "hidden_size", static_cast<std::int64_t>(h));
    attr_s(n, "direction", direction);
    m.output("y");
    auto out = run(m, {x});
    ASSERT_EQ(out.size(), 1u) << direction;
    expect_near(out[0], onnx_lstm(x, w, r, b, h0, c0, dirs, std::string(direction) == "reverse"), 1e-4f);
  }
}

}  // namespace
}  // namespace quarn_onnx
