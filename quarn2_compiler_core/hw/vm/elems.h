// The words of one data block, and the values the units compute on, held
// inline with a fixed capacity so that moving a block through the machine
// never allocates. An element type without state (the no-compute mode's)
// keeps only the length.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/stop.h"

namespace quarn2_compiler_core::hw::vm {

// The element of a mode that carries no value: a block keeps only its length.
struct NoValue {
  friend constexpr bool operator==(NoValue, NoValue) = default;
  std::string debug() const { return "()"; }
};

// The most words a block holds in a computing mode. Blocks are at most 64
// words wide on every configuration the compiler targets.
inline constexpr std::size_t MAX_BLOCK_WORDS = 64;

[[noreturn]] void elems_capacity_exceeded(std::size_t n);

// A one-dimensional run of at most MAX_BLOCK_WORDS elements, stored inline.
template <class E, bool = std::is_empty_v<E>>
class Elems {
  static_assert(std::is_trivially_copyable_v<E>);

 public:
  // A new run leaves its storage unwritten. A copy moves the elements in use
  // in pieces of 32 bytes, the last one reaching past the length into the
  // storage: pieces of fixed size are single vector moves, where a copy of
  // the exact length calls the library's memmove, which costs more on blocks
  // this small. The bytes beyond the length are never read as elements.
  Elems() {}
  Elems(const Elems& o) : len_(o.len_) { copy_from(o); }
  Elems& operator=(const Elems& o) {
    if (this != &o) {
      len_ = o.len_;
      copy_from(o);
    }
    return *this;
  }
  static Elems filled(std::size_t n, E value) {
    Elems e;
    e.resize(n, value);
    return e;
  }
  static Elems from(std::span<const E> values) {
    Elems e;
    e.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) e.data_[i] = values[i];
    return e;
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void resize(std::size_t n, E value = E{}) {
    if (n > MAX_BLOCK_WORDS) [[unlikely]]
      elems_capacity_exceeded(n);
    for (std::size_t i = len_; i < n; ++i) data_[i] = value;
    len_ = static_cast<std::uint32_t>(n);
  }
  // Sets the length to n leaving new elements unwritten, for the caller to
  // write next.
  void resize_for_overwrite(std::size_t n) {
    if (n > MAX_BLOCK_WORDS) [[unlikely]]
      elems_capacity_exceeded(n);
    len_ = static_cast<std::uint32_t>(n);
  }
  void push_back(E value) {
    if (len_ == MAX_BLOCK_WORDS) [[unlikely]]
      elems_capacity_exceeded(len_ + 1);
    data_[len_++] = value;
  }
  E& operator[](std::size_t i) { return data_[i]; }
  const E& operator[](std::size_t i) const { return data_[i]; }
  E& at(std::size_t i) {
    if (i >= len_) [[unlikely]]
      base::index_out_of_bounds(i, len_);
    return data_[i];
  }
  const E& at(std::size_t i) const {
    if (i >= len_) [[unlikely]]
      base::index_out_of_bounds(i, len_);
    return data_[i];
  }
  std::span<E> span() { return {data_.data(), len_}; }
  std::span<const E> span() const { return {data_.data(), len_}; }

  friend bool operator==(const Elems& a, const Elems& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t i = 0; i < a.len_; ++i)
      if (!(a.data_[i] == b.data_[i])) return false;
    return true;
  }

 private:
  static constexpr std::size_t PIECE = 32 / sizeof(E);
  static_assert(PIECE > 0 && MAX_BLOCK_WORDS % PIECE == 0);

  void copy_from(const Elems& o) {
    for (std::size_t i = 0; i < len_; i += PIECE) std::memcpy(data_.data() + i, o.data_.data() + i, 32);
  }

  std::array<E, MAX_BLOCK_WORDS> data_;
  std::uint32_t len_ = 0;
};

// Length only: elements without state need no storage and no capacity.
template <class E>
class Elems<E, true> {
 public:
  Elems() = default;
  static Elems filled(std::size_t n, E = E{}) {
    Elems e;
    e.resize(n);
    return e;
  }
  static Elems from(std::span<const E> values) { return filled(values.size()); }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  void resize(std::size_t n, E = E{}) { len_ = static_cast<std::uint32_t>(n); }
  void push_back(E) { ++len_; }

  friend bool operator==(const Elems&, const Elems&) = default;

 private:
  std::uint32_t len_ = 0;
};

// A fixed-width table of `rows` runs of `width` elements in one allocation;
// without storage (only its dimensions) for elements without state.
template <class E, bool = std::is_empty_v<E>>
class FlatRows {
 public:
  FlatRows() = default;
  FlatRows(std::size_t rows, std::size_t width, E value) : rows_(rows), width_(width), data_(rows * width, value) {}
  std::size_t rows() const { return rows_; }
  std::size_t width() const { return width_; }
  std::span<E> row(std::size_t r) { return {data_.data() + r * width_, width_}; }
  std::span<const E> row(std::size_t r) const { return {data_.data() + r * width_, width_}; }

 private:
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
  std::vector<E> data_;
};

template <class E>
class FlatRows<E, true> {
 public:
  FlatRows() = default;
  FlatRows(std::size_t rows, std::size_t width, E) : rows_(rows), width_(width) {}
  std::size_t rows() const { return rows_; }
  std::size_t width() const { return width_; }

 private:
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
};

}  // namespace quarn2_compiler_core::hw::vm
