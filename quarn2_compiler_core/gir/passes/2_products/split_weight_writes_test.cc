/*
 * Checks the pass on small fixtures. The tests cover band sizes for row-wise, column-wise,
 * partitioned and LSTM writes; a fresh slot per band; the column slices; and that outputs keep
 * their meaning. Another test covers writes shared by several products and Sums that mix product
 * kinds. The last one checks the stop message for each malformed input the pass rejects.
 */
#include "quarn2_compiler_core/gir/passes/2_products/split_weight_writes.h"

#include <gtest/gtest.h>

#include <set>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_dynamic_weights.h"

namespace quarn2_compiler_core::gir::split_weight_writes {
namespace {

using namespace test_support;  // NOLINT(google-build-using-namespace)
using Order = DynamicWeightOrder;

// An IP-core configuration whose core count and block size bound the band count and band size.
hw::config::HwConfig config(std::size_t num_cores, std::size_t block_size) {
  return hw::config::HwConfig::ip_core(num_cores, block_size);
}

// `n` distinct vectors of x's length: x, x*x, x+x, x, ...
std::vector<Id> vectors_of(GirFixture& f, Id x, std::size_t n) {
  // Every returned vector has x's length, so each one is a row or column of that length.
  const std::size_t len = f.gir.graph[x].output_features.unwrap_activation().num_elements;
  const Id sq = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, f.act()}, len);
  const Id twice = f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, len);
  std::vector<Id> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::array{x, sq, twice}[i % 3]);
  return out;
}

// Rows of every write in node order; a single entry means the write stayed whole.
std::vector<std::size_t> rows_of_writes(const Gir& gir) {
  std::vector<std::size_t> rows;
  for (const Node& n : gir.graph.nodes)
    if (n.layer.kind() == LayerDiscriminants::WeightWrite) rows.push_back(n.output_features.unwrap_weight().dim[0]);
  return rows;
}

std::size_t count(const Gir& gir, LayerDiscriminants kind) {
  return std::ranges::count_if(gir.graph.nodes, [&](const Node& n) { return n.layer.kind() == kind; });
}

