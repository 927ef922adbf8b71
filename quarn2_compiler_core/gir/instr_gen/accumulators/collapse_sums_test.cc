/*
 * Tests `collapse_sums` on small TestGir graphs, with a 4-wide block size and a chosen number of
 * cores. They cover products without Sums, Sums that collapse on one core and Sums that stay
 * across cores. They also cover LSTM post ops, state carried through PreviousTimestep, and the
 * checks that reject products other nodes read or that carry a bias or clamp. Expected ids are
 * rebuilt from the new graph generation and the old index.
 */
#include "quarn2_compiler_core/gir/instr_gen/accumulators/collapse_sums.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using Members = std::vector<std::pair<InferenceStep, Id>>;
constexpr auto Cur = InferenceStep::Current;
constexpr auto Prev = InferenceStep::Previous;

// Config with block size 4 and `cores` compute cores.
hw::config::HwConfig hw(std::size_t cores) {
  hw::config::HwConfig c = data_sources::testing::config(4);
  c.num_cores = cores;
  return c;
}

// The input's model metadata, which the precision lint checks.
TestGir fixture() {
  TestGir t;
  // One input metadata entry for the input node that `t.input()` adds.
  t.gir.inputs_metadata.resize(1);
  return t;
}

// Adds an Output on an unneeded core reading `x`, with one output metadata entry, and registers it
// as a graph output.
Id output(TestGir& t, Id x, std::size_t n = 8) {
  t.gir.outputs_metadata.resize(1);
  const Id o = t.add(layers::Output{0, {x}}, F::half(n), GirCore::unneeded());
  t.gir.graph.outputs.insert(o);
  return o;
}

// The node an Output reads after collapsing.
const Node& read_by_output(const Gir& gir) { return gir.graph[gir.graph[*gir.graph.outputs.begin()].input_ids()[0]]; }

// Groups come per core in id order: core 0 holds n2, and core 1 holds n1 (with its bias) and then
// n3 (without one).
TEST(CollapseSums, WithoutSumsEveryProductIsItsOwnGroup) {
  TestGir t = fixture();
  const Id x = t.input();
  const GirBiasId b = t.gir.biases.find_or_add_bias(weights::Bias::split_and_pad(nd::Array<float>::vector({1, 2, 3, 4, 5, 6, 7, 8}), 4));
  const Id m1 = t.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), {GirWeightId{0}}, b, t.act()}, F::half(8),
                      GirCore::compute(1));
  t.mxv(x, F::half(8), GirCore::compute(0));
  t.mxv(m1, F::half(8), GirCore::compute(1));
  const CollapsedSums c = collapse_sums(t.gir, hw(2));
  EXPECT_EQ(c.gir.graph.nodes.size(), t.gir.graph.nodes.size());
  // The rewrite yields a new generation even when no node changes, so expected ids use the new
  // generation.
  EXPECT_NE(c.gir.graph.generation, t.gir.graph.generation);
  // Index 0 is the input, so the three products are indices 1 to 3.
  const Id n1{c.gir.graph.generation, 1}, n2{c.gir.graph.generation, 2}, n3{c.gir.graph.generation, 3};
  ASSERT_EQ(c.accumulator_groups.size(), 2u);
  ASSERT_EQ(c.accumulator_groups[0].size(), 1u);
  EXPECT_EQ(c.accumulator_groups[0][0].members, (Members{{Cur, n2}}));
  ASSERT_EQ(c.accumulator_groups[1].size(), 2u);
  EXPECT_EQ(c.accumulator_groups[1][0].members, (Members{{Cur, n1}}));
  EXPECT_EQ(c.accumulator_groups[1][0].bias, t.gir.biases.at(b).bias_type);
  EXPECT_EQ(c.accumulator_groups[1][1].members, (Members{{Cur, n3}}));
  EXPECT_FALSE(c.accumulator_groups[1][1].bias);
  EXPECT_TRUE(c.lstm_post_ops.empty());
}

