/*
 * Implements the run-based Tag: it builds tags by pushing runs that merge into the last run when
 * their entries continue it, cuts entries off the front, compares tags entry by entry, and expands
 * TagSliceBuilder slices into tags. A tag holds one packed run in its word until a run arrives
 * that cannot merge; then both move into a heap Many. pop advances Many::head and returns to a
 * packed or empty word once one run or none is left. set_one assumes no heap runs are held, so
 * each caller checks for or drops the Many first.
 */
#include "quarn2_compiler_core/hw/instr/tag.h"

#include <algorithm>
#include <vector>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::hw::instr::tag {

namespace {

using Kind = Tag::Run::Kind;

Tag::Run make_run(Kind kind, std::size_t id, std::size_t index, std::size_t len) {
  Tag::Run r;
  r.id = id;
  r.index = index;
  r.len = len;
  r.kind_bits = static_cast<std::uint64_t>(kind);
  return r;
}

// The kind a run's entries follow; a run of one entry follows either
// pattern of a present run.
bool can_continue_consecutive(const Tag::Run& r) { return r.kind() == Kind::Consecutive || r.len == 1; }
bool can_continue_repeated(const Tag::Run& r) { return r.kind() == Kind::Repeated || r.len == 1; }

// Appends `b` to `a` when the entries of both are one run.
bool merge_into(Tag::Run& a, const Tag::Run& b) {
  // Absent runs merge only with absent runs, and their lengths simply add.
  const bool a_absent = a.kind() == Kind::Absent, b_absent = b.kind() == Kind::Absent;
  if (a_absent || b_absent) {
    if (!(a_absent && b_absent)) return false;
    a.len = a.len + b.len;
    return true;
  }
  if (a.id != b.id) return false;
  // Consecutive is tried first. For example, a = {id 4, index 7, len 1} and b = {4, 8, 1} give 8
  // == 7 + 1, so a becomes a Consecutive run of length 2.
  if (can_continue_consecutive(a) && can_continue_consecutive(b) && b.index == a.index + a.len) {
    a.kind_bits = static_cast<std::uint64_t>(Kind::Consecutive);
    a.len = a.len + b.len;
    return true;
  }
  // With a = {4, 7, 1} and b = {4, 7, 1}, the indexes match but 7 != 8, so a becomes a Repeated
  // run of length 2.
  if (can_continue_repeated(a) && can_continue_repeated(b) && b.index == a.index) {
    a.kind_bits = static_cast<std::uint64_t>(Kind::Repeated);
    a.len = a.len + b.len;
    return true;
  }
  return false;
}

// The entries k.. of a run, as a run of `len` entries.
Tag::Run sub_run(const Tag::Run& r, std::size_t k, std::size_t len) {
  // Only a Consecutive run shifts its first index. Repeated and Absent entries are the same at
  // every k.
  return make_run(r.kind(), r.id, r.kind() == Kind::Consecutive ? r.index + k : r.index, len);
}

}  // namespace

std::string BlockTag::debug() const {
  return base::DebugStruct("BlockTag").field("id", id).field("index", index).finish();
}

Tag::Entry Tag::Run::at(std::size_t k) const {
  switch (kind()) {
    case Kind::Absent: return std::nullopt;
    case Kind::Consecutive: return BlockTag{id, index + k};
    case Kind::Repeated: return BlockTag{id, index};
  }
  // A kind_bits value of 3 names no Kind and reads as absent.
  return std::nullopt;
}

Tag::Tag(std::initializer_list<Entry> entries) {
  for (const Entry& e : entries) push_back(e);
}

Tag Tag::absent(std::size_t count) {
  Tag t;
  if (count != 0) t.push_run(make_run(Kind::Absent, 0, 0, count));
  return t;
}

Tag Tag::consecutive(std::size_t id, std::size_t start, std::size_t count) {
  Tag t;
  if (count != 0) t.push_run(make_run(Kind::Consecutive, id, start, count));
  return t;
}

// A run of length zero leaves the word 0, so an empty tag never holds a run. A run past any packed
// field, such as a length of kPackedLenMax + 1, goes to the heap as a Many of one run.
void Tag::set_one(const Run& r) {
  if (r.len == 0) {
    set_word(0);
  } else if (packs(r)) {
    set_word(pack(r));
  } else {
    auto m = std::make_unique<Many>();
    m->runs = {r};
    m->len = r.len;
    set_word(address_word(m.release()));
  }
}

void Tag::push_run(const Run& r) {
  if (r.len == 0) return;
  Many* m = many();
  if (!m) {
    if (word() == 0) {
      set_one(r);
      return;
    }
    // The merged run can outgrow the packed length field, in which case set_one moves it to the
    // heap.
    Run one = unpack(word());
    if (merge_into(one, r)) {
      set_one(one);
      return;
    }
    auto fresh = std::make_unique<Many>();
    fresh->runs = {one, r};
    fresh->len = one.len + r.len;
    set_word(address_word(fresh.release()));
    return;
  }
  m->len += r.len;
  // Runs before head are popped, so a merge goes only into a live last run.
  if (m->runs.size() > m->head && merge_into(m->runs.back(), r)) return;
  m->runs.push_back(r);
}

void Tag::push_back(const Entry& e) {
  push_run(e ? make_run(Kind::Consecutive, e->id, e->index, 1) : make_run(Kind::Absent, 0, 0, 1));
}

void Tag::append(const Tag& other) {
  // push_run on this tag would grow the vector that other.runs() is viewing, so the entries are
  // copied first.
  if (this == &other) {
    const Tag copy = other;
    append(copy);
    return;
  }
  for (const Run& r : other.runs()) push_run(r);
}

