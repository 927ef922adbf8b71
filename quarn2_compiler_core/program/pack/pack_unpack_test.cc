// Reading programs back: constants, write-unit memories and the whole load
// with its checks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>

#include "base/testing.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/pack_test_programs.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "quarn2_compiler_core/program/pack/unpack_constants.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::pack {
namespace {

using hw::config::HwConfig;
using Words = std::vector<std::uint32_t>;

// Raw bits of a float, so NaN payloads and signed zeros compare exactly.
std::uint32_t b(float v) { return std::bit_cast<std::uint32_t>(v); }

// Constants of a one-core configuration of block size 2: the clamp banks
// (which every core needs) after the given writes.
struct Constants {
  zek::program::ZekKernel kernel;
  // One core with block size overridden to 2, so a weight row or accumulator block holds two
  // values and the writes below stay short.
  HwConfig hw = [] {
    HwConfig h = HwConfig::ip_core(1, 16);
    h.block_size = 2;
    return h;
  }();

  // Appends one constant write with the given address, words and accelerator id, and returns *this
  // so writes chain in the order unpack_constants sees them.
  Constants& add(std::uint64_t address, Words words, std::uint32_t accelerator = 0) {
    auto* w = kernel.add_constants();
    w->set_address(address);
    for (auto x : words) w->add_data_words(x);
    w->set_accelerator_id(accelerator);
    return *this;
  }
  // Every case calls this, even with empty banks, because unpacking with no clamp writes stops
  // with "No clamps unpacked".
  Constants& clamps(Words mins = {}, Words maxes = {}) { return add(0x84200000, mins).add(0x84200080, maxes); }
  // Views every recorded write in insertion order and unpacks them against hw.
  UnpackedConstants unpack() const {
    std::vector<WriteView> views;
    for (const auto& w : kernel.constants()) views.push_back(zek_program::view_of(w));
    return unpack_constants(hw, views);
  }
};

TEST(UnpackConstants, Weights) {
  // bf16 words, a quieted NaN, a row of block 2 only.
  auto u = Constants().add(0x80008000 + 0x100, {0x3F80, 0x7FC1}).add(0x80008000, {0x7F81, 0x7FFF0000}).clamps().unpack();
  ASSERT_EQ(u.cores.size(), 1u);
  const auto& blocks = u.cores[0].weight_blocks;
  // Only block 2 (0x8000 above the region start) is written, yet three blocks come back, and the
  // unwritten blocks 0 and 1 are zeros.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].bf16()->block.get(), nd::Array<float>::zeros({2, 2}));
  const auto& b2 = blocks[2].bf16()->block.get();
  // Row 1 lies 0x100 above the block start and holds 0x3F80 = 1.0 and the quiet NaN 0x7FC1, each
  // widened by a 16-bit shift.
  EXPECT_EQ(b(b2.at({1, 0})), 0x3F800000u);
  EXPECT_EQ(b(b2.at({1, 1})), 0x7FC10000u);
  // Row 0's signalling bf16 NaN 0x7F81 reads back quieted to 0x7FC1.
  EXPECT_EQ(b(b2.at({0, 0})), 0x7FC10000u);
  EXPECT_EQ(b(b2.at({0, 1})), 0u);  // the upper half of a bf16 word is dropped

  // E4M3 rows into a block holding only zeros and negative zeros.
  auto e = Constants().add(0x80000000, {0x8000, 0}).add(0x80000000, {0x800038C0, 0x80000000}).clamps().unpack();
  // Both blocks of the pair come from the one FP8 row: 1.0 in the first and -2.0 in the second at
  // {0, 0}, while row 1, never written as FP8, stays 0.
  const auto* pair = e.cores[0].weight_blocks[0].e4m3();
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->first.get().at({0, 0}), 1.0f);
  EXPECT_EQ(pair->second.get().at({0, 0}), -2.0f);
  EXPECT_EQ(pair->first.get().at({1, 1}), 0.0f);