TEST(CollapseSums, SumOnOneCoreBecomesOneAccumulator) {
  // Without an LSTM op, the Sum collapses wherever it sits; only its bias depends on whether it
  // shares core 2 with its products.
  for (const std::size_t sum_core : {2, 0}) {
    SCOPED_TRACE(sum_core);
    TestGir t = fixture();
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), GirCore::compute(2));
    const Id b = t.mxv(x, F::half(8), GirCore::compute(2));
    const GirBiasId bias =
        t.gir.biases.find_or_add_bias(weights::Bias::split_and_pad(nd::Array<float>::vector({1, 2, 3, 4, 5, 6, 7, 8}), 4));
    const Id s = t.add(layers::Sum{{a, b}, t.act(), bias, {}}, F::half(8), GirCore::compute(sum_core));
    t.gir.graph.nodes[s.index].clamp = NodeClamp{0.0f, 6.0f};
    output(t, s);
    const CollapsedSums c = collapse_sums(t.gir, hw(3));
    // The Sum node is the only one removed.
    EXPECT_EQ(c.gir.graph.nodes.size(), t.gir.graph.nodes.size() - 1);
    const Node& rep = read_by_output(c.gir);
    EXPECT_EQ(rep.clamp, (NodeClamp{0.0f, 6.0f}));  // b took the Sum's clamp
    const Id na{c.gir.graph.generation, a.index}, nb{c.gir.graph.generation, b.index};
    // The Output now reads b, the later of the two products.
    EXPECT_EQ(c.gir.graph[*c.gir.graph.outputs.begin()].input_ids()[0], nb);
    ASSERT_EQ(c.accumulator_groups[2].size(), 1u);
    EXPECT_EQ(c.accumulator_groups[2][0].members, (Members{{Cur, na}, {Cur, nb}}));
    // The bias belongs to the group only on the Sum's own core.
    EXPECT_EQ(c.accumulator_groups[2][0].bias.has_value(), sum_core == 2);
    EXPECT_FALSE(c.accumulator_groups[2][0].initial_values);
    // A Sum placed on core 0 creates no group there when it collapses.
    EXPECT_TRUE(c.accumulator_groups[0].empty());
  }
}

// Sources on cores 0 and 1 keep the Sum, which joins core 0's group after a.
TEST(CollapseSums, SumOverTwoCoresStays) {
  TestGir t = fixture();
  const Id x = t.input();
  const Id a = t.mxv(x, F::half(8), GirCore::compute(0));
  const Id b = t.mxv(x, F::half(8), GirCore::compute(1));
  const Id s = t.sum({a, b}, F::half(8), GirCore::compute(0));
  output(t, s);
  const CollapsedSums c = collapse_sums(t.gir, hw(2));
  const auto g = c.gir.graph.generation;
  EXPECT_EQ(c.gir.graph.nodes.size(), t.gir.graph.nodes.size());
  EXPECT_EQ(c.accumulator_groups[0][0].members, (Members{{Cur, Id{g, a.index}}, {Cur, Id{g, s.index}}}));
  EXPECT_EQ(c.accumulator_groups[1][0].members, (Members{{Cur, Id{g, b.index}}}));
}

TEST(CollapseSums, LstmPostOperations) {
  const LstmPostOp op{GirCellStateId{3}, true};
  {  // collapsing: the representative carries the cell update and a quarter of the length
    TestGir t = fixture();
    const Id x = t.input();
    // Length 16 is quartered to 4 on the representative.
    const Id a = t.mxv(x, F::half(16), GirCore::compute(1));
    const Id s = t.sum({a}, F::half(4), GirCore::compute(1), op);
    output(t, s, 4);
    const CollapsedSums c = collapse_sums(t.gir, hw(2));
    const Id na{c.gir.graph.generation, a.index};
    EXPECT_EQ(c.lstm_post_ops, (LstmPostOps{{na, op}}));
    EXPECT_EQ(c.gir.graph[na].output_features, OutputFeatures(F::half(4)));
  }
  {  // the sources on another core: the Sum stays and carries it
    TestGir t = fixture();
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(16), GirCore::compute(1));
    // With a single source core but a different Sum core, an LSTM Sum does not collapse.
    const Id s = t.sum({a}, F::half(4), GirCore::compute(0), op);
    const CollapsedSums c = collapse_sums(t.gir, hw(2));
    EXPECT_EQ(c.lstm_post_ops, (LstmPostOps{{Id{c.gir.graph.generation, s.index}, op}}));
  }
  {
    TestGir t = fixture();
    // 18 is not divisible by 4.
    const Id a = t.mxv(t.input(), F::half(18), GirCore::compute(1));
    t.sum({a}, F::half(4), GirCore::compute(1), op);
    EXPECT_STOP(collapse_sums(t.gir, hw(2)), "LSTM input must be divisible by 4");
  }
}

