/*
 * Checks destination_map on small hand-built graphs run with four cores: which cores and the host
 * each producer is sent to, how a Sum picks one sender per other core, and the messages for each
 * stop. TestGir builds the graph and supplies the stateful tag map that run passes along.
 */
#include "quarn2_compiler_core/gir/instr_gen/destination_map.h"

#include <gtest/gtest.h>

#include <set>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using hw::instr::Location;
using Set = std::set<Location>;

DestinationMap run(const TestGir& t) {
  hw::config::HwConfig hw = data_sources::testing::config(4);
  // The core count is set explicitly so the consumers placed on cores 0 to 3 are all real cores.
  hw.num_cores = 4;
  return destination_map(t.gir, hw, t.tags());
}

Id output(TestGir& t, std::vector<Id> inputs) {
  // Output nodes need no core; they become model outputs only once inserted into graph.outputs.
  const Id o = t.add(layers::Output{0, std::move(inputs)}, F::half(8), GirCore::unneeded());
  t.gir.graph.outputs.insert(o);
  return o;
}

Id pointwise(TestGir& t, Id a, Id b, std::size_t core) {
  return t.add(layers::Pointwise{{a, b}, PointwiseOp::Add, t.act()}, F::half(8), GirCore::compute(core));
}

// x reaches cores 0, 1 and 3 but not 2, because core 2 reads only p and z. p lists its own core 1
// and the host as well. z is fed only to a consumer, so it has no entry. z_out feeds an Output, so
// it gets the host.
TEST(DestinationMap, ConsumersAndOutputs) {
  TestGir t;
  const Id x = t.input();
  const Id p = t.mxv(x, F::half(8), GirCore::compute(1));
  pointwise(t, p, p, 2);                 // two inputs, one producer: core 2 once
  pointwise(t, p, x, 0);
  pointwise(t, p, x, 3);
  pointwise(t, p, x, 1);                 // a consumer on the producer's own core
  const Id z = t.add(layers::Zeros{8}, F::half(8), GirCore::unneeded());
  const Id z_out = t.add(layers::Zeros{8}, F::half(8), GirCore::unneeded());
  pointwise(t, z, p, 2);
  t.noop(p, F::half(8), GirCore::input());     // input-core and unneeded nodes
  t.noop(p, F::half(8), GirCore::unneeded());  // consume nothing
  output(t, {p, z_out});
  const DestinationMap map = run(t);
  EXPECT_EQ(map.at(p), (Set{Location::compute(0), Location::compute(1), Location::compute(2), Location::compute(3),
                            Location::Host}));
  EXPECT_EQ(map.at(x), (Set{Location::compute(0), Location::compute(1), Location::compute(3)}));
  EXPECT_FALSE(map.contains(z));
  EXPECT_EQ(map.at(z_out), Set{Location::Host});
  const hw::instr::Destinations d = destinations_of(map, x);
  EXPECT_EQ(std::vector<Location>(d.begin(), d.end()),
            (std::vector<Location>{Location::compute(0), Location::compute(1), Location::compute(3)}));
  EXPECT_TRUE(destinations_of(map, z).empty());
}

// a and b both sit on core 0 and are both direct inputs, so the larger Id b is the one sender. d
// sits on the Sum's own core and gets nothing.
TEST(DestinationMap, OneSenderPerOtherCoreOfASum) {
  {
    TestGir t;
    const Id x = t.input();
    const Id a = t.mxv(x, F::half(8), GirCore::compute(0));
    const Id b = t.mxv(x, F::half(8), GirCore::compute(0));
    const Id d = t.mxv(x, F::half(8), GirCore::compute(1));
    t.sum({a, b, d}, F::half(8), GirCore::compute(1));
    const DestinationMap map = run(t);
    EXPECT_EQ(map.at(b), Set{Location::compute(1)});
    EXPECT_FALSE(map.contains(a));
    EXPECT_FALSE(map.contains(d));
  }
  {  // a direct input beats a later producer reached through a view
    TestGir t;
    const Id x = t.input();
    const Id direct = t.mxv(x, F::half(8), GirCore::compute(0));
    const Id viewed = t.mxv(x, F::half(8), GirCore::compute(0));
    const Id view = t.add(layers::BlockAlignedConcat{{viewed}}, F::half(8), GirCore::unneeded());
    t.sum({direct, view}, F::half(8), GirCore::compute(1));
    const DestinationMap map = run(t);
    EXPECT_EQ(map.at(direct), Set{Location::compute(1)});
    EXPECT_FALSE(map.contains(viewed));
  }
}

TEST(DestinationMap, Stops) {
  {  // an unneeded Sum with no producer passes; with one it stops
    TestGir t;
    t.sum({}, F::half(8), GirCore::unneeded());
    EXPECT_TRUE(run(t).empty());
    // The second Sum adds a producer on core 0 while the Sum itself stays unneeded.
    t.sum({t.mxv(t.input(), F::half(8), GirCore::compute(0))}, F::half(8), GirCore::unneeded());
    EXPECT_STOP(run(t), "Expected sum node to be allocated to a real core");
  }
  {
    TestGir t;
    t.sum({t.mxv(t.input(), F::half(8), GirCore::input())}, F::half(8), GirCore::compute(0));
    EXPECT_STOP(run(t), "Expected Sum input to be Compute core allocated node");
  }
  {
    TestGir t;
    t.gir.graph.outputs.insert(t.mxv(t.input(), F::half(8), GirCore::compute(0)));
    EXPECT_STOP(run(t), "Expected all outputs to be Output nodes");
  }
  {
    TestGir t;
    t.mxv(t.input(), F::half(8), GirCore::unallocated());
    // Only the message prefix is matched, as the rest depends on the node's debug text.
    EXPECT_STOP(run(t), "Expected all nodes to be allocated but this node wasn't: (Id(1v");
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
