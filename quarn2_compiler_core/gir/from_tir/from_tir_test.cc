/*
 * Checks what from_tir produces for small TIRs built with the test Builder: the node sequence (as
 * display text), the contents of the weight, bias, activation-function and cell-state stores, and
 * the error text for refused inputs. Each test lowers through `lower`, which infers activation
 * dimensions first. Most tests then run the GIR through the test Evaluator and compare the result
 * with values worked out by hand in the test. Refusals are checked either through the error of the
 * returned result or, for hard stops, with EXPECT_STOP.
 */
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_evaluator.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::gir {
namespace {

namespace tl = tir::layers;
using tir::test_support::Builder;
using tir::test_support::kBf16;
using tir::test_support::kF32;
using tir::test_support::vec;
using test_support::Evaluator;
using test_support::Vec;
using TPw = tir::PointwiseOp;

// Defaults of block size 4 and 8 activation functions; a failed lowering is reported as a test
// failure with the lowering's message.
Gir lower(Builder& b, std::size_t block_size = 4, std::size_t num_paf = 8) {
  auto r = from_tir(std::move(b.tir).infer_activation_dims(), block_size, num_paf);
  if (!r) ADD_FAILURE() << r.error().message();
  return *std::move(r);
}

// One string per node in graph order: the node's display followed by its output features, such as
// "PW Mul a3h". In these tests an 'h' suffix goes with bf16 activations and 's' with f32.
std::vector<std::string> node_texts(const Gir& g) {
  std::vector<std::string> out;
  for (const Node& n : g.graph.nodes) out.push_back(n.display() + " " + n.output_features.display());
  return out;
}

tir::SharedMatrix matrix(std::size_t rows, std::size_t cols, std::vector<float> values) {
  return tir::SharedMatrix(nd::Array<float>({rows, cols}, std::move(values)));
}

void expect_near(const Vec& got, const Vec& want, float tol = 1e-5f) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
}

// Two sigmoid nodes share Paf(0). The approximate and exact GELU are separate entries, numbered in
// the order they are first met.
TEST(FromTir, ActivationFunctionsInOrderOfFirstUse) {
  Builder b;
  const Id x = b.input(4);
  const Id s1 = b.add(tl::Pointwise{TPw::sigmoid(), {x, x}});
  const Id s2 = b.add(tl::Pointwise{TPw::sigmoid(), {s1, s1}});
  const Id g1 = b.add(tl::Pointwise{TPw::gelu(true), {s2, s2}});
  const Id g2 = b.add(tl::Pointwise{TPw::gelu(false), {g1, g1}});
  b.output({g2});
  Gir g = lower(b);
  std::vector<std::string> names;
  for (const auto& f : g.activation_funcs.activation_funcs) names.push_back(f.display());
  EXPECT_EQ(names, (std::vector<std::string>{"Sigmoid", "GeluApprox", "Gelu"}));
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a4h", "PW Paf(0) a4h", "PW Paf(0) a4h", "PW Paf(1) a4h",
                                                "PW Paf(2) a4h", "Output a4h"}));
  Evaluator ev(g, 4);
  const Vec in{-1.0f, 0.0f, 0.5f, 2.0f};
  Vec want;
  for (float v : in) {
    // The reference chains the four functions: sigmoid twice, then the tanh form of GELU, then the
    // erf form.
    float y = 1.0f / (std::exp(-v) + 1.0f);
    y = 1.0f / (std::exp(-y) + 1.0f);
    y = (0.5f * y) * (std::tanh((y + ((y * y) * y) * 0.044715f) * 0.7978845f) + 1.0f);
    y = (0.5f * y) * (std::erf(y / 1.4142135f) + 1.0f);
    want.push_back(y);
  }
  expect_near(ev.step({in})[0], want);
}

TEST(FromTir, LayerNormNodesAndValues) {
  Builder b;
  const Id x = b.input(3);
  const Id ln = b.add(tl::LayerNorm{1e-5f, x});
  b.output({ln});
  Gir g = lower(b);
  // The squares are averaged by a product with the W1 entry, whose output is a4h (one block at
  // size 4) before RepeatBlock returns it to 3 elements.
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a3h", "SubtractMean a3h", "PW Mul a3h", "RepRowMxV W1 a4h",
                                                "PW RecipSqrt a4h", "RepeatBlock a3h", "PW Mul a3h", "Output a3h"}));
  ASSERT_EQ(g.weights.id_to_weights.size(), 2u);
  EXPECT_EQ(g.weights.at(GirWeightId{0}).as_static()->padded_at(3, 2), -1.0f / 3.0f);
  // Entry 1 holds 1/3, so its product averages the three squared deviations. The single bias
  // carries the epsilon 1e-5 in each of the block's 4 slots.
  EXPECT_EQ(g.weights.at(GirWeightId{1}).as_static()->padded_at(0, 0), 1.0f / 3.0f);
  ASSERT_EQ(g.biases.id_to_bias.size(), 1u);
  EXPECT_EQ(g.biases.at(GirBiasId{0}).bias_type.slice(4).into_vec(), Vec(4, 1e-5f));

  // [1, 2, 6]: mean 3, variance (4 + 1 + 9) / 3.
  const float inv = 1.0f / std::sqrt(14.0f / 3.0f + 1e-5f);
  // Deviations are [-2, -1, 3]; with inv = 1/sqrt(14/3 + 1e-5), about 0.4629, the output is about
  // [-0.926, -0.463, 1.389].
  expect_near(Evaluator(g, 4).step({{1, 2, 6}})[0], {-2 * inv, -1 * inv, 3 * inv});
}

