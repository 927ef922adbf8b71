// Sums over band concatenations swapped into concatenations of per-band
// Sums: structure of the result, bias and cell-state cutting, and the same
// outputs before and after.
#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"
#include "quarn2_compiler_core/gir/passes/2_products/split_mxvs.h"

namespace quarn2_compiler_core::gir::split_mxvs {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using Sizes = std::vector<std::size_t>;

using test_support::of_kind;
// Assumes the node is a Sum.
const layers::Sum& sum_of(const Node* n) { return *n->layer.get_if<layers::Sum>(); }
// Element counts of the nodes' activations, in the order given.
Sizes lengths(const std::vector<const Node*>& nodes) {
  Sizes out;
  for (const Node* n : nodes) out.push_back(n->output_features.unwrap_activation().num_elements);
  return out;
}
std::vector<float> vec(const nd::Array<float>& a) { return {a.data().begin(), a.data().end()}; }
// A random rows × cols matrix with every entry divided by 16.
nd::Array<float> small(RandomValues& v, std::size_t rows, std::size_t cols) {
  return v.matrix(rows, cols).map([](float x) { return x / 16.0f; });
}

// Two products of x feeding one Sum, split into bands on 8 cores of block 32,
// then swapped.
struct SplitSum {
  GirFixture f{32};
  Id sum;
  Gir split, swapped;
  // Two products of a 16-input x, each with `gates` rows, feed one Sum that is allowed 8 cores.
  // Splitting gives each product min(gates / multiple, 8) bands, where multiple is 32, or 128 for
  // an LSTM Sum. With an LSTM post-op the Sum outputs gates / 4.
  SplitSum(std::size_t gates, std::optional<std::vector<float>> bias, std::optional<LstmPostOp> lstm) {
    RandomValues v;
    const Id x = f.input(16);
    const Id a = f.mxv(x, small(v, gates, 16));
    const Id b = f.mxv(x, small(v, gates, 16));
    const std::size_t out = lstm ? gates / 4 : gates;
    std::optional<GirBiasId> bias_id;
    if (bias) bias_id = f.bias(*bias);
    sum = f.add(layers::Sum{{a, b}, f.act(), bias_id, lstm}, out, {std::nullopt, 0.75f});
    // Only the Sum has a partition; the products have none, so they may use all 8 cores.
    f.gir.graph.nodes[sum.index].meta.core_partition = std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7};
    f.output({sum}, out);
    // split holds the GIR after split_mxvs and swapped the GIR after the swap; both are compared
    // against f.gir.
    split = f.gir;
    split_mxvs(split, hw::config::HwConfig::ip_core(8, 32));
    swapped = split;
    fix_concat_into_sum(swapped, hw::config::HwConfig::ip_core(8, 32));
  }
};

