// Hierarchical memory maps of word-addressed spaces: a path of indexes
// through the levels of a map gives a word range, and a block of 32-bit words
// for a range becomes a memory write at its byte address.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zek::program {
class WriteData;
}
namespace zek_program {
struct WriteView;
}

namespace memory_map {

struct MMRegion;

// Which copy of a level, and optionally which of its sub-levels.
struct MMIndex {
  std::optional<std::uint64_t> mm_ix;
  std::uint64_t repeated_ix = 0;
};

// One level of a map: 2^repeated_bits identical copies, each holding
// sub-level slots of 2^mm_ix_shift words selected by an mm_ix_bits-wide
// index. Levels are constant data and may be shared by several parents.
struct MM {
  std::string_view name;
  std::span<const MM* const> mm;
  std::uint32_t repeated_bits = 0;
  std::uint32_t mm_ix_bits = 0;
  std::uint32_t mm_ix_shift = 0;
  std::uint32_t size_bits = 0;

  // A plain array with a single path down: no sub-level selector anywhere.
  bool branchless() const;
  // The region of one copy's sub-level, or of the single word `repeated_ix`
  // of a level without sub-levels. Stops on an index out of bound.
  MMRegion index(std::uint8_t word_shift, MMIndex index) const;
};

struct WriteDataError {
  std::uint64_t words_to_write = 0;
  std::uint64_t region_size = 0;

  std::string display() const;
  std::string debug() const;
  bool operator==(const WriteDataError&) const = default;
};

// A word range of a map with the shift from word index to byte address.
struct MMRegion {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::uint8_t word_shift = 0;
  const MM* mm = nullptr;  // absent for a single word of a leaf level

  std::uint64_t start_address() const { return base << word_shift; }
  std::uint64_t end_address() const { return (base + size) << word_shift; }

  MMRegion index(MMIndex index) const;
  // The range starting `words` later and that much shorter.
  MMRegion word_offset(std::uint64_t words) const;
  // The first `size_limit` words.
  MMRegion stricter_size(std::uint64_t size_limit) const;
  // The write of `data` at the region's first word, or an error when it does
  // not fit.
  std::expected<zek::program::WriteData, WriteDataError> write_data(std::uint32_t accelerator_id,
                                                                    std::vector<std::uint32_t> data) const;
  // Whether the write of that accelerator starts inside the region; a write
  // that starts inside but runs past the end is a broken invariant.
  bool contains(std::uint32_t accelerator_id, const zek_program::WriteView& write) const;
  bool contains(std::uint32_t accelerator_id, const zek::program::WriteData& write) const;
  // As `contains`, and a contained write must start at the first byte.
  bool contains_at_start_of_region(std::uint32_t accelerator_id, const zek_program::WriteView& write) const;
  bool contains_at_start_of_region(std::uint32_t accelerator_id, const zek::program::WriteData& write) const;

  std::string debug() const;
  bool operator==(const MMRegion&) const = default;

 private:
  void check_branchless() const;
  bool contains_address(std::uint64_t address) const {
    return address >= start_address() && address < end_address();
  }
};

}  // namespace memory_map

template <>
struct fmt::formatter<memory_map::WriteDataError> : fmt::formatter<std::string> {
  template <class Ctx>
  auto format(const memory_map::WriteDataError& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