TEST(FromTir, RmsNormAndWeightedSumValues) {
  Builder b;
  const Id x = b.input(5);
  const Id y = b.input(5, 1);
  const Id rms = b.add(tl::RMSNorm{0.5f, x});
  const Id ws = b.add(tl::WeightedSum{vec({2, 2}), 1.5f, {x, y}});
  b.output({rms});
  b.output({ws}, 1);
  Gir g = lower(b);
  // Equal scalars share one diagonal; the bias sits on the first product only.
  std::vector<const layers::MxV*> sums;
  for (const Node& n : g.graph.nodes)
    if (const auto* m = n.layer.get_if<layers::MxV>(); m && m->mode.kind() == mxv::MxVMode::Kind::RepeatWeightOverDiagonal)
      sums.push_back(m);
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0]->weights, sums[1]->weights);
  EXPECT_TRUE(sums[0]->bias.has_value());
  EXPECT_FALSE(sums[1]->bias.has_value());

  const Vec a{1, -2, 3, 0, 2}, c{0.5f, 1, -1, 4, 0};
  const auto out = Evaluator(g, 4).step({a, c});
  // Squares 1 + 4 + 9 + 0 + 4 = 18, mean 3.6, plus eps 0.5 gives 4.1, so inv = 1/sqrt(4.1), about
  // 0.4939.
  const float inv = 1.0f / std::sqrt((1 + 4 + 9 + 0 + 4) / 5.0f + 0.5f);
  Vec want_rms, want_ws;
  for (std::size_t i = 0; i < 5; ++i) {
    want_rms.push_back(a[i] * inv);
    // For element 0: 2*1 + 2*0.5 + 1.5 = 4.5.
    want_ws.push_back(2 * a[i] + 2 * c[i] + 1.5f);
  }
  expect_near(out[0], want_rms);
  expect_near(out[1], want_ws);
}

TEST(FromTir, LinearAndDenseConvolution) {
  Builder b;
  const Id x = b.input(5);
  const Id y = b.input(5, 1);
  // Rows [1,0,2,0,1], [0,1,0,-1,0] and [3,3,0,0,1]; the same SharedMatrix also serves as tap 0 of
  // the convolution.
  auto w = matrix(3, 5, {1, 0, 2, 0, 1, 0, 1, 0, -1, 0, 3, 3, 0, 0, 1});
  const Id lin = b.add(tl::Linear{w, precision::WeightPrecision::Bf16, vec({1, 2, 3}), x});
  const Id lin2 = b.add(tl::Linear{w, precision::WeightPrecision::Bf16, std::nullopt, y});
  const Id conv = b.add(tl::Conv1d{{w, matrix(3, 5, Vec(15, 1.0f))}, precision::WeightPrecision::Bf16,
                                   vec({0, 0, 10}), {x, y}, 1});
  b.output({lin, lin2, conv});
  Gir g = lower(b);
  // Nodes 0 and 1 are the inputs, 2 and 3 the two Linears, 4 and 5 the two convolution taps, and 6
  // their Sum.
  const auto& n = g.graph.nodes;
  const auto* l1 = n[2].layer.get_if<layers::MxV>();
  const auto* l2 = n[3].layer.get_if<layers::MxV>();
  ASSERT_TRUE(l1 && l2);
  EXPECT_EQ(l1->weights, l2->weights);  // equal matrices share an entry
  EXPECT_FALSE(l2->bias.has_value());
  // Convolution: a product per tap, only tap 0 with the bias, then the Sum.
  EXPECT_EQ(node_texts(g)[4], "MxV W0 a3h");
  EXPECT_TRUE(n[4].layer.bias().has_value());
  EXPECT_FALSE(n[5].layer.bias().has_value());
  EXPECT_EQ(n[6].layer.kind(), LayerDiscriminants::Sum);

  const Vec a{1, 2, 3, 4, 5}, c{1, 1, 1, 1, -1};
  // Row products with a: 1+6+5 = 12, 2-4 = -2, 3+6+5 = 14. With c: 1+2-1 = 2, 1-1 = 0, 3+3-1 = 5.
  const Vec wa{1 + 6 + 5, 2 - 4, 3 + 6 + 5};
  const Vec wc{1 + 2 - 1, 1 - 1, 3 + 3 - 1};
  // The output joins lin (wa plus [1,2,3]), lin2 (wc) and conv. Conv is wa from tap 0 plus tap 1's
  // all-ones row on c (1+1+1+1-1 = 3), plus the bias [0,0,10].
  expect_near(Evaluator(g, 4).step({a, c})[0], {wa[0] + 1, wa[1] + 2, wa[2] + 3, wc[0], wc[1], wc[2], wa[0] + 3,
                                               wa[1] + 3, wa[2] + 13});
}