  // Row 1 holds the non-zero bf16 0x3800, so an FP8 write to that block stops. The next case
  // reverses the order, and writing a bf16 row into the FP8 block stops as well.
  EXPECT_STOP(Constants().add(0x80000100, {0x3800, 0}).add(0x80000000, {0x800038C0, 0x80000000}).clamps().unpack(),
              "Overwriting non-zero BF16 block with FP8 data");
  EXPECT_STOP(Constants().add(0x80000000, {0x800038C0, 0x80000000}).add(0x80000100, {0, 0}).clamps().unpack(),
              "Can't write BF16 row into FP8 block");
  EXPECT_STOP(Constants().add(0x80000000, {0x80007F00, 0x80000000}).clamps().unpack(), "unpacking should succeed");
  EXPECT_STOP(Constants().add(0x80000000, {0x80000000, 0}).clamps().unpack(), "bit 31 of a weight row");
  // Address 0x80000004 is 4 into the block, which is not a whole number of rows.
  EXPECT_STOP(Constants().add(0x80000004, {0, 0}).clamps().unpack(),
              "assertion failed: offset.is_multiple_of(WEIGHT_ROW_SIZE_BYTES)");
  // A row of a block-size-2 core takes exactly two words, so three words fail the length check.
  EXPECT_STOP(Constants().add(0x80000000, {0, 0, 0}).clamps().unpack(), "assertion `left == right` failed");
  EXPECT_STOP(Constants().add(0x80000200, {0, 0}).clamps().unpack(), "index out of bounds");  // row 2 of 2
  // Two words from 0x83FFFFFC end past the weights region. A write tagged for accelerator 1 is
  // then skipped before any check, so even its three-word row leaves no weight blocks.
  EXPECT_STOP(Constants().add(0x83FFFFFC, {0, 0}).clamps().unpack(),
              "assertion failed: self.contains_address(last_value_address)");
  // Another accelerator's write is ignored.
  EXPECT_TRUE(Constants().add(0x80000000, {0, 0, 0}, 1).clamps().unpack().cores[0].weight_blocks.empty());
}

