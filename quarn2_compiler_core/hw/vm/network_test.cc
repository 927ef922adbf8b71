// The on-chip network step on a VM of three compute cores.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/testing.h"
#include "quarn2_compiler_core/hw/vm/test_programs.h"
#include "quarn2_compiler_core/hw/vm/vm.h"
#include "quarn2_compiler_core/program/io_only.h"

namespace quarn2_compiler_core::hw::vm {
namespace {

using instr::Location;
using instr::WriteFrom;
using mode::NoComputeMode;
using Broadcast = OutputBroadcast<NoValue>;

struct Fixture {
  Fixture() : vm(VM<NoComputeMode>::create(program::io_only(testing::small_config(3), std::nullopt, 1, 1), 2, 64)) {}

  DestRef dests(std::vector<Location> list) { return vm.config.pools.add(list); }
  void send(std::size_t core, DestRef to) {
    auto& q = vm.state.cores[core].send_queue;
    q.enter(0, 0) = Broadcast{Block<NoValue>{std::nullopt, DynBlockData<NoValue>::zeros(32)}, std::nullopt, to};
    q.to_queue();
  }
  buffer::Buffer<Block<NoValue>>& inbox(std::size_t receiver, Location from) {
    return vm.state.cores[receiver].write_unit.input_buffer(from);
  }
  void fill(buffer::Buffer<Block<NoValue>>& b) {
    while (!b.is_full()) b.push(Block<NoValue>{}, 0);
  }
  bool transfer() { return vm.state.noc_transfer(vm.config.pools); }

  VM<NoComputeMode> vm;
};

TEST(Network, AllOrNothing) {
  Fixture f;
  f.send(0, f.dests({Location::compute(1), Location::compute(2)}));
  f.fill(f.inbox(2, Location::compute(0)));
  EXPECT_FALSE(f.transfer());
  EXPECT_EQ(f.vm.state.cores[0].send_queue.len(), 1u);
  EXPECT_TRUE(f.inbox(1, Location::compute(0)).empty());
  // A full buffer kept for another sender does not matter.
  Fixture g;
  g.send(0, g.dests({Location::compute(1), Location::compute(2)}));
  g.fill(g.inbox(2, Location::compute(1)));
  EXPECT_TRUE(g.transfer());
  EXPECT_EQ(g.inbox(1, Location::compute(0)).len(), 1u);
  EXPECT_EQ(g.inbox(2, Location::compute(0)).len(), 1u);
}

TEST(Network, OnePerSenderPerCycleAndLatency) {
  Fixture f;
  const DestRef to1 = f.dests({Location::compute(1)});
  for (int i = 0; i < 3; ++i) f.send(0, to1);
  f.send(2, to1);  // another sender to the same receiver, in the same cycle
  EXPECT_TRUE(f.transfer());
  EXPECT_EQ(f.inbox(1, Location::compute(0)).len(), 1u);
  EXPECT_EQ(f.inbox(1, Location::compute(2)).len(), 1u);
  auto& inbox = f.inbox(1, Location::compute(0));
  for (int c = 0; c < 12; ++c) {
    EXPECT_EQ(inbox.peek(), nullptr) << c;
    ++*f.vm.state.clock;
  }
  EXPECT_NE(inbox.peek(), nullptr);
  EXPECT_TRUE(f.transfer());  // the second
  EXPECT_EQ(f.inbox(1, Location::compute(0)).len(), 2u);
}

TEST(Network, EmptyListsAndDuplicates) {
  Fixture f;
  f.send(0, DestRef{});
  EXPECT_TRUE(f.transfer());
  EXPECT_TRUE(f.vm.state.cores[0].send_queue.empty());
  // A receiver named twice needs room for both copies (write queues of 2).
  f.send(0, f.dests({Location::compute(1), Location::compute(1)}));
  f.inbox(1, Location::compute(0)).push(Block<NoValue>{}, 0);
  EXPECT_FALSE(f.transfer());
  f.inbox(1, Location::compute(0)).pop();
  EXPECT_TRUE(f.transfer());
  EXPECT_EQ(f.inbox(1, Location::compute(0)).len(), 2u);
  f.send(0, f.dests({Location::compute(3)}));
  EXPECT_STOP(f.transfer(), "index out of bounds: the len is 3 but the index is 3");
  // The widest core index a location holds, past any machine's, is
  // reported as it is.
  Fixture g;
  g.send(0, g.dests({Location::compute(Location::kMaxCore)}));
  EXPECT_STOP(g.transfer(), "index out of bounds: the len is 3 but the index is 4294967294");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
