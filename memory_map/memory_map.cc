/*
 * Resolves index paths through constant map levels into word ranges and turns those ranges into
 * checked memory writes. MM::index returns an offset relative to its own level, and
 * MMRegion::index adds the parent's base, so offsets add up along the path. The flat-array
 * operations first require that no level below the region still selects a sub-level. Every bound
 * violation stops the program except an oversized write_data, which returns a WriteDataError.
 */
#include "memory_map/memory_map.h"

#include "base/debug.h"
#include "base/stop.h"
#include "zek_program/flat_program.h"
#include "zek_program/zek_program.pb.h"

namespace memory_map {

bool MM::branchless() const {
  if (mm_ix_bits != 0) return false;
  for (const MM* sub : mm)
    if (!sub->branchless()) return false;
  return true;
}

// Each copy spans 2^(mm_ix_bits + mm_ix_shift) words, so copy 3 of a level with mm_ix_bits 0 and
// mm_ix_shift 2 starts at word 12 of that level.
MMRegion MM::index(std::uint8_t word_shift, MMIndex ix) const {
  const std::uint64_t repeats = std::uint64_t{1} << repeated_bits;
  if (ix.repeated_ix >= repeats) base::stopf("repeated ix out of bound: {} >= {}", ix.repeated_ix, repeats);
  MMRegion r;
  r.word_shift = word_shift;
  r.base = ix.repeated_ix << (mm_ix_bits + mm_ix_shift);
  if (ix.mm_ix) {
    const std::uint64_t slots = std::uint64_t{1} << mm_ix_bits;
    if (*ix.mm_ix >= slots) base::stopf("\"{}\" mm ix out of bound: {} >= {}", name, *ix.mm_ix, slots);
    // A level may list fewer sub-levels than its 2^mm_ix_bits slots, so base::at still stops on a
    // slot that passed the check above but has no level.
    const MM* sub = base::at(mm, *ix.mm_ix);
    r.base += *ix.mm_ix << mm_ix_shift;
    // The size comes from the sub-level itself, not from its 2^mm_ix_shift slot, which may be
    // larger.
    r.size = std::uint64_t{1} << sub->size_bits;
    r.mm = sub;
  } else {
    // Without mm_ix only a leaf can be indexed, and the result is one word with no level below it.
    base::check(mm.empty(), "assertion failed: self.mm.is_empty()");
    r.size = 1;
  }
  return r;
}

std::string WriteDataError::display() const {
  return fmt::format("write_data: Trying to write {} words in a region of size {}", words_to_write, region_size);
}

std::string WriteDataError::debug() const {
  return base::DebugStruct("WriteDataError")
      .field("words_to_write", words_to_write)
      .field("region_size", region_size)
      .finish();
}

MMRegion MMRegion::index(MMIndex ix) const {
  if (mm == nullptr) base::stop("can't index an empty region");
  MMRegion r = mm->index(word_shift, ix);
  r.base += base;
  return r;
}

void MMRegion::check_branchless() const {
  if (mm != nullptr) base::check(mm->branchless(), "assertion failed: self.branchless()");
}

MMRegion MMRegion::word_offset(std::uint64_t words) const {
  check_branchless();
  // Offsetting by exactly size is allowed and gives an empty region; the level pointer is kept.
  if (words > size) base::stop("attempt to subtract with overflow");
  MMRegion r = *this;
  r.base += words;
  r.size -= words;
  return r;
}

MMRegion MMRegion::stricter_size(std::uint64_t size_limit) const {
  check_branchless();
  base::check(size_limit <= size, "assertion failed: size_limit <= self.size");
  MMRegion r = *this;
  r.size = size_limit;
  return r;
}

std::expected<zek::program::WriteData, WriteDataError> MMRegion::write_data(
    std::uint32_t accelerator_id, std::vector<std::uint32_t> data) const {
  check_branchless();
  if (data.size() > size) return std::unexpected(WriteDataError{data.size(), size});
  zek::program::WriteData w;
  w.set_address(start_address());
  w.mutable_data_words()->Add(data.begin(), data.end());
  w.set_accelerator_id(accelerator_id);
  return w;
}

bool MMRegion::contains(std::uint32_t accelerator_id, const zek_program::WriteView& write) const {
  if (write.accelerator_id != accelerator_id || !contains_address(write.address)) return false;
  const auto words = static_cast<std::uint64_t>(write.words.size());
  if (words > 0) {
    // At 4 bytes per word, a 2-word write at start + 12 of a 16-byte region has its last word at
    // start + 16, past the end, so this stops instead of returning false.
    const std::uint64_t last_value_address = write.address + 4 * (words - 1);
    base::check(contains_address(last_value_address), "assertion failed: self.contains_address(last_value_address)");
  }
  return true;
}

bool MMRegion::contains(std::uint32_t accelerator_id, const zek::program::WriteData& write) const {
  return contains(accelerator_id, zek_program::view_of(write));
}

bool MMRegion::contains_at_start_of_region(std::uint32_t accelerator_id, const zek_program::WriteView& write) const {
  if (!contains(accelerator_id, write)) return false;
  // A contained write that starts later stops here, so false only ever means the write starts
  // outside the region or targets another accelerator.
  base::assert_eq(write.address - start_address(), std::uint64_t{0});
  return true;
}

bool MMRegion::contains_at_start_of_region(std::uint32_t accelerator_id,
                                           const zek::program::WriteData& write) const {
  return contains_at_start_of_region(accelerator_id, zek_program::view_of(write));
}

std::string MMRegion::debug() const {
  return base::DebugStruct("MMRegion")
      .field("base", base)
      .field("size", size)
      .field("word_shift", unsigned{word_shift})
      .field("mm", mm ? std::optional<std::string_view>(mm->name) : std::nullopt)
      .finish();
}

}  // namespace memory_map