// Copies of a layer sharing one matrix get the entries the store gives
// equal matrices: one per precision, and one per copy for a matrix holding a
// NaN (it equals no entry). The third copy comes back to the first's
// precision after another.
TEST(FromTir, SharedMatrixTakesTheStoresEntries) {
  // NaN compares unequal to itself, so a matrix holding one never equals an existing store entry.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  using precision::WeightPrecision;
  struct Case {
    const char* name;
    std::vector<float> values;
    WeightPrecision second;
    std::size_t entries;
    bool second_is_first, third_is_first;
  };
  const Case cases[] = {
      {"one precision", {1, 0, 2, 0, 1, 0}, WeightPrecision::Bf16, 1, true, true},
      {"two precisions", {1, 0, 2, 0, 1, 0}, WeightPrecision::E4M3, 2, false, true},
      {"a NaN", {1, nan, 2, 0, 1, 0}, WeightPrecision::Bf16, 3, false, false},
  };
  for (const Case& c : cases) {
    Builder b;
    const Id x = b.input(3);
    // One SharedMatrix object is used by all three layers, so they share its address, and the
    // lowering keys its shared_weights map on that address together with the precision.
    const tir::SharedMatrix w = matrix(2, 3, c.values);
    const Id l1 = b.add(tl::Linear{w, WeightPrecision::Bf16, std::nullopt, x});
    const Id l2 = b.add(tl::Linear{w, c.second, std::nullopt, x});
    const Id l3 = b.add(tl::Linear{w, WeightPrecision::Bf16, std::nullopt, x});
    b.output({l1, l2, l3});
    const Gir g = lower(b);
    std::vector<GirWeightInfo> ids;
    for (const Node& n : g.graph.nodes)
      if (const auto* m = n.layer.get_if<layers::MxV>()) ids.push_back(m->weights);
    ASSERT_EQ(ids.size(), 3u) << c.name;
    EXPECT_EQ(g.weights.id_to_weights.size(), c.entries) << c.name;
    EXPECT_EQ(ids[1] == ids[0], c.second_is_first) << c.name;
    // In "two precisions" the third copy is bf16 again and so reuses the first's entry, even after
    // an E4M3 entry was made in between.
    EXPECT_EQ(ids[2] == ids[0], c.third_is_first) << c.name;
  }
}

TEST(FromTir, DepthwiseConvolution) {
  Builder b;
  const Id x = b.input(6);
  const Id y = b.input(6, 1);
  const Id conv = b.add(tl::Conv1d{{matrix(6, 1, {1, 2, 3, 4, 5, 6}), matrix(6, 1, {1, 1, 1, 1, 1, 1})},
                                   precision::WeightPrecision::Bf16, vec({1, 1, 1, 1, 1, 1}), {x, y}, 6});
  b.output({conv});
  Gir g = lower(b);
  const nd::Array<float> d = g.weights.at(GirWeightId{0}).as_static()->padded_array();
  // Six rows are padded to 8 (the next multiple of the block size 4), and the block is 4 columns
  // wide.
  EXPECT_EQ(d.shape(), (nd::Shape{8, 4}));
  // Rows 2, 4 and 5 hold their channel weights 3, 5 and 6 in columns 2, 0 and 1, which is the row
  // number modulo 4; padding row 6 holds 0.
  EXPECT_EQ(d.at({2, 2}), 3.0f);
  EXPECT_EQ(d.at({4, 0}), 5.0f);
  EXPECT_EQ(d.at({5, 1}), 6.0f);
  EXPECT_EQ(d.at({6, 2}), 0.0f);
  // The bias keeps its blocks even when they are equal.
  ASSERT_EQ(g.biases.id_to_bias.size(), 1u);
  // The bias is all ones, yet it is not stored in repeated form.
  EXPECT_FALSE(g.biases.at(GirBiasId{0}).bias_type.is_repeated());
  EXPECT_EQ(node_texts(g)[2], "DiagMxV W0 a6h");
  // Channel k (counted from 1) gets k*1 from tap 0 plus 1*k from tap 1 plus the bias 1, so 2k+1:
  // [3, 5, ..., 13].
  expect_near(Evaluator(g, 4).step({{1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6}})[0], {3, 5, 7, 9, 11, 13});

  // With a 4x1 matrix, 2 groups over 2 input channels gives 4 output channels, which matches
  // neither accepted form. 4 groups over 4 channels is depthwise and is accepted.
  for (std::size_t groups : {std::size_t{2}, std::size_t{4}}) {
    Builder c;
    const Id in = c.input(groups);
    c.output({c.add(tl::Conv1d{{matrix(4, 1, {1, 2, 3, 4})}, precision::WeightPrecision::Bf16, std::nullopt, {in},
                               groups})});
    auto r = from_tir(std::move(c.tir).infer_activation_dims(), 4, 8);
    EXPECT_EQ(r.has_value(), groups == 4);
    if (!r) { EXPECT_EQ(r.error().message(), "Only convs with groups=1 or groups=c_in=c_out are supported currently"); }
  }
}