TEST(UnpackConstants, AccumulatorsClampsTablesDescriptors) {
  // Block 0 holds a negative zero and a zero; block 1, at 0x100 further on, holds 0.5 and 0.
  auto a = Constants().add(0x84000000, {0x80000000, 0}).add(0x84000100, {b(0.5f), 0}).clamps().unpack();
  ASSERT_EQ(a.cores[0].accum_blocks.size(), 2u);
  EXPECT_TRUE(a.cores[0].accum_blocks[0].is_zeros());  // negative zero counts as zero
  EXPECT_EQ(a.cores[0].accum_blocks[1].to_array(), nd::Array<float>::vector({0.5f, 0.0f}));
  // Writing block 1 before block 0 stops, although the reverse order above succeeds.
  EXPECT_STOP(Constants().add(0x84000100, {0, 0}).add(0x84000000, {0, 0}).clamps().unpack(),
              "accumulator initial values should be stored densely");
  EXPECT_STOP(Constants().add(0x84000010, {0, 0}).clamps().unpack(),
              "assertion failed: offset.is_multiple_of(ACCUM_BLOCK_SIZE_BYTES)");

  // Clamp 0's minimum 0x3DCCCCCD has non-zero low 16 bits and reads with f32_bounds set. Clamp 1's
  // minimum 0x3DCD0000 has a zero low half and reads without it.
  auto c = Constants().clamps({0x3DCCCCCD, 0x3DCD0000, 0xFF800000}, {0x40C00000, 0x40C00000}).unpack();
  ASSERT_EQ(c.cores[0].clamps.size(), 2u);  // the shorter bank decides
  EXPECT_TRUE(c.cores[0].clamps[0].f32_bounds);
  EXPECT_FALSE(c.cores[0].clamps[1].f32_bounds);
  EXPECT_EQ(c.cores[0].clamps[1].min, std::bit_cast<float>(0x3DCD0000u));
  EXPECT_STOP(Constants().unpack(), "No clamps unpacked");
  // A second pair of clamp writes to the same core stops.
  EXPECT_STOP(Constants().clamps().clamps().unpack(), "Overwriting compute core clamp values");

  std::vector<std::uint32_t> lut = {0x3F80, 0x4000};
  // 0xFFFFFFFD read as a signed 32-bit value is exp_offset -3. The table words 0x3F80 and 0x4000
  // are bf16 1.0 and 2.0, and lut_hash is recomputed from them.
  auto t = Constants().add(0x84500000, {0xFFFFFFFD, 0, 0x3F80, 1, 0}).add(0x84510000, lut).clamps().unpack();
  ASSERT_EQ(t.cores[0].paf_configs.size(), 1u);
  const auto& table = t.cores[0].paf_configs[0].get();
  EXPECT_EQ(table.exp_offset, -3);
  EXPECT_EQ(table.below.kind(), hw::paf::PafSaturation::Kind::Const);
  EXPECT_EQ(table.below.value(), 1.0f);
  EXPECT_EQ(table.above.kind(), hw::paf::PafSaturation::Kind::Identity);
  EXPECT_EQ(table.lut, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(table.lut_hash, hw::paf::hash_lut_content(table.lut));
  // A configuration of only two words stops, and so do a configuration at an offset and one with
  // no table entries, each with its own message.
  EXPECT_STOP(Constants().add(0x84500000, {3, 1}).add(0x84510000, lut).clamps().unpack(), "index out of bounds");
  EXPECT_STOP(Constants().add(0x84500020, {0, 1, 0, 1, 0}).clamps().unpack(), "activation table configuration slot");
  EXPECT_STOP(Constants().add(0x84500000, {0, 1, 0, 1, 0}).clamps().unpack(), "activation table configurations and entries");

  // In these writes each word position is a descriptor id. Words whose low 16 bits are zero (0, 0
  // and 0x00050000) give no entry; the others give {high half, low half, 3}, so 0x000A0002 at
  // position 3 becomes {10, 2, 3}.
  auto d = Constants().add(0x84100000, {5, 0, 0, 0x000A0002}).add(0xCC100000, {0x00050000, 7}).clamps().unpack();
  EXPECT_EQ(d.cores[0].tensor_descriptors,
            (TensorDescriptors{{0, {0, 5, 3}}, {3, {10, 2, 3}}}));
  EXPECT_EQ(d.output_core_tensor_descriptors, (TensorDescriptors{{1, {0, 7, 3}}}));
  // A second write to either descriptor table stops, and a write starting one word into the core
  // table fails the length check.
  EXPECT_STOP(Constants().add(0x84100000, {5}).add(0x84100000, {5}).clamps().unpack(),
              "Overwriting compute core tensor descriptors");
  EXPECT_STOP(Constants().add(0xCC100000, {5}).add(0xCC100000, {5}).clamps().unpack(),
              "Overwriting output core tensor descriptors");
  EXPECT_STOP(Constants().add(0x84100004, {5}).clamps().unpack(), "assertion `left == right` failed");

  // Only the input core's table and the clamps: empty cores.
  auto e = Constants().add(0xC4100000, {4}).clamps().unpack();
  // The write to the input core's table at 0xC4100000 fills nothing in the compute or output core
  // results.
  EXPECT_TRUE(e.cores[0].weight_blocks.empty());
  EXPECT_TRUE(e.cores[0].tensor_descriptors.empty());
  EXPECT_TRUE(e.output_core_tensor_descriptors.empty());
}

TEST(UnpackWriteInstrs, SetupAndRanges) {
  // Three identical packed write instructions form the memory that the counts and ranges below
  // index.
  const WriteInstr w = testing::write_from(hw::instr::WriteFrom::Host, 5);
  const auto blocks = pack_blocks(w);
  const Unit unit{blocks[0].as_u32(), blocks[1].as_u32()};
  const std::vector<Unit> units(3, unit);
  const std::pair<std::size_t, std::size_t> ranges[] = {{1, 2}, {3, 0}};
  // The setup count 5 exceeds the 3 units, so setup takes the 3 that exist.
  auto [setup, mains] = unpack_write_instrs(5, {}, units);  // more setup than the RAM holds
  EXPECT_EQ(setup.size(), 3u);
  // Ranges are (start, count). After the one-unit setup, {1, 2} takes units 1 and 2, and {3, 0} is
  // an empty model at the end of the memory.
  auto [s1, m1] = unpack_write_instrs(1, ranges, units);
  EXPECT_EQ(s1, std::vector<WriteInstr>{w});
  EXPECT_EQ(m1, (std::vector<std::vector<WriteInstr>>{{w, w}, {}}));
  const std::pair<std::size_t, std::size_t> beyond[] = {{2, 2}};
  // {2, 2} would need unit 3 of a three-unit memory.
  EXPECT_STOP(unpack_write_instrs(0, beyond, units), "index out of bounds");
  const std::vector<Unit> wide = {Unit{1u << 20, 0}};
  // The first word has bit 20 set, which a 20-bit payload cannot hold.
  EXPECT_STOP(unpack_write_instrs(1, {}, wide), "payload 1048576 doesn't fit in 20 bits");
}

// Packs p and records a test failure if pack_program returns no value.
zek::program::ZekProgram saved(const Program<>& p) {
  auto c = pack_program(p);
  EXPECT_TRUE(c);
  return *c;
}

struct SkipUnpackCheck {
  // Sets SKIP_UNPACK_CHECK for the object's lifetime. The tests below show that even an empty
  // value skips the re-pack comparison, so scope decides which calls skip it.
  explicit SkipUnpackCheck(const char* value) { setenv("SKIP_UNPACK_CHECK", value, 1); }
  ~SkipUnpackCheck() { unsetenv("SKIP_UNPACK_CHECK"); }
};

TEST(UnpackProgram, Checks) {
  // Two cores, block size 64 and one model "m"; each case below mutates a copy of its packed form.
  const Program<> p = io_only(HwConfig::ip_core(2, 64), "m", 100, 70);
  const auto good = saved(p);
  EXPECT_NO_THROW(unpack_program(good));

  // Moving the same hardware record into the quarn_trees field is rejected as the wrong hardware
  // kind.
  auto trees = good;
  *trees.mutable_hardware()->mutable_quarn_trees() = good.hardware().quarn();
  EXPECT_STOP(unpack_program(trees), "Unexpected hardware type: Some(QuarnTrees(QuarnHw { version: 3,");
  EXPECT_STOP(unpack_program(zek::program::ZekProgram()), "Unexpected hardware type: None");
  auto named = good;
  // Any producer name or version stops unpacking, even the empty string.
  named.set_producer_name("x");
  EXPECT_STOP(unpack_program(named), "assertion failed: prog.producer_name.is_none()");
  auto versioned = good;
  versioned.set_producer_version("");
  EXPECT_STOP(unpack_program(versioned), "assertion failed: prog.producer_version.is_none()");
  auto no_json = good;
  no_json.clear_json_config();
  EXPECT_STOP(unpack_program(no_json), "should have a json config");
  auto bad_json = good;
  bad_json.set_json_config("{");
  EXPECT_STOP(unpack_program(bad_json), "JsonParseError");

  // Other whitespace in the metadata: everything reads, the re-pack differs.
  auto spaced = good;
  // A leading space keeps the JSON valid, so reading succeeds but the re-pack differs; with the
  // check skipped, the metadata equals the original's.
  spaced.set_json_config(" " + good.json_config());
  EXPECT_STOP(unpack_program(spaced), "quarn compiler internal error: unpacking incomplete");
  {
    SkipUnpackCheck skip("");
    EXPECT_EQ(unpack_program(spaced).metadata, p.metadata);
  }

  // Transfers: io_type other than 2 reads as an input, a condition outside
  // the enumeration as Always; both then fail the re-pack comparison.
  for (int io_type : {0, 3}) {
    auto c = good;
    c.mutable_kernels(0)->mutable_io_instrs(0)->set_io_type(io_type);
    EXPECT_STOP(unpack_program(c), "quarn compiler internal error: unpacking incomplete");
    // skip is destroyed at the end of each iteration, so the next io_type's first unpack runs the
    // check again.
    SkipUnpackCheck skip("1");
    EXPECT_TRUE(unpack_program(c).model_instructions[0].io_instrs[0].is_input());
  }
  auto cond12 = good;
  cond12.mutable_kernels(0)->mutable_io_instrs(1)->set_condition(12);
  EXPECT_STOP(unpack_program(cond12), "quarn compiler internal error: unpacking incomplete");
  // Condition 1 decodes as FirstOfChunk and stops on a direct equality check against Always,
  // before any re-pack.
  auto cond1 = good;
  cond1.mutable_kernels(0)->mutable_io_instrs(1)->set_condition(1);
  EXPECT_STOP(unpack_program(cond1), "left: \"FirstOfChunk\"\n right: \"Always\"");
  auto internal = good;
  // Visibility 2 decodes as an internal tensor, and only external tensors are accepted here.
  internal.mutable_kernels(0)->mutable_io_instrs(1)->set_tensor_visibility(2);
  EXPECT_STOP(unpack_program(internal), "left: \"InternalTensor\"\n right: \"ExternalTensor\"");
  auto argmax = good;
  // Slice type 1 is ArgMaxIndices, which yields no activation precision.
  argmax.mutable_kernels(0)->mutable_io_instrs(1)->set_slice_type(1);
  EXPECT_STOP(unpack_program(argmax), "PrecisionFromSliceTypeError(ArgMaxIndices)");

  auto no_kernels = good;
  no_kernels.clear_kernels();
  // Skipping stays on to the end of the test, so the two cases below stop while reading, not in
  // the re-pack comparison.
  SkipUnpackCheck skip("");
  EXPECT_STOP(unpack_program(no_kernels), "index out of bounds: the len is 0 but the index is 0");
  // Duplicating kernel 0 leaves one phase rebuilt from the instruction memories against two
  // kernels.
  auto extra_kernel = good;
  *extra_kernel.add_kernels() = good.kernels(0);
  EXPECT_STOP(unpack_program(extra_kernel), "1 model phases rebuilt from the instruction memories but the container has 2 kernels");
}

TEST(UnpackProgram, InitialDataOutsideTheLinkStops) {
  Program<> p = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
  auto c = saved(p);
  auto* w = c.add_instructions();
  // Two words from 0x100000FFC run past the input link's last address.
  w->set_address(0x100000FFCull);
  w->add_data_words(1);
  w->add_data_words(2);
  w->set_accelerator_id(0);
  EXPECT_STOP(unpack_program(c), "assertion failed: self.contains_address(last_value_address)");
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
