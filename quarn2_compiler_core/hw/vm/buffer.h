// The structures that model the machine's latencies and bounded queues:
// first-in first-out queues whose entries carry the cycles in which they may
// be taken out, with credits that let a producer reserve room before it
// starts the work whose result lands there.
// The buffers of a machine read one clock, which the machine advances once
// per cycle; what a buffer reports about a cycle depends on that cycle alone,
// so nothing has to visit a buffer when its answer is not needed. A unit
// that asks a buffer several times in a cycle reads the clock once (`cycle`)
// and hands it to the forms that take `now`: the clock is read through a
// pointer, which the compiler cannot keep across the stores in between.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm::buffer {

// The size of a buffer without limit; also "no deadline".
inline constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

// The cycle a machine is in.
using Clock = std::uint64_t;

// The alignment that rounds a small ring entry's size up to a power of two:
// an entry is then found by a shift of its index, where 24 or 56 bytes take a
// multiplication on every access. Large entries keep their own alignment.
template <class Fields>
constexpr std::size_t ring_entry_alignment() {
  return sizeof(Fields) <= 64 ? std::bit_ceil(sizeof(Fields)) : alignof(Fields);
}

// Moves the `len` entries a ring holds from position `head` on (positions
// taken modulo its power-of-two capacity) to the front of a ring twice as
// large, eight entries to start; gives the new capacity's mask.
template <class E>
std::size_t grow_ring(std::vector<E>& ring, std::size_t head, std::size_t len) {
  const std::size_t mask = ring.size() - 1;
  std::vector<E> bigger(ring.empty() ? 8 : ring.size() * 2);
  for (std::size_t i = 0; i < len; ++i) bigger[i] = std::move(ring[(head + i) & mask]);
  ring = std::move(bigger);
  return ring.size() - 1;
}

// A bounded first-in first-out queue whose items may be taken a given number
// of cycles after they enter (the network's delivery buffers).
template <class T>
class Buffer {
 public:
  // A buffer on `clock`, which outlives it.
  explicit Buffer(const Clock& clock, std::uint64_t size = UNBOUNDED) : clock_(&clock), size_(size), credits_(size) {}

  void take_credit() {
    base::check(credits_ > 0, "assertion failed: self.credits > 0");
    --credits_;
  }
  // Takeable `latency` cycles from now.
  template <class U>
  [[gnu::always_inline]] void push(U&& item, std::uint64_t latency) {
    push(std::forward<U>(item), latency, *clock_);
  }
  template <class U>
  [[gnu::always_inline]] void push(U&& item, std::uint64_t latency, Clock now) {
    base::check(len_ < size_, "assertion failed: self.data.len() < self.size");
    if (len_ == cap_) [[unlikely]]
      grow();
    const std::uint64_t min = now + latency;
    Entry& e = ring_[(head_ + len_) & mask_];
    e.min = min;
    if (len_ == 0) head_min_ = min;
    ++len_;
    changed_at_ = now;
    e.item = std::forward<U>(item);
  }

  // The cycle the buffer's clock is in.
  Clock cycle() const { return *clock_; }
  // The head item once it may be taken.
  const T* peek() const { return peek(*clock_); }
  const T* peek(Clock now) const {
    if (now < head_min_) return nullptr;
    return &ring_[head_].item;
  }
  T* peek_mut() {
    if (*clock_ < head_min_) return nullptr;
    return &ring_[head_].item;
  }
  // Removes the head item once it may be taken; false (nothing changed) before.
  bool pop(T& out) {
    if (*clock_ < head_min_) return false;
    out = std::move(ring_[head_].item);
    drop_peeked();
    return true;
  }
  // Drops the head item once it may be taken.
  bool pop() {
    if (*clock_ < head_min_) return false;
    drop_peeked();
    return true;
  }
  // Drops the head item that `peek` or `peek_mut` has just returned.
  void drop_peeked() { drop_peeked(*clock_); }
  void drop_peeked(Clock now) {
    head_ = (head_ + 1) & mask_;
    --len_;
    ++credits_;
    changed_at_ = now;
    if (len_ == 0) head_min_ = UNBOUNDED;
    else head_min_ = ring_[head_].min;
  }