TEST(FromTir, DynamicLinear) {
  Builder b;
  const Id r0 = b.input(3);
  const Id r1 = b.input(3, 1);
  const Id v = b.input(3, 2);
  const Id dl = b.add(tl::DynamicLinear{{{r0, r1, v}}, true, 0.25f});
  const Id dl2 = b.add(tl::DynamicLinear{{{r0, r1, v}}, true, std::nullopt});
  b.output({dl, dl2});
  Gir g = lower(b);
  // The first two inputs are written as a 2x3 matrix, row by row, before the product with the
  // third input.
  EXPECT_EQ(node_texts(g)[3], "WeightWrite w2x3");
  EXPECT_EQ(g.graph.nodes[3].layer.get_if<layers::WeightWrite>()->dynamic_weight_order, DynamicWeightOrder::RowWise);
  EXPECT_EQ(g.graph.nodes[3].core, GirCore::unneeded());
  // Every DynamicLinear gets a slot of its own.
  ASSERT_EQ(g.weights.id_to_weights.size(), 2u);
  EXPECT_EQ(g.weights.at(GirWeightId{0}).as_dynamic()->order, DynamicWeightOrder::RowWise);
  const auto* m = g.graph.nodes[4].layer.get_if<layers::MxV>();
  ASSERT_TRUE(m && m->mode.dynamic_weight());
  EXPECT_EQ(m->weights.id, GirWeightId{0});
  // r0·v = 1+2+6 = 9 and r1·v = 0-1+2 = 1. The first layer adds 0.25 to give [9.25, 1.25]; the
  // second has no bias and gives [9, 1].
  expect_near(Evaluator(g, 4).step({{1, 2, 3}, {0, -1, 1}, {1, 1, 2}})[0], {9.25f, 1.25f, 9, 1});
}

TEST(FromTir, PointwisePrecisionsAndRefusals) {
  Builder b;
  const Id x = b.input(3, 0, kF32);
  const Id e = b.add(tl::Pointwise{TPw::exp2(kF32), {x, x}});
  const Id e16 = b.add(tl::Pointwise{TPw::exp2(kBf16), {x, x}});
  b.output({e}, 0, kF32);
  b.output({e16}, 1);
  Gir g = lower(b);
  // The two halves of 2^x (ids a, a + 1), then their product.
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a3s", "PW Exp2(High) a3s", "PW Exp2(Low) a3s", "PW Mul a3s",
                                                "SingleToHalf a3h", "PW Exp2(High) a3h", "Output a3s",
                                                "Output a3h"}));
  std::vector<std::uint64_t> acts;
  for (const Node& n : g.graph.nodes)
    if (auto a = n.layer.activation()) acts.push_back(a->value);
  // Activation ids go in creation order to every node that has one: Input 0, the two halves 1 and
  // 2, Mul 3, SingleToHalf 4, bf16 Exp2 5. Output nodes take none.
  EXPECT_EQ(acts, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  const auto out = Evaluator(g, 4).step({{0, 1, 3}});
  // 2^0, 2^1 and 2^3.
  expect_near(out[0], {1, 2, 8});

  for (auto [op, message] : {std::pair{TPw::div(), "PointwiseOp::Div not supported in hardware"},
                             std::pair{TPw::exp(kBf16), "PointwiseOp::Exp not supported in hardware"}}) {
    Builder c;
    const Id in = c.input(3);
    c.output({c.add(tl::Pointwise{op, {in, in}})});
    auto r = from_tir(std::move(c.tir).infer_activation_dims(), 4, 8);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
  // The first refusal ends the lowering: the broken node after it is never met.
  Builder c;
  const Id in = c.input(3);
  const Id div = c.add(tl::Pointwise{TPw::div(), {in, in}});
  // Tag 99 has no TimestepInput, yet the Div refusal is what gets reported.
  c.add(tl::TimestepOutput{div, 99, kBf16});
  c.output({div});
  auto r = from_tir(std::move(c.tir).infer_activation_dims(), 4, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "PointwiseOp::Div not supported in hardware");
}

TEST(FromTir, PointwiseArgsTakeIdsInOrder) {
  Gir g;
  GirBuilder builder;
  // The halves take the next two activation ids, 7 and 8, and leave the counter at 9.
  builder.next_activation_id = 7;
  GirGraph graph;
  const Id in = graph.add_node(Node{layers::Input{SliceOrBroadcast::slice(0, 2), 0, GirActivationId{0}}, {},
                                    ActivationOutputFeatures::single(2), GirCore::input(), {}});
  tir::TIR::Node source{std::nullopt, tl::Zeros{2}, {1, 2}, {}};
  auto r = pointwise_args_from_tir(g, builder, graph, 8, Id{}, source, true, 2, TPw::exp2(kF32), {in, in});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, PointwiseOp::Mul);
  EXPECT_EQ(graph[r->first[0]].layer.activation(), GirActivationId{7});
  EXPECT_EQ(graph[r->first[1]].layer.activation(), GirActivationId{8});
  EXPECT_EQ(builder.next_activation_id, 9u);
  // A bf16 Exp2 appends no nodes (the graph keeps the input and the two halves, 3 nodes) and maps
  // directly to the High mode.
  auto half = pointwise_args_from_tir(g, builder, graph, 8, Id{}, source, false, 2, TPw::exp2(kBf16), {in, in});
  EXPECT_EQ(half->second, PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::High));
  EXPECT_EQ(graph.size(), 3u);
}

