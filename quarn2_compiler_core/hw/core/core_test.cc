/*
 * Tests the block types of a compute core and how a Core copies. AccumBlock splits a flat array
 * into zero-padded blocks, flattens them back and adds them, and any all-zero result is held as
 * Zeros. WeightBlock handles share their values until make_mut: a block that another handle still
 * sees is copied out, and a block with a single holder is changed in place. Blocks cut from one
 * shared buffer, or from a region owned by a shared_ptr, read only their own slice and keep the
 * memory alive until the last handle goes.
 */
#include "quarn2_compiler_core/hw/core/core.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>

#include "base/testing.h"

namespace quarn2_compiler_core::hw::core {
namespace {

// Quiet NaN, used to show that a block holding it is not treated as zero.
const float nan = std::numeric_limits<float>::quiet_NaN();

nd::Array<float> arr(std::vector<float> v) { return nd::Array<float>::vector(std::move(v)); }

// Debug strings of all blocks, in order, so that a whole split can be compared with one EXPECT_EQ.
std::vector<std::string> debug_of(const nd::Array<AccumBlock>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks.data()) out.push_back(b.debug());
  return out;
}

TEST(AccumBlock, SplitAndPad) {
  const struct {
    std::vector<float> values;
    std::size_t block_size;
    std::vector<std::string> expected;
  } cases[] = {
      {{1, 2, 3}, 2,
       {"Values(Array(shape=[2], data=[1.0, 2.0]))", "Values(Array(shape=[2], data=[3.0, 0.0]))"}},
      {{0, -0.0f, 0, 0}, 2, {"Zeros(2)", "Zeros(2)"}},
      {{0, 0, 0}, 4, {"Zeros(4)"}},
      {{0, nan}, 2, {"Values(Array(shape=[2], data=[0.0, NaN]))"}},
      {{}, 3, {}},
  };
  // Three values in blocks of 2 give two blocks, the last padded with a zero. Blocks of only
  // zeros, -0.0 included, come out as Zeros(n). A NaN keeps its block as Values. An empty array
  // gives no blocks.
  for (const auto& c : cases) EXPECT_EQ(debug_of(AccumBlock::split_and_pad(arr(c.values), c.block_size)), c.expected);
  EXPECT_STOP(AccumBlock::split_and_pad(arr({1}), 0), "attempt to divide by zero");
}

TEST(AccumBlock, FlattenAndAdd) {
  auto blocks = AccumBlock::split_and_pad(arr({1, 0, 0, 0, 5}), 2);
  // Five values in blocks of 2 give three blocks; flatten keeps the padding, so the result has six
  // values ending in 0.
  EXPECT_EQ(AccumBlock::flatten(blocks), arr({1, 0, 0, 0, 5, 0}));

  const struct {
    AccumBlock x, y;
    std::string expected;
  } cases[] = {
      {AccumBlock::Values(arr({1, -1})), AccumBlock::Values(arr({-1, 1})), "Zeros(2)"},
      {AccumBlock::Zeros(4), AccumBlock::Zeros(4), "Zeros(4)"},
      {AccumBlock::Values(arr({1, 2})), AccumBlock::Zeros(2), "Values(Array(shape=[2], data=[1.0, 2.0]))"},
      {AccumBlock::Values(arr({1, 2})), AccumBlock::Values(arr({0.5f})), "Values(Array(shape=[2], data=[1.5, 2.5]))"},
  };
  // A sum that is zero everywhere becomes Zeros, and Zeros plus Values keeps the values. A
  // one-element right operand is broadcast: [1, 2] + [0.5] = [1.5, 2.5].
  for (const auto& c : cases) EXPECT_EQ((c.x + c.y).debug(), c.expected);
  EXPECT_STOP(AccumBlock::Zeros(3) + AccumBlock::Zeros(2), "cannot broadcast");
  // With the one-element block on the left and a two-element block on the right, the test expects
  // this stop rather than a broadcast.
  EXPECT_STOP(AccumBlock::Values(arr({1})) + AccumBlock::Values(arr({1, 2})),
              "one block + one block should only produce one block");
}

TEST(WeightBlock, CopiesShareUntilChanged) {
  WeightBlock<float> a(nd::Array<float>({2, 2}, {1, 2, 3, 4}));
  // Copy construction shares the values; only make_mut separates the two handles.
  WeightBlock<float> b = a;
  EXPECT_TRUE(a.shares_with(b));
  // b is shared with a, so make_mut copies before the write, and a still reads 1.
  b.make_mut().data_mut()[0] = 9;
  EXPECT_FALSE(a.shares_with(b));
  EXPECT_EQ(a.get().data()[0], 1);
  EXPECT_EQ(b.get().data()[0], 9);
  // A block nobody else holds is changed in place.
  const float* before = b.get().data().data();
  // b now holds its copy alone, so the write lands in the same storage.
  b.make_mut().data_mut()[1] = 8;
  EXPECT_EQ(b.get().data().data(), before);
  EXPECT_EQ(b.rows(), 2u);
  EXPECT_EQ(b.cols(), 2u);
}

TEST(WeightBlock, BlocksOfOneBufferReadAndChangeTheirOwnValues) {
  // Three 2 x 3 blocks over one buffer holding 0, 1, ..., 17.
  std::vector<WeightBlock<float>> blocks = WeightBlock<float>::shared_buffer({2, 3}, 3, [](std::span<float> all) {
    // The callback sees the whole buffer: 3 blocks of 2 x 3 make 18 values.
    ASSERT_EQ(all.size(), 18u);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = float(i);
  });
  ASSERT_EQ(blocks.size(), 3u);
  // Expected values of block k: row-major within a block and blocks back to back, so block 1 at
  // (1, 2) is 6 + 3 + 2 = 11.
  auto values_of = [](std::size_t k) {
    return nd::Array<float>::from_fn({2, 3}, [&](const nd::Index& i) { return float(6 * k + 3 * i[0] + i[1]); });
  };
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(blocks[k].get(), values_of(k)) << k;
    EXPECT_EQ(blocks[k].shape(), (nd::Shape{2, 3}));
    EXPECT_EQ(blocks[k].rows(), 2u);
    EXPECT_EQ(blocks[k].cols(), 3u);
    EXPECT_EQ(blocks[k].get().at({1, 2}), float(6 * k + 5));
  }
  // Row 2 is outside a 2 x 3 block, even though the buffer goes on into block 1 there.
  EXPECT_STOP(blocks[0].get().at({2, 0}), "out of bounds");
  // Blocks of one buffer are distinct blocks; equal values compare equal
  // wherever they are held.
  EXPECT_FALSE(blocks[0].shares_with(blocks[1]));
  // Equality compares contents, not where the values live, so these blocks differ only because
  // their values differ.
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_EQ(blocks[1], WeightBlock<float>(values_of(1)));
  EXPECT_EQ(blocks[1].debug(), WeightBlock<float>(values_of(1)).debug());

