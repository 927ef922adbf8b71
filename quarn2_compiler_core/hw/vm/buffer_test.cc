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
  b.push(2, 3);
  EXPECT_TRUE(b.is_full());
  EXPECT_STOP(b.push(3, 0), "assertion failed: self.data.len() < self.size");
}

// An item is takeable from its latency on, and one behind it waits for it.
TEST(Buffer, LatencyAndHeadOfLine) {
  Clock now = 0;
  Buffer<int> b(now);
  b.push(1, 12);
  b.push(2, 0);  // ready at once, but behind the head
  for (; now < 12; ++now) EXPECT_EQ(b.peek(), nullptr) << now;
  int x = 0;
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 1);
  ASSERT_TRUE(b.pop(x));
  EXPECT_EQ(x, 2);
  EXPECT_FALSE(b.pop());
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

// Fixed latency 10 entered at cycle 0: the item may leave exactly at cycle
// 10, and overstaying that cycle stops the run.
TEST(PipelineQueue, FixedLatencyWindow) {
  Clock now = 0;
  PipelineQueue<int> q(now);
  q.enter(10, 10) = 7;
  for (; now < 10; ++now) {
    EXPECT_EQ(q.finished(), nullptr) << now;
    EXPECT_TRUE(q.pipeline_active()) << now;  // in flight
    q.check_deadline();
  }
  ASSERT_NE(q.finished(), nullptr);
  EXPECT_EQ(*q.finished(), 7);
  EXPECT_STOP(q.check_deadline(), "assertion failed: self.curr_cycle <= *max_data_cycle");
}

TEST(PipelineQueue, BoundedLatencyWindowAndHeadOfLine) {
  Clock now = 0;
  PipelineQueue<int> q(now);
  q.enter(13, 40) = 1;
  q.enter(0, 40) = 2;  // ready at once, but behind the first
  for (; now < 13; ++now) EXPECT_EQ(q.finished(), nullptr);
  ASSERT_NE(q.finished(), nullptr);
  EXPECT_EQ(*q.finished(), 1);
  q.to_queue();
  ASSERT_NE(q.finished(), nullptr);
  EXPECT_EQ(*q.finished(), 2);
  // The deadline of 40 is kept while the first item waits.
  now = 0;
  PipelineQueue<int> late(now);
  late.enter(13, 40) = 1;
  for (; now < 40; ++now) late.check_deadline();  // cycle 39 is the last allowed
  EXPECT_STOP(late.check_deadline(), "assertion failed: self.curr_cycle <= *max_data_cycle");
  // An item that leaves checks the window of the one behind it, whichever
  // way it leaves.
  for (const bool to_queue : {true, false}) {
    now = 0;
    PipelineQueue<int> behind(now);
    behind.enter(5, 10) = 1;
    now = 1;
    behind.enter(0, 3) = 2;  // must leave by cycle 3
    now = 5;
    ASSERT_NE(behind.finished(), nullptr);
    if (to_queue) EXPECT_STOP(behind.to_queue(), "assertion failed: self.curr_cycle <= *max_data_cycle");
    else EXPECT_STOP(behind.discard(), "assertion failed: self.curr_cycle <= *max_data_cycle");
  }
}

// Items leave the pipeline in order once their window opens; those that go
// nowhere leave gaps that the queue skips, also across the ring's growth.
TEST(PipelineQueue, OrderGapsAndGrowth) {
  Clock now = 0;
  PipelineQueue<int> q(now);
  std::vector<int> sent;
  for (int i = 0; i < 40; ++i) {
    q.enter(2, 5) = i;
    if (int* f = q.finished()) {
      if (*f % 3 == 0) q.discard();
      else q.to_queue();
    }
    // The queue is drained every fourth cycle only, so gaps pile up behind
    // waiting items.
    if (i % 4 == 3)
      while (const int* h = q.peek()) {
        sent.push_back(*h);
        q.drop_peeked();
      }
    q.check_deadline();
    ++now;
  }
  while (int* f = q.finished()) {
    if (*f % 3 == 0) q.discard();
    else q.to_queue();
    ++now;
  }
  while (const int* h = q.peek()) {
    sent.push_back(*h);
    q.drop_peeked();
  }
  std::vector<int> want;
  for (int i = 0; i < 40; ++i)
    if (i % 3 != 0) want.push_back(i);
  EXPECT_EQ(sent, want);
}

TEST(PipelineQueue, DeadlineCreditsAndActivity) {
  Clock now = 0;
  PipelineQueue<int> q(now, 1);
  q.take_credit();
  EXPECT_STOP(q.take_credit(), "assertion failed: self.credits > 0");
  q.enter(1, 3) = 7;
  EXPECT_TRUE(q.pipeline_active());
  EXPECT_FALSE(q.active());
  EXPECT_EQ(q.finished(), nullptr);
  ++now;
  ASSERT_NE(q.finished(), nullptr);  // leaving is allowed from cycle 1 to cycle 2
  now = 3;
  EXPECT_STOP(q.check_deadline(), "assertion failed: self.curr_cycle <= *max_data_cycle");
  now = 2;
  q.check_deadline();
  q.to_queue();
  EXPECT_TRUE(q.active());
  EXPECT_TRUE(q.pipeline_active());
  ASSERT_NE(q.peek(), nullptr);
  EXPECT_EQ(*q.peek(), 7);
  EXPECT_EQ(q.credits(), 0u);
  // A full queue refuses another item, whatever the pipeline holds.
  q.enter(0, 9) = 8;
  ASSERT_NE(q.finished(), nullptr);
  EXPECT_STOP(q.to_queue(), "assertion failed: self.data.len() < self.size");
  ++now;
  EXPECT_FALSE(q.active());
  q.drop_peeked_late();
  EXPECT_FALSE(q.active());
  ++now;
  EXPECT_TRUE(q.active());
  EXPECT_EQ(q.credits(), 1u);
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm::buffer
