#include "quarn2_compiler_core/hw/vm/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::vm::buffer {
namespace {

TEST(Buffer, FullBufferRefusesAPush) {
  Clock now = 0;
  Buffer<int> b(now, 2);
  b.push(1, 0);
  b.push_fixed_latency(2, 3);
  EXPECT_TRUE(b.is_full());
  EXPECT_STOP(b.push_with_max_latency(3, 0, 5), "assertion failed: self.data.len() < self.size");
}

// Fixed latency 10 pushed at cycle 0: takeable exactly at cycle 10, and
// overstaying that cycle stops the run.
TEST(Buffer, FixedLatencyWindow) {
  Clock now = 0;
  Buffer<int> b(now);
  b.push_fixed_latency(7, 10);
  for (; now < 10; ++now) {
    EXPECT_EQ(b.peek(), nullptr) << now;
    EXPECT_TRUE(b.active()) << now;  // in flight
    b.check_deadline();
  }
  ASSERT_NE(b.peek(), nullptr);
  EXPECT_EQ(*b.peek(), 7);
  EXPECT_STOP(b.check_deadline(), "assertion failed: self.curr_cycle <= *max_data_cycle");
}

TEST(Buffer, BoundedLatencyWindowAndHeadOfLine) {
  Clock now = 0;
  Buffer<int> b(now);
  b.push_with_max_latency(1, 13, 40);
  b.push(2, 0);  // ready at once, but behind the head
  for (; now < 13; ++now) EXPECT_EQ(b.peek(), nullptr);
  int x = 0;
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 1);
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 2);
  // The deadline of 40 is kept while the head waits.
  now = 0;
  Buffer<int> late(now);
  late.push_with_max_latency(1, 13, 40);
  for (; now < 40; ++now) late.check_deadline();  // cycle 39 is the last allowed
  EXPECT_STOP(late.check_deadline(), "assertion failed: self.curr_cycle <= *max_data_cycle");
}

// Each entry of `want` is whether the buffer is active in one cycle; the
// clock moves on after each.
void expect_activity(Buffer<int>& b, Clock& now, std::vector<bool> want) {
  std::vector<bool> have;
  for (std::size_t i = 0; i < want.size(); ++i, ++now) have.push_back(b.active());
  EXPECT_EQ(have, want);
}

TEST(Buffer, ActivityInCyclesOfChangeAndFlight) {
  Clock now = 0;
  Buffer<int> b(now);
  expect_activity(b, now, {false});
  b.push(1, 0);
  int x = 0;
  EXPECT_TRUE(b.pop(x));  // pushed and taken in the same cycle
  expect_activity(b, now, {true, false});
  // In flight for two cycles, and active in the cycle it arrives.
  b.push(1, 2);
  expect_activity(b, now, {true, true, true, false});
  // A ready block nobody takes is active only in the cycle it came in.
  expect_activity(b, now, {false});
  // Taking the head shows a block behind it that is still on its way.
  b.push(2, 4);
  ++now;
  ASSERT_TRUE(b.pop());
  expect_activity(b, now, {true, true, true, true, false});
  // A change made after the cycle was asked counts in the next one.
  b.push(3, 0);
  ++now;
  ASSERT_NE(b.peek(), nullptr);
  b.drop_peeked_late();
  expect_activity(b, now, {false, true, false});
}

TEST(Buffer, Credits) {
  Clock now = 0;
  Buffer<int> b(now, 1);
  b.take_credit();
  EXPECT_STOP(b.take_credit(), "assertion failed: self.credits > 0");
  b.push(5, 0);
  EXPECT_TRUE(b.pop());
  EXPECT_EQ(b.credits(), 1u);
  b.take_credit();
  EXPECT_EQ(b.credits(), 0u);
}

TEST(Buffer, UnboundedGrowsKeepingOrder) {
  Clock now = 0;
  Buffer<int> b(now);
  for (int i = 0; i < 100; ++i) b.push(i, 0);
  int x = -1;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(b.pop(x));
    EXPECT_EQ(x, i);
  }
  EXPECT_FALSE(b.pop(x));
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::buffer
