// Block tags: which value, and which block of it, a block of data holds.
// Instruction generation tags reads and results; the VM compares a one-block
// read's tag with the tag stored with the block it actually reads. Tags have
// no packed form.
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
// loaded program has), and a single run lives inside the tag, so an
// instruction costs no allocation for its tags; a tag of several runs keeps
// them on the heap. Equality and every operation look at the
// entries, never at how they happen to be cut into runs.
//
// A tag is the size of one run: a tag of several runs marks its inline run
// with the one kind no run has and keeps the address of its runs there.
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

  Tag() = default;
  Tag(std::initializer_list<Entry> entries);
  Tag(const Tag& o) : run_(o.run_) {
    if (const Many* m = o.many()) set_many(new Many(*m));
  }
  Tag(Tag&& o) noexcept : run_(o.run_) { o.run_ = Run{}; }
  Tag& operator=(const Tag& o) {
    if (this != &o) *this = Tag(o);
    return *this;
  }
  Tag& operator=(Tag&& o) noexcept {
    if (this != &o) {
      drop_many();
      run_ = o.run_;
      o.run_ = Run{};
    }
    return *this;
  }
  ~Tag() { drop_many(); }

  // A tag of `count` absent entries.
  static Tag absent(std::size_t count);
  // `count` entries of value `id`, indexes start, start + 1, ...
  static Tag consecutive(std::size_t id, std::size_t start, std::size_t count);

  std::size_t len() const {
    const Many* m = many();
    return m ? m->len : run_.len;
  }
  bool empty() const { return len() == 0; }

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

  // The runs, in order.
  std::span<const Run> runs() const {
    if (const Many* m = many()) return std::span<const Run>(m->runs).subspan(m->head);
    return {&run_, run_.len == 0 ? 0u : 1u};
  }
  // Heap bytes the tag owns (none for a tag of one run).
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
    const_iterator(const Run* run, std::size_t offset) : run_(run), offset_(offset) {}
    Entry operator*() const { return run_->at(offset_); }
    const_iterator& operator++() {
      if (++offset_ == run_->len) {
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
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    const Run* run_ = nullptr;
    std::size_t offset_ = 0;
  };
  const_iterator begin() const { return {runs().data(), 0}; }
  const_iterator end() const { return {runs().data() + runs().size(), 0}; }

  friend bool operator==(const Tag& a, const Tag& b);
  std::string debug() const;

 private:
  // A tag of several runs.
  struct Many {
    std::vector<Run> runs;
    std::size_t head = 0;  // runs before it have been popped
    std::size_t len = 0;   // entries from head on
  };

  // The kind bits that mark `run_` as holding the address of the runs.
  static constexpr std::uint64_t kManyBits = 3;

  Many* many() const {
    return run_.kind_bits == kManyBits ? reinterpret_cast<Many*>(static_cast<std::uintptr_t>(run_.id)) : nullptr;
  }
  // Takes ownership of `m`; the tag must hold no runs of its own on the heap.
  void set_many(Many* m) {
    run_ = Run{};
    run_.id = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(m));
    run_.kind_bits = kManyBits;
  }
  void drop_many() {
    delete many();
    run_ = Run{};
  }

  void push_run(const Run& r);

  // The tag while it is one run (len 0: empty); else, marked, the address of
  // its runs.
  Run run_;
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
