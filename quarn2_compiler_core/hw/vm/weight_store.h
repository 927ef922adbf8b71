// The weight store of a core: its weight-store entries and, beside each
// block, the block laid out for the matrix-vector unit of the mode. A layout
// is made when its block is first multiplied and made again after the write
// unit has written into the block, so a product never sees stale weights and
// the cycle loop lays out only what a program writes at run time. A product
// reads the layout alone (its shape included), not the block's array, whose
// header lies elsewhere on the heap for every block.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/core/core.h"

namespace quarn2_compiler_core::hw::vm {

template <class M>
class WeightStore {
 public:
  using W = typename M::WeightElement;
  using Entry = core::WeightBlockType<W>;
  using Prepared = typename M::PreparedWeights;

  WeightStore() = default;
  explicit WeightStore(std::vector<Entry> entries) : entries_(std::move(entries)), prepared_(2 * entries_.size()) {}

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  const Entry& at(std::size_t i) const { return base::at(entries_, i); }

  template <class... A>
  Entry& emplace_back(A&&... args) {
    prepared_.resize(prepared_.size() + 2);
    return entries_.emplace_back(std::forward<A>(args)...);
  }

  // Entry `i`, to be written into: its layouts are dropped.
  Entry& for_writing(std::size_t i) {
    Entry& e = base::at(entries_, i);
    prepared_[2 * i].reset();
    prepared_[2 * i + 1].reset();
    return e;
  }

  // The layout of entry i's first block, or of its second one when `second`
  // is set (an E4M3 entry's). Two blocks of one entry must have one shape.
  const Prepared& prepared(std::size_t i, bool second) {
    std::optional<Prepared>& slot = prepared_[2 * i + (second ? 1 : 0)];
    if (!slot) [[unlikely]]
      slot = prepare(entries_[i], second);
    return *slot;
  }

  // The layout of a block held elsewhere, checked the same way.
  static Prepared prepare(const Entry& e, bool second) {
    const auto* fp8 = e.e4m3();
    if (fp8) base::assert_eq(fp8->first.shape(), fp8->second.shape(), "fp8 weight blocks of one entry differ in shape");
    return M::prepare_weights(second ? fp8->second.get() : e.first_block().get());
  }

 private:
  std::vector<Entry> entries_;
  std::vector<std::optional<Prepared>> prepared_;  // two per entry
};

}  // namespace quarn2_compiler_core::hw::vm
