/*
 * Checks the timing model and Schedule against cycle counts worked out by hand on small graphs.
 * Each test builds a graph with GirFixture, wraps it in a CachedGir, and places nodes in
 * dependency order with add_node_schedule. It then compares starts, output times, core free times
 * and cycle counts with values traced through node_timings and the ready-time rules. Other tests
 * pin the delay functions per block size and fabric, the dense target indices, and the stops on
 * broken invariants.
 */
#include "quarn2_compiler_core/gir/allocation/schedule.h"

#include <gtest/gtest.h>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::allocation::schedule {
namespace {

using hw::config::Fabric;
using hw::config::HwConfig;
using test_support::AF;
using test_support::GirFixture;

// Agilex is the default fabric; the delays differ per fabric.
HwConfig config_of(std::size_t cores, std::size_t block_size, Fabric fabric = Fabric::Agilex) {
  HwConfig c = HwConfig::ip_core(cores, block_size);
  c.fabric = fabric;
  return c;
}

// An elementwise Add of a and b with n output values.
Id pointwise(GirFixture& f, Id a, Id b, std::size_t n) {
  return f.add(layers::Pointwise{{a, b}, PointwiseOp::Add, f.act()}, n);
}

// A constant of n ones, which the timing model treats as setup-only.
Id constant(GirFixture& f, std::size_t n) {
  return f.add(layers::Constant{f.act(), std::vector<float>(n, 1.0f)}, n);
}

// An input of n values, two products of it and their Sum.
struct TwoProductSum {
  GirFixture f{8};
  Id x, a, b, sum;
  // Both products read x, so the Sum's inputs are a and b, and their cores decide whether it is a
  // single-core sum.
  TwoProductSum(std::size_t n, std::optional<LstmPostOp> post) {
    x = f.input(n);
    a = f.mxv(x, test_support::RandomValues().matrix(n, n));
    b = f.mxv(x, test_support::RandomValues(7).matrix(n, n));
    sum = f.add(layers::Sum{{a, b}, f.act(), {}, post}, n);
  }
};

TEST(Schedule, AdderTreeLatencyByBlockSizeAndFabric) {
  struct Case {
    std::size_t block_size;
    std::uint64_t agilex, versal, ultrascale;
  };
  // Block size 8 gives the same value on all three fabrics; from 16 up, each doubling adds 2 on
  // Agilex and Versal and 4 on Ultrascale.
  for (const Case& c : {Case{8, 30, 30, 30}, Case{16, 17, 12, 25}, Case{32, 19, 14, 29}, Case{64, 21, 16, 33},
                        Case{128, 23, 18, 37}}) {
    EXPECT_EQ(adder_tree_latency(config_of(1, c.block_size, Fabric::Agilex)), c.agilex) << c.block_size;
    EXPECT_EQ(adder_tree_latency(config_of(1, c.block_size, Fabric::Versal)), c.versal) << c.block_size;
    EXPECT_EQ(adder_tree_latency(config_of(1, c.block_size, Fabric::Ultrascale)), c.ultrascale) << c.block_size;
  }
  const HwConfig c = config_of(1, 32);
  // At block size 32 on Agilex, the matrix-vector delay is the adder-tree value 19 plus 9, and the
  // LSTM delay exceeds it by 12.
  EXPECT_EQ(mxv_delay(c), 28u);
  EXPECT_EQ(pointwise_delay(c), 13u);
  EXPECT_EQ(lstm_delay(c), 40u);
}

TEST(Schedule, TimingsOfMxVAndPointwise) {
  struct Case {
    Fabric fabric;
    Timings mxv;
  };
  // 96 inputs and 32 outputs at block size 32 are 3 input blocks and 1 output block. On Agilex, s
  // = 2 gives 3*2 - 1 = 5 cycles and a latency of 2*2 + 28 = 32. On Versal, s = 1 gives 3 cycles
  // and a latency of 2 plus the Versal delay.
  for (const Case& c : {Case{Fabric::Agilex, {5, 32, 2, 1, false}}, Case{Fabric::Versal, {3, 25, 1, 1, false}}}) {
    GirFixture f(32);
    const Id x = f.input(96);
    const Id m = f.mxv(x, test_support::RandomValues().matrix(32, 96));
    const Id p = pointwise(f, m, m, 100);
    const CachedGir view(f.gir);
    const auto t = node_timings(view, config_of(2, 32, c.fabric));
    EXPECT_EQ(t[m.index], c.mxv) << base::dbg(t[m.index]);
    // 100 values are 4 blocks, each taking one cycle behind the pointwise delay of 13.
    EXPECT_EQ(t[p.index], (Timings{4, 13, 1, 1, false}));
    // 96 values are 3 blocks, with zero latency and zero input interval.
    EXPECT_EQ(t[x.index], (Timings{3, 0, 0, 1, false}));
  }
}

// Per kind, the rows of the timing model that depend on more than the block
// count: conversions, compare, concat slices, setup-only constants.
TEST(Schedule, TimingsOfOtherKinds) {
  GirFixture f(8);
  const Id x = f.input(20);  // 3 blocks
  const Id single = f.add(layers::HalfToSingle{x, f.act()}, AF::single(20));                  // 5 blocks
  const Id back = f.add(layers::SingleToHalf{single, f.act()}, 20);                            // input 5 blocks
  const Id cmp = f.add(layers::Cmp{{x, x, x, x}, PointwiseOp::Add, f.act()}, 20);              // 3 blocks
  const Id cat = f.add(layers::Concat{{x, x}, f.act(), {{0, 20}, {4, 12}}}, 28);               // 3 + (2 - 0)
  const Id c = constant(f, 20);
  const Id ww = f.add(layers::WeightWrite{{x, x}, {}, DynamicWeightOrder::ColWise},
                      WeightOutputFeatures{{8, 8}});
  const Id sink = f.add(layers::TimestepSink{x, {}, {}}, 20);
  const CachedGir view(f.gir);
  const auto t = node_timings(view, config_of(1, 8));
  // 5 output blocks give 5 cycles; the node reads a block every 2 cycles and writes one every
  // cycle.
  EXPECT_EQ(t[single.index], (Timings{5, 13, 2, 1, false}));
  // The cycles follow the 5 single-precision input blocks, and output comes every 2 cycles.
  EXPECT_EQ(t[back.index], (Timings{5, 13, 1, 2, false}));
  // Four inputs, but only the 3 output blocks count: 2*3 = 6 cycles and a latency of 3 + 13.
  EXPECT_EQ(t[cmp.index], (Timings{6, 16, 1, 1, false}));
  // The slices give 3 + 2 = 5 units of 8.
  EXPECT_EQ(t[cat.index], (Timings{5, 13, 1, 1, false}));
  EXPECT_EQ(t[c.index], (Timings{0, 0, 0, 1, true}));
  // Two inputs of 3 blocks give a latency of 6; there are no core cycles and no output interval.
  EXPECT_EQ(t[ww.index], (Timings{0, 6, 1, 0, false}));
  EXPECT_EQ(t[sink.index], (Timings{0, 0, 1, 0, false}));
}

TEST(Schedule, DataReadyTimeFollowsTheProducersLastBlockAndTransfer) {
  GirFixture f(32);
  const Id x = f.input(100);  // 4 blocks
  const Id p = pointwise(f, x, x, 100);
  const Id out = f.output({p}, 100);
  const CachedGir view(f.gir);
  const HwConfig config = config_of(2, 32);
  Schedule s(view, config);
  // 4 blocks on the input core: start 0, with outputs at 0 through 3.
  s.add_node_schedule(x, Core::input());
  s.add_node_schedule(p, Core::compute(0));
  const NodeSchedule& ps = s.at(p);
  // From the input core: 12 cycles of transfer after the first block.
  EXPECT_EQ(ps.start, 12u);
  // 12 + 13 = 25, and the 3 further blocks at interval 1 end at 28. The 4 core cycles from 12 free
  // the core at 16.
  EXPECT_EQ(ps.first_output_time(), 25u);
  EXPECT_EQ(ps.last_output_time(s), 28u);
  EXPECT_EQ(s.core_free_time(Core::compute(0)), 16u);
  // The output reads everything at once (interval 0): ready at the last block.
  EXPECT_EQ(s.node_schedule_start(out, Core::compute(0)), 28u);
  // On the other compute core, the 12-cycle transfer is added to 28.
  EXPECT_EQ(s.node_schedule_start(out, Core::compute(1)), 40u);
}

TEST(Schedule, ReaderOfAnLstmSumWaitsForItsLastBlock) {
  GirFixture f(8);
  const Id x = f.input(24);
  const Id m = f.mxv(x, test_support::RandomValues().matrix(24, 24));
  const Id sum = f.add(layers::Sum{{m}, f.act(), {}, LstmPostOp{{0}, false}}, 24);  // 3 blocks, interval 4
  const Id p = pointwise(f, sum, sum, 24);
  const CachedGir view(f.gir);
  const HwConfig config = config_of(2, 8);
  Schedule s(view, config);
  s.add_node_schedule(x, Core::input());
  s.add_node_schedule(m, Core::compute(0));
  // The Sum and its input are on different cores, so this is not a single-core sum.
  s.add_node_schedule(sum, Core::compute(1));
  const NodeSchedule& ss = s.at(sum);
  // 3 blocks at interval 4 end 2 * 4 = 8 cycles after the first.
  EXPECT_EQ(ss.last_output_time(s), ss.first_output_time() + 8);
  // p reads one block per cycle, so it starts 2 cycles early and its third read lands on the Sum's
  // last block.
  EXPECT_EQ(s.node_schedule_start(p, Core::compute(1)), ss.last_output_time(s) - 2);
  // Inputs on one other core, 3 blocks: one block per cycle from that core.
  EXPECT_EQ(s.core_cycles(sum), 3u);
}

TEST(Schedule, SingleCoreSumStartsWithItsLatestInput) {
  for (const bool lstm : {false, true}) {
    std::optional<LstmPostOp> post;
    if (lstm) post = LstmPostOp{{0}, false};
    const TwoProductSum t(8, post);
    const auto [x, a, b, sum] = std::tuple(t.x, t.a, t.b, t.sum);
    const CachedGir view(t.f.gir);
    const HwConfig config = config_of(2, 8);
    Schedule s(view, config);
    s.add_node_schedule(x, Core::input());
    s.add_node_schedule(a, Core::compute(0));
    // Both products share core 0, so the Sum can run alongside them there.
    s.add_node_schedule(b, Core::compute(0));
    EXPECT_TRUE(s.node_is_single_core_sum(sum));
    const NodeSchedule& bs = s.at(b);
    const std::uint64_t free_before = s.core_free_time(Core::compute(0));
    s.add_node_schedule(sum, Core::compute(0));
    const NodeSchedule& ss = s.at(sum);
    EXPECT_EQ(ss.start, bs.start);
    // Without the LSTM stage, the partial sums add the delay difference of 12.
    EXPECT_EQ(ss.first_output_time(), bs.first_output_time() + (lstm ? 0 : 12)) << lstm;
    // No extra core cycles: the sum finishes with the product's own cycles.
    EXPECT_EQ(s.core_free_time(Core::compute(0)), free_before);
    // On the other core it is an ordinary placement.
    EXPECT_GT(s.node_schedule(sum, Core::compute(1)).start, bs.start);
  }
}

TEST(Schedule, SumOverTwoOtherCoresOccupiesItsCorePerBlockAndCore) {
  const TwoProductSum t(24, std::nullopt);
  const auto [x, a, b, sum] = std::tuple(t.x, t.a, t.b, t.sum);
  const CachedGir view(t.f.gir);
  const HwConfig config = config_of(3, 8);
  Schedule s(view, config);
  s.add_node_schedule(x, Core::input());
  s.add_node_schedule(a, Core::compute(0));
  s.add_node_schedule(b, Core::compute(1));
  EXPECT_FALSE(s.node_is_single_core_sum(sum));
  s.add_node_schedule(sum, Core::compute(2));
  // Inputs on cores 0 and 1 and 3 output blocks give 2 * 3 = 6 cycles.
  EXPECT_EQ(s.core_cycles(sum), 6u);
  EXPECT_EQ(s.core_free_time(Core::compute(2)), s.at(sum).start + 6);
}

TEST(Schedule, AlwaysAvailableAndInputTargets) {
  GirFixture f(8);
  const Id in2 = f.input(16);
  const Id in3 = f.input(24);
  const Id c3 = constant(f, 24);
  const Id c1 = constant(f, 8);
  const Id prev = f.add(layers::PreviousTimestep{1, {}}, 8);
  const CachedGir view(f.gir);
  const HwConfig config = config_of(1, 8);
  {
    Schedule s(view, config);
    // An empty schedule finishes at 0.
    s.finish_main_compute();
    EXPECT_EQ(s.main_compute_finish_time(), 0u);
  }
  Schedule s(view, config);
  s.add_node_schedule(in2, Core::input());
  s.add_node_schedule(in3, Core::input());
  EXPECT_EQ(s.at(in2).start, 0u);
  // in2's 2 blocks occupy the input core for cycles 0 and 1, so in3 starts at 2 and its 3 blocks
  // free the core at 5.
  EXPECT_EQ(s.at(in3).start, 2u);
  EXPECT_EQ(s.core_free_time(Core::input()), 5u);

  Schedule a(view, config);
  // 3 blocks at output interval 1 put this constant's last output at 2.
  a.add_node_schedule(c3, Core::always_available());
  // Not setup-only: its first output waits for the constant's last one.
  EXPECT_EQ(a.node_schedule(prev, Core::always_available()).first_output_latency, 2u);
  // Setup-only: starts at 0 and keeps latency 0 although the first constant's
  // last output is 2.
  a.add_node_schedule(c1, Core::always_available());
  EXPECT_EQ(a.at(c1).start, 0u);
  EXPECT_EQ(a.at(c1).first_output_latency, 0u);
  EXPECT_THROW(a.main_compute_finish_time(), base::Stop);
  a.finish_main_compute();
  // The maximum is c3's last output of 2; c1's last output is 0.
  EXPECT_EQ(a.main_compute_finish_time(), 2u);
  for (const Core c : {Core::input(), Core::always_available(), Core::compute(0)}) EXPECT_EQ(a.core_free_time(c), 2u);
}

TEST(Schedule, BrokenInvariantsStop) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id p = pointwise(f, x, x, 8);
  const CachedGir view(f.gir);
  const HwConfig config = config_of(1, 8);
  Schedule s(view, config);
  // An unscheduled input.
  try {
    // x is not placed yet, so looking up the input's placement stops.
    s.node_schedule_start(p, Core::compute(0));
    FAIL();
  } catch (const base::Stop& e) {
    EXPECT_EQ(std::string(e.what()), "no entry found for key");
  }
  s.add_node_schedule(x, Core::input());
  // A node with inputs asked about a non-compute target.
  EXPECT_THROW(s.node_schedule_start(p, Core::always_available()), base::Stop);
}

