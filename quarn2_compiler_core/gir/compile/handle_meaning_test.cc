// The whole pipeline keeps the meaning of networks lowered from the TIR: the
// reference inference gives the same outputs before and after, timestep
// after timestep, with every combination of options.
#include <gtest/gtest.h>

#include "quarn2_compiler_core/gir/compile/handle.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/tir/test_support.h"
#include "quarn2_compiler_core/trace_points.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

namespace tl = tir::layers;
using precision::WeightPrecision;
using tir::test_support::Builder;
using tir::test_support::kBf16;
using tir::test_support::kF32;
using tir::test_support::vec;
using TPw = tir::PointwiseOp;

const HandleGirOptions kAllOptions[] = {{false, false}, {true, false}, {false, true}, {true, true}};

tir::SharedMatrix matrix(test_support::RandomValues& v, std::size_t rows, std::size_t cols) {
  return tir::SharedMatrix(v.matrix(rows, cols).map([](float x) { return x / 8.0f; }));
}

Gir lower(Builder& b, std::size_t block_size) {
  auto lowered = from_tir(std::move(b.tir).infer_activation_dims(), block_size, 8);
  if (!lowered) ADD_FAILURE() << lowered.error().message();
  return std::move(*lowered);
}

// Handles a copy with each option set and checks it against the lowered GIR.
void expect_pipeline_keeps_meaning(const Gir& lowered, std::size_t block_size, std::size_t steps,
                                   const std::function<void(const Gir&, HandleGirOptions)>& also = {}) {
  const auto config = hw::config::HwConfig::ip_core(4, block_size);
  for (HandleGirOptions options : kAllOptions) {
    SCOPED_TRACE(options.debug());
    Gir handled = lowered;
    handle(handled, config, options);
    test_support::expect_same_meaning(lowered, handled, config, steps, 1e-4f);
    for (const Node& n : handled.graph.nodes) {
      // Every concatenation became block-aligned, and no Sum reads one.
      if (const auto* s = n.layer.get_if<layers::Sum>()) {
        for (Id in : s->inputs) EXPECT_NE(handled.graph[in].layer.kind(), LayerDiscriminants::Concat);
      }
    }
    if (const auto* trace = handled.graph.node_trace.trace()) {
      for (std::size_t i = 0; i < handled.graph.size(); ++i)
        EXPECT_TRUE(trace->node_to_sources.contains(handled.graph.id_at(i))) << "node " << i << " is traced";
    }
    if (also) also(handled, options);
  }
}

std::size_t count(const Gir& g, LayerDiscriminants k) {
  std::size_t n = 0;
  for (const Node& node : g.graph.nodes) n += node.layer.kind() == k ? 1 : 0;
  return n;
}

TEST(HandleMeaning, ConcatenationsSlicesAndPointwiseOperations) {
  for (std::size_t block_size : {std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    SCOPED_TRACE(block_size);
    test_support::RandomValues v;
    Builder b;
    // Traced: every pass records where its nodes came from.
    b.tir.graph.node_trace =
        tir::LoweredTIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>{});
    const Id x = b.input(6);
    const Id y = b.input(5, 1);
    std::size_t outputs = 0;
    const auto out = [&](Id id, tir::ActivationPrecision p = kBf16) { b.output({id}, outputs++, p); };
    const Id mid = b.add(tl::Slice{y, 1, 4, kBf16});
    const Id k = b.add(tl::Constant{vec(v.vector(3))});
    const Id cat = b.add(tl::Concat{{x, mid, k}, kBf16});  // 12 values
    const Id shifted = b.add(tl::Pointwise{TPw::add(kBf16), {cat, b.add(tl::Constant{vec(v.vector(12))})}});
    const Id clamped = b.add(tl::Clamp{-0.5f, 0.5f, cat, kBf16});
    out(shifted);
    out(clamped);
    out(b.add(tl::Linear{matrix(v, 7, 12), WeightPrecision::Bf16, vec(v.vector(7)), shifted}));
    // Slices of the concatenation: one piece, parts across pieces.
    out(b.add(tl::Slice{cat, 0, 6, kBf16}));
    out(b.add(tl::Slice{cat, 4, 10, kBf16}));
    const Id across = b.add(tl::Slice{cat, 6, 9, kBf16});
    out(b.add(tl::Pointwise{TPw::tanh(), {across, across}}));
    // Two concatenations with the same pieces, multiplied.
    const Id cat2 = b.add(tl::Concat{{y, x}, kBf16});
    const Id cat3 = b.add(tl::Concat{{y, y, b.add(tl::Zeros{1})}, kBf16});
    out(b.add(tl::Pointwise{TPw::mul(kBf16), {cat2, cat3}}));
    out(b.add(tl::WhereCmp{TPw::sub(kBf16), {cat2, cat3, cat3, cat2}}));
    // An f32 concatenation and a conversion over a concatenation.
    const Id wide = b.add(tl::Concat{{x, y, x}, kF32});
    out(b.add(tl::Pointwise{TPw::exp2(kF32), {wide, wide}}), kF32);
    out(b.add(tl::Concat{{mid, mid, k}, kBf16}));
    const Gir lowered = lower(b, block_size);
    ASSERT_TRUE(lowered.graph.node_trace.is_tracing());
    expect_pipeline_keeps_meaning(lowered, block_size, 3);
  }
}

