#include "quarn2_compiler_core/hw/instr/tag.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::instr::tag {
namespace {

using Entry = std::optional<BlockTag>;

Tag tag_of(std::initializer_list<Entry> entries) { return Tag(entries); }

struct GenCase {
  const char* name;
  std::size_t count;
  bool last_only;
  bool grouped;
  TagSliceBuilder builder;
  std::vector<Entry> expected;
};

TEST(TagSliceBuilder, ExpandsPerMode) {
  const std::size_t id = 7;
  const std::vector<GenCase> cases = {
      {"plain", 3, false, false, {id, 5, 3}, {BlockTag{id, 5}, BlockTag{id, 6}, BlockTag{id, 7}}},
      {"grouped, short final group", 6, false, true, {id, 10, 2},
       {std::nullopt, std::nullopt, std::nullopt, BlockTag{id, 10}, std::nullopt, BlockTag{id, 11}}},
      {"grouped, whole groups", 8, false, true, {id, 0, 2},
       {std::nullopt, std::nullopt, std::nullopt, BlockTag{id, 0}, std::nullopt, std::nullopt,
        std::nullopt, BlockTag{id, 1}}},
      {"last only", 4, true, false, {id, 9, 1},
       {std::nullopt, std::nullopt, std::nullopt, BlockTag{id, 9}}},
      {"last only and grouped", 4, true, true, {id, 9, 1},
       {std::nullopt, std::nullopt, std::nullopt, BlockTag{id, 9}}},
      {"no blocks", 0, false, false, {id, 0, 0}, {}},
      {"no blocks grouped", 0, false, true, {id, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    Tag t = c.builder.to_tag_gen(c.count, c.last_only, c.grouped);
    EXPECT_EQ(std::vector<Entry>(t.begin(), t.end()), c.expected) << c.name;
  }
}

TEST(TagSliceBuilder, LengthMismatchStops) {
  EXPECT_STOP((TagSliceBuilder{1, 10, 6}.to_tag_gen(6, false, true)), "left: 2\n right: 6");
  EXPECT_STOP((TagSliceBuilder{1, 0, 4}.to_tag_gen(4, true, false)), "left: 1\n right: 4");
  EXPECT_STOP((TagSliceBuilder{1, 0, 1}.to_tag_gen(0, true, false)), "internal compiler error");
}

TEST(TagSliceBuilder, AbsentBuilderGivesAbsentEntries) {
  Tag t = to_tag_gen(std::nullopt, 3, false, true);
  EXPECT_EQ(t, tag_of({std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(to_tag_gen(TagSliceBuilder{2, 4, 1}, 1, false, false), tag_of({BlockTag{2, 4}}));
}

TEST(Tag, PopTakesFront) {
  const BlockTag a{1, 0}, b{1, 1}, c{1, 2};
  Tag t = tag_of({a, std::nullopt, b, c});
  EXPECT_EQ(t.pop(0), Tag{});
  EXPECT_EQ(t.len(), 4u);
  EXPECT_EQ(t.pop(2), tag_of({a, std::nullopt}));
  EXPECT_EQ(t, tag_of({b, c}));
  EXPECT_STOP(t.pop(3), "cannot pop more than the tag length");
  EXPECT_EQ(t.pop(2), tag_of({b, c}));
  EXPECT_TRUE(t.empty());
}

TEST(Tag, CombineInterleaveAndAccess) {
  const BlockTag a{1, 0}, b{2, 5};
  const Tag x = tag_of({a}), y = tag_of({std::nullopt, b});
  EXPECT_EQ(Tag::combine(x, y), tag_of({a, std::nullopt, b}));
  EXPECT_EQ(x, tag_of({a}));  // inputs unchanged
  EXPECT_EQ(y, tag_of({std::nullopt, b}));

  const Tag ab = tag_of({a, b});
  EXPECT_EQ(Tag::interleave(ab, ab), tag_of({a, a, b, b}));
  EXPECT_STOP(Tag::interleave(ab, x),
              "assertion `left == right` failed: internal compiler error: expected tags to have the "
              "same length\n  left: 2\n right: 1");

  EXPECT_EQ(ab[1], Entry(b));
  EXPECT_STOP(ab[2], "Out of bounds access");
  EXPECT_EQ(Tag(x).into_block_tag(), Entry(a));
  EXPECT_STOP(Tag(ab).into_block_tag(), "left: 2\n right: 1");
}

// Tags are held as runs; what a tag holds, and everything done with it,
// must not depend on where its runs happen to be cut.
TEST(Tag, RunsHoldTheEntries) {
  using Kind = Tag::Run::Kind;
  const BlockTag a{4, 7}, b{4, 8}, c{9, 0};

  // The common tags are one run, inside the tag.
  const Tag none = Tag::absent(1000), run = Tag::consecutive(4, 7, 500);
  ASSERT_EQ(none.runs().size(), 1u);
  EXPECT_EQ(none.runs()[0].kind(), Kind::Absent);
  ASSERT_EQ(run.runs().size(), 1u);
  EXPECT_EQ(run.runs()[0].kind(), Kind::Consecutive);
  EXPECT_EQ(none.heap_bytes() + run.heap_bytes(), 0u);
  EXPECT_EQ(run[499], Entry(BlockTag{4, 506}));
  EXPECT_EQ(run, (TagSliceBuilder{4, 7, 500}.to_tag_gen(500, false, false)));

  // Entries pushed one at a time join the run they continue.
  EXPECT_EQ(tag_of({a, b}).runs().size(), 1u);
  EXPECT_EQ(tag_of({a, a, a}).runs().size(), 1u);
  EXPECT_EQ(tag_of({std::nullopt, std::nullopt, a, b, c}).runs().size(), 3u);

  // The same entries cut into runs differently are equal; different
  // entries are not, whatever the runs.
  Tag cut = tag_of({a, a, b});  // a repeated, then b
  Tag popped = cut;
  EXPECT_EQ(popped.pop(1), tag_of({a}));
  EXPECT_EQ(popped, tag_of({a, b}));  // [a] and [b] left in two runs
  EXPECT_EQ(popped.runs().size(), 2u);
  EXPECT_NE(tag_of({a, b}), tag_of({a, a}));
  EXPECT_NE(tag_of({a, std::nullopt}), tag_of({a, b}));
  EXPECT_NE(Tag::consecutive(4, 7, 3), tag_of({a, b, BlockTag{4, 10}}));
  EXPECT_EQ(Tag::consecutive(4, 7, 3), tag_of({a, b, BlockTag{4, 9}}));

  // Popping across runs, entry by entry, gives the entries in order.
  Tag mixed = Tag::combine(Tag::combine(Tag::absent(2), Tag::consecutive(4, 7, 3)), tag_of({c, c}));
  const std::vector<Entry> want = {std::nullopt, std::nullopt, a, b, BlockTag{4, 9}, c, c};
  EXPECT_EQ(std::vector<Entry>(mixed.begin(), mixed.end()), want);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(mixed[i], want[i]) << i;
  std::vector<Entry> got;
  while (!mixed.empty()) {
    Tag one = mixed.pop(1);
    got.push_back(std::move(one).into_block_tag());
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(mixed, Tag{});

  // A tag of many runs cut into pieces keeps every entry.
  Tag grouped = TagSliceBuilder{5, 0, 250}.to_tag_gen(1000, false, true);
  EXPECT_EQ(grouped.present(), 250u);
  std::size_t seen = 0;
  for (std::size_t k = 0; k < 100; ++k) {
    const Tag piece = grouped.pop(10);
    for (std::size_t j = 0; j < 10; ++j) {
      const std::size_t block = 10 * k + j;
      EXPECT_EQ(piece[j], block % 4 == 3 ? Entry(BlockTag{5, block / 4}) : std::nullopt) << block;
    }
    seen += piece.present();
  }
  EXPECT_EQ(seen, 250u);
}

// A single run is packed into the tag up to the widest packed value id,
// first index and length; one beyond any of them is kept on the heap, with
// the same entries, and pieces cut from it that fit are packed again.
TEST(Tag, RunsBeyondThePackedFieldsKeepTheirEntries) {
  struct Case {
    std::size_t id, start, count;
    bool packed;
  };
  const Case cases[] = {
      {Tag::kPackedIdMax, Tag::kPackedIndexMax, 3, true},
      {Tag::kPackedIdMax + 1, 0, 3, false},
      {0, Tag::kPackedIndexMax + 1, 3, false},
      {7, 5, Tag::kPackedLenMax, true},
      {7, 5, Tag::kPackedLenMax + 1, false},
  };
  for (const Case& c : cases) {
    const Tag t = Tag::consecutive(c.id, c.start, c.count);
    EXPECT_EQ(t.heap_bytes() == 0, c.packed) << c.id << " " << c.start << " " << c.count;
    EXPECT_EQ(t.len(), c.count);
    EXPECT_EQ(t[0], Entry(BlockTag{c.id, c.start}));
    EXPECT_EQ(t[c.count - 1], Entry(BlockTag{c.id, c.start + c.count - 1}));
    Tag rest = t;
    const Tag front = rest.pop(1);
    EXPECT_EQ(front, Tag::consecutive(c.id, c.start, 1));
    EXPECT_EQ(rest, Tag::consecutive(c.id, c.start + 1, c.count - 1));
    EXPECT_NE(rest, Tag::consecutive(c.id, c.start, c.count - 1));
    EXPECT_EQ(Tag::combine(front, rest), t);
  }

  Tag none = Tag::absent(Tag::kPackedLenMax + 1);
  EXPECT_NE(none.heap_bytes(), 0u);
  EXPECT_EQ(none.present(), 0u);
  const Tag piece = none.pop(Tag::kPackedLenMax);
  EXPECT_EQ(piece, Tag::absent(Tag::kPackedLenMax));
  EXPECT_EQ(piece.heap_bytes(), 0u);
  EXPECT_EQ(none, Tag::absent(1));
  EXPECT_EQ(none.heap_bytes(), 0u) << "the run left packs again";
}

// A tag of several runs owns them on the heap; copies, moves and
// assignments between every form must keep the entries, and leave a
// moved-from tag empty.
TEST(Tag, CopiesAndMovesKeepEntriesInEveryForm) {
  const BlockTag a{3, 1}, b{8, 0};
  const std::vector<Tag> forms = {Tag{}, Tag::consecutive(3, 1, 4), tag_of({a, std::nullopt, b}),
                                  Tag::combine(Tag::absent(2), TagSliceBuilder{6, 0, 5}.to_tag_gen(20, false, true)),
                                  Tag::consecutive(Tag::kPackedIdMax + 1, 2, 3)};
  const std::vector<bool> on_heap = {false, false, true, true, true};
  auto entries = [](const Tag& t) { return std::vector<Entry>(t.begin(), t.end()); };
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto want = entries(forms[i]);
    Tag copy(forms[i]);
    EXPECT_EQ(entries(copy), want) << i;
    EXPECT_EQ(copy.heap_bytes() != 0, on_heap[i]) << i;
    Tag moved(std::move(copy));
    EXPECT_EQ(entries(moved), want) << i;
    EXPECT_TRUE(copy.empty()) << i;  // NOLINT(bugprone-use-after-move)
    const Tag& same = moved;
    moved = same;
    EXPECT_EQ(entries(moved), want) << i;
    for (std::size_t j = 0; j < forms.size(); ++j) {
      Tag target = forms[j];
      target = forms[i];
      EXPECT_EQ(entries(target), want) << i << " onto " << j;
      Tag source = forms[i];
      Tag taken = forms[j];
      taken = std::move(source);
      EXPECT_EQ(entries(taken), want) << i << " onto " << j;
      EXPECT_TRUE(source.empty()) << i;  // NOLINT(bugprone-use-after-move)
      taken.append(forms[j]);
      EXPECT_EQ(taken.len(), forms[i].len() + forms[j].len());
      EXPECT_EQ(taken.pop(forms[i].len()), forms[i]) << i << " then " << j;
      EXPECT_EQ(taken, forms[j]) << i << " then " << j;
    }
  }
}

TEST(Tag, DebugText) {
  EXPECT_EQ(tag_of({BlockTag{3, 4}, std::nullopt}).debug(),
            "Tag { inner: [Some(BlockTag { id: 3, index: 4 }), None] }");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::instr::tag
