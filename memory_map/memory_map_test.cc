/*
 * Checks the Quarn maps and the region operations against hand-computed word bases, sizes and byte
 * addresses. Each case walks a path with index and compares the name, base and size of the level
 * it reaches. Byte addresses are word bases shifted left by WORD_SHIFT 2. The other tests pin the
 * exact stop messages for bad indexes, regions that are not flat and writes that are only partly
 * contained.
 */
#include "memory_map/memory_map.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "memory_map/quarn_maps.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::hw::memory_map {
namespace {

using ::memory_map::WriteDataError;

MMIndex sub(std::uint64_t mm_ix, std::uint64_t repeated_ix = 0) { return MMIndex{mm_ix, repeated_ix}; }

zek::program::WriteData write_at(std::uint64_t address, std::size_t words, std::uint32_t accelerator_id = 0) {
  zek::program::WriteData w;
  w.set_address(address);
  for (std::size_t i = 0; i < words; ++i) w.add_data_words(static_cast<std::uint32_t>(i));
  w.set_accelerator_id(accelerator_id);
  return w;
}

TEST(QuarnMaps, NamedRegions) {
  struct Case {
    const char* what;
    MMRegion region;
    std::uint64_t base, size;
    std::string_view level;
  };
  // The input core is Io (Program slot 1 at shift 28, word 0x30000000) and then Input Core slot 0;
  // its control processor adds Other at 2^24 and Control slot 3 at 3 * 2^18, which gives
  // 0x310C0000.
  const auto input = QuarnExtendedMM::input_core_region();
  const auto output = QuarnExtendedMM::output_core_region();
  // Program starts at word 0x20000000 (Quarn Extended slot 1 at shift 29) and core copies are 2^25
  // words apart, so core 7 is 0x20000000 + 7 * 0x2000000 = 0x2E000000.
  const Case cases[] = {
      {"core 0", QuarnExtendedMM::core_region(0), 0x20000000, 0x2000000, "Core"},
      {"core 7", QuarnExtendedMM::core_region(7), 0x2E000000, 0x2000000, "Core"},
      {"input core", input.region, 0x30000000, 0x2000000, "Core"},
      {"input risc", input.risc_region().region, 0x310C0000, 0x40000, "Control"},
      {"output core", output.region, 0x32000000, 0x2000000, "Core"},
      {"output write unit", output.write_unit_region().region, 0x33100000, 0x40000, "Control"},
      {"output core control", output.core_control_region().region, 0x330C0000, 0x40000, "Control"},
      {"input link", EXTENDED_MM.index(2, sub(0)).index(sub(2)), 0x40000000, 1024, "Input Link"},
      {"adapter 3 meta", EXTENDED_MM.index(2, sub(0)).index(sub(0, 0)).index(sub(0, 3)).index(sub(0)), 4 * 3, 2, "In"},
      {"page select", CONFIG_MM.index(2, sub(0)).index(sub(2)), 1024, 16, "Page Select"},
      {"extended link", CONFIG_MM.index(2, sub(1)), 65536, 65536, "Extended Link"},
      {"debug out values", EXTENDED_MM.index(2, sub(1, 0)).index(sub(0, 5)).index(sub(1)).index(sub(1)),
       0x80000000ull + 5 * 0x4000 + 0x2000 + 0x1000, 4096, "Values"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.region.base, c.base) << c.what;
    EXPECT_EQ(c.region.size, c.size) << c.what;
    ASSERT_NE(c.region.mm, nullptr) << c.what;
    EXPECT_EQ(c.region.mm->name, c.level) << c.what;
  }
  // Byte address is word base times 4: 0x20000000 gives 0x80000000, and the Input Link base
  // 0x40000000 gives 0x100000000, which no longer fits in 32 bits.
  EXPECT_EQ(QuarnExtendedMM::core_region(0).start_address(), 0x80000000u);
  EXPECT_EQ(output.region.start_address(), 0xC8000000u);
  EXPECT_EQ(EXTENDED_MM.index(2, sub(0)).index(sub(2)).start_address(), 0x100000000u);
  EXPECT_STOP(QuarnExtendedMM::core_region(8), "assertion failed: core_ix < MAX_CORES");
}

TEST(QuarnMaps, ProgramRegionAndWrites) {
  // The program memory is Control's slot 1 at shift 16, 0x310C0000 + 0x10000 = 0x310D0000. It is a
  // 65536-word leaf cut to 1000 words, and times 4 it starts at byte 0xC4340000.
  const auto program = QuarnExtendedMM::input_core_region().risc_region().program(1000);
  EXPECT_EQ(program.base, 0x310D0000u);
  EXPECT_EQ(program.size, 1000u);
  EXPECT_EQ(program.start_address(), 0xC4340000u);

  const auto w = program.write_data(0, std::vector<std::uint32_t>(1000, 7));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->address(), 0xC4340000u);
  EXPECT_EQ(w->data_words_size(), 1000);
  EXPECT_EQ(w->accelerator_id(), 0u);
  const auto shorter = program.write_data(3, {1, 2});
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->address(), 0xC4340000u);
  EXPECT_EQ(shorter->accelerator_id(), 3u);

  const auto too_long = program.write_data(0, std::vector<std::uint32_t>(1001));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), (WriteDataError{1001, 1000}));
  EXPECT_EQ(too_long.error().display(), "write_data: Trying to write 1001 words in a region of size 1000");
  EXPECT_EQ(too_long.error().debug(), "WriteDataError { words_to_write: 1001, region_size: 1000 }");

  // 65537 is one word more than the 65536-word Program leaf, so stricter_size stops.
  EXPECT_STOP(QuarnExtendedMM::input_core_region().risc_region().program(65537),
              "assertion failed: size_limit <= self.size");
}