TEST(HandleMeaning, SplitProductsSumsAndLstmCells) {
  test_support::RandomValues v;
  Builder b;
  const Id x = b.input(8);
  std::size_t outputs = 0;
  const auto out = [&](Id id) { b.output({id}, outputs++, kBf16); };
  const Id prev = b.add(tl::SeqBuffer{2, {}, std::nullopt, x, kBf16});
  const Id older = b.add(tl::SeqIndex{prev, 1, kBf16});
  const Id newer = b.add(tl::SeqIndex{prev, 0, kBf16});
  // Two taps summed: products of 14 outputs split into bands of blocks.
  out(b.add(tl::Conv1d{{matrix(v, 14, 8), matrix(v, 14, 8)}, WeightPrecision::Bf16, vec(v.vector(14)),
                       {older, newer}, 1}));
  // An LSTM of 8 units: 32 gates, split into two bands of 16.
  out(b.add(tl::Lstm{x, WeightPrecision::Bf16, matrix(v, 32, 8), vec(v.vector(32)), matrix(v, 32, 8),
                     vec(v.vector(32)), vec({}), nnir::CellStateTag{0}, vec(v.vector(8)), vec(v.vector(8))}));
  const Gir lowered = lower(b, 4);
  expect_pipeline_keeps_meaning(lowered, 4, 5, [&](const Gir& handled, HandleGirOptions options) {
    // Split products feed per-band Sums.
    if (options.split_mxvs) {
      EXPECT_GT(count(handled, LayerDiscriminants::Sum), count(lowered, LayerDiscriminants::Sum));
    }
  });
}

TEST(HandleMeaning, DynamicWeightsWrittenOnce) {
  test_support::RandomValues v;
  Builder b;
  const Id x = b.input(4);
  const Id y = b.input(4, 1);
  std::size_t outputs = 0;
  const auto out = [&](Id id) { b.output({id}, outputs++, kBf16); };
  // Three products with the weight rows (x, y): two read them row-wise and
  // share one write; the column-wise one has its own.
  out(b.add(tl::DynamicLinear{{{x, y, x}}, true, std::nullopt}));
  out(b.add(tl::DynamicLinear{{{x, y, y}}, true, 0.5f}));
  out(b.add(tl::DynamicLinear{{{x, y, b.add(tl::Slice{x, 0, 2, kBf16})}}, false, std::nullopt}));
  const Gir lowered = lower(b, 4);
  ASSERT_EQ(count(lowered, LayerDiscriminants::WeightWrite), 3u);
  expect_pipeline_keeps_meaning(lowered, 4, 3, [](const Gir& handled, HandleGirOptions) {
    EXPECT_EQ(count(handled, LayerDiscriminants::WeightWrite), 2u);
  });
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
