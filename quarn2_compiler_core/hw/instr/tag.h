// Block tags: which value, and which block of it, a block of data holds.
// Instruction generation tags reads and results; the VM compares a one-block
// read's tag with the tag stored with the block it actually reads. Saved
// programs do not carry tags.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>


namespace quarn2_compiler_core::hw::instr::tag {

struct BlockTag {
  std::size_t id = 0;     // the value the block belongs to
  std::size_t index = 0;  // the block's position inside that value

  friend bool operator==(const BlockTag&, const BlockTag&) = default;
  std::string debug() const;
};

// One optional block tag per block, in block order. An absent entry is not
// compared.
//
// Tags are held as runs: a run of absent entries, a run of the consecutive
// blocks of one value, or one block of one value repeated. Almost every tag
// is a single run (a read's blocks in order, or no tags at all, as every
// loaded program has). A tag is one 64-bit word, kept 4-byte aligned so that
// instructions pack around it: empty, a single run packed into the word when
// its value, first index and length fit the packed fields (they do for every
// network the compiler takes in), or else the address of its runs on the
// heap. Equality and every operation look at the entries, never at how they
// happen to be cut into runs or where the runs are kept.
class Tag {
 public:
  using Entry = std::optional<BlockTag>;

  struct Run {
    enum class Kind : std::uint8_t { Absent = 0, Consecutive = 1, Repeated = 2 };

    std::size_t id = 0;     // of a present run
    std::size_t index = 0;  // of its first entry
    std::uint64_t len : 62 = 0;
    std::uint64_t kind_bits : 2 = 0;

    Kind kind() const { return static_cast<Kind>(kind_bits); }
    Entry at(std::size_t k) const;
  };

  // Largest value id, first index and length of a run packed into the tag.
  static constexpr std::size_t kPackedIdMax = (std::size_t{1} << 20) - 1;
  static constexpr std::size_t kPackedIndexMax = (std::size_t{1} << 20) - 1;
  static constexpr std::size_t kPackedLenMax = (std::size_t{1} << 21) - 1;

  // The runs of a tag, in order; a packed run is held in the view.
  class Runs {
   public:
    const Run* begin() const { return packed_ ? &one_ : many_.data(); }
    const Run* end() const { return begin() + size(); }
    std::size_t size() const { return packed_ ? 1 : many_.size(); }
    bool empty() const { return size() == 0; }
    const Run& operator[](std::size_t i) const { return begin()[i]; }
    const Run& front() const { return *begin(); }

   private:
    friend class Tag;
    Run one_{};
    std::span<const Run> many_;
    bool packed_ = false;
  };

  Tag() = default;
  Tag(std::initializer_list<Entry> entries);
  Tag(const Tag& o) {
    if (const Many* m = o.many())
      set_word(address_word(new Many(*m)));
    else
      set_word(o.word());
  }
  Tag(Tag&& o) noexcept : lo_(o.lo_), hi_(o.hi_) { o.set_word(0); }
  Tag& operator=(const Tag& o) {
    if (this != &o) *this = Tag(o);
    return *this;
  }
  Tag& operator=(Tag&& o) noexcept {
    if (this != &o) {
      drop_many();
      set_word(o.word());
      o.set_word(0);
    }
    return *this;
  }
  ~Tag() { drop_many(); }

  // A tag of `count` absent entries.
  static Tag absent(std::size_t count);
  // `count` entries of value `id`, indexes start, start + 1, ...
  static Tag consecutive(std::size_t id, std::size_t start, std::size_t count);

  std::size_t len() const {
    if (const Many* m = many()) return m->len;
    return word() == 0 ? 0 : unpack(word()).len;
  }
  bool empty() const { return word() == 0; }

  void push_back(const Entry& e);
  // Appends the entries of `other`.
  void append(const Tag& other);
  // Takes the first n entries off the front and returns them.
  Tag pop(std::size_t n);
  // The entries of `first` followed by those of `second`.
  static Tag combine(const Tag& first, const Tag& second);
  // first[0], second[0], first[1], second[1], ...
  static Tag interleave(Tag first, Tag second);
  // The entry of a tag of length one.
  std::optional<BlockTag> into_block_tag() &&;
  Entry operator[](std::size_t i) const;
  // The first entry of a tag that is not empty.
  Entry front() const;
  // The number of present entries.
  std::size_t present() const;

  Runs runs() const {
    Runs r;
    if (const Many* m = many()) {
      r.many_ = std::span<const Run>(m->runs).subspan(m->head);
    } else if (word() != 0) {
      r.one_ = unpack(word());
      r.packed_ = true;
    }
    return r;
  }
  // Heap bytes the tag owns (none for a packed run).
  std::size_t heap_bytes() const {
    const Many* m = many();
    return m ? sizeof(Many) + m->runs.capacity() * sizeof(Run) : 0;
  }

  // Walks the entries.
  class const_iterator {
   public:
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    Entry operator*() const { return run().at(offset_); }
    const_iterator& operator++() {
      if (++offset_ == run().len) {
        ++run_;
        offset_ = 0;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.run_ == b.run_ && a.offset_ == b.offset_;
    }

   private:
    friend class Tag;
    const_iterator(const Tag* tag, std::size_t run) : tag_(tag), run_(run) {}
    Run run() const {
      if (const Many* m = tag_->many()) return m->runs[m->head + run_];
      return unpack(tag_->word());
    }

    const Tag* tag_ = nullptr;
    std::size_t run_ = 0;  // among the runs left
    std::size_t offset_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, runs().size()}; }

  friend bool operator==(const Tag& a, const Tag& b);
  std::string debug() const;

 private:
  // A tag of several runs, or of one run beyond the packed fields.
  struct Many {
    std::vector<Run> runs;
    std::size_t head = 0;  // runs before it have been popped
    std::size_t len = 0;   // entries from head on
  };

  // The word: 0 for an empty tag; bit 0 set for a packed run, with its id
  // in bits 1-20, index in 21-40, length in 41-61 and kind in 62-63; else
  // the address of the runs.
  std::uint64_t word() const { return (std::uint64_t{hi_} << 32) | lo_; }
  void set_word(std::uint64_t w) {
    lo_ = static_cast<std::uint32_t>(w);
    hi_ = static_cast<std::uint32_t>(w >> 32);
  }
  static std::uint64_t address_word(Many* m) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(m)); }
  static bool packs(const Run& r) {
    return r.id <= kPackedIdMax && r.index <= kPackedIndexMax && r.len <= kPackedLenMax;
  }
  static std::uint64_t pack(const Run& r) {
    return 1 | (std::uint64_t{r.id} << 1) | (std::uint64_t{r.index} << 21) | (std::uint64_t{r.len} << 41) |
           (std::uint64_t{r.kind_bits} << 62);
  }
  static Run unpack(std::uint64_t w) {
    Run r;
    r.id = (w >> 1) & kPackedIdMax;
    r.index = (w >> 21) & kPackedIndexMax;
    r.len = (w >> 41) & kPackedLenMax;
    r.kind_bits = w >> 62;
    return r;
  }

  Many* many() const {
    const std::uint64_t w = word();
    return w != 0 && (w & 1) == 0 ? reinterpret_cast<Many*>(static_cast<std::uintptr_t>(w)) : nullptr;
  }
  void drop_many() {
    delete many();
    set_word(0);
  }
  // Makes the tag the one run `r` (none when r is empty), packed when it
  // fits; the tag must hold no runs on the heap.
  void set_one(const Run& r);

  void push_run(const Run& r);

  std::uint32_t lo_ = 0;
  std::uint32_t hi_ = 0;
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
