// The pipeline on lowered networks with dynamic and fp8-exact weights: the
// handled GIR computes what the lowered one does, weight writes are split
// when asked, and on fp8 hardware exact matrices are stored in E4M3.
#include <gtest/gtest.h>

#include <set>

#include "quarn2_compiler_core/gir/compile/handle.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/test_dynamic_weights.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

using precision::WeightPrecision;
using TPw = tir::PointwiseOp;

constexpr std::size_t kBlock = 4;

// A network of two inputs of 8: dynamic products with 8 rows written
// row-wise (with a bias) and 8 columns written column-wise, a static product
// whose matrix E4M3 holds exactly and one whose matrix it does not; lowered
// to the GIR.
Gir lowered_network() {
  namespace nn = nnir::layers;
  using nnir::rewrite_test_support::add;
  using nnir::rewrite_test_support::kBf16;
  using nnir::rewrite_test_support::output;
  test_support::RandomValues v;
  nnir::NNIR net;
  const Id x = net.add_model_input(std::nullopt, nd::Shape{8}, kBf16);
  const Id y = net.add_model_input(std::nullopt, nd::Shape{8}, kBf16);
  const Id sum = add(net, nn::Pointwise{TPw::add(kBf16), {x, y}});
  const Id prod = add(net, nn::Pointwise{TPw::mul(kBf16), {x, y}});
  std::vector<Id> rows;
  for (std::size_t i = 0; i < 8; ++i) rows.push_back(std::array{x, y, sum, prod}[i % 4]);
  std::vector<Id> row_operands = rows;
  row_operands.push_back(y);
  output(net, {add(net, nn::DynamicLinear{{row_operands}, true, 0.5f})});
  std::vector<Id> col_operands = rows;
  col_operands.push_back(add(net, nn::Pointwise{TPw::sub(kBf16), {y, x}}));
  output(net, {add(net, nn::DynamicLinear{{col_operands}, false, std::nullopt})});
  const nd::Array<float> exact({4, 8}, std::vector<float>{0,  -0.0f, 0.5f,   -1.5f, 2,  448,   0.25f, -3,
                                                          1,  1,     1,      1,     0,  0,     0,     0,
                                                          -2, 4,     0.125f, 6,     -8, 0.75f, 1.75f, -0.5f,
                                                          3,  5,     7,      -7,    16, -16,   0.375f, 1});
  output(net, {add(net, nn::Linear{exact, WeightPrecision::Bf16, std::nullopt, x})});
  output(net, {add(net, nn::Linear{v.matrix(3, 8), WeightPrecision::Bf16, std::nullopt, y})});
  auto lowered = net.to_tir_internal();
  if (!lowered) base::stop(lowered.error().message());
  auto gir = from_tir(std::move(*lowered).infer_activation_dims(), kBlock, 8);
  if (!gir) base::stop(gir.error().message());
  return std::move(*gir);
}

std::vector<WeightPrecision> static_precisions(const Gir& gir) {
  std::vector<WeightPrecision> out;
  for (const auto& [id, slot] : gir.weights.id_to_weights)
    if (const auto* w = slot.as_static()) out.push_back(w->precision);
  return out;
}

std::size_t weight_writes(const Gir& gir) {
  return std::ranges::count_if(gir.graph.nodes,
                               [](const Node& n) { return n.layer.kind() == LayerDiscriminants::WeightWrite; });
}

TEST(HandleGirWeights, DynamicAndFp8WeightsKeepTheirMeaning) {
  for (const bool fp8 : {false, true}) {
    for (const bool split : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "fp8 " << fp8 << ", split " << split);
      const Gir lowered = lowered_network();
      hw::config::HwConfig config = hw::config::HwConfig::ip_core(4, kBlock);
      if (fp8) config.features.features.push_back(hw::config::HwFeature::fp8());
      Gir handled = lowered;
      handle(handled, config, HandleGirOptions{split, split});
      test_support::expect_same_meaning(lowered, handled, config, 3);
      EXPECT_EQ(weight_writes(handled), split ? 4u : 2u) << test_support::structure(handled);
      const auto precisions = static_precisions(handled);
      EXPECT_EQ(std::ranges::count(precisions, WeightPrecision::E4M3), fp8 ? 1 : 0);
      EXPECT_EQ(std::ranges::count(precisions, WeightPrecision::Bf16), fp8 ? 1 : 2);
    }
  }
}

// A weight stored for the next timestep, written from a constant and from a
// value the product itself does not depend on: the write gets a no-op copy
// of the constant and waits for the product.
// The nodes of the first traced generation a node was made from.
std::set<Id> origins(const GirGraph& g, Id id) {
  const auto* trace = g.node_trace.trace();
  const std::uint32_t first = *trace->generations_traced.begin();
  std::set<Id> out;
  std::vector<Id> work{id};
  while (!work.empty()) {
    const Id at = work.back();
    work.pop_back();
    if (at.generation == first) {
      out.insert(at);
      continue;
    }
    for (Id source : trace->node_to_sources.at(at)) work.push_back(source);
  }
  return out;
}

TEST(HandleGirWeights, DelayedWeightWritesAreLegalised) {
  test_support::GirFixture f(kBlock);
  f.gir.graph.node_trace = GirGraph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>{});
  const Id x = f.input(4);
  const Id konst = f.add(layers::Constant{f.act(), {1, 0.5f, -2, 0}}, 4);
  const Id p = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, 4);
  const Id w = test_support::weight_write(f, {konst, p});
  test_support::sink(f, w, 0);
  const Id reader = test_support::prev(f, 0, 1, f.gir.graph[w].output_features);
  f.output({test_support::dynamic_mxv(f, x, reader, test_support::slot_of(f, w))}, 2);
  Gir handled = f.gir;
  handle(handled, f.config(), {});
  test_support::expect_same_meaning(f.gir, handled, f.config(), 5);
  EXPECT_EQ(test_support::structure(handled),
            "Input[] | Constant[] | Pointwise[0,0] | PreviousTimestep[] | MxV[0,3] | Output[4] | Noop[1,4] | "
            "Noop[2,4] | WeightWrite[6,7] | TimestepSink[8]");
  // The no-ops trace back to the values they copy; the write, rebuilt by the
  // weight-write deduplication, to the values it writes.
  const auto& g = handled.graph;
  EXPECT_EQ(origins(g, g.id_at(6)), std::set<Id>{konst});
  EXPECT_EQ(origins(g, g.id_at(7)), std::set<Id>{p});
  EXPECT_EQ(origins(g, g.id_at(8)), (std::set<Id>{konst, p}));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
