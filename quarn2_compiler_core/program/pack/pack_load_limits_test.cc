// Loading hand-made containers whose control programs stream far more
// instructions than any compiled program: each control-program word streams
// 128 instructions, so a container of a few hundred kilobytes can ask for
// millions of decoded instructions. Past MAX_DECODED_INSTRUCTIONS the load
// is refused before anything is decoded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/testing.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/pack_test_programs.h"
#include "quarn2_compiler_core/program/pack/regions.h"
#include "quarn2_compiler_core/program/pack/riscv_layout.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "quarn2_compiler_core/program/pack/unpack_instrs.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::pack {
namespace {

constexpr std::size_t RAM_INSTRS = 128;

// A saved program whose compute core 0 has RAM_INSTRS distinct instructions,
// with core 0's control program replaced by one that streams the whole RAM
// `repeats` times per inference (`words` control words for repeats = words).
zek::program::ZekProgram streaming_container(std::size_t repeats) {
  auto hw = hw::config::HwConfig::ip_core(2, 16);
  hw.program_size = 65536;
  Program<> p = io_only(hw, "hostile", 40, 20);
  for (std::size_t k = 0; k < RAM_INSTRS; ++k) p.model_instructions[0].core_instrs[0].push_back(testing::mxv(k));
  auto c = pack_program(p);
  EXPECT_TRUE(c);

  compress::CompressedProgramPhase setup, main;
  main.sequence.assign(repeats, compress::Range{0, RAM_INSTRS});
  auto control = riscv::new_setup_and_loop(hw.program_size, setup, main);
  EXPECT_TRUE(control);
  const auto words = control->pack();
  const auto region = regions::core_control(0).program(hw.program_size);
  bool replaced = false;
  for (auto& w : *c->mutable_kernels(0)->mutable_instructions()) {
    if (!region.contains_at_start_of_region(0, w)) continue;
    w.clear_data_words();
    for (std::uint32_t x : words) w.add_data_words(x);
    replaced = true;
  }
  EXPECT_TRUE(replaced);
  return *c;
}

TEST(LoadLimits, ContainerStreamingMillionsOfInstructionsIsRefused) {
  // 65000 words of 128 instructions: 8.3 million instructions on one core
  // from a container of about a quarter of a megabyte.
  const auto c = streaming_container(65000);
  EXPECT_LT(zek_program::encode_to_vec(c).size(), std::size_t{400'000});
  for (bool skip_check : {false, true}) {
    if (skip_check) setenv("SKIP_UNPACK_CHECK", "", 1);
    EXPECT_STOP(unpack_program(c),
                "program refused: core 0 decodes to 8320000 instructions, which takes the program beyond the "
                "2097152 instructions a program may hold");
    unsetenv("SKIP_UNPACK_CHECK");
  }
}

TEST(LoadLimits, ContainerBelowTheLimitLoads) {
  // 100 words: 12800 instructions, streamed in order from the RAM. The
  // re-pack check refuses a control program the compiler would not write,
  // so it is skipped here.
  setenv("SKIP_UNPACK_CHECK", "", 1);
  const Program<> p = unpack_program(streaming_container(100));
  unsetenv("SKIP_UNPACK_CHECK");
  const auto& stream = p.model_instructions.at(0).core_instrs.at(0);
  ASSERT_EQ(stream.size(), 100 * RAM_INSTRS);
  for (std::size_t k = 0; k < stream.size(); ++k)
    ASSERT_EQ(stream[k].compute_op, testing::mxv(k % RAM_INSTRS).compute_op) << k;
  EXPECT_EQ(stream[5].input.tensor()->tag, hw::instr::tag::Tag::absent(stream[5].len));
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
