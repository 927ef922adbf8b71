#include "quarn2_compiler_core/hw/vm/buffer.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::vm::buffer {
namespace {

TEST(Buffer, FullBufferRefusesAPush) {
  Buffer<int> b(2);
  b.push(1, 0);
  b.push_fixed_latency(2, 3);
  EXPECT_TRUE(b.is_full());
  EXPECT_STOP(b.push_with_max_latency(3, 0, 5), "assertion failed: self.data.len() < self.size");
}

// Fixed latency 10 pushed at cycle 0: takeable exactly at cycle 10, and
// overstaying that cycle stops the run.
TEST(Buffer, FixedLatencyWindow) {
  Buffer<int> b;
  b.push_fixed_latency(7, 10);
  for (int c = 0; c < 10; ++c) {
    EXPECT_EQ(b.peek(), nullptr) << c;
    EXPECT_TRUE(b.progress()) << c;  // in flight
  }
  ASSERT_NE(b.peek(), nullptr);
  EXPECT_EQ(*b.peek(), 7);
  EXPECT_STOP(b.progress(), "assertion failed: self.curr_cycle <= *max_data_cycle");
}

TEST(Buffer, BoundedLatencyWindowAndHeadOfLine) {
  Buffer<int> b;
  b.push_with_max_latency(1, 13, 40);
  b.push(2, 0);  // ready at once, but behind the head
  for (int c = 0; c < 13; ++c) {
    EXPECT_EQ(b.peek(), nullptr);
    b.progress();
  }
  int x = 0;
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 1);
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 2);
  // The deadline of 40 is kept while the head waits.
  Buffer<int> late;
  late.push_with_max_latency(1, 13, 40);
  for (int c = 0; c < 40; ++c) late.progress();  // cycle 40 is the last allowed
  EXPECT_STOP(late.progress(), "assertion failed: self.curr_cycle <= *max_data_cycle");
}

TEST(Buffer, ProgressReportsChangesOnce) {
  Buffer<int> b;
  EXPECT_FALSE(b.progress());
  b.push(1, 0);
  int x = 0;
  EXPECT_TRUE(b.pop(x));  // pushed and taken in the same cycle
  EXPECT_TRUE(b.progress());
  EXPECT_FALSE(b.progress());
  // A change made while the head is in flight is reported once the head is ready.
  b.push(1, 2);
  EXPECT_TRUE(b.progress());
  EXPECT_TRUE(b.progress());
  EXPECT_TRUE(b.progress());  // head ready now; the held-over change
  EXPECT_FALSE(b.progress());
}

TEST(Buffer, Credits) {
  Buffer<int> b(1);
  b.take_credit();
  EXPECT_STOP(b.take_credit(), "assertion failed: self.credits > 0");
  b.push(5, 0);
  EXPECT_TRUE(b.pop());
  EXPECT_EQ(b.credits(), 1u);
  b.take_credit();
  EXPECT_EQ(b.credits(), 0u);
}

TEST(Buffer, UnboundedGrowsKeepingOrder) {
  Buffer<int> b;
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