TEST(MemoryMap, IndexingStops) {
  const auto cores = EXTENDED_MM.index(2, sub(0)).index(sub(1)).index(sub(0));
  ASSERT_EQ(cores.mm->name, "Cores");
  // Cores has repeated_bits 3, so copies 0 to 7 exist and 8 is out of bound.
  EXPECT_STOP(cores.index(sub(0, 8)), "repeated ix out of bound: 8 >= 8");
  const auto other = QuarnExtendedMM::core_region(0).index(sub(1));
  ASSERT_EQ(other.mm->name, "Other");
  // Other has 3 index bits (8 slots) but lists only 6 sub-levels, so slot 6 passes the slot check
  // and stops in base::at, while slot 8 fails the slot check.
  EXPECT_STOP(other.index(sub(6)), "index out of bounds: the len is 6 but the index is 6");
  EXPECT_STOP(other.index(sub(8)), "\"Other\" mm ix out of bound: 8 >= 8");
  EXPECT_STOP(QuarnExtendedMM::core_region(0).index(MMIndex{std::nullopt, 0}), "assertion failed: self.mm.is_empty()");

  // A leaf indexed by copy gives one word without a level, which cannot be
  // indexed further.
  const auto control = QuarnExtendedMM::input_core_region().risc_region().region;
  // Program is a leaf with no selector and shift 0, so copy 5 is word 5 of it: Control base +
  // 0x10000 + 5.
  const auto word = control.index(sub(1)).index(MMIndex{std::nullopt, 5});
  EXPECT_EQ(word.base, control.base + 0x10000 + 5);
  EXPECT_EQ(word.size, 1u);
  EXPECT_EQ(word.mm, nullptr);
  EXPECT_STOP(word.index(sub(0)), "can't index an empty region");
  EXPECT_TRUE(word.write_data(0, {9}));
}

TEST(MemoryMap, BranchlessOperations) {
  const auto core = QuarnExtendedMM::core_region(1);
  // Core selects between MatrixVector and Other, so it is not flat; MatrixVector, Block and Row
  // have no selectors, so mxv is.
  EXPECT_STOP(core.write_data(0, {1}), "assertion failed: self.branchless()");
  EXPECT_STOP(core.word_offset(1), "assertion failed: self.branchless()");
  const auto mxv = core.index(sub(0));
  ASSERT_EQ(mxv.mm->name, "MatrixVector");
  EXPECT_TRUE(mxv.write_data(0, {1, 2, 3}));
  const auto block = mxv.index(sub(0, 2));
  ASSERT_EQ(block.mm->name, "Block");
  // MatrixVector copies are 2^12 words apart, so copy 2 starts 8192 words in.
  EXPECT_EQ(block.base, mxv.base + 2 * 4096);

  const auto moved = block.word_offset(10);
  EXPECT_EQ(moved.base, block.base + 10);
  EXPECT_EQ(moved.size, block.size - 10);
  EXPECT_EQ(moved.mm, block.mm);
  EXPECT_EQ(block.word_offset(block.size).size, 0u);
  EXPECT_STOP(block.word_offset(block.size + 1), "attempt to subtract with overflow");
  EXPECT_EQ(block.stricter_size(block.size), block);
  EXPECT_STOP(block.stricter_size(block.size + 1), "assertion failed: size_limit <= self.size");
}

TEST(MemoryMap, Containment) {
  const auto region = QuarnExtendedMM::input_core_region().risc_region().program(4);  // 16 bytes
  const std::uint64_t start = region.start_address();
  EXPECT_TRUE(region.contains(0, write_at(start, 4)));
  EXPECT_TRUE(region.contains(0, write_at(start, 0)));
  EXPECT_TRUE(region.contains(0, write_at(start + 12, 1)));
  EXPECT_FALSE(region.contains(1, write_at(start, 1)));
  EXPECT_FALSE(region.contains(0, write_at(start - 4, 1)));
  EXPECT_FALSE(region.contains(0, write_at(start + 16, 1)));
  // This write starts inside, but its second word at start + 16 lies past the end, which stops
  // instead of returning false.
  EXPECT_STOP(region.contains(0, write_at(start + 12, 2)),
              "assertion failed: self.contains_address(last_value_address)");

  EXPECT_TRUE(region.contains_at_start_of_region(0, write_at(start, 2)));
  // This write is not contained, so the result is false before the start check; a contained write
  // at start + 4 reaches that check and stops with offset 4.
  EXPECT_FALSE(region.contains_at_start_of_region(0, write_at(start + 16, 1)));
  EXPECT_STOP(region.contains_at_start_of_region(0, write_at(start + 4, 1)),
              "assertion `left == right` failed\n  left: 4\n right: 0");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::memory_map
