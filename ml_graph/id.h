// Node ids: the generation of the graph that issued the id and the node's
// index in that graph. A generation is unique in the process, so every use of
// an id can check that it belongs to the graph it is used with.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stop.h"

namespace ml_graph {

struct Id {
  std::uint32_t generation = 1;  // never zero
  std::uint32_t index = 0;

  friend bool operator==(Id, Id) = default;
  // Ordered by index first, then generation.
  friend std::strong_ordering operator<=>(Id a, Id b) {
    if (auto c = a.index <=> b.index; c != 0) return c;
    return a.generation <=> b.generation;
  }

  // "Id(3v7)": index, then generation.
  std::string debug() const { return fmt::format("Id({}v{})", index, generation); }
  // "Id(3)": index alone.
  std::string display() const { return fmt::format("Id({})", index); }
};

// Dense index of an id: its index; the generation plays no part.
inline std::size_t dense_index(Id id) { return id.index; }

// Takes the next generation from the process-wide counter (the first is 1).
std::uint32_t new_generation();

// The old-to-new id map of a rebuild: one optional pair per old index, with
// every key of the old graph's generation and every value of the new one's.
class RewriteIdMap {
 public:
  static RewriteIdMap with_capacity(std::size_t n, std::uint32_t key_generation, std::uint32_t value_generation) {
    RewriteIdMap m;
    m.entries_.resize(n);
    m.key_generation_ = key_generation;
    m.value_generation_ = value_generation;
    return m;
  }

  // Maps old to new; gives the new id the old id was mapped to before.
  std::optional<Id> insert(Id old_id, Id new_id) {
    base::assert_eq(old_id.generation, key_generation_, "found Id key from incorrect generation");
    base::assert_eq(new_id.generation, value_generation_, "found Id value from incorrect generation");
    if (old_id.index >= entries_.size()) entries_.resize(std::size_t{old_id.index} + 1);
    auto& slot = entries_[old_id.index];
    if (slot) {
      Id previous = slot->second;
      slot.emplace(old_id, new_id);
      return previous;
    }
    slot.emplace(old_id, new_id);
    ++len_;
    return std::nullopt;
  }

  std::optional<Id> get(Id old_id) const {
    base::assert_eq(old_id.generation, key_generation_, "found Id key from incorrect generation");
    if (old_id.index >= entries_.size() || !entries_[old_id.index]) return std::nullopt;
    return entries_[old_id.index]->second;
  }
  bool contains_key(Id old_id) const { return get(old_id).has_value(); }
  Id operator[](Id old_id) const {
    auto v = get(old_id);
    if (!v) base::stop("no entry found for key");
    return *v;
  }

  std::size_t len() const { return len_; }
  std::uint32_t key_generation() const { return key_generation_; }
  std::uint32_t value_generation() const { return value_generation_; }
  const std::vector<std::optional<std::pair<Id, Id>>>& entries() const { return entries_; }

 private:
  std::vector<std::optional<std::pair<Id, Id>>> entries_;
  std::size_t len_ = 0;
  std::uint32_t key_generation_ = 1;
  std::uint32_t value_generation_ = 1;
};

}  // namespace ml_graph

template <>
struct std::hash<ml_graph::Id> {
  std::size_t operator()(ml_graph::Id id) const noexcept {
    return std::hash<std::uint64_t>()((std::uint64_t{id.generation} << 32) | id.index);
  }
};

// "{}" writes the display form, Id(3).
template <>
struct fmt::formatter<ml_graph::Id> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(ml_graph::Id id, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(id.display(), ctx);
  }
};
