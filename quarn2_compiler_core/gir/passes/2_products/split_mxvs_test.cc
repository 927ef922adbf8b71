/*
 * Checks band sizes from split_multiples and the graphs split_mxvs builds. The tests cover how
 * many bands the cores, partitions and block size allow, and that bias, clamp and meta follow the
 * bands. They also check that a Sum's inputs are split together or not at all, and that equal
 * bands share weights. Rewritten GIRs are checked to compute the same outputs as the original.
 */
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_dynamic_weights.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"

namespace quarn2_compiler_core::gir::split_mxvs {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using Sizes = std::vector<std::size_t>;

TEST(SplitMultiples, PartSizes) {
  const struct {
    std::size_t value, multiple, parts;
    Sizes want;
  } cases[] = {
      {100, 32, 2, {64, 36}},  {100, 32, 3, {32, 32, 36}},     {256, 32, 3, {96, 96, 64}},
      {256, 32, 4, {64, 64, 64, 64}}, {200, 32, 2, {96, 104}}, {64, 32, 2, {32, 32}},
      {130, 32, 4, {32, 32, 32, 34}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_multiples(c.value, c.multiple, c.parts), c.want) << c.value << "/" << c.parts;
  // 63 / 2 = 31 is below one multiple of 32. With 0 parts, the parts check stops first.
  EXPECT_STOP(split_multiples(63, 32, 2), "assertion failed: value / num_split_into >= split_into_multiples_of");
  EXPECT_STOP(split_multiples(63, 32, 0), "assertion failed: num_split_into > 0");
}

// x (n) -> MxV (rows) -> output, on a configuration of `cores` cores.
struct OneMxV {
  GirFixture f{32};
  Id mxv;
  // One MxV of a 40-input x, with a bias, an optional core partition and a clamp of {-1, nullopt},
  // on block size 32. zero_bias makes the bias all zeros.
  OneMxV(std::size_t rows, std::optional<std::vector<std::size_t>> partition = {}, bool zero_bias = false) {
    RandomValues v;
    const Id x = f.input(40);
    mxv = f.mxv(x, v.matrix(rows, 40).map([](float a) { return a / 8.0f; }),
                f.bias(zero_bias ? std::vector<float>(rows, 0.0f) : v.vector(rows)));
    f.gir.graph.nodes[mxv.index].meta.core_partition = partition;
    f.gir.graph.nodes[mxv.index].clamp = NodeClamp{-1.0f, std::nullopt};
    f.output({mxv}, rows);
  }
};

using test_support::of_kind;

Sizes part_lengths(const Gir& g) {
  Sizes out;
  for (const Node* n : of_kind(g, LayerDiscriminants::MxV))
    out.push_back(n->output_features.unwrap_activation().num_elements);
  return out;
}

TEST(SplitMxVs, BandsPerCoresAndPartition) {
  const struct {
    std::size_t rows;
    std::optional<std::vector<std::size_t>> partition;
    Sizes want;
  } cases[] = {
      {100, {}, {32, 32, 36}},
      {48, {}, {48}},                  // below two blocks
      {256, {{0, 1}}, {128, 128}},     // two cores allowed
      {256, {{2}}, {256}},             // one core
      {256, {{}}, {256}},              // empty partition
  };
  // On 8 cores, 100 rows give 3 bands. 256 rows limited to 2 cores give two bands of 128. One core
  // or an empty partition leaves a single band.
  for (const auto& c : cases) {
    OneMxV t(c.rows, c.partition);
    Gir g = t.f.gir;
    split_mxvs(g, hw::config::HwConfig::ip_core(8, 32));
    EXPECT_EQ(part_lengths(g), c.want) << c.rows;
    test_support::expect_same_meaning(t.f.gir, g, t.f.config(), 2, 1e-5f);
    if (c.want.size() > 1) {
      const auto concat = of_kind(g, LayerDiscriminants::Concat);
      ASSERT_EQ(concat.size(), 1u);
      // The joining Concat has no clamp, while the bands keep the product's clamp and meta.
      EXPECT_TRUE(concat[0]->clamp.is_noop());
      for (const Node* p : of_kind(g, LayerDiscriminants::MxV)) {
        EXPECT_EQ(p->clamp, (NodeClamp{-1.0f, std::nullopt}));
        EXPECT_EQ(p->meta, t.f.gir.graph.nodes[t.mxv.index].meta);
      }
    }
  }
  // An all-zero bias leaves the bands with no bias.
  OneMxV zero(100, {}, true);
  split_mxvs(zero.f.gir, hw::config::HwConfig::ip_core(8, 32));
  for (const Node* p : of_kind(zero.f.gir, LayerDiscriminants::MxV))
    EXPECT_FALSE(p->layer.get_if<layers::MxV>()->bias.has_value());
}

TEST(SplitMxVs, SumInputsSplitTogetherOrNotAtAll) {
  // A Sum of two MxVs splits both; a Sum that also reads an input splits
  // neither, nor does one that reads a product one timestep back (that
  // product included: the Sum accumulates it); an LSTM Sum splits in
  // multiples of four blocks.
  const struct {
    bool extra_input;
    bool lstm;
    bool delayed;
    std::size_t rows;
    std::size_t want_mxvs;
  } cases[] = {{false, false, false, 64, 4}, {true, false, false, 64, 2}, {false, false, true, 64, 2},
               {false, true, false, 200, 2}, {false, true, false, 256, 4}};
  // Each 64-row product gives two 32-row bands, so 4 MxVs. An LSTM Sum needs 128-row bands, so 200
  // rows stay whole (2 MxVs) and 256 rows give 4.
  for (const auto& c : cases) {
    GirFixture f(32);
    RandomValues v;
    const Id x = f.input(c.rows);
    const Id a = f.mxv(x, v.matrix(c.rows, c.rows).map([](float e) { return e / 32.0f; }));
    Id b = f.mxv(x, v.matrix(c.rows, c.rows).map([](float e) { return e / 32.0f; }));
    if (c.delayed) {
      // b is stored by a sink and read back one step later, so summed_value keeps b's product
      // whole.
      test_support::sink(f, b, 0);
      b = test_support::prev(f, 0, 1, f.gir.graph[b].output_features);
    }
    std::vector<Id> ins{a, b};
    // x is not an MxV, so no input of the Sum is split.
    if (c.extra_input) ins.push_back(x);
    const std::size_t out_len = c.lstm ? c.rows / 4 : c.rows;
    const Id s = f.add(layers::Sum{ins, f.act(), {}, c.lstm ? std::optional(LstmPostOp{GirCellStateId{0}, false}) : std::nullopt},
                       out_len);
    f.output({s}, out_len);
    Gir g = f.gir;
    split_mxvs(g, hw::config::HwConfig::ip_core(8, 32));
    EXPECT_EQ(of_kind(g, LayerDiscriminants::MxV).size(), c.want_mxvs) << c.rows << c.extra_input << c.lstm << c.delayed;
    test_support::expect_same_meaning(f.gir, g, f.config(), 3, 1e-5f);
  }
}

TEST(SplitMxVs, EqualBandsShareWeightsAndStops) {
  GirFixture f(32);
  const Id x = f.input(4);
  // All rows are equal, so both 32-row bands have identical weights and share one weight id.
  const Id m = f.mxv(x, nd::Array<float>::full({64, 4}, 0.5f));
  f.output({m}, 64);
  Gir g = f.gir;
  split_mxvs(g, hw::config::HwConfig::ip_core(8, 32));
  const auto parts = of_kind(g, LayerDiscriminants::MxV);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]->layer.get_if<layers::MxV>()->weights, parts[1]->layer.get_if<layers::MxV>()->weights);

  Gir single = f.gir;
  // A single-mode product stops at the half-mode check.
  single.graph.nodes[m.index].output_features = AF::single(64);
  EXPECT_STOP(split_mxvs(single, hw::config::HwConfig::ip_core(8, 32)), "Called unwrap_half on single mode tensor");
  Gir allocated = f.gir;
  // A GIR with an allocated core is refused.
  allocated.graph.nodes[m.index].core = GirCore::compute(1);
  EXPECT_STOP(split_mxvs(allocated, hw::config::HwConfig::ip_core(8, 32)),
              "Transformation should not be run after allocation");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::split_mxvs
