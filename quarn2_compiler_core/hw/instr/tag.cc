#include "quarn2_compiler_core/hw/instr/tag.h"

#include <iterator>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::hw::instr::tag {

std::string BlockTag::debug() const {
  return base::DebugStruct("BlockTag").field("id", id).field("index", index).finish();
}

Tag Tag::absent(std::size_t count) {
  Tag t;
  t.inner.resize(count);
  return t;
}

Tag Tag::pop(std::size_t n) {
  base::check(n <= inner.size(), "cannot pop more than the tag length");
  const auto cut = inner.begin() + static_cast<std::ptrdiff_t>(n);
  Tag front;
  front.inner.assign(std::make_move_iterator(inner.begin()), std::make_move_iterator(cut));
  inner.erase(inner.begin(), cut);
  return front;
}

Tag Tag::combine(const Tag& first, const Tag& second) {
  Tag t = first;
  t.inner.insert(t.inner.end(), second.inner.begin(), second.inner.end());
  return t;
}

Tag Tag::interleave(Tag first, Tag second) {
  base::assert_eq(first.len(), second.len(),
                  "internal compiler error: expected tags to have the same length");
  Tag t;
  for (std::size_t i = 0; i < first.len(); ++i) {
    t.inner.push_back(first.inner[i]);
    t.inner.push_back(second.inner[i]);
  }
  return t;
}

std::optional<BlockTag> Tag::into_block_tag() && {
  base::assert_eq(inner.size(), std::size_t{1});
  return inner.front();
}

const std::optional<BlockTag>& Tag::operator[](std::size_t i) const {
  base::check(i < inner.size(), "Out of bounds access");
  return inner[i];
}

std::string Tag::debug() const { return base::DebugStruct("Tag").field("inner", inner).finish(); }

Tag TagSliceBuilder::to_tag_gen(std::size_t count, bool last_only, bool grouped) const {
  const std::size_t effective = last_only ? 1 : count;
  const std::size_t expected = grouped ? (effective + 3) / 4 : effective;
  base::assert_eq(expected, len);
  Tag t;
  if (last_only) {
    base::check(count >= 1, "internal compiler error: a last-only tag needs at least one block");
    t.inner.resize(count - 1);
    t.inner.push_back(BlockTag{id, start});
  } else if (grouped) {
    for (std::size_t j = 0; j < count; ++j) {
      if (j % 4 == 3 || j + 1 == count)
        t.inner.push_back(BlockTag{id, start + j / 4});
      else
        t.inner.push_back(std::nullopt);
    }
  } else {
    for (std::size_t j = 0; j < count; ++j) t.inner.push_back(BlockTag{id, start + j});
  }
  return t;
}

Tag to_tag_gen(const std::optional<TagSliceBuilder>& builder, std::size_t count, bool last_only,
               bool grouped) {
  if (builder) return builder->to_tag_gen(count, last_only, grouped);
  return Tag::absent(count);
}

}  // namespace quarn2_compiler_core::hw::instr::tag