TEST(FromTir, SlicesBroadcastsAndClamps) {
  Builder b;
  const Id x = b.input(24);
  // Slices compose: 8..24 of x, then 0..16 of that, then 2..6, which is 10..14 of x; each slice of
  // an input becomes its own Input node.
  const Id part = b.add(tl::Slice{x, 8, 24, kBf16});
  const Id whole = b.add(tl::Slice{part, 0, 16, kBf16});
  const Id composed = b.add(tl::Slice{whole, 2, 6, kBf16});
  const Id clamp = b.add(tl::Clamp{-1.0f, std::nullopt, composed, kBf16});
  const Id sliced = b.add(tl::Slice{clamp, 1, 3, kBf16});
  const Id scalar = b.add(tl::Slice{x, 0, 1, kBf16});
  const Id bc = b.add(tl::Broadcast{scalar, 64, kBf16});
  const Id cat = b.add(tl::Concat{{sliced, composed}, kBf16});
  b.output({cat, bc});
  // Block size 32, so broadcasting a scalar to 64 yields a 32-element Broadcast followed by
  // RepeatBlock to 64.
  Gir g = lower(b, 32);
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a24h", "Input a16h", "Input a4h", "Noop a4h", "Slice 1..3 a2h",
                                                "Input a1h", "Broadcast 0 a32h", "RepeatBlock a64h", "Concat a6h",
                                                "Output a70h"}));
  const auto* composed_input = g.graph.nodes[2].layer.get_if<layers::Input>();
  EXPECT_EQ(composed_input->slice, SliceOrBroadcast::slice(10, 14));
  EXPECT_EQ(g.graph.nodes[2].core, GirCore::input());
  EXPECT_EQ(g.graph.inputs.size(), 4u);
  // The clamp becomes a Noop node that carries the clamp bounds.
  EXPECT_EQ(g.graph.nodes[3].clamp, (NodeClamp{-1.0f, std::nullopt}));
  EXPECT_EQ(g.graph.nodes[6].core, GirCore::unallocated());
  EXPECT_EQ(g.graph.nodes[7].core, GirCore::unneeded());

  Vec in(24);
  for (std::size_t i = 0; i < 24; ++i) in[i] = float(i) - 11.5f;
  // Elements 10..14 are -1.5, -0.5, 0.5, 1.5; the clamp lifts the first to -1
  // before elements 1..3 are taken.
  Vec want{-0.5f, 0.5f, -1.5f, -0.5f, 0.5f, 1.5f};
  want.insert(want.end(), 64, -11.5f);
  expect_near(Evaluator(g, 32).step({in})[0], want);

  Builder f;
  const Id s = f.add(tl::Constant{vec({3})});
  f.output({f.add(tl::Broadcast{s, 8, kF32})}, 0, kF32);
  // At f32 the Broadcast node holds 16 elements, where the bf16 case above holds 32.
  EXPECT_EQ(node_texts(lower(f, 32))[1], "Broadcast 0 a16s");
}