TEST(FixConcatIntoSum, BandSumsWithTheirBiasJoinedByOneConcat) {
  RandomValues v;
  const std::vector<float> bias = v.vector(100);
  // With 100 gates, min(100 / 32, 8) = 3 bands of 32, 32 and 36.
  SplitSum t(100, bias, std::nullopt);
  test_support::expect_same_meaning(t.f.gir, t.swapped, t.f.config(), 3);
  const auto sums = of_kind(t.swapped, LayerDiscriminants::Sum);
  ASSERT_EQ(lengths(sums), (Sizes{32, 32, 36}));
  // Cut points of the bands: band j's bias is bias[cuts[j], cuts[j+1]).
  const std::size_t cuts[] = {0, 32, 64, 100};
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(t.swapped.biases.at(*sum_of(sums[j]).bias).recover_bias().value().into_vec(),
              std::vector<float>(bias.begin() + cuts[j], bias.begin() + cuts[j + 1]));
    EXPECT_EQ(sums[j]->clamp, (NodeClamp{std::nullopt, 0.75f}));
    // Band Sums keep the Sum's meta, core partition included.
    EXPECT_EQ(sums[j]->meta, t.f.gir.graph.nodes[t.sum.index].meta);
    // Band j of both products.
    for (Id in : sum_of(sums[j]).inputs)
      EXPECT_EQ(t.swapped.graph[in].output_features, OutputFeatures(AF::half(cuts[j + 1] - cuts[j])));
  }
  // The band concatenations are pruned; one Concat of the Sums is left, with
  // no clamp and the products' (absent) partition joined.
  const auto concats = of_kind(t.swapped, LayerDiscriminants::Concat);
  ASSERT_EQ(concats.size(), 1u);
  EXPECT_TRUE(concats[0]->clamp.is_noop());
  EXPECT_EQ(concats[0]->output_features, OutputFeatures(AF::half(100)));
  // Each band Sum is read whole.
  EXPECT_EQ(concats[0]->layer.get_if<layers::Concat>()->slices,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 32}, {0, 32}, {0, 36}}));
  EXPECT_FALSE(concats[0]->meta.core_partition.has_value());

  // An all-zero bias counts as none.
  SplitSum zero(100, std::vector<float>(100, 0.0f), std::nullopt);
  for (const Node* n : of_kind(zero.swapped, LayerDiscriminants::Sum)) EXPECT_FALSE(sum_of(n).bias.has_value());
  // The bands are still built; only their bias is dropped.
  EXPECT_EQ(of_kind(zero.swapped, LayerDiscriminants::Sum).size(), 3u);
}

TEST(FixConcatIntoSum, LstmSumsCutCellStatesAndTheirInitialValues) {
  RandomValues v;
  // Zero bias: no band bias; a gate bias is cut by gates, not by outputs.
  for (bool with_bias : {false, true}) {
    for (bool with_init : {false, true}) {
      std::optional<std::vector<float>> bias;
      if (with_bias) bias = v.vector(512);
      // 512 gates are split in multiples of 4 * 32 = 128, giving four bands of 128 gates. Each
      // band Sum gives 32 of the 128 outputs.
      SplitSum t(512, bias, LstmPostOp{GirCellStateId{0}, false});
      const std::vector<float> init = v.vector(128);
      // The initial value is added to both f.gir and split, and the swap is run again, so the
      // reference and the swap's input agree.
      if (with_init) {
        t.f.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector(init));
        t.split.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector(init));
        t.swapped = t.split;
        fix_concat_into_sum(t.swapped, hw::config::HwConfig::ip_core(8, 32));
      }
      test_support::expect_same_meaning(t.f.gir, t.swapped, t.f.config(), 4);
      const auto sums = of_kind(t.swapped, LayerDiscriminants::Sum);
      ASSERT_EQ(lengths(sums), (Sizes{32, 32, 32, 32}));
      // There is one initial value per band when the state had one, and none otherwise.
      EXPECT_EQ(t.swapped.cell_state_initialisations.len(), with_init ? 4u : 0u);
      for (std::size_t j = 0; j < 4; ++j) {
        const LstmPostOp& op = *sum_of(sums[j]).lstm_post_op;
        EXPECT_EQ(sum_of(sums[j]).bias.has_value(), with_bias);
        if (with_bias) {
          // The bias slice covers the band's 128 gates, not its 32 outputs.
          EXPECT_EQ(t.swapped.biases.at(*sum_of(sums[j]).bias).output_size, 128u);
        }
        if (with_init) {
          // Initial values are cut by outputs: band j gets init[32j, 32j + 32).
          EXPECT_EQ(vec(*t.swapped.cell_state_initialisations.get(op.cell_state_id)),
                    std::vector<float>(init.begin() + 32 * j, init.begin() + 32 * (j + 1)));
        }
        // Each band gets its own fresh cell state.
        for (std::size_t k = 0; k < j; ++k) EXPECT_NE(sum_of(sums[k]).lstm_post_op->cell_state_id, op.cell_state_id);
      }
    }
  }
}