  // Changing one block copies it out of the buffer: the others, and a
  // copy taken before, keep their values.
  const WeightBlock<float> kept = blocks[1];
  EXPECT_TRUE(kept.shares_with(blocks[1]));
  // kept shares this block, so make_mut gives blocks[1] its own copy and leaves the buffer
  // untouched.
  blocks[1].make_mut().data_mut()[0] = -1.0f;
  EXPECT_FALSE(kept.shares_with(blocks[1]));
  EXPECT_EQ(kept.get(), values_of(1));
  EXPECT_EQ(blocks[0].get(), values_of(0));
  EXPECT_EQ(blocks[2].get(), values_of(2));
  EXPECT_EQ(blocks[1].get().data()[0], -1.0f);
  // Element 1 keeps 6 * 1 + 1 = 7, because the copy made by make_mut starts from the block's own
  // values.
  EXPECT_EQ(blocks[1].get().data()[1], 7.0f);
  // Assigning a handle over another, or over itself, keeps what each holds.
  WeightBlock<float> assigned(values_of(0));
  assigned = kept;
  EXPECT_TRUE(assigned.shares_with(kept));
  const WeightBlock<float>& alias = assigned;
  // Self-assignment through a reference must leave the held block in place.
  assigned = alias;
  EXPECT_EQ(assigned.get(), values_of(1));