TEST(FromTir, SequenceBuffersAndTimestepState) {
  Builder b;
  const Id x = b.input(2);
  const Id prev = b.add(tl::TimestepInput{7, nd::Array<float>({2, 1}, {1, 2}), kBf16});
  const Id sum = b.add(tl::Pointwise{TPw::add(kBf16), {x, prev}});
  const Id buf = b.add(tl::SeqBuffer{3, {}, std::nullopt, sum, kBf16});
  const Id now = b.add(tl::SeqIndex{buf, 0, kBf16});
  const Id back2 = b.add(tl::SeqIndex{buf, 2, kBf16});
  b.add(tl::TimestepOutput{now, 7, kBf16});
  b.output({now, back2});
  Gir g = lower(b);
  // PrevTS [T0] reads the tag-7 state written by the last sink. PrevTS (2) [T1] reads the buffer
  // sink two steps back, and the output joins now and back2 into 4 elements.
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a2h", "PrevTS (1) [T0] a2h", "PW Add a2h", "TimestepSink [T1] a2h",
                                                "PrevTS (2) [T1] a2h", "TimestepSink [T0] a2h", "Output a4h"}));
  const auto& sink = *g.graph.nodes[3].layer.get_if<layers::TimestepSink>();
  EXPECT_EQ(sink.initial_values, std::vector<InitialValues>(3, ActivationInitialValues::zeros(2)));
  EXPECT_EQ(g.graph.nodes[5].layer.get_if<layers::TimestepSink>()->initial_values,
            std::vector<InitialValues>{ActivationInitialValues::constant({1, 2})});

  // A running sum that starts at [1, 2], read now and two steps back.
  Evaluator ev(g, 4);
  // Step 1: [1,1] + [1,2] = [2,3], and back2 is still the buffer's zeros. Step 3 reads step 1's
  // [2,3] back.
  expect_near(ev.step({{1, 1}})[0], {2, 3, 0, 0});
  expect_near(ev.step({{1, 1}})[0], {3, 4, 0, 0});
  expect_near(ev.step({{1, 1}})[0], {4, 5, 2, 3});

  Builder twice;
  const Id t = twice.add(tl::TimestepInput{7, nd::Array<float>({1, 1}, {0}), kBf16});
  twice.add(tl::TimestepOutput{t, 7, kBf16});
  twice.add(tl::TimestepOutput{t, 7, kBf16});
  twice.output({t});
  // Two TimestepOutputs with one tag stop the lowering.
  EXPECT_STOP(lower(twice),
              "Corresponding TimestepInput not found or two TimestepOutputs with the same timestep tag");
}

TEST(FromTir, SequenceBufferInitialValuesAndSingleTaps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Builder b;
  const Id x = b.input(2);
  const Id nan_buf = b.add(tl::SeqBuffer{2, {}, vec({0, nan}), x, kBf16});
  const Id zero_buf = b.add(tl::SeqBuffer{2, {}, vec({-0.0f, 0}), x, kBf16});
  const Id conv = b.add(tl::Conv1d{{matrix(2, 2, {1, 0, 0, 1})}, precision::WeightPrecision::Bf16, std::nullopt, {x}, 1});
  b.output({b.add(tl::SeqIndex{nan_buf, 1, kBf16}), b.add(tl::SeqIndex{zero_buf, 1, kBf16}), conv});
  Gir g = lower(b);
  const auto* nan_sink = g.graph.nodes[1].layer.get_if<layers::TimestepSink>();
  ASSERT_EQ(nan_sink->initial_values.size(), 2u);
  // A NaN among the initial values gives a Constant kind, while [-0, 0] compares equal to zero and
  // is stored as zeros.
  EXPECT_EQ(nan_sink->initial_values[1].unwrap_activation().kind, ActivationInitialValues::Kind::Constant);
  EXPECT_EQ(g.graph.nodes[2].layer.get_if<layers::TimestepSink>()->initial_values,
            std::vector<InitialValues>(2, ActivationInitialValues::zeros(2)));
  // One tap still gets its Sum.
  EXPECT_EQ(g.graph.nodes[4].layer.get_if<layers::Sum>()->inputs, std::vector<Id>{g.graph.id_at(3)});
}

