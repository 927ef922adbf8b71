// Programs pack, save, load and pack again to the very same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/pack_test_programs.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "quarn2_compiler_core/program/strip_io_only.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::pack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Saves, loads (with the re-pack check) and saves again; the two byte
// strings must be equal. Returns the loaded program.
Program<> round_trip(const Program<>& program, Bytes* saved = nullptr) {
  auto container = pack_program(program);
  EXPECT_TRUE(container) << (container ? "" : container.error().display());
  if (!container) return program;
  const Bytes bytes = zek_program::encode_to_vec(*container);
  auto decoded = zek_program::from_bytes_simple(bytes);
  EXPECT_TRUE(decoded);
  Program<> loaded = unpack_program(*decoded);
  auto again = pack_program(loaded);
  EXPECT_TRUE(again);
  EXPECT_EQ(zek_program::encode_to_vec(*again), bytes);
  if (saved) *saved = bytes;
  return loaded;
}

TEST(RoundTrip, IoOnlyPrograms) {
  struct Case {
    std::size_t cores, block_size, in, out;
    std::optional<std::string> name;
  };
  const Case cases[] = {{1, 64, 1, 1, "io"}, {2, 64, 130, 65, std::nullopt}, {4, 32, 5000, 3000, "big"},
                        {0, 16, 17, 1, std::nullopt}};
  for (const auto& c : cases) {
    const auto hw = hw::config::HwConfig::ip_core(c.cores, c.block_size);
    const Program<> p = io_only(hw, c.name, c.in, c.out);
    const Program<> loaded = round_trip(p);
    // What the container carries comes back as it was.
    EXPECT_EQ(loaded.metadata, p.metadata);
    EXPECT_EQ(loaded.model_instructions.size(), 1u);
    EXPECT_EQ(loaded.model_instructions[0].io_instrs, p.model_instructions[0].io_instrs);
    EXPECT_EQ(loaded.model_instructions[0].output_write_instrs, p.model_instructions[0].output_write_instrs);
    EXPECT_EQ(loaded.model_instructions[0].input_instrs.size(), p.model_instructions[0].input_instrs.size());
    EXPECT_EQ(loaded.setup.input_instrs, p.setup.input_instrs);
  }
}

TEST(RoundTrip, HandBuiltProgram) {
  const Program<> p = testing::rich_program();
  Bytes bytes;
  const Program<> loaded = round_trip(p, &bytes);
  EXPECT_EQ(loaded.model_instructions.size(), 2u);
  // Instructions come back except for tags and destination order.
  EXPECT_EQ(loaded.model_instructions[1].core_instrs[0].size(), 40u);
  EXPECT_EQ(loaded.model_instructions[1].core_instrs[0][7], p.model_instructions[1].core_instrs[0][7]);
  EXPECT_EQ(loaded.model_instructions[0].write_instrs, p.model_instructions[0].write_instrs);
  EXPECT_EQ(loaded.setup.write_instrs, p.setup.write_instrs);
  EXPECT_EQ(loaded.cores[1].tensor_descriptors, p.cores[1].tensor_descriptors);
  EXPECT_EQ(loaded.cores[0].weight_blocks.size(), 2u);
  EXPECT_EQ(loaded.cores[0].weight_blocks[0], p.cores[0].weight_blocks[0]);  // quarter steps are bf16 numbers
  EXPECT_EQ(loaded.cores[0].accum_blocks, p.cores[0].accum_blocks);
  EXPECT_EQ(loaded.cores[0].clamps, p.cores[0].clamps);
  // An odd count of initial data comes back with one more (zero) element.
  EXPECT_EQ(loaded.initial_data.size(), 1502u);
  EXPECT_EQ(loaded.initial_data.back(), InitialDataMemoryElem::Word(0));

  // The same bytes through a file.
  const std::string path = ::testing::TempDir() + "/pack_roundtrip.quarn";
  auto container = zek_program::from_bytes_simple(bytes);
  ASSERT_TRUE(container);
  ASSERT_TRUE(zek_program::write_to_path(*container, path));
  auto read = zek_program::read_from_path(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(zek_program::encode_to_vec(*pack_program(unpack_program(*read))), bytes);
  std::remove(path.c_str());
}

TEST(RoundTrip, StrippedProgram) {
  const Program<> stripped = strip_to_io_only(testing::rich_program());
  const Program<> loaded = round_trip(stripped);
  EXPECT_EQ(loaded.model_instructions.size(), 2u);
  EXPECT_EQ(loaded.model_instructions[1].output_write_instrs, stripped.model_instructions[1].output_write_instrs);
}

TEST(RoundTrip, CompressedComputeStreams) {
  // A core whose instructions only fit its RAM compressed.
  auto hw = hw::config::HwConfig::ip_core(1, 16);
  hw.core_instrs_size = 64;
  Program<> p = io_only(hw, std::nullopt, 16, 16);
  for (std::size_t k = 0; k < 1000; ++k) p.model_instructions[0].core_instrs[0].push_back(testing::mxv(k % 10));
  Bytes bytes;
  const Program<> loaded = round_trip(p, &bytes);
  EXPECT_EQ(loaded.model_instructions[0].core_instrs[0].size(), 1000u);
  EXPECT_EQ(loaded.model_instructions[0].core_instrs[0][999], p.model_instructions[0].core_instrs[0][999]);
}

// The raw protobuf view of a saved program, as protoc prints it.
TEST(RoundTrip, RawDecodeShowsHardwareAndKernels) {
  const std::string protoc = PROTOC_PATH;
  if (std::system((protoc + " --version > /dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "no protoc";
  const auto hw = hw::config::HwConfig::ip_core(2, 64);
  auto container = pack_program(io_only(hw, "raw", 100, 10));
  ASSERT_TRUE(container);
  const std::string in = ::testing::TempDir() + "/raw_decode.quarn";
  const std::string out = ::testing::TempDir() + "/raw_decode.txt";
  ASSERT_TRUE(zek_program::write_to_path(*container, in));
  ASSERT_EQ(std::system((protoc + " --decode_raw < " + in + " > " + out).c_str()), 0);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  const std::string s = text.str();
  // Hardware: version 3, one adapter each way, row parallelism 64, 64 bus
  // bytes, 2 cores, extended base 0x40000, page select 0x1000, 16 page bits.
  const std::string hardware =
      "1 {\n  5 {\n    1: 3\n    2 {\n      1: 0\n      2 {\n        1: 0\n        2: 65536\n        3: 2\n        "
      "4: 0\n      }\n      3 {\n        1: 0\n        2: 8\n        3: 1\n        4: 0\n      }\n    }\n    3 {\n"
      "      1: 0\n      2 {\n        1: 0\n        2: 65536\n        3: 2\n        4: 0\n      }\n      3 {\n"
      "        1: 8\n        2: 16\n        3: 1\n        4: 0\n      }\n    }\n    4: 64\n    9: 64\n    10: 2\n"
      "    11: 262144\n    12: 4096\n    13: 16\n  }\n}\n";
  EXPECT_EQ(s.substr(0, hardware.size()), hardware);
  EXPECT_NE(s.find("\n2 {\n  1: \"model_0\"\n"), std::string::npos);
  EXPECT_NE(s.find("\n  7: 1\n}\n"), std::string::npos);  // min_num_timesteps
  // The first program-wide write enables core 0's controller at 0x843C0000.
  EXPECT_NE(s.find("\n3 {\n  1: 2218524672\n  2: 1\n  3: 0\n}\n"), std::string::npos);
  std::remove(in.c_str());
  std::remove(out.c_str());
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
