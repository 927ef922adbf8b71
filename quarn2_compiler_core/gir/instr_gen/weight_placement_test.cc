/*
 * Tests weight placement, block layouts, store-depth limits, dynamic-weight initial values and the
 * dynamic-weight no-ops. `PlacementFixture` builds a small graph with one half-precision input of
 * 12 elements and a hardware config. Its helpers add counting-valued weights cut into blocks of 4
 * and standard buffer-only products placed on a chosen core. Expected rows are rebuilt from the
 * stored weights with `serialize_col_major_then_row_major`, so each test checks both the order of
 * rows and the block inside each row.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_placement.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/initial_values.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using precision::WeightPrecision;
using Row = hw::core::WeightBlockType<float>;

// Values 1, 2, 3, ... so every block differs.
nd::Array<float> counting(std::size_t rows, std::size_t cols) {
  // An element at (r, c) holds r*cols+c+1; for example, a 2×4 array holds 1 to 8 row by row.
  return nd::Array<float>::from_fn({rows, cols}, [&](std::span<const std::size_t> i) {
    return static_cast<float>(i[0] * cols + i[1] + 1);
  });
}

struct PlacementFixture {
  TestGir t;
  hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 4);
  Id x;
  PlacementFixture() { x = t.input(F::half(12)); }

  GirWeightId weight(std::size_t rows, std::size_t cols, WeightPrecision p) {
    return t.gir.weights.find_or_add_weight(weights::Weights::from_array(counting(rows, cols), 4, p));
  }
  Id mxv(GirWeightId w, std::size_t core) {
    return t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {w}, {}, t.act()}, F::half(4),
                 GirCore::compute(core));
  }
  // Each call creates a fresh builder, so `run` can be repeated after `hw` changes, as the depth
  // checks do.
  ProgramBuilder run(InstrGenOptions options = {}) {
    ProgramBuilder b = ProgramBuilder::create(hw, t.gir, std::nullopt, false);
    place_weights(b, t.gir, options, t.tags());
    return b;
  }
  const weights::Weights& stored(GirWeightId w) const { return *t.gir.weights.at(w).as_static(); }
};

TEST(WeightPlacement, OncePerCoreBf16BeforeE4M3) {
  PlacementFixture f;
  // The Bf16 pass runs first: `b` takes rows 0–1 on both cores, and its second node on core 0 is
  // skipped. The E4M3 pass then gives `e` row 2 and the first half of row 3, and `e2` the second
  // half of row 3 and the first half of row 4.
  const GirWeightId e = f.weight(4, 12, WeightPrecision::E4M3);  // three blocks
  const GirWeightId e2 = f.weight(4, 8, WeightPrecision::E4M3);  // two blocks
  const GirWeightId b = f.weight(8, 4, WeightPrecision::Bf16);   // two blocks
  f.mxv(e, 0);
  f.mxv(b, 0);
  f.mxv(b, 0);
  f.mxv(b, 1);
  f.mxv(e2, 0);
  const ProgramBuilder p = f.run();
  EXPECT_EQ(p.core_weights[0].at(b), (PlacedWeight{false, false, 0}));
  EXPECT_EQ(p.core_weights[1].at(b), (PlacedWeight{false, false, 0}));
  EXPECT_EQ(p.core_weights[0].at(e), (PlacedWeight{true, false, 2}));
  // The next E4M3 weight starts in the second half of the third block's row.
  EXPECT_EQ(p.core_weights[0].at(e2), (PlacedWeight{true, true, 3}));
  // Core 0's pointer is `{4,true}` because `e2`'s last block leaves row 4's second half free. Core
  // 1 holds only `b`, ending at `{2,false}`.
  EXPECT_EQ(p.weight_store_pointers[0], (WeightStoreAddress{4, true}));
  EXPECT_EQ(p.weight_store_pointers[1], (WeightStoreAddress{2, false}));

  const auto& rows = p.program.cores[0].weight_blocks;
  ASSERT_EQ(rows.size(), 5u);
  // The expected blocks are serialised with every block column column-major: 3, 2 and 1 columns
  // for weights with 12, 8 and 4 columns.
  const auto eb = f.stored(e).serialize_col_major_then_row_major(3);
  const auto e2b = f.stored(e2).serialize_col_major_then_row_major(2);
  const auto bb = f.stored(b).serialize_col_major_then_row_major(1);
  EXPECT_EQ(rows[0], Row(Row::Bf16{bb[0]}));
  EXPECT_EQ(rows[1], Row(Row::Bf16{bb[1]}));
  EXPECT_EQ(rows[2], Row(Row::E4M3{eb[0], eb[1]}));
  EXPECT_EQ(rows[3], Row(Row::E4M3{eb[2], e2b[0]}));
  ASSERT_NE(rows[4].e4m3(), nullptr);
  EXPECT_EQ(rows[4].e4m3()->first, e2b[1]);
  // The unmatched half of the last E4M3 row is a 4×4 zero block.
  EXPECT_EQ(rows[4].e4m3()->second.get(), nd::Array<float>::zeros({4, 4}));
}

TEST(WeightPlacement, LayoutsAndDepth) {
  // `HalfColumnMajor` keeps 1 of 3 block columns and 0 of 1 column-major. `RowMajor` keeps none,
  // and `ColumnMajor` keeps all of them.
  EXPECT_EQ(column_major_block_columns(WeightLayout::HalfColumnMajor, 3), 1u);
  EXPECT_EQ(column_major_block_columns(WeightLayout::HalfColumnMajor, 1), 0u);
  EXPECT_EQ(column_major_block_columns(WeightLayout::RowMajor, 3), 0u);
  EXPECT_EQ(column_major_block_columns(WeightLayout::ColumnMajor, 3), 3u);

  for (const WeightLayout layout : {WeightLayout::ColumnMajor, WeightLayout::RowMajor, WeightLayout::HalfColumnMajor}) {
    PlacementFixture f;
    const GirWeightId w = f.weight(8, 12, WeightPrecision::Bf16);
    f.mxv(w, 0);
    // The second option member selects the layout. An 8×12 weight in blocks of 4 gives 2×3 = 6
    // Bf16 rows, whose order depends only on how many columns are column-major.
    const ProgramBuilder p = f.run({false, layout});
    const auto want = f.stored(w).serialize_col_major_then_row_major(column_major_block_columns(layout, 3));
    ASSERT_EQ(p.program.cores[0].weight_blocks.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p.program.cores[0].weight_blocks[i], Row(Row::Bf16{want[i]}));
  }

  PlacementFixture f;
  f.mxv(f.weight(8, 12, WeightPrecision::Bf16), 0);
  // Six rows fit a store of depth 6 exactly. At depth 5 the pointer row 6 exceeds the depth and
  // placement stops.
  f.hw.weight_store_depth = 6;
  f.run();
  f.hw.weight_store_depth = 5;
  EXPECT_STOP(f.run(), "internal compiler error: adding the weight to core 0 would exceed weight store depth");

  PlacementFixture g;
  // Moving the node to the input core after it is built reaches the switch branch for cores that
  // are neither compute nor unallocated.
  g.t.gir.graph.nodes[g.mxv(g.weight(4, 4, WeightPrecision::Bf16), 0).index].core = GirCore::input();
  EXPECT_STOP(g.run(), "Expected weighted node to be compute core allocated node");
}

TEST(DynamicWeightInitialValues, FromStateAndFromWrites) {
  TestGir t;
  const hw::config::HwConfig hw = hw::config::HwConfig::ip_core(2, 4);
  const WeightOutputFeatures shape{{2, 4}};
  // Through state: exactly the sink's initial weight.
  const nd::Array<float> init = counting(2, 4);
  // Reads state tag 5 one inference back. Its sink's first initial value is a weight, which is
  // returned unchanged.
  const Id p = t.prev(5, 1, shape);
  const Id producer = t.add(layers::Zeros{0}, shape, GirCore::unneeded());
  t.sink(producer, 5, {InitialValues(WeightInitialValues{init})});
  EXPECT_EQ(dynamic_weight_initial_values(p, t.gir, t.tags(), hw), init);

  // Through a row-wise write: the constant row, zeros for the computed one.
  const Id c = t.add(layers::Constant{t.act(), {1, 2, 3, 4}}, F::half(4), GirCore::compute(0));
  // Row 1 comes from a product computed in the current inference, so it has no known value and
  // stays zero.
  const Id m = t.mxv(t.input(F::half(4)), F::half(4), GirCore::compute(0));
  const Id w = t.add(layers::WeightWrite{{c, m}, {GirWeightId{0}}, DynamicWeightOrder::RowWise}, shape,
                     GirCore::compute(0));
  EXPECT_EQ(dynamic_weight_initial_values(w, t.gir, t.tags(), hw),
            nd::Array<float>({2, 4}, {1, 2, 3, 4, 0, 0, 0, 0}));

  // A line read one inference back is written at the end of the inference
  // before: before the first it holds the state's initial value (here the
  // second block of an 8-value state as a row, and a 2-value state as a
  // column); a line of zero initial values and a line of the current
  // inference hold zeros.
  const Id stored = t.mxv(t.input(F::half(8)), F::half(8), GirCore::compute(0));
  t.sink(stored, 6, {InitialValues(ActivationInitialValues::constant({5, 6, 7, 8, 9, 10, 11, 12}))});
  const Id zeroed = t.mxv(t.input(F::half(4)), F::half(4), GirCore::compute(0));
  t.sink(zeroed, 7, {InitialValues(ActivationInitialValues::zeros(4))});
  const Id last = t.prev(6, 1, F::half(8)), last_zero = t.prev(7, 1, F::half(4));
  // Taking blocks 1 up to 2 of the 8-value state selects values 9–12, the second block of 4.
  const Id back_half = t.add(layers::BlockAlignedSlice{last, {1, 2}}, F::half(4), GirCore::unneeded());
  const Id rows = t.add(layers::WeightWrite{{back_half, last_zero}, {GirWeightId{1}}, DynamicWeightOrder::RowWise},
                        shape, GirCore::compute(0));
  EXPECT_EQ(dynamic_weight_initial_values(rows, t.gir, t.tags(), hw),
            nd::Array<float>({2, 4}, {9, 10, 11, 12, 0, 0, 0, 0}));
  const Id column_state = t.mxv(t.input(F::half(2)), F::half(2), GirCore::compute(0));
  t.sink(column_state, 8, {InitialValues(ActivationInitialValues::constant({-1, -2}))});
  const Id now = t.mxv(t.input(F::half(2)), F::half(2), GirCore::compute(0));
  const Id pair = t.add(layers::Constant{t.act(), {1, 2}}, F::half(2), GirCore::compute(0));
  // In column order each input is one column of two: the current product (zeros), state 8's
  // initial value, the constant pair, and the product again. This gives rows {0,-1,1,0} and
  // {0,-2,2,0}.
  const Id cols = t.add(layers::WeightWrite{{now, t.prev(8, 1, F::half(2)), pair, now}, {GirWeightId{2}},
                                            DynamicWeightOrder::ColWise},
                        shape, GirCore::compute(0));
  EXPECT_EQ(dynamic_weight_initial_values(cols, t.gir, t.tags(), hw),
            nd::Array<float>({2, 4}, {0, -1, 1, 0, 0, -2, 2, 0}));

  // Reading state two inferences back is rejected for weights.
  const Id back2 = t.prev(5, 2, shape);
  EXPECT_STOP(dynamic_weight_initial_values(back2, t.gir, t.tags(), hw),
              "internal compiler error: weights can only be initialised for 1 timestep");
  // `m` outputs an activation rather than a weight, so it cannot be traced.
  EXPECT_STOP(dynamic_weight_initial_values(m, t.gir, t.tags(), hw),
              "internal compiler error: cannot trace a node that doesn't output a weight");
}

TEST(DynamicWeightNoops, OnePerCoreHoldingADynamicWeight) {
  // Runs once without and once with the `fp8` feature. `matrix` is whether the no-op's compute op
  // is then a matrix product.
  for (const auto& [features, matrix] : {std::pair(hw::config::HwFeaturesStatic::from({"pw"}), false),
                                         std::pair(hw::config::HwFeaturesStatic::from({"fp8"}), true)}) {
    hw::config::HwConfig hw = hw::config::HwConfig::ip_core(3, 4);
    hw.features = features;
    ProgramBuilder b = ProgramBuilder::create(hw, Gir{}, std::nullopt, false);
    b.core_weights[0][GirWeightId{1}] = {};
    b.core_weights[0][GirWeightId{2}] = {};
    // Weight 5 is not in any mapping, so core 1 must not get a no-op.
    b.core_weights[1][GirWeightId{5}] = {};  // static only
    DynamicWeightMappings dw;
    // With empty mappings no core holds a dynamic weight, so no instruction is added.
    add_dynamic_weight_noops(b, dw);
    for (const auto& list : b.program.model_instructions[0].core_instrs) EXPECT_TRUE(list.empty());
    dw.activation_weight_ids = {{GirActivationId{3}, GirWeightId{1}}, {GirActivationId{4}, GirWeightId{2}}};
    add_dynamic_weight_noops(b, dw);
    const auto& lists = b.program.model_instructions[0].core_instrs;
    ASSERT_EQ(lists[0].size(), 1u);
    EXPECT_TRUE(lists[1].empty() && lists[2].empty());
    const auto& noop = lists[0][0];
    EXPECT_TRUE(noop.signal_sync && !noop.wait_sync && noop.input.is_zeros() && noop.destinations.empty());
    EXPECT_EQ(noop.compute_op.is<hw::instr::compute_op::MxV>(), matrix);
    // The no-op's clamp is the single default configuration added to core 0.
    EXPECT_EQ(b.program.cores[0].clamps, std::vector<hw::core::ClampConfig>{hw::core::ClampConfig{}});
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