TEST(LstmInterleave, GateRowsPerUnit) {
  const auto w = nd::Array<float>::from_fn({8, 2}, [](const nd::Index& i) { return float(10 * i[0] + i[1]); });
  const auto order = interleaved_ifgo_rows(8);
  // h = 2: row 4k+j is input row 2j+k, so k = 0 gives 0, 2, 4, 6 and k = 1 gives 1, 3, 5, 7.
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 4, 6, 1, 3, 5, 7}));
  // The stored matrix holds the rows in that order.
  const auto r = weights::Weights::from_array_rows(w, order, 4, precision::WeightPrecision::Bf16).unpadded_array();
  Vec first_col;
  for (std::size_t i = 0; i < 8; ++i) first_col.push_back(r.at({i, 0}));
  EXPECT_EQ(first_col, (Vec{0, 20, 40, 60, 10, 30, 50, 70}));
  // Row 1 of the result is input row 2, and w(2,1) = 10*2 + 1 = 21.
  EXPECT_EQ(r.at({1, 1}), 21.0f);
  // With 4 rows, h = 1 and the order is unchanged.
  EXPECT_EQ(interleaved_ifgo_rows(4), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(interleave_ifgo_biases(vec({1, 2, 3, 4, 5, 6, 7, 8})).into_vec(), (Vec{1, 3, 5, 7, 2, 4, 6, 8}));
  // Row counts and bias lengths that are not multiples of 4 stop; row index 8 is past the 8 rows.
  EXPECT_STOP(interleaved_ifgo_rows(6), "assertion failed: weights.dim().0.is_multiple_of(4)");
  EXPECT_STOP(weights::Weights::from_array_rows(w, std::vector<std::size_t>{8}, 4, precision::WeightPrecision::Bf16),
              "index out of bounds");
  EXPECT_STOP(interleave_ifgo_biases(vec({1, 2})), "assertion failed: biases.dim().is_multiple_of(4)");
}

// One LSTM step on the gates i, f, g, o as consecutive runs.
Vec reference_lstm(const nd::Array<float>& wih, const nd::Array<float>& whh, const Vec& bias, const Vec& x, Vec& h,
                   Vec& c) {
  const std::size_t n = h.size();
  Vec gates(4 * n);
  for (std::size_t r = 0; r < 4 * n; ++r) {
    float acc = bias[r];
    for (std::size_t j = 0; j < x.size(); ++j) acc += wih.at({r, j}) * x[j];
    for (std::size_t j = 0; j < n; ++j) acc += whh.at({r, j}) * h[j];
    gates[r] = acc;
  }
  auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  for (std::size_t k = 0; k < n; ++k) {
    // Gate i is at rows [0, n), f at [n, 2n), g at [2n, 3n), o at [3n, 4n).
    c[k] = sig(gates[n + k]) * c[k] + sig(gates[k]) * std::tanh(gates[2 * n + k]);
    h[k] = sig(gates[3 * n + k]) * std::tanh(c[k]);
  }
  return h;
}

TEST(FromTir, LstmMatchesAReferenceOverTimesteps) {
  const auto wih = nd::Array<float>::from_fn({8, 3}, [](const nd::Index& i) { return 0.1f * float(i[0]) - 0.3f * float(i[1]); });
  const auto whh = nd::Array<float>::from_fn({8, 2}, [](const nd::Index& i) { return 0.05f * float(i[0] * i[1]) - 0.2f; });
  const Vec bih{0.1f, 0.2f, 0.3f, 0.4f, -0.1f, -0.2f, 0.5f, 0.6f};
  Builder b;
  const Id x = b.input(3);
  const Id lstm = b.add(tl::Lstm{x, precision::WeightPrecision::Bf16, tir::SharedMatrix(wih), vec(bih),
                                 tir::SharedMatrix(whh), std::nullopt, vec({}), nnir::CellStateTag{5}, vec({0.5f, -0.5f}),
                                 vec({0.25f, 0.0f})});
  b.output({lstm});
  Gir g = lower(b);
  // An 8x3 input matrix gives hidden size 2; the previous hidden value enters through PrevTS and
  // is written back by the sink.
  EXPECT_EQ(node_texts(g), (std::vector<std::string>{"Input a3h", "PrevTS (1) [T0] a2h", "MxV W0 a8h", "MxV W1 a8h", "Sum a2h",
                                                "TimestepSink [T0] a2h", "Output a2h"}));
  const auto& s = *g.graph.nodes[4].layer.get_if<layers::Sum>();
  EXPECT_EQ(s.inputs, (std::vector<Id>{g.graph.id_at(2), g.graph.id_at(3)}));  // hidden product first
  // The Sum applies the LSTM step with cell state 0. The cell init [0.25, 0] is not all zeros, so
  // one initialisation is recorded.
  EXPECT_EQ(s.lstm_post_op, (LstmPostOp{GirCellStateId{0}, false}));
  EXPECT_EQ(g.cell_state_initialisations.len(), 1u);

  Evaluator ev(g, 4);
  // Starts at the layer's initial values; reference_lstm advances them each step, as the GIR's
  // state does.
  Vec h{0.5f, -0.5f}, c{0.25f, 0.0f};
  for (const Vec& in : {Vec{1, 0, -1}, Vec{0.5f, 2, 0}, Vec{-1, -1, 1}})
    expect_near(ev.step({in})[0], reference_lstm(wih, whh, bih, in, h, c));
}