TEST(Schedule, FirstOutputNeverPrecedesThePreviousNodesLastOutput) {
  GirFixture f(8);
  const Id x = f.input(8);
  const Id m = f.mxv(x, test_support::RandomValues().matrix(8, 8));  // 1 cycle, latency 39
  const Id p = pointwise(f, x, x, 8);                                 // latency 13
  const CachedGir view(f.gir);
  const HwConfig config = config_of(1, 8);
  Schedule s(view, config);
  s.add_node_schedule(x, Core::input());
  s.add_node_schedule(m, Core::compute(0));
  s.add_node_schedule(p, Core::compute(0));
  // m occupies the core for 1 cycle, so p starts one cycle after it.
  EXPECT_EQ(s.at(p).start, s.at(m).start + 1);
  // p's latency of 13 is raised to reach m's last output, which equals m's first output since m
  // has a single block.
  EXPECT_EQ(s.at(p).first_output_time(), s.at(m).last_output_time(s));
  EXPECT_EQ(s.core_schedule(Core::compute(0)).nodes.size(), 2u);
}

TEST(Schedule, CoreDebugAndDenseIndex) {
  EXPECT_EQ(dense_index(Core::input()), 0u);
  EXPECT_EQ(dense_index(Core::always_available()), 1u);
  // Compute core 4 goes to slot 4 + 2.
  EXPECT_EQ(dense_index(Core::compute(4)), 6u);
  EXPECT_EQ(Core::compute(2).debug(), "Compute { core_id: 2 }");
  EXPECT_NE(Core::compute(1), Core::compute(2));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::allocation::schedule