  bool is_full() const { return len_ >= size_; }
  // Places left before the buffer is full.
  std::uint64_t room() const { return size_ - len_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t credits() const { return credits_; }
  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

  // Whether the buffer took part in this cycle: its head is on its way or
  // arrives now, or an item entered or left. (A changed buffer whose head
  // was still on its way reports the change again when the head arrives.)
  bool active() const {
    const Clock now = *clock_;
    return changed_at_ == now || (len_ != 0 && head_min_ >= now);
  }

 private:
  struct EntryFields {
    T item{};
    std::uint64_t min = 0;
  };
  struct alignas(ring_entry_alignment<EntryFields>()) Entry : EntryFields {};

  [[gnu::noinline]] void grow() {
    mask_ = grow_ring(ring_, head_, len_);
    cap_ = ring_.size();
    head_ = 0;
  }

  const Clock* clock_;
  std::vector<Entry> ring_;  // capacity a power of two; grows on demand
  std::size_t cap_ = 0;      // its capacity, kept at hand
  std::size_t mask_ = 0;     // capacity - 1
  std::size_t head_ = 0;
  std::size_t len_ = 0;
  std::uint64_t size_;
  std::uint64_t credits_;
  // The head entry's first cycle, beside the counters that every cycle
  // reads; unbounded while the buffer is empty.
  std::uint64_t head_min_ = UNBOUNDED;
  Clock changed_at_ = UNBOUNDED;  // the last cycle in which an item entered or left
};

// A unit's pipeline and the queue in which its finished items wait for the
// next unit, in one ring. Items leave the pipeline in the order they entered
// it, so an item joins the queue by moving the boundary between the two, not
// by being copied. An item that leaves the pipeline for nowhere while the
// queue holds items leaves a gap, which the queue skips when it reaches it.
// The pipeline itself is unbounded; a unit takes one of the queue's credits
// before an item that will join the queue enters the pipeline. An item that
// joins the queue may be taken at once.
template <class T>
class PipelineQueue {
 public:
  // A pipeline and queue on `clock`, which outlives them; the queue holds at
  // most `size` items.
  explicit PipelineQueue(const Clock& clock, std::uint64_t size = UNBOUNDED)
      : clock_(&clock), size_(size), credits_(size) {}

  // --- the pipeline

  // The item of a new entry at the back of the pipeline, for the caller to
  // fill in place; it may leave from `min_latency` cycles from now and must
  // leave by `max_latency`.
  [[gnu::always_inline]] T& enter(std::uint64_t min_latency, std::uint64_t max_latency) {
    return enter(min_latency, max_latency, *clock_);
  }
  [[gnu::always_inline]] T& enter(std::uint64_t min_latency, std::uint64_t max_latency, Clock now) {
    if (tail_ - head_ == cap_) [[unlikely]]
      grow();
    Entry& e = ring_[tail_ & mask_];
    e.min = now + min_latency;
    e.max = now + max_latency;
    if (tail_ == mid_) {
      first_min_ = e.min;
      first_max_ = e.max;
    }
    ++tail_;
    pipeline_changed_at_ = now;
    return e.item;
  }
  // The cycle the queue's clock is in.
  Clock cycle() const { return *clock_; }
  // The first item of the pipeline once it may leave.
  T* finished() { return finished(*clock_); }
  T* finished(Clock now) {
    if (now < first_min_) return nullptr;
    return &ring_[mid_ & mask_].item;
  }
  // The item `finished` has just returned joins the queue.
  void to_queue() { to_queue(*clock_); }
  void to_queue(Clock now) {
    base::check(queued_ < size_, "assertion failed: self.data.len() < self.size");
    ++queued_;
    queue_changed_at_ = now;
    ++mid_;
    left_pipeline(now);
  }
  // The item `finished` has just returned leaves for nowhere.
  void discard() { discard(*clock_); }
  void discard(Clock now) {
    if (head_ == mid_) {
      ++head_;
    } else {
      ring_[mid_ & mask_].min = GAP;
      ++gaps_;
    }
    ++mid_;
    left_pipeline(now);
  }
  // Whether the pipeline took part in this cycle: its first item is on its
  // way or arrives now, or an item entered or left.
  bool pipeline_active() const {
    const Clock now = *clock_;
    return pipeline_changed_at_ == now || (tail_ != mid_ && first_min_ >= now);
  }
  // Stops when the first item has not left by the last cycle of its window.
  void check_deadline() const { check_deadline(*clock_); }
  void check_deadline(Clock now) const {
    if (first_max_ <= now) [[unlikely]]
      base::stop("assertion failed: self.curr_cycle <= *max_data_cycle");
  }

  // --- the queue