Tag Tag::pop(std::size_t n) {
  base::check(n <= len(), "cannot pop more than the tag length");
  Tag front;
  if (n == 0) return front;
  Many* many_runs = many();
  if (!many_runs) {
    const Run one = unpack(word());
    // On the packed path, taking all n entries leaves Run{} of length zero, which set_one turns
    // into an empty tag.
    front.set_one(sub_run(one, 0, n));
    set_one(n == one.len ? Run{} : sub_run(one, n, one.len - n));
    return front;
  }
  Many& m = *many_runs;
  std::size_t left = n;
  // The check that n <= len() ensures a run at head remains for each pass.
  while (left != 0) {
    Run& r = m.runs[m.head];
    const std::size_t take = std::min<std::size_t>(left, r.len);
    front.push_run(sub_run(r, 0, take));
    if (take == r.len) {
      ++m.head;
    } else {
      r = sub_run(r, take, r.len - take);
    }
    left -= take;
  }
  m.len -= n;
  // If a single run is left, it may fit the packed fields again. For example, absent(kPackedLenMax
  // + 1) with kPackedLenMax popped leaves one packed absent entry.
  if (m.head + 1 >= m.runs.size()) {
    // One run or none left: the tag packs it again where it fits.
    const Run last = m.head < m.runs.size() ? m.runs[m.head] : Run{};
    drop_many();
    set_one(last);
  } else if (m.head > 16 && 2 * m.head > m.runs.size()) {
    // Popped runs are dropped now and then, not at every pop, so that
    // cutting a long tag into pieces stays linear.
    m.runs.erase(m.runs.begin(), m.runs.begin() + static_cast<std::ptrdiff_t>(m.head));
    m.head = 0;
  }
  return front;
}

Tag Tag::combine(const Tag& first, const Tag& second) {
  Tag t = first;
  t.append(second);
  return t;
}

Tag Tag::interleave(Tag first, Tag second) {
  base::assert_eq(first.len(), second.len(),
                  "internal compiler error: expected tags to have the same length");
  Tag t;
  auto a = first.begin();
  auto b = second.begin();
  for (; a != first.end(); ++a, ++b) {
    t.push_back(*a);
    t.push_back(*b);
  }
  return t;
}

std::optional<BlockTag> Tag::into_block_tag() && {
  base::assert_eq(len(), std::size_t{1});
  return runs()[0].at(0);
}

Tag::Entry Tag::operator[](std::size_t i) const {
  base::check(i < len(), "Out of bounds access");
  for (const Run& r : runs()) {
    if (i < r.len) return r.at(i);
    i -= r.len;
  }
  return std::nullopt;  // not reached: the lengths of the runs add up to len()
}

Tag::Entry Tag::front() const { return (*this)[0]; }

std::size_t Tag::present() const {
  std::size_t n = 0;
  for (const Run& r : runs())
    if (r.kind() != Kind::Absent) n += r.len;
  return n;
}

bool operator==(const Tag& a, const Tag& b) {
  // Runs with the same first entry and the same kind agree over the whole stretch. So for {a, b}
  // as one Consecutive run against [a] then [b], both stretches have length 1 and only their
  // entries are compared.
  if (a.len() != b.len()) return false;
  // Compares stretch by stretch where runs of both tags overlap: a stretch
  // of one entry compares that entry, a longer one also the kind of run.
  const auto ra = a.runs(), rb = b.runs();
  std::size_t i = 0, j = 0, oa = 0, ob = 0;
  while (i < ra.size() && j < rb.size()) {
    const Tag::Run& x = ra[i];
    const Tag::Run& y = rb[j];
    const std::size_t k = std::min<std::size_t>(x.len - oa, y.len - ob);
    if (x.at(oa) != y.at(ob)) return false;
    // Equal lengths make both run lists end together, so leaving the loop means every entry
    // matched.
    if (k > 1 && x.kind() != y.kind()) return false;
    oa += k;
    ob += k;
    if (oa == x.len) {
      ++i;
      oa = 0;
    }
    if (ob == y.len) {
      ++j;
      ob = 0;
    }
  }
  return true;
}

std::string Tag::debug() const {
  return base::DebugStruct("Tag").field("inner", std::vector<Entry>(begin(), end())).finish();
}

Tag TagSliceBuilder::to_tag_gen(std::size_t count, bool last_only, bool grouped) const {
  const std::size_t effective = last_only ? 1 : count;
  // Grouped slices hold one tagged block per started group of four. For example, count 6 gives (6
  // + 3) / 4 = 2. In last-only mode, effective is 1, so expected is 1 even when grouped.
  const std::size_t expected = grouped ? (effective + 3) / 4 : effective;
  base::assert_eq(expected, len);
  if (last_only) {
    base::check(count >= 1, "internal compiler error: a last-only tag needs at least one block");
    Tag t = Tag::absent(count - 1);
    t.push_back(BlockTag{id, start});
    return t;
  }
  if (grouped) {
    Tag t;
    for (std::size_t j = 0; j < count; ++j) {
      // With count 6, j = 3 tags start + 0 and j = 5 tags start + 1, closing the short final
      // group.
      if (j % 4 == 3 || j + 1 == count)
        t.push_back(BlockTag{id, start + j / 4});
      else
        t.push_back(std::nullopt);
    }
    return t;
  }
  return Tag::consecutive(id, start, count);
}

Tag to_tag_gen(const std::optional<TagSliceBuilder>& builder, std::size_t count, bool last_only,
               bool grouped) {
  if (builder) return builder->to_tag_gen(count, last_only, grouped);
  // The count is honoured without a builder, so the tag still has one entry per block.
  return Tag::absent(count);
}

}  // namespace quarn2_compiler_core::hw::instr::tag