// E.g. "a partition of two cores": 16 rows / 4 = 4 multiples, capped to the partition's 2, gives
// {8, 8}; the one-core partition caps it to 1, so there is no split.
TEST(SplitWeightWrites, Bands) {
  const struct {
    const char* name;
    Order order;
    std::size_t rows, cols, block, cores;
    std::optional<std::vector<std::size_t>> partition;
    bool lstm;
    std::vector<std::size_t> want;  // one entry: not split
  } cases[] = {
      {"row-wise, 100 rows in blocks of 32 on 4 cores", Order::RowWise, 100, 3, 32, 4, {}, false, {32, 32, 36}},
      {"column-wise, 8 columns of 100", Order::ColWise, 100, 8, 32, 4, {}, false, {32, 32, 36}},
      {"as many bands as cores", Order::RowWise, 40, 2, 4, 4, {}, false, {12, 12, 8, 8}},
      {"under two blocks", Order::RowWise, 7, 2, 4, 4, {}, false, {7}},
      {"column-wise, columns under two blocks", Order::ColWise, 7, 3, 4, 4, {}, false, {7}},
      {"a partition of one core", Order::RowWise, 16, 2, 4, 4, std::vector<std::size_t>{2}, false, {16}},
      {"a partition of two cores", Order::RowWise, 16, 2, 4, 4, std::vector<std::size_t>{0, 3}, false, {8, 8}},
      {"LSTM gates split in whole gates", Order::RowWise, 40, 2, 4, 4, {}, true, {16, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f(c.block);
    RandomValues v;
    const bool row_wise = c.order == Order::RowWise;
    // Row-wise, rows have `cols` elements; column-wise, columns have `rows` elements.
    const Id x = f.input(row_wise ? c.cols : c.rows);
    const Id buffer = f.input(c.cols);
    // The write gets one input per row, or one per column.
    const Id w = weight_write(f, vectors_of(f, x, row_wise ? c.rows : c.cols), c.order);
    // Set on the write only, so the band writes below must carry it over.
    f.gir.graph.nodes[w.index].meta.core_partition = c.partition;
    // The bias has one value per row, so each band product gets its own slice of it.
    const GirBiasId bias = f.bias(v.vector(c.rows));
    const Id m = dynamic_mxv(f, buffer, w, slot_of(f, w), bias);
    if (c.lstm) {
      // An LSTM Sum outputs a quarter of its input rows and marks its input's write as gates.
      const Id sum = f.add(layers::Sum{{m}, f.act(), {}, LstmPostOp{GirCellStateId{0}, true}}, c.rows / 4);
      f.output({sum}, c.rows / 4);
    } else {
      f.output({m}, c.rows);
    }
    // The original is kept to compare meaning and structure with.
    Gir after = f.gir;
    split_weight_writes(after, config(c.cores, c.block));
    EXPECT_EQ(rows_of_writes(after), c.want);
    expect_same_meaning(f.gir, after, f.config());
    if (c.want.size() == 1) {
      // An unsplit write must leave the graph exactly as it was.
      EXPECT_EQ(structure(after), structure(f.gir));
      continue;
    }
    // One product per band, each on a slot of its own, joined in band order.
    const auto& g = after.graph;
    const Node& join = g[g.iter_outputs_model_order().at(0)];
    // With an LSTM the output reads the Sum, and the join is the Sum's first input.
    const Id joined = c.lstm ? g[join.input_ids()[0]].input_ids()[0] : join.input_ids()[0];
    const auto* bands = g[joined].layer.get_if<layers::BlockAlignedConcat>();
    ASSERT_NE(bands, nullptr) << structure(after);
    // Distinct slot ids prove that equal bands, such as {8, 8}, were not given a shared slot.
    std::set<std::uint64_t> slots;
    for (std::size_t i = 0; i < bands->inputs.size(); ++i) {
      const Node& product = g[bands->inputs[i]];
      EXPECT_EQ(product.output_features, OutputFeatures(AF::half(c.want[i])));
      const auto& l = *product.layer.get_if<layers::MxV>();
      const Node& write = g[*l.mode.dynamic_weight()];
      EXPECT_EQ(write.layer.get_if<layers::WeightWrite>()->weight, l.weights);
      EXPECT_EQ(write.meta.core_partition, c.partition);
      const auto& slot = *after.weights.at(l.weights.id).as_dynamic();
      EXPECT_EQ(slot.output_size, c.want[i]);
      EXPECT_EQ(slot.input_size, c.cols);
      EXPECT_EQ(slot.order, c.order);
      slots.insert(l.weights.id.value);
    }
    EXPECT_EQ(slots.size(), c.want.size()) << "equal bands still get slots of their own";
    // Column-wise, every column is cut into every band: 8 columns × 3 bands = 24 Slices; row-wise
    // makes none.
    EXPECT_EQ(count(after, LayerDiscriminants::Slice), row_wise ? 0 : c.cols * c.want.size());
  }
}

TEST(SplitWeightWrites, SharedWritesSumsAndMixedSums) {
  GirFixture f(4);
  RandomValues v;
  const Id x = f.input(4);
  const Id y = f.input(4);
  // w1 is read by two products, summed together: both split along the same
  // bands and read the same new writes; the Sum reads the joins.
  const Id w1 = weight_write(f, vectors_of(f, x, 8));
  const Id a = dynamic_mxv(f, x, w1, slot_of(f, w1));
  const Id b = dynamic_mxv(f, y, w1, slot_of(f, w1));
  // Both inputs are dynamic-weight products, so this Sum is not mixed and w1 splits.
  const Id ab = f.add(layers::Sum{{a, b}, f.act(), {}, {}}, 8);
  // w2's product shares a Sum with a static product: it stays whole.
  const Id w2 = weight_write(f, vectors_of(f, y, 8));
  const Id c = dynamic_mxv(f, x, w2, slot_of(f, w2));
  // The static product makes this Sum mixed, so w2 is kept whole.
  const Id mixed = f.add(layers::Sum{{c, f.mxv(y, v.matrix(8, 4))}, f.act(), {}, {}}, 8);
  // So does w3's product, which a Sum reads one timestep later.
  const Id w3 = weight_write(f, vectors_of(f, x, 8));
  sink(f, dynamic_mxv(f, y, w3, slot_of(f, w3)), 0);
  // The Sum reads w3's product only through state, yet it is still traced back and kept whole.
  const Id later = f.add(layers::Sum{{f.mxv(x, v.matrix(8, 4)), prev(f, 0, 1, AF::half(8))}, f.act(), {}, {}}, 8);
  f.output({ab, mixed, later}, 24);
  Gir after = f.gir;
  split_weight_writes(after, f.config());
  expect_same_meaning(f.gir, after, f.config());
  // w1's 8 rows in blocks of 4 become {4, 4}; w2 and w3 stay at 8.
  EXPECT_EQ(rows_of_writes(after), (std::vector<std::size_t>{4, 4, 8, 8}));
  const auto& g = after.graph;
  const auto sums = [&] {
    std::vector<const Node*> out;
    for (const Node& n : g.nodes)
      if (n.layer.kind() == LayerDiscriminants::Sum) out.push_back(&n);
    return out;
  }();
  ASSERT_EQ(sums.size(), 3u);
  // The first Sum is the one over a and b, and its inputs should now be two joins.
  const auto& joins = sums[0]->layer.get_if<layers::Sum>()->inputs;
  ASSERT_EQ(joins.size(), 2u);
  std::vector<std::vector<Id>> writes;
  for (Id j : joins) {
    const auto* join = g[j].layer.get_if<layers::BlockAlignedConcat>();
    ASSERT_NE(join, nullptr) << structure(after);
    writes.emplace_back();
    for (Id p : join->inputs) writes.back().push_back(*g[p].layer.get_if<layers::MxV>()->mode.dynamic_weight());
  }
  // Both products of w1 read the very same band writes, not copies of them.
  EXPECT_EQ(writes[0], writes[1]);
  // The mixed Sum still reads the whole, unsplit product of w2.
  EXPECT_EQ(g[sums[1]->input_ids()[0]].layer.kind(), LayerDiscriminants::MxV);
}

TEST(SplitWeightWrites, Failures) {
  const struct {
    const char* name;
    std::function<void(GirFixture&)> build;
    const char* error;
  } cases[] = {
      {"a write without inputs",
       [](GirFixture& f) {
         const GirWeightId slot = f.gir.weights.next_id();
         f.gir.weights.id_to_weights.emplace(slot, weights::WeightSlot::dynamic_weights({4, 4, 8, Order::RowWise}));
         // With no inputs, reading the first input fails.
         f.add(layers::WeightWrite{{}, {slot}, Order::RowWise}, WeightOutputFeatures{{8, 4}});
       },
       "index out of bounds"},
      {"a write of a weight",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id w = weight_write(f, vectors_of(f, x, 8));
         // Its input is a weight, not an activation, so reading its length fails.
         f.add(layers::WeightWrite{{w}, {slot_of(f, w)}, Order::RowWise}, WeightOutputFeatures{{1, 4}});
       },
       "called unwrap_activation on something that isn't an activation"},
      {"a product reading its weight through state",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id w = weight_write(f, vectors_of(f, x, 2));  // too small to split, so copied
         sink(f, w, 0);
         // The product reads the weight through state rather than from the write, so it has no
         // entry in `bands`.
         f.output({dynamic_mxv(f, x, prev(f, 0, 1, f.gir.graph[w].output_features), slot_of(f, w))}, 2);
       },
       "no entry found for key"},
      {"a split write read by something else",
       [](GirFixture& f) {
         const Id x = f.input(4);
         const Id w = weight_write(f, vectors_of(f, x, 8));
         // The sink reads the old id of a split write, which never enters the rebuild's map.
         sink(f, w, 0);
       },
       "every input Id should have an entry in the map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f(4);
    c.build(f);
    // Each case builds on a fresh fixture, so no case affects another.
    EXPECT_STOP(split_weight_writes(f.gir, f.config()), c.error);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::split_weight_writes