  void take_credit() {
    base::check(credits_ > 0, "assertion failed: self.credits > 0");
    --credits_;
  }
  // The same for a unit that has just seen a credit left (`credits`) in
  // this cycle.
  void take_seen_credit() { --credits_; }
  std::uint64_t credits() const { return credits_; }
  // The item at the head of the queue.
  const T* peek() const { return queued_ != 0 ? &ring_[head_ & mask_].item : nullptr; }
  T* peek_mut() { return queued_ != 0 ? &ring_[head_ & mask_].item : nullptr; }
  // The head item of a queue that is not empty.
  T& head_mut() { return ring_[head_ & mask_].item; }
  // Drops the head item that `peek` or `peek_mut` has just returned.
  void drop_peeked() { drop_peeked(*clock_); }
  void drop_peeked(Clock now) {
    drop_head();
    queue_changed_at_ = now;
  }
  // The same once this cycle's activity has been asked: the change counts
  // in the next cycle.
  void drop_peeked_late() { drop_peeked_late(*clock_); }
  void drop_peeked_late(Clock now) {
    drop_head();
    queue_changed_at_ = now + 1;
  }
  // Drops the head item; false when the queue is empty.
  bool pop() {
    if (queued_ == 0) return false;
    drop_peeked();
    return true;
  }
  std::size_t len() const { return queued_; }
  bool empty() const { return queued_ == 0; }
  // Whether an item joined or left the queue in this cycle.
  bool active() const { return queue_changed_at_ == *clock_; }

 private:
  // In the pipeline, an entry's window; in the queue, where the window no
  // longer matters, `min` marks a gap.
  struct EntryFields {
    T item{};
    std::uint64_t min = 0;
    std::uint64_t max = 0;
  };
  struct alignas(ring_entry_alignment<EntryFields>()) Entry : EntryFields {};
  static constexpr std::uint64_t GAP = UNBOUNDED;

  void left_pipeline(Clock now) {
    pipeline_changed_at_ = now;
    if (mid_ == tail_) {
      first_min_ = UNBOUNDED;
      first_max_ = UNBOUNDED;
    } else {
      const Entry& e = ring_[mid_ & mask_];
      first_min_ = e.min;
      first_max_ = e.max;
    }
  }
  void drop_head() {
    ++head_;
    --queued_;
    ++credits_;
    if (gaps_ != 0) [[unlikely]]
      skip_gaps();
  }
  void skip_gaps() {
    while (head_ != mid_ && ring_[head_ & mask_].min == GAP) {
      ++head_;
      --gaps_;
    }
  }
  [[gnu::noinline]] void grow() {
    mask_ = grow_ring(ring_, head_, tail_ - head_);
    cap_ = ring_.size();
    mid_ -= head_;
    tail_ -= head_;
    head_ = 0;
  }

  const Clock* clock_;
  std::vector<Entry> ring_;  // capacity a power of two; grows on demand
  std::size_t cap_ = 0;
  std::size_t mask_ = 0;
  // Positions, counted without wrapping and taken modulo the capacity: the
  // queue is [head, mid), gaps included, and the pipeline [mid, tail).
  std::size_t head_ = 0;
  std::size_t mid_ = 0;
  std::size_t tail_ = 0;
  std::size_t queued_ = 0;  // items of the queue
  std::size_t gaps_ = 0;    // gaps in it
  std::uint64_t size_;
  std::uint64_t credits_;
  // The first pipeline item's window; unbounded while the pipeline is empty.
  std::uint64_t first_min_ = UNBOUNDED;
  std::uint64_t first_max_ = UNBOUNDED;
  Clock pipeline_changed_at_ = UNBOUNDED;
  Clock queue_changed_at_ = UNBOUNDED;
};

// A growable first-in first-out ring without clock or capacity.
template <class T>
class Ring {
 public:
  bool empty() const { return len_ == 0; }
  std::size_t size() const { return len_; }
  T& front() { return ring_[head_]; }
  const T& front() const { return ring_[head_]; }
  T& back() { return ring_[(head_ + len_ - 1) & mask_]; }
  void push_back(T item) {
    if (len_ == cap_) [[unlikely]]
      grow();
    ring_[(head_ + len_) & mask_] = std::move(item);
    ++len_;
  }
  void pop_front() {
    head_ = (head_ + 1) & mask_;
    --len_;
  }

 private:
  [[gnu::noinline]] void grow() {
    mask_ = grow_ring(ring_, head_, len_);
    cap_ = ring_.size();
    head_ = 0;
  }

  std::vector<T> ring_;  // capacity a power of two; grows on demand
  std::size_t cap_ = 0;   // its capacity, kept at hand
  std::size_t mask_ = 0;  // capacity - 1
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quarn2_compiler_core::hw::vm::buffer
