// A vector of trivially copyable values that keeps up to N of them inside
// itself and goes to the heap only beyond that. Instruction records hold
// their short lists (network destinations, runs of block tags) in it, so a
// decoded program costs no allocation per instruction for the common short
// lists.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <ranges>
#include <type_traits>
#include <vector>

#include "base/stop.h"

namespace base {

// The storage is a union. While capacity_ equals N, the values sit in inline_; after a grow,
// capacity_ exceeds N and heap_ points to the block. capacity_ alone says which member is live.
template <class T, std::uint32_t N>
class SmallVector {
  // Values are copied with memcpy or memmove and are never destroyed one by one; these two traits
  // make that valid.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  static_assert(N >= 1);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = std::size_t;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  // NOLINTNEXTLINE(google-explicit-constructor): a list is a list
  SmallVector(const std::vector<T>& values) { assign(values.data(), values.data() + values.size()); }
  template <std::ranges::input_range R>
    requires(!std::same_as<std::remove_cvref_t<R>, SmallVector> && !std::same_as<std::remove_cvref_t<R>, std::vector<T>>)
  explicit SmallVector(const R& values) {
    for (const T& v : values) push_back(v);
  }

  SmallVector(const SmallVector& o) { assign(o.begin(), o.end()); }
  SmallVector(SmallVector&& o) noexcept { take(o); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      // Resetting size_ first lets reserve keep storage that is already large enough, and lets
      // grow copy nothing when it does reallocate.
      size_ = 0;
      assign(o.begin(), o.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      // take overwrites heap_ without freeing it, so any block of our own is released first.
      release();
      take(o);
    }
    return *this;
  }
  SmallVector& operator=(std::initializer_list<T> values) {
    size_ = 0;
    assign(values.begin(), values.end());
    return *this;
  }
  ~SmallVector() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return on_heap() ? capacity_ : N; }
  // Heap bytes owned (none while the values fit inside).
  std::size_t heap_bytes() const { return on_heap() ? capacity_ * sizeof(T) : 0; }

  T* data() { return on_heap() ? heap_ : reinterpret_cast<T*>(inline_); }
  const T* data() const { return on_heap() ? heap_ : reinterpret_cast<const T*>(inline_); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

  T& operator[](std::size_t i) { return data()[i]; }
  const T& operator[](std::size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size_ - 1]; }
  const T& back() const { return data()[size_ - 1]; }

  void clear() { size_ = 0; }
  void reserve(std::size_t n) {
    if (n > capacity()) grow(n);
  }
  void push_back(const T& v) {
    // The request is one more value, and grow may double it. With N = 2 and two values, grow gets
    // 3, and max(3, 2*2) gives a capacity of 4.
    if (size_ == capacity()) grow(static_cast<std::size_t>(size_) + 1);
    ::new (static_cast<void*>(data() + size_)) T(v);
    ++size_;
  }
  void pop_back() { --size_; }
  // Drops the first n values.
  void erase_front(std::size_t n) {
    base::check(n <= size_, "SmallVector::erase_front beyond the end");
    // memmove rather than memcpy, because the kept tail and the front overlap whenever n is
    // smaller than the number kept.
    std::memmove(static_cast<void*>(data()), data() + n, (size_ - n) * sizeof(T));
    size_ -= static_cast<std::uint32_t>(n);
  }
  template <class It>
  void append(It first, It last) {
    for (; first != last; ++first) push_back(*first);
  }

  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const SmallVector& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  bool on_heap() const { return capacity_ > N; }

  template <class It>
  void assign(It first, It last) {
    // Reserving the whole count first means a long copy allocates at most once.
    reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) push_back(*first);
  }
  void grow(std::size_t at_least) {
    base::check(at_least <= UINT32_MAX, "SmallVector: too many values");
    // Doubling is clamped to UINT32_MAX so the result fits in capacity_; starting from N = 2,
    // repeated pushes give capacities 4, 8, 16 and so on.
    const std::size_t cap = std::min<std::size_t>(UINT32_MAX, std::max<std::size_t>(at_least, 2 * capacity()));
    T* fresh = static_cast<T*>(::operator new(cap * sizeof(T)));
    // Copying must come before release: release sets capacity_ back to N, which makes data() point
    // at inline_, and heap_ is overwritten right after.
    std::memcpy(static_cast<void*>(fresh), data(), size_ * sizeof(T));
    release();
    heap_ = fresh;
    capacity_ = static_cast<std::uint32_t>(cap);
  }
  void release() {
    if (on_heap()) ::operator delete(heap_);
    // Setting capacity_ to N marks the storage inline again; heap_ may still hold the freed
    // pointer, but on_heap no longer reads it.
    capacity_ = N;
  }
  // take either steals o's heap block or copies o's inline bytes. Either way o ends empty and
  // inline, so o's destructor frees nothing.
  void take(SmallVector& o) {
    size_ = o.size_;
    if (o.on_heap()) {
      heap_ = o.heap_;
      capacity_ = o.capacity_;
      o.capacity_ = N;
    } else {
      std::memcpy(static_cast<void*>(inline_), o.inline_, o.size_ * sizeof(T));
      capacity_ = N;
    }
    o.size_ = 0;
  }

  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = N;  // above N: the values are on the heap
  union {
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* heap_;
  };
};

}  // namespace base
