// The data items that travel through the simulated machine: the words of one
// block with their precision kind, a block with its tag, and a block leaving
// a unit with the places it must go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "quarn2_compiler_core/hw/instr/tag.h"
#include "quarn2_compiler_core/hw/vm/elems.h"
#include "quarn2_compiler_core/precision.h"

namespace quarn2_compiler_core::hw::vm {

// The precision of a block's words. `Untyped` words are valid under both
// precisions: zero blocks, the fill of fresh tensor RAM rows and whatever the
// input core sends.
enum class BlockKind : std::uint8_t { Half = 0, Single = 1, Untyped = 2 };

constexpr std::string_view name(BlockKind k) {
  switch (k) {
    case BlockKind::Half: return "Half";
    case BlockKind::Single: return "Single";
    default: return "Untyped";
  }
}

// The precision a typed block holds; none for `Untyped`.
constexpr std::optional<precision::ActivationPrecision> block_precision(BlockKind k) {
  switch (k) {
    case BlockKind::Half: return precision::ActivationPrecision::Bf16;
    case BlockKind::Single: return precision::ActivationPrecision::F32;
    default: return std::nullopt;
  }
}

constexpr BlockKind kind_of(precision::ActivationPrecision p) {
  return p == precision::ActivationPrecision::Bf16 ? BlockKind::Half : BlockKind::Single;
}

[[noreturn, gnu::cold]] void tag_out_of_range(const instr::tag::BlockTag& tag);

// An optional block tag in the eight bytes the engine carries with every
// block: the value id and the block index in 32 bits each, all ones for no
// tag. Tags are compared on every tensor RAM read, so they are kept small and
// compared as one word.
class PackedTag {
 public:
  constexpr PackedTag() = default;
  constexpr PackedTag(std::nullopt_t) {}
  PackedTag(const instr::tag::BlockTag& tag) {
    if (tag.id > 0xFFFFFFFFu || tag.index > 0xFFFFFFFFu || (tag.id == 0xFFFFFFFFu && tag.index == 0xFFFFFFFFu))
      [[unlikely]]
      tag_out_of_range(tag);
    bits_ = (static_cast<std::uint64_t>(tag.id) << 32) | tag.index;
  }
  PackedTag(const std::optional<instr::tag::BlockTag>& tag) {
    if (tag) *this = PackedTag(*tag);
  }

  // The packed form: the value id above the block index.
  static constexpr PackedTag from_bits(std::uint64_t bits) {
    PackedTag t;
    t.bits_ = bits;
    return t;
  }
  constexpr std::uint64_t bits() const { return bits_; }

  bool has_value() const { return bits_ != NONE; }
  explicit operator bool() const { return has_value(); }
  std::optional<instr::tag::BlockTag> unpack() const {
    if (!has_value()) return std::nullopt;
    return instr::tag::BlockTag{static_cast<std::size_t>(bits_ >> 32), static_cast<std::size_t>(bits_ & 0xFFFFFFFFu)};
  }

  friend bool operator==(PackedTag, PackedTag) = default;
  std::string debug() const { return base::dbg(unpack()); }

 private:
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  std::uint64_t bits_ = NONE;
};

// The words of one block with their kind. E: the mode's tensor element.
template <class E>
struct DynBlockData {
  BlockKind kind = BlockKind::Untyped;
  Elems<E> words;

  static DynBlockData zeros(std::size_t n) { return {BlockKind::Untyped, Elems<E>::filled(n, E{})}; }

  friend bool operator==(const DynBlockData&, const DynBlockData&) = default;
};

// A block with its tag; the unit that tensor RAM rows and the network carry.
template <class E>
struct Block {
  PackedTag tag;
  DynBlockData<E> data;

  friend bool operator==(const Block&, const Block&) = default;
};

// A list of network destinations, held once per instruction in the VM's
// destination pool: `count` locations from `offset` on.
struct DestRef {
  std::uint32_t offset = 0;
  std::uint32_t count = 0;

  bool empty() const { return count == 0; }
  friend bool operator==(const DestRef&, const DestRef&) = default;
};

// A block leaving a unit: the block, the tensor of the producing compute
// core's own tensor RAM it is also written into, and its receivers.
template <class E>
struct OutputBroadcast {
  Block<E> block;
  std::optional<std::size_t> writeback;
  DestRef destinations;
};

}  // namespace quarn2_compiler_core::hw::vm