TEST(CollapseSums, StateThroughPreviousTimestep) {
  for (const bool with_bias : {false, true}) {
    SCOPED_TRACE(with_bias);
    TestGir t = fixture();
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), GirCore::compute(1));
    const std::vector<float> init{1, 1, 1, 1, 2, 2, 2, 2};
    // Tag 7 links this PreviousTimestep to the sink fed by b below.
    const Id p = t.prev(7, 1, F::half(8));
    std::optional<GirBiasId> bias;
    if (with_bias)
      bias = t.gir.biases.find_or_add_bias(
          weights::Bias::split_and_pad(nd::Array<float>::vector({1, 2, 3, 4, 5, 6, 7, 8}), 4));
    const Id s = t.add(layers::Sum{{a, p}, t.act(), bias, {}}, F::half(8), GirCore::compute(1));
    // b is traced through p and the sink, so it becomes a Previous member of a's group.
    const Id b = t.mxv(s, F::half(8), GirCore::compute(1));  // later in the graph than the Sum
    t.sink(b, 7, {InitialValues(ActivationInitialValues::constant(init))});
    const CollapsedSums c = collapse_sums(t.gir, hw(2));
    const auto g = c.gir.graph.generation;
    ASSERT_EQ(c.accumulator_groups[1].size(), 1u);  // b has no group of its own
    const AccumulatorGroup& group = c.accumulator_groups[1][0];
    // Indices after the removed Sum shift down by one, hence `b.index - 1`.
    EXPECT_EQ(group.members, (Members{{Cur, Id{g, a.index}}, {Prev, Id{g, b.index - 1}}}));
    std::vector<float> want = init;
    if (with_bias)
      for (std::size_t i = 0; i < 8; ++i) want[i] += static_cast<float>(i + 1);
    ASSERT_TRUE(group.initial_values);
    EXPECT_EQ(*group.initial_values, nd::Array<float>::vector(want));
    EXPECT_EQ(group.bias.has_value(), with_bias);
  }
}

// A collapsed Sum leaves its partial sums in its products' outputs, so a
// product read elsewhere, or one carrying a bias or clamp of its own, is a
// broken invariant of the earlier stages, not a program to generate.
TEST(CollapseSums, RefusesProductsThatOthersRead) {
  struct Case {
    const char* name;
    std::function<void(TestGir&, Id product)> spoil;
    const char* stop;
  };
  const Case cases[] = {
      {"read by an output", [](TestGir& t, Id a) { output(t, a); }, "Sum inputs must not be an input to anything else"},
      {"read by another product", [](TestGir& t, Id a) { t.mxv(a, F::half(8), GirCore::compute(1)); },
       "Sum inputs must not be an input to anything else"},
      {"with a bias",
       [](TestGir& t, Id a) {
         t.gir.graph.nodes[a.index].layer.get_if_mut<layers::MxV>()->bias = t.gir.biases.find_or_add_bias(
             weights::Bias::split_and_pad(nd::Array<float>::vector({1, 2, 3, 4, 5, 6, 7, 8}), 4));
       },
       "Sum inputs should not have a bias"},
      {"with a clamp", [](TestGir& t, Id a) { t.gir.graph.nodes[a.index].clamp = NodeClamp{0.0f, 1.0f}; },
       "found a node that cannot / should not do a clamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGir t = fixture();
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), GirCore::compute(1));
    const Id b = t.mxv(x, F::half(8), GirCore::compute(1));
    t.sum({a, b}, F::half(8), GirCore::compute(1));
    // The unspoiled graph passes, so each stop comes from the spoil.
    EXPECT_NO_THROW(collapse_sums(t.gir, hw(2)));
    c.spoil(t, a);
    EXPECT_STOP(collapse_sums(t.gir, hw(2)), c.stop);
  }
}

TEST(CollapseSums, EmptyGraphAndBadPlacements) {
  // An empty GIR still yields one empty group list per core.
  const CollapsedSums c = collapse_sums(Gir{}, hw(2));
  EXPECT_EQ(c.accumulator_groups, AccumulatorGroups(2));

  TestGir t = fixture();
  // An MxV on the input core stops.
  t.mxv(t.input(), F::half(8), GirCore::input());
  EXPECT_STOP(collapse_sums(t.gir, hw(2)), "Expected Mxv to be Compute core");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