// Sums over hand-built Concats of bands: x -> MxV bands -> Concat -> Sum.
struct Bands {
  GirFixture f{4};
  RandomValues v;
  Id x = f.input(4);
  // Builds one MxV of x per size and a Concat that reads each one whole. total is the Concat's
  // length.
  Id concat(const Sizes& sizes) {
    std::vector<Id> parts;
    std::vector<std::pair<std::size_t, std::size_t>> slices;
    std::size_t total = 0;
    for (std::size_t s : sizes) {
      parts.push_back(f.mxv(x, small(v, s, 4)));
      slices.emplace_back(0, s);
      total += s;
    }
    return f.add(layers::Concat{parts, f.act(), slices}, total);
  }
  // A Sum with no bias over ins, with output length n.
  Id sum(std::vector<Id> ins, std::size_t n, std::optional<LstmPostOp> op = {}) {
    return f.add(layers::Sum{std::move(ins), f.act(), {}, op}, n);
  }
};

TEST(FixConcatIntoSum, BandCounts) {
  {  // One Concat of two bands: two one-input Sums and a Concat.
    Bands b;
    // Bands {4, 2} give two one-input band Sums of 4 and 2, joined by one Concat.
    b.f.output({b.sum({b.concat({4, 2})}, 6)}, 6);
    Gir g = b.f.gir;
    fix_concat_into_sum(g, b.f.config());
    test_support::expect_same_meaning(b.f.gir, g, b.f.config());
    EXPECT_EQ(lengths(of_kind(g, LayerDiscriminants::Sum)), (Sizes{4, 2}));
    EXPECT_EQ(of_kind(g, LayerDiscriminants::Concat).size(), 1u);
  }
  {  // Concats of one band each: a single Sum, no Concat.
    Bands b;
    // Two Concats of a single 5-element band each: with one position, the band Sum replaces the
    // old Sum and keeps both inputs.
    b.f.output({b.sum({b.concat({5}), b.concat({5})}, 5)}, 5);
    Gir g = b.f.gir;
    fix_concat_into_sum(g, b.f.config());
    test_support::expect_same_meaning(b.f.gir, g, b.f.config());
    EXPECT_EQ(of_kind(g, LayerDiscriminants::Concat).size(), 0u);
    ASSERT_EQ(of_kind(g, LayerDiscriminants::Sum).size(), 1u);
    EXPECT_EQ(sum_of(of_kind(g, LayerDiscriminants::Sum)[0]).inputs.size(), 2u);
  }
  {  // Nothing to swap: rebuilt node for node into a new generation.
    Bands b;
    // A Sum over a plain MxV is only copied, yet the rebuild still gives a later generation with
    // the same node count.
    b.f.output({b.sum({b.f.mxv(b.x, small(b.v, 3, 4))}, 3)}, 3);
    Gir g = b.f.gir;
    fix_concat_into_sum(g, b.f.config());
    EXPECT_GT(g.graph.generation, b.f.gir.graph.generation);
    EXPECT_EQ(g.graph.size(), b.f.gir.graph.size());
  }
  {  // Empty Concats: a Sum of no elements becomes an empty Concat.
    Bands b;
    // positions is 0 and total 0 matches the Sum's length 0, so no band Sum is built and the
    // Concat has no inputs.
    b.f.output({b.sum({b.concat({})}, 0)}, 0);
    fix_concat_into_sum(b.f.gir, b.f.config());
    const auto concats = of_kind(b.f.gir, LayerDiscriminants::Concat);
    ASSERT_EQ(concats.size(), 1u);
    EXPECT_TRUE(concats[0]->layer.get_if<layers::Concat>()->inputs.empty());
    EXPECT_EQ(of_kind(b.f.gir, LayerDiscriminants::Sum).size(), 0u);
  }
}

