// Maps keyed by dense identifiers (node indexes, id numbers, core numbers),
// stored as a list of slots addressed by the key's dense index: no hashing,
// no key comparison. Key types provide `dense_index(const K&)`, found by
// argument-dependent lookup (or below for the standard types).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/debug.h"

namespace dense_hash_map {

// Optional numbers: absent takes slot 0, n takes slot n + 1.
template <class N>
  requires std::is_unsigned_v<N>
std::size_t dense_index(const std::optional<N>& key) {
  return key ? static_cast<std::size_t>(*key) + 1 : 0;
}

namespace detail {
template <class K>
std::size_t index_of(const K& key) {
  using dense_hash_map::dense_index;
  return dense_index(key);
}
}  // namespace detail

namespace map {

template <class K, class V>
class DenseHashMap {
 public:
  using Slot = std::optional<std::pair<K, V>>;

  DenseHashMap() = default;
  // A map whose slot list already has n empty slots.
  static DenseHashMap with_capacity(std::size_t n) {
    DenseHashMap m;
    m.entries_.resize(n);
    return m;
  }

  // Stores the pair in the key's slot; gives the value the slot held before.
  std::optional<V> insert(K key, V value) {
    Slot& slot = slot_for(detail::index_of(key));
    if (slot) {
      std::optional<V> old(std::move(slot->second));
      slot.emplace(std::move(key), std::move(value));
      return old;
    }
    slot.emplace(std::move(key), std::move(value));
    ++len_;
    return std::nullopt;
  }

  const V* get(const K& key) const {
    const std::size_t i = detail::index_of(key);
    if (i >= entries_.size() || !entries_[i]) return nullptr;
    return &entries_[i]->second;
  }
  V* get_mut(const K& key) {
    const std::size_t i = detail::index_of(key);
    if (i >= entries_.size() || !entries_[i]) return nullptr;
    return &entries_[i]->second;
  }
  bool contains_key(const K& key) const { return get(key) != nullptr; }

  template <class F>
  V& get_or_insert_with_mut(const K& key, F&& make) {
    const std::size_t i = detail::index_of(key);
    if (i < entries_.size() && entries_[i]) return entries_[i]->second;
    Slot& slot = slot_for(i);
    slot.emplace(key, make());
    ++len_;
    return slot->second;
  }

  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  const std::vector<Slot>& entries() const { return entries_; }

  // Visits the occupied pairs in ascending dense index.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : entries_)
      if (s) f(s->first, s->second);
  }
  template <class F>
  void for_each_mut(F&& f) {
    for (Slot& s : entries_)
      if (s) f(std::as_const(s->first), s->second);
  }

  std::string debug() const {
    return base::DebugStruct("DenseHashMap").field("entries", entries_).field("len", len_).finish();
  }

 private:
  Slot& slot_for(std::size_t i) {
    if (i >= entries_.size()) entries_.resize(i + 1);
    return entries_[i];
  }

  std::vector<Slot> entries_;
  std::size_t len_ = 0;
};

}  // namespace map
}  // namespace dense_hash_map