TEST(FromTir, LstmCellStates) {
  const auto w = tir::SharedMatrix(nd::Array<float>::full({4, 1}, 0.5f));
  auto lstm = [&](Id in, std::uint64_t tag, std::optional<Vec> cell_init) {
    return tl::Lstm{in, precision::WeightPrecision::Bf16, w, std::nullopt, w, std::nullopt, vec({}),
                    nnir::CellStateTag{tag}, std::nullopt,
                    cell_init ? std::optional<nd::Array<float>>(vec(*cell_init)) : std::nullopt};
  };
  auto cell = [&](Id in, Id hidden, std::uint64_t tag) {
    return tl::LstmCell{{in, hidden}, precision::WeightPrecision::Bf16, w, std::nullopt, w, std::nullopt,
                        nnir::CellStateTag{tag}, true};
  };
  {
    Builder b;
    const Id x = b.input(1);
    const Id l1 = b.add(lstm(x, 1, Vec{-0.0f}));
    const Id c1 = b.add(cell(x, l1, 1));
    const Id c2 = b.add(cell(x, c1, 2));
    const Id c3 = b.add(cell(x, c2, 2));
    b.output({c3});
    Gir g = lower(b);
    // The cell init [-0] counts as zero, so nothing is recorded.
    EXPECT_EQ(g.cell_state_initialisations.len(), 0u);  // all zeros records nothing
    std::vector<std::uint64_t> cells;
    std::vector<Id> first_inputs;
    for (const Node& n : g.graph.nodes)
      if (const auto* s = n.layer.get_if<layers::Sum>()) {
        cells.push_back(s->lstm_post_op->cell_state_id.value);
        first_inputs.push_back(s->inputs[0]);
      }
    // Cell ids follow tags in order of first use: tag 1 (l1, c1) gets 0 and tag 2 (c2, c3) gets 1.
    // An Lstm and an LstmCell may share a tag.
    EXPECT_EQ(cells, (std::vector<std::uint64_t>{0, 0, 1, 1}));
    // LstmCell lists the input product first: the node built second.
    EXPECT_EQ(g.graph[first_inputs[1]].layer.get_if<layers::MxV>()->mode.input(), g.graph.id_at(0));
  }
  {
    Builder b;
    const Id x = b.input(1);
    const Id l1 = b.add(lstm(x, 3, Vec{std::numeric_limits<float>::quiet_NaN()}));
    b.output({b.add(lstm(l1, 3, std::nullopt))});
    // Two Lstm layers with one cell tag stop the lowering.
    EXPECT_STOP(lower(b), "LSTM nodes shouldn't share cell states");
  }
}

TEST(FromTir, LaterTimestepStateWinsAndTracesCarryOver) {
  Builder b;
  // With a trace set on the TIR graph, the lowering records for each GIR node the nodes it came
  // from.
  b.tir.graph.node_trace = tir::LoweredTIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>{});
  const Id x = b.input(1);
  const Id first = b.add(tl::TimestepInput{3, nd::Array<float>({1, 1}, {1}), kBf16});
  const Id second = b.add(tl::TimestepInput{3, nd::Array<float>({1, 1}, {2}), kBf16});
  const Id lin = b.add(tl::Linear{matrix(1, 1, {2}), precision::WeightPrecision::Bf16, std::nullopt, x});
  b.add(tl::TimestepOutput{lin, 3, kBf16});
  b.output({first, second, lin});
  Gir g = lower(b);
  const auto* sink = g.graph.nodes[4].layer.get_if<layers::TimestepSink>();
  ASSERT_NE(sink, nullptr);
  // Both TimestepInputs use tag 3, and the sink takes the later one's initial value [2].
  EXPECT_EQ(sink->initial_values, std::vector<InitialValues>{ActivationInitialValues::constant({2})});
  // Both readers of tag 3 share the sink's tag.
  EXPECT_EQ(g.graph.nodes[1].layer.get_if<layers::PreviousTimestep>()->stateful_tensor_tag, sink->stateful_tensor_tag);
  EXPECT_EQ(g.graph.nodes[2].layer.get_if<layers::PreviousTimestep>()->stateful_tensor_tag, sink->stateful_tensor_tag);
  // Every GIR node traces back through the rewrites to the node it came from.
  const auto* trace = g.graph.node_trace.trace();
  ASSERT_NE(trace, nullptr);
  const auto sources = trace->node_to_sources.at(g.graph.id_at(3));
  ASSERT_EQ(sources.size(), 1u);
  // The source belongs to an earlier generation than the lowered graph.
  EXPECT_LT(sources.begin()->generation, g.graph.generation);
}

TEST(FromTir, EmptyTirAndMissingMetadata) {
  Builder b;
  Gir g = lower(b);
  EXPECT_TRUE(g.graph.empty());
  EXPECT_TRUE(g.weights.id_to_weights.empty());
  tir::TIR bare = std::move(Builder().tir).infer_activation_dims();
  bare.inputs_metadata.reset();
  // A TIR without inputs metadata stops the lowering instead of returning an error.
  EXPECT_STOP((void)from_tir(std::move(bare), 4, 8), "TIR inputs' metadata should be set");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
