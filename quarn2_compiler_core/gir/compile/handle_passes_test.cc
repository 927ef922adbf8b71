// The rewrites of the pipeline keep the meaning of GIRs lowered from whole
// networks: each pass alone, and the pipeline as a whole, is run on random
// inputs over several timesteps against the lowered GIR. Also the steps'
// loop limits and conditions.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/compile/handle.h"
#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/mxv/pointwise_add_to_sum.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/fuse_noops.h"
#include "quarn2_compiler_core/gir/passes/1_simplify/optimise_broadcasts.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/cancel_inverse_precision_conversions.h"
#include "quarn2_compiler_core/gir/passes/3_block_aligned/push_half_to_single_through_concat.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::gir::compile {
namespace {

namespace tl = tir::layers;
using precision::WeightPrecision;
using tir::test_support::Builder;
using tir::test_support::kBf16;
using tir::test_support::kF32;
using tir::test_support::vec;
using TPw = tir::PointwiseOp;

tir::SharedMatrix quarter_matrix(test_support::RandomValues& v, std::size_t rows, std::size_t cols) {
  return tir::SharedMatrix(v.matrix(rows, cols).map([](float w) { return w / 4.0f; }));
}

Gir lower_tir(Builder& b, std::size_t block_size) {
  const tir::TIR t = std::move(b.tir).infer_activation_dims();
  auto lowered = from_tir(t, block_size, 8);
  if (!lowered) ADD_FAILURE() << lowered.error().message();
  return std::move(*lowered);
}

// Products added together, clamps, broadcasts of slices and of products,
// and f32 parts joined and narrowed.
Gir feed_forward(std::size_t block_size) {
  test_support::RandomValues v;
  Builder b;
  const Id x = b.input(8);
  const Id y = b.input(8, 1, kF32);
  std::size_t outputs = 0;
  auto out = [&](Id id, tir::ActivationPrecision p = kBf16) { b.output({id}, outputs++, p); };
  const Id l1 = b.add(tl::Linear{quarter_matrix(v, 8, 8), WeightPrecision::Bf16, vec(v.vector(8)), x});
  const Id l2 = b.add(tl::Linear{quarter_matrix(v, 8, 8), WeightPrecision::Bf16, std::nullopt, x});
  const Id sum = b.add(tl::Pointwise{TPw::add(kBf16), {l1, l2}});
  out(b.add(tl::Clamp{-0.5f, 0.75f, sum, kBf16}));
  const Id l3 = b.add(tl::Linear{quarter_matrix(v, 8, 8), WeightPrecision::Bf16, vec(v.vector(8)), x});
  const Id pick = b.add(tl::Slice{l3, 5, 6, kBf16});
  out(b.add(tl::Broadcast{pick, 8, kBf16}));
  const Id one = b.add(tl::Slice{x, 2, 3, kBf16});
  const Id wide = b.add(tl::Broadcast{one, 8, kBf16});
  out(b.add(tl::Pointwise{TPw::exp2(kBf16), {wide, wide}}));
  const Id twice = b.add(tl::Pointwise{TPw::mul(kBf16), {wide, wide}});
  out(b.add(tl::Clamp{0.0f, std::nullopt, twice, kBf16}));
  const Id d = b.add(tl::Pointwise{TPw::sub(kF32), {y, y}});
  const Id e = b.add(tl::Pointwise{TPw::mul(kF32), {y, d}});
  out(b.add(tl::Concat{{d, e, y}, kF32}));  // an f32 join read in bf16
  out(b.add(tl::Clamp{std::nullopt, 1.0f, b.add(tl::Pointwise{TPw::max(kF32), {y, x}}), kF32}), kF32);
  return lower_tir(b, block_size);
}

// State across timesteps: a running sum of products, a sequence buffer and
// an LSTM.
Gir stateful(std::size_t block_size) {
  test_support::RandomValues v;
  Builder b;
  const Id x = b.input(4);
  std::size_t outputs = 0;
  auto out = [&](Id id, tir::ActivationPrecision p = kBf16) { b.output({id}, outputs++, p); };
  const Id acc = b.add(tl::TimestepInput{0, nd::Array<float>({1, 4}, {1, 2, 3, 4}), kBf16});
  const Id carried = b.add(tl::Linear{quarter_matrix(v, 4, 4), WeightPrecision::Bf16, std::nullopt, acc});
  const Id fresh = b.add(tl::Linear{quarter_matrix(v, 4, 4), WeightPrecision::Bf16, vec(v.vector(4)), x});
  const Id next = b.add(tl::Pointwise{TPw::add(kBf16), {carried, fresh}});
  b.add(tl::TimestepOutput{next, 0, kBf16});
  out(b.add(tl::Clamp{-4.0f, 4.0f, next, kBf16}));
  const Id buf = b.add(tl::SeqBuffer{2, {}, std::nullopt, x, kF32});
  const Id old = b.add(tl::SeqIndex{buf, 1, kF32});
  const Id first = b.add(tl::Slice{old, 0, 1, kF32});
  out(b.add(tl::Broadcast{first, 4, kF32}), kF32);
  out(b.add(tl::Lstm{x, WeightPrecision::Bf16, quarter_matrix(v, 8, 4), vec(v.vector(8)), quarter_matrix(v, 8, 2), vec(v.vector(8)),
                     vec({}), nnir::CellStateTag{0}, vec({0.5f, -0.25f}), vec({1, -1})}));
  return lower_tir(b, block_size);
}

struct Pass {
  const char* name;
  std::function<void(Gir&, std::size_t block_size)> run;
};

const Pass kPasses[] = {
    {"fuse_noops", [](Gir& g, std::size_t) { fuse_noops(g); }},
    {"push_broadcasts_up_step",
     [](Gir& g, std::size_t block_size) {
       run_to_fixed_point(
           [&] {
             const bool changed = optimise_broadcasts::push_broadcasts_up_step(g, block_size);
             g.graph.prune();
             return changed;
           },
           1000);
     }},
    {"push_pointwise_through_repeat_block",
     [](Gir& g, std::size_t) {
       optimise_broadcasts::push_pointwise_through_repeat_block(g);
       g.graph.prune();
     }},
    {"pointwise_add_to_sum", [](Gir& g, std::size_t) { mxv::pointwise_add_to_sum(g); }},
    {"push_half_to_single_through_concat", [](Gir& g, std::size_t) { push_half_to_single_through_concat(g); }},
    {"cancel_inverse_precision_conversions", [](Gir& g, std::size_t) { cancel_inverse_precision_conversions(g); }},
};

TEST(PassMeaning, EachPassOnLoweredNetworks) {
  for (std::size_t block_size : {std::size_t{4}, std::size_t{8}}) {
    const hw::config::HwConfig config = hw::config::HwConfig::ip_core(4, block_size);
    for (const auto& [network, build] : {std::pair{"feed-forward", &feed_forward}, std::pair{"stateful", &stateful}}) {
      const Gir lowered = build(block_size);
      // The passes run in pipeline order, each on its predecessor's result,
      // so later passes also see what earlier ones made.
      Gir chained = lowered;
      for (const Pass& pass : kPasses) {
        SCOPED_TRACE(fmt::format("{} on {}, block size {}", pass.name, network, block_size));
        Gir alone = lowered;
        pass.run(alone, block_size);
        test_support::expect_same_meaning(lowered, alone, config, 4, 1e-4f);
        pass.run(chained, block_size);
        test_support::expect_same_meaning(lowered, chained, config, 4, 1e-4f);
      }
    }
  }
}

// Each pass finds work in these networks, so the checks above are not
// comparing a graph with itself.
TEST(PassMeaning, EachPassChangesSomething) {
  const Gir ff = feed_forward(4);
  const Gir st = stateful(4);
  for (const Pass& pass : kPasses) {
    bool changed = false;
    for (const Gir* lowered : {&ff, &st}) {
      Gir g = *lowered;
      pass.run(g, 4);
      changed = changed || test_support::describe(g) != test_support::describe(*lowered);
    }
    EXPECT_TRUE(changed) << pass.name;
  }
}

TEST(PassMeaning, WholePipeline) {
  for (HandleGirOptions options : {HandleGirOptions{false, false}, HandleGirOptions{true, true}}) {
    for (const auto& build : {&feed_forward, &stateful}) {
      const Gir lowered = build(4);
      Gir handled = lowered;
      const hw::config::HwConfig config = hw::config::HwConfig::ip_core(4, 4);
      handle(handled, config, options);
      test_support::expect_same_meaning(lowered, handled, config, 4, 1e-4f);
    }
  }
}

// A broadcast under a chain of n one-operand operations takes n rounds to
// reach the model input, and one more to see that nothing changes.
Gir broadcast_chain(std::size_t n) {
  test_support::GirFixture f(4);
  Id x = f.input(4);
  for (std::size_t i = 0; i < n; ++i) x = f.add(layers::Pointwise{{x, x}, PointwiseOp::Recip, f.act()}, 4);
  f.output({f.add(layers::Slice{x, SliceOrBroadcast::broadcast_to_block(1), f.act()}, 4)}, 4);
  return f.gir;
}

TEST(HandleSteps, BroadcastRoundsAreCappedAtAThousand) {
  const hw::config::HwConfig config = hw::config::HwConfig::ip_core(4, 4);
  // 998 operations and the input: 999 changing rounds, then a quiet one.
  Gir fits = broadcast_chain(998);
  handle(fits, config, {});
  EXPECT_EQ(fits.graph[fits.graph.id_at(0)].layer.get_if<layers::Input>()->slice,
            SliceOrBroadcast::broadcast_to_block(1));
  Gir too_long = broadcast_chain(999);
  EXPECT_STOP(handle(too_long, config, {}),
              "internal compiler error: too many iterations - probably in an infinite loop");
}

// The dynamic-weight lint runs only when weight writes are split.
TEST(HandleSteps, DynamicWeightLintOnlyWhenSplittingWeightWrites) {
  const struct {
    HandleGirOptions options;
    bool stops;
  } cases[] = {{{false, false}, false}, {{true, false}, false}, {{false, true}, true}};
  for (const auto& c : cases) {
    test_support::GirFixture f(4);
    const Id x = f.input(4);
    f.gir.weights.id_to_weights.emplace(
        GirWeightId{0}, weights::WeightSlot::dynamic_weights({4, 4, 4, DynamicWeightOrder::RowWise}));
    const WeightOutputFeatures w{{4, 4}};
    const Id ww = f.add(layers::WeightWrite{{x, x, x, x}, {GirWeightId{0}}, DynamicWeightOrder::RowWise}, w);
    // The weight reaches the product through a no-op, not straight from its write.
    const Id held = f.add(layers::Noop{{ww}, f.act()}, w);
    f.output({f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, held), {GirWeightId{0}}, {}, f.act()}, 4)},
             4);
    if (c.stops) {
      EXPECT_STOP(handle(f.gir, f.config(), c.options), "internal compiler error: Expected WeightWrite directly on input");
    } else {
      // Without the split the lint does not run; the later position check of
      // weight writes refuses the no-op instead.
      EXPECT_STOP(handle(f.gir, f.config(), c.options), "internal compiler error: WeightWrite used in incorrect position");
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::compile