  // The last handle of a buffer changes it in place.
  WeightBlock<float> last = WeightBlock<float>::shared_buffer({2, 3}, 2, [&](std::span<float> all) {
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = float(i + 6);
  })[1];
  // The vector returned by shared_buffer is a temporary, so last is the only handle of its block.
  // Filled from 6, block 1 holds 12 to 17, the same values as values_of(2).
  EXPECT_EQ(last.get(), values_of(2));
  const float* before = last.get().data().data();
  last.make_mut().data_mut()[5] = 0.5f;
  EXPECT_EQ(last.get().data().data(), before);
  EXPECT_EQ(last.get().at({1, 2}), 0.5f);
}

TEST(WeightBlock, BlocksInsideARegionKeepItUntilTheLastOneGoes) {
  // A region of 2 x (2 x 2) blocks, made as two buffers of two blocks each.
  bool freed = false;
  // The deleter records when the region is freed, so the test can see which reset releases it.
  std::shared_ptr<float[]> region(new float[16], [&](float* p) {
    freed = true;
    delete[] p;
  });
  auto fill_from = [](float first) {
    return [first](std::span<float> all) {
      ASSERT_EQ(all.size(), 8u);
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = first + float(i);
    };
  };
  // Each buffer takes 8 floats, low at the start of the region and high at offset 8, and each is
  // cut into two 2 x 2 blocks.
  std::vector<WeightBlock<float>> low = WeightBlock<float>::shared_buffer_in(region, region.get(), {2, 2}, 2, fill_from(0));
  std::vector<WeightBlock<float>> high =
      WeightBlock<float>::shared_buffer_in(region, region.get() + 8, {2, 2}, 2, fill_from(100));
  const float* start = region.get();
  // Dropping the test's own pointer leaves the blocks as the region's only owners.
  region.reset();
  auto block_from = [](float first) { return nd::Array<float>({2, 2}, {first, first + 1, first + 2, first + 3}); };
  EXPECT_EQ(low[1].get(), block_from(4));
  EXPECT_EQ(high[0].get(), block_from(100));
  // high[1] is the second block of the buffer at offset 8, so its data starts at 8 + 4 = 12.
  EXPECT_EQ(high[1].get().data().data(), start + 12);
  // Changing a block shared with its buffer's other block copies it out.
  high[0].make_mut().data_mut()[0] = -1.0f;
  // high[1] shares its buffer with high[0], so the write to high[0] goes to a copy and high[1]
  // still reads 104 to 107.
  EXPECT_EQ(high[1].get(), block_from(104));
  EXPECT_EQ(high[0].get().at({0, 1}), 101.0f);
  // The region lives while any block of either buffer does.
  low.clear();
  // A copy of one block is enough to keep the region alive after both vectors are cleared.
  std::optional<WeightBlock<float>> last = high[1];
  high.clear();
  EXPECT_FALSE(freed);
  EXPECT_EQ(last->get(), block_from(104));
  last.reset();
  EXPECT_TRUE(freed);
}

TEST(Core, CopySharesWeightsAndBorrowedTables) {
  // Static, so a borrowed entry can point at it for the whole test.
  static const paf::PafConfig standard =
      paf::PafConfig::with_lut(paf::PafSaturation::Identity(), paf::PafSaturation::Identity(), {0.0f}, 4);
  Core<std::size_t> c;
  c.tensor_descriptors[3] = TensorDescriptor{10, 4, 1};
  c.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::zeros({2, 2}))});
  c.accum_blocks.push_back(AccumBlock::Zeros(2));
  c.clamps.push_back(ClampConfig{-1.0f, 1.0f, false});
  c.paf_configs.push_back(paf::PafConfigEntry::borrowed(standard));

  Core<std::size_t> copy = c;
  EXPECT_TRUE(copy.weight_blocks[0].bf16()->block.shares_with(c.weight_blocks[0].bf16()->block));
  // The borrowed entry of the copy still refers to the static object itself.
  EXPECT_EQ(&copy.paf_configs[0].get(), &standard);
  EXPECT_EQ(copy.tensor_descriptors.at(3), (TensorDescriptor{10, 4, 1}));
  EXPECT_EQ(copy.tensor_descriptors.at(3).debug(), "TensorDescriptor { start: 10, size: 4, kind: 1 }");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::core