TEST(FixConcatIntoSum, SharedCellStatesShareTheirBands) {
  Bands b;
  const LstmPostOp op{GirCellStateId{0}, false};
  // Each Sum outputs 8 / 4 + 4 / 4 = 3.
  const Id s1 = b.sum({b.concat({8, 4})}, 3, op);
  const Id s2 = b.sum({b.concat({8, 4})}, 3, op);
  b.f.output({s1, s2}, 6);
  b.f.gir.cell_state_initialisations.insert(GirCellStateId{0}, nd::Array<float>::vector({1, 2, 3}));
  fix_concat_into_sum(b.f.gir, b.f.config());
  const auto sums = of_kind(b.f.gir, LayerDiscriminants::Sum);
  ASSERT_EQ(sums.size(), 4u);
  // Band Sums at the same position of the two Sums share a post-op, and so a cell state.
  EXPECT_EQ(sum_of(sums[0]).lstm_post_op, sum_of(sums[2]).lstm_post_op);
  EXPECT_EQ(sum_of(sums[1]).lstm_post_op, sum_of(sums[3]).lstm_post_op);
  EXPECT_NE(sum_of(sums[0]).lstm_post_op, sum_of(sums[1]).lstm_post_op);
  const auto init = [&](const Node* n) {
    return vec(*b.f.gir.cell_state_initialisations.get(sum_of(n).lstm_post_op->cell_state_id));
  };
  // The initial value {1, 2, 3} is cut once, by the band outputs 2 and 1.
  EXPECT_EQ(init(sums[0]), (std::vector<float>{1, 2}));
  EXPECT_EQ(init(sums[1]), (std::vector<float>{3}));
  EXPECT_EQ(b.f.gir.cell_state_initialisations.len(), 2u);
}

TEST(FixConcatIntoSum, Stops) {
  // Builds a graph with build, then runs the swap on it.
  const auto run = [](auto build) {
    Bands b;
    build(b);
    fix_concat_into_sum(b.f.gir, b.f.config());
  };
  // A Concat mixed with a plain MxV.
  EXPECT_STOP(run([](Bands& b) { b.f.output({b.sum({b.concat({4}), b.f.mxv(b.x, small(b.v, 4, 4))}, 4)}, 4); }),
              "a Sum node should either have all or none of its inputs as Concats");
  // Two bands against one.
  EXPECT_STOP(run([](Bands& b) { b.f.output({b.sum({b.concat({4, 4}), b.concat({8})}, 8)}, 8); }),
              "The Concats should all have the same number of inputs");
  // At position 0 the bands have lengths 4 and 5.
  EXPECT_STOP(run([](Bands& b) { b.f.output({b.sum({b.concat({4, 4}), b.concat({5, 3})}, 8)}, 8); }),
              "MxVs in corresponding positions in the Concats should have matching sizes");
  // Bands totalling 8 under a Sum of 7.
  EXPECT_STOP(run([](Bands& b) { b.f.output({b.sum({b.concat({4, 4})}, 7)}, 7); }),
              "internal compiler error: Swapping Concats -> Sum produced the wrong length");
  // No bands, so a total of 0 under a Sum of 4.
  EXPECT_STOP(run([](Bands& b) { b.f.output({b.sum({b.concat({})}, 4)}, 4); }),
              "internal compiler error: Swapping Concats -> Sum produced the wrong length");
  EXPECT_STOP(run([](Bands& b) {
                // Both Sums read cell state 0. The first cuts it into 2 bands and the second has
                // 3. Both band totals are 3 (2 + 1 and 1 + 1 + 1), so only the band-count check
                // stops.
                const LstmPostOp op{GirCellStateId{0}, false};
                b.f.output({b.sum({b.concat({8, 4})}, 3, op), b.sum({b.concat({4, 4, 4})}, 3, op)}, 6);
              }),
              "internal compiler error: Sums sharing a cell state should be split into the same bands");
  EXPECT_STOP(run([](Bands& b) {
                const Id c = b.concat({4, 4});
                // c.index - 1 is the second band, added just before its Concat. The matching check
                // compares this lone Concat with itself and passes, so the stop comes from
                // half_elements at position 1.
                b.f.gir.graph.nodes[c.index - 1].output_features = AF::single(4);
                b.f.output({b.sum({c}, 8)}, 8);
              }),
              "Called unwrap_half on single mode tensor");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::split_mxvs
