// Accumulator groups: before the busy allocator schedules anything, the
// matrix-vector products feeding each Sum are sorted into groups, and the
// candidate ranking steers the members of one group onto one core, so a Sum
// adds up on few cores. The strategy decides how a Sum's inputs are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::allocation::busy_alloc {

class SumGroupStrategy {
 public:
  // Declaration order of the variants.
  enum class Kind : std::uint8_t { AllOrNone = 0, Greedy = 1, EvenSpread = 2 };

  // A Sum with at most n traced inputs puts them all into one group, shared
  // with the other Sums of its LSTM cell state; a larger Sum gets none.
  static SumGroupStrategy all_or_none(std::uint64_t n) { return {Kind::AllOrNone, n, 0}; }
  // Consecutive groups of n inputs, the last one possibly smaller.
  static SumGroupStrategy greedy(std::uint64_t n) { return {Kind::Greedy, n, 0}; }
  // With k inputs and k / a >= b: a consecutive groups whose sizes differ by
  // at most one, the larger first; otherwise one group of all k.
  static SumGroupStrategy even_spread(std::uint64_t a, std::uint64_t b) { return {Kind::EvenSpread, a, b}; }

  Kind kind() const { return kind_; }
  std::uint64_t n() const { return first_; }  // AllOrNone, Greedy
  std::uint64_t a() const { return first_; }  // EvenSpread
  std::uint64_t b() const { return second_; }

  // "allornone-{n}" ("allornone-max" for the largest n), "greedy-{n}",
  // "evenspread-{a}-{b}".
  std::string name() const;

  friend bool operator==(const SumGroupStrategy&, const SumGroupStrategy&) = default;

 private:
  SumGroupStrategy(Kind kind, std::uint64_t first, std::uint64_t second)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  std::uint64_t first_;
  std::uint64_t second_;
};

struct SumGroupTag {
  static constexpr std::string_view name = "SumGroup";
};
// The number of an accumulator group, from 0 in order of creation.
using SumGroup = GirNumberId<SumGroupTag>;

// The sizes of the consecutive groups that k inputs of one Sum are cut into
// under Greedy or EvenSpread (a 0 entry: an empty group that still takes a
// number). AllOrNone is not a cut of one Sum alone and stops here.
std::vector<std::size_t> cut_group_sizes(const SumGroupStrategy& strategy, std::size_t k);

struct SumGroups {
  // Keys: matrix-vector products and, under AllOrNone, the Sums with an LSTM
  // post-operation (so later Sums of the same cell state find the group).
  dense_hash_map::map::DenseHashMap<Id, SumGroup> groups;
  std::uint64_t num_groups = 0;
};

// The accumulator groups of every Sum, visited in node order. A Sum's traced
// inputs are the producers reached from its whole output, in id order; each
// must be a matrix-vector product.
SumGroups build_sum_groups(const Gir& gir, const CachedGir& view, std::size_t block_size,
                           const SumGroupStrategy& strategy);

}  // namespace quarn2_compiler_core::gir::allocation::busy_alloc
