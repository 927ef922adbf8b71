/*
 * Checks the program built by io_only: a single block each way, padding and dropped input blocks
 * across several blocks, the splitting of long zero output by max_read_size, and the refusal of
 * zero value counts. Every test builds its configuration through one helper, which takes the block
 * size and passes 2 as the other argument to ip_core.
 */
#include "quarn2_compiler_core/program/io_only.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quarn2_compiler_core::program {
namespace {

using hw::instr::Location;
using hw::instr::ReadMode;
using precision::ActivationPrecision;

// The padded lengths in the tests assume the default block size of 64.
hw::config::HwConfig config(std::size_t block_size = 64) { return hw::config::HwConfig::ip_core(2, block_size); }

TEST(IoOnly, OneBlockEachWay) {
  const auto p = io_only(config(), "m", 1, 1);
  ASSERT_EQ(p.model_instructions.size(), 1u);
  const auto& ph = p.model_instructions[0];
  // One value is padded to a single 64-value block in each direction.
  EXPECT_EQ(ph.io_instrs, (std::vector{IOInstruction::Input(IOSlice{0, 0, 1, 64, ActivationPrecision::Bf16}),
                                       IOInstruction::Output(IOSlice{0, 0, 1, 64, ActivationPrecision::Bf16})}));
  ASSERT_EQ(ph.input_instrs.size(), 1u);
  // With one block there is no discard read, so the only input instruction forwards to Host.
  EXPECT_EQ(ph.input_instrs[0].destinations, std::vector{Location::Host});
  EXPECT_EQ(ph.input_instrs[0].read.tensor()->read_mode, ReadMode(ReadMode::Advancing{1}));
  ASSERT_EQ(ph.output_write_instrs.size(), 1u);
  EXPECT_TRUE(ph.output_write_instrs[0].write_tensor);
  EXPECT_EQ(ph.output_write_instrs[0].from, hw::instr::WriteFrom::Host);
  ASSERT_EQ(ph.output_instrs.size(), 1u);
  EXPECT_TRUE(ph.output_instrs[0].to_host && ph.output_instrs[0].last);
  // No compute core gets any instruction.
  for (const auto& list : ph.core_instrs) EXPECT_TRUE(list.empty());
  EXPECT_EQ(p.setup.input_instrs, std::vector{hw::instr::InputInstr<hw::instr::TensorIndex>::new_setup_done()});
  EXPECT_EQ(p.output_core_tensor_descriptors.at(0), (hw::core::TensorDescriptor{0, 1, 1}));
  ASSERT_EQ(p.metadata.models_metadata.size(), 1u);
  EXPECT_EQ(p.metadata.models_metadata[0].name, "m");
  EXPECT_EQ(p.metadata.models_metadata[0].inputs_metadata[0].shape, std::vector<std::uint64_t>{1});
  EXPECT_TRUE(p.metadata.models_metadata[0].model_type.is_compute());
}

// 130 inputs: three blocks, two of them read and dropped first; 65 outputs:
// the tensor read, then one block of zeros that ends the output.
TEST(IoOnly, SeveralBlocks) {
  const auto p = io_only(config(), std::nullopt, 130, 65);
  const auto& ph = p.model_instructions[0];
  // 130 values need 3 blocks of 64, giving a padded length of 192.
  EXPECT_EQ(ph.io_instrs[0].slice, (IOSlice{0, 0, 130, 192, ActivationPrecision::Bf16}));
  ASSERT_EQ(ph.input_instrs.size(), 2u);
  // Two of the three blocks are dropped, and both fit in a single read piece.
  EXPECT_EQ(ph.input_instrs[0].len, 2u);
  EXPECT_TRUE(ph.input_instrs[0].destinations.empty());
  EXPECT_EQ(ph.input_instrs[1].destinations, std::vector{Location::Host});
  ASSERT_EQ(ph.output_instrs.size(), 2u);
  // The tensor read does not end the output because a zero block follows.
  EXPECT_FALSE(ph.output_instrs[0].last);
  EXPECT_TRUE(ph.output_instrs[1].read.is_zeros() && ph.output_instrs[1].last && ph.output_instrs[1].to_host);
  // Passing std::nullopt as the name leaves the model name empty.
  EXPECT_FALSE(p.metadata.models_metadata[0].name);
}

// More zero output blocks than one read may cover: pieces of max_read_size
// (16), only the last one ending the output.
TEST(IoOnly, LongOutputIsCut) {
  // 1280 values at block size 32 give 40 output blocks: one read from the tensor and 39 zero
  // blocks.
  const auto p = io_only(config(32), std::nullopt, 1, 32 * 40);
  const auto& out = p.model_instructions[0].output_instrs;
  ASSERT_EQ(out.size(), 4u);  // the tensor read, then 16 + 16 + 7 zero blocks
  EXPECT_EQ(out[1].len, 16u);
  // 39 zero blocks minus two full pieces of 16 leave 7.
  EXPECT_EQ(out[3].len, 7u);
  EXPECT_FALSE(out[2].last);
  EXPECT_TRUE(out[3].last && out[2].to_host);
}

TEST(IoOnly, RefusesNoValues) {
  // The expected messages are the ones io_only passes to base::check.
  EXPECT_STOP(io_only(config(), std::nullopt, 0, 1), "assertion failed: in_values > 0");
  EXPECT_STOP(io_only(config(), std::nullopt, 1, 0), "assertion failed: out_values > 0");
}

}  // namespace
}  // namespace quarn2_compiler_core::program
