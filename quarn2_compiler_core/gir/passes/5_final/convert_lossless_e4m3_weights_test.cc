/*
 * Tests the lossless check value by value, then the pass on graphs built with GirFixture. The
 * graph tests check which slots change precision, that the nodes and generation are untouched, and
 * that padding counts. They also check that shared, dynamic and already-E4M3 slots are handled,
 * and that a missing weight id or an allocated graph stops the pass.
 */
#include "quarn2_compiler_core/gir/passes/5_final/convert_lossless_e4m3_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using precision::WeightPrecision;
using test_support::GirFixture;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The cases cover zeros of both signs, the saturation limit 448, the smallest subnormals, values
// whose mantissa or size E4M3 cannot hold, and NaN and infinity.
TEST(LosslessE4M3, SingleElements) {
  const struct {
    float x;
    bool lossless;
  } cases[] = {
      {0.0f, true},           {-0.0f, true},       {0.5f, true},        {-1.5f, true},
      {2.0f, true},           {448.0f, true},      {-448.0f, true},     {240.0f, true},
      {std::ldexp(1.0f, -9), true},  // the smallest subnormal
      {std::ldexp(3.0f, -9), true},  // a subnormal with two mantissa bits
      {0.1f, false},          // its bf16 form needs more than 3 mantissa bits
      {std::ldexp(1.0f, -12), false},  // E4M3 zero, bf16 not
      {std::ldexp(1.0f, -10), false},  // the tie between zero and 2^-9 goes to zero
      {1.0e-30f, false},      {464.0f, false},     // saturates to 448
      {1.0e-45f, true},       {-1.0e-45f, true},   // f32 subnormals: zero in both forms
      {1.125f, true},         {1.0625f, false},    // 4 mantissa bits
      {kNaN, false},          {-kNaN, false},      {kInf, false},       {-kInf, false},
  };
  for (const auto& c : cases) EXPECT_EQ(e4m3_is_lossless(c.x), c.lossless) << c.x;
}

// A 2x3 matrix with the given first element, the others all E4M3 values.
nd::Array<float> matrix_with(float first) { return nd::Array<float>({2, 3}, {first, -0.0f, 0.5f, -1.5f, 2, 448}); }

// The graph is rebuilt for each case; the other five elements are all lossless, so the first
// element alone decides the result.
TEST(LosslessE4M3, WholeMatricesConvertOrStay) {
  const struct {
    float first;
    WeightPrecision want;
  } cases[] = {
      {0.0f, WeightPrecision::E4M3},
      {0.1f, WeightPrecision::Bf16},
      {std::ldexp(1.0f, -12), WeightPrecision::Bf16},
      {kNaN, WeightPrecision::Bf16},
      {kInf, WeightPrecision::Bf16},
  };
  for (const auto& c : cases) {
    GirFixture f(4);
    const Id x = f.input(3);
    const Id y = f.mxv(x, matrix_with(c.first));
    f.output({y}, 2);
    // These copies let the checks below show that the pass changed neither the generation nor the
    // nodes.
    const auto generation = f.gir.graph.generation;
    const auto nodes = f.gir.graph.nodes;
    convert_lossless_e4m3_weights(f.gir);
    // The fixture's only matrix gets weight id 0.
    const auto& slot = *f.gir.weights.id_to_weights.at(GirWeightId{0}).as_static();
    EXPECT_EQ(slot.precision, c.want) << c.first;
    EXPECT_EQ(f.gir.graph.generation, generation);
    EXPECT_EQ(f.gir.graph.nodes, nodes);
  }
}

TEST(LosslessE4M3, PaddingCountsAndSharedSlotsConvertOnce) {
  GirFixture f(4);
  const Id x = f.input(3);
  // Two products share one slot; a third slot has a bad value in its padding
  // only (the visible 1x1 corner is fine).
  const Id a = f.mxv(x, matrix_with(2.0f));
  // This is the same matrix as `a`; the three-slot count below relies on the fixture giving both
  // products the single slot id 0.
  const Id b = f.mxv(x, matrix_with(2.0f));
  auto padded = nd::Array<float>::zeros({4, 4});
  padded.at({0, 0}) = 1.0f;
  padded.at({3, 3}) = 0.1f;
  // next_id gives the next free id, here 1, which matches precision_of(1) below.
  const GirWeightId bad = f.gir.weights.next_id();
  f.gir.weights.id_to_weights.emplace(
      bad, weights::WeightSlot::static_weights(
               weights::Weights{4, 3, 1,
                                std::make_shared<const weights::PaddedBlocks>(hw::core::WeightBlock<float>(padded)),
                                WeightPrecision::Bf16}));
  const Id c = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {bad}, {}, f.act()}, 1);
  // A slot already in E4M3 holds a value E4M3 cannot: it is not looked at.
  const Id d = f.mxv(x, matrix_with(0.1f));
  // Slot 2 belongs to `d`; its 0.1 would keep it Bf16 if the pass looked at it.
  f.gir.weights.id_to_weights.at(GirWeightId{2}).as_static_mut()->precision = WeightPrecision::E4M3;
  f.output({a, b, c, d}, 7);
  ASSERT_EQ(f.gir.weights.id_to_weights.size(), 3u);
  const Gir before = f.gir;
  convert_lossless_e4m3_weights(f.gir);
  const auto precision_of = [&](std::uint64_t id) {
    return f.gir.weights.id_to_weights.at(GirWeightId{id}).as_static()->precision;
  };
  EXPECT_EQ(precision_of(0), WeightPrecision::E4M3);
  EXPECT_EQ(precision_of(1), WeightPrecision::Bf16);
  EXPECT_EQ(precision_of(2), WeightPrecision::E4M3);
  // Only the precision changes, so the graph must compute the same values as before.
  test_support::expect_same_meaning(before, f.gir, f.config());
}

// A dynamic slot fed by a WeightWrite must stay dynamic; after that, two broken graphs must stop
// the pass with their own messages.
TEST(LosslessE4M3, DynamicSlotsAndFailures) {
  GirFixture f(4);
  const Id x = f.input(4);
  const GirWeightId slot = f.gir.weights.next_id();
  f.gir.weights.id_to_weights.emplace(slot,
                                      weights::WeightSlot::dynamic_weights({4, 4, 1, DynamicWeightOrder::RowWise}));
  const Id w = f.add(layers::WeightWrite{{x}, {slot}, DynamicWeightOrder::RowWise}, WeightOutputFeatures{{1, 4}});
  f.output({f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, w), {slot}, {}, f.act()}, 1)}, 1);
  const Gir before = f.gir;
  convert_lossless_e4m3_weights(f.gir);
  EXPECT_NE(f.gir.weights.id_to_weights.at(slot).as_dynamic(), nullptr);

  // Node 1 is the WeightWrite; pointing it at id 7, which has no entry, triggers the missing-entry
  // stop.
  f.gir.graph.nodes[1].layer.get_if_mut<layers::WeightWrite>()->weight.id = GirWeightId{7};
  EXPECT_STOP(convert_lossless_e4m3_weights(f.gir), "internal compiler error: weight id should have an entry");
  // This starts from `before`, so the only fault is the compute-core placement, which counts as
  // allocation.
  Gir placed = before;
  placed.graph.nodes[2].core = GirCore::compute(1);
  EXPECT_STOP(convert_lossless_e4m3_weights(placed), "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
