// Block tags: which value, and which block of it, a block of data holds.
// Instruction generation tags reads and results; the VM compares a one-block
// read's tag with the tag stored with the block it actually reads. Tags have
// no packed form.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace quarn2_compiler_core::hw::instr::tag {

struct BlockTag {
  std::size_t id = 0;     // the value the block belongs to
  std::size_t index = 0;  // the block's position inside that value

  friend bool operator==(const BlockTag&, const BlockTag&) = default;
  std::string debug() const;
};

// One optional block tag per block, in block order. An absent entry is not
// compared.
struct Tag {
  std::deque<std::optional<BlockTag>> inner;

  // A tag of `count` absent entries.
  static Tag absent(std::size_t count);

  std::size_t len() const { return inner.size(); }
  bool empty() const { return inner.empty(); }

  // Takes the first n entries off the front and returns them.
  Tag pop(std::size_t n);
  // The entries of `first` followed by those of `second`.
  static Tag combine(const Tag& first, const Tag& second);
  // first[0], second[0], first[1], second[1], ...
  static Tag interleave(Tag first, Tag second);
  // The entry of a tag of length one.
  std::optional<BlockTag> into_block_tag() &&;
  const std::optional<BlockTag>& operator[](std::size_t i) const;

  friend bool operator==(const Tag&, const Tag&) = default;
  std::string debug() const;
};

// A run of tags of one value: `len` tagged blocks whose indexes start at
// `start`.
struct TagSliceBuilder {
  std::size_t id = 0;
  std::size_t start = 0;
  std::size_t len = 0;

  // One entry per block of `count` blocks. `last_only`: only the last block
  // is tagged. `grouped`: blocks come in groups of four of which only the
  // fourth (or the last of a short final group) produces a tagged block.
  Tag to_tag_gen(std::size_t count, bool last_only, bool grouped) const;

  friend bool operator==(const TagSliceBuilder&, const TagSliceBuilder&) = default;
};

// The builder's expansion, or `count` absent entries without a builder.
Tag to_tag_gen(const std::optional<TagSliceBuilder>& builder, std::size_t count, bool last_only,
               bool grouped);

}  // namespace quarn2_compiler_core::hw::instr::tag
