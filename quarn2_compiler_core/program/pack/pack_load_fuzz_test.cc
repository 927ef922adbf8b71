// Loading damaged saved programs: every truncation and bit flip of a saved
// program either loads or fails with a decode error or a stop; nothing
// crashes. Run under AddressSanitizer by scripts/fuzz-asan.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "base/stop.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/pack_test_programs.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::program::pack {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A small program with constants and instructions in every unit.
Bytes small_saved_program() {
  auto hw = hw::config::HwConfig::ip_core(2, 16);
  Program<> p = io_only(hw, "fuzz", 40, 20);
  p.cores[0].weight_blocks.push_back(hw::core::WeightBlockType<float>::E4M3{
      hw::core::WeightBlock<float>(testing::block(16, 0.5f)), hw::core::WeightBlock<float>(testing::block(16, 1.0f))});
  p.cores[1].accum_blocks.push_back(hw::core::AccumBlock::Values(nd::Array<float>::full({16}, 2.0f)));
  p.cores[1].clamps.push_back(hw::core::ClampConfig{-1.0f, 1.0f, false});
  p.cores[1].paf_configs.push_back(hw::paf::PafConfigEntry::owned(hw::paf::PafConfig::with_lut(
      hw::paf::PafSaturation::Identity(), hw::paf::PafSaturation::Const(1.0f), std::vector<float>(8, 0.5f), 2)));
  p.cores[1].tensor_descriptors[2] = {0, 4, 3};
  for (std::size_t k = 0; k < 6; ++k) p.model_instructions[0].core_instrs[0].push_back(testing::mxv(k % 3));
  p.model_instructions[0].core_instrs[1].push_back(testing::pointwise(hw::instr::PointwiseOp::Paf(0)));
  p.model_instructions[0].write_instrs[1].push_back(testing::write_from(hw::instr::WriteFrom::compute(0), 2));
  p.initial_data.assign(32, InitialDataMemoryElem::Word(3));
  auto c = pack_program(p);
  EXPECT_TRUE(c);
  return zek_program::encode_to_vec(*c);
}

// Decodes and loads; a failure must be a decode error or a stop.
void load_any(const Bytes& bytes) {
  auto decoded = zek_program::from_bytes_simple(bytes);
  if (!decoded) return;
  try {
    unpack_program(*decoded);
  } catch (const base::Stop&) {
  }
}

class LoadFuzz : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) setenv("SKIP_UNPACK_CHECK", "", 1);
  }
  void TearDown() override { unsetenv("SKIP_UNPACK_CHECK"); }
};

TEST_P(LoadFuzz, TruncationsAndBitFlips) {
  const Bytes bytes = small_saved_program();
  {
    auto decoded = zek_program::from_bytes_simple(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_NO_THROW(unpack_program(*decoded));
  }
  for (std::size_t n = 0; n < bytes.size(); n += 7) load_any(Bytes(bytes.begin(), bytes.begin() + n));
  // One bit per byte, the bit position turning with the byte, and the whole
  // byte inverted.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    for (std::uint8_t mask : {static_cast<std::uint8_t>(1u << (i % 8)), std::uint8_t{0xFF}}) {
      Bytes flipped = bytes;
      flipped[i] ^= mask;
      load_any(flipped);
    }
}

TEST_P(LoadFuzz, RandomWordDamage) {
  // Damage inside the memory image: random words of random writes replaced,
  // decoded containers re-encoded so that the wire form stays valid.
  const Bytes bytes = small_saved_program();
  const auto good = *zek_program::from_bytes_simple(bytes);
  std::mt19937_64 rng(7);
  for (int round = 0; round < 3000; ++round) {
    auto c = good;
    auto* kernel = c.mutable_kernels(0);
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      auto* list = rng() % 2 ? kernel->mutable_instructions() : kernel->mutable_constants();
      auto* w = list->Mutable(static_cast<int>(rng() % static_cast<std::uint64_t>(list->size())));
      switch (rng() % 4) {
        case 0:
          if (w->data_words_size() > 0)
            w->set_data_words(static_cast<int>(rng() % static_cast<std::uint64_t>(w->data_words_size())),
                              static_cast<std::uint32_t>(rng()));
          break;
        case 1: w->add_data_words(static_cast<std::uint32_t>(rng())); break;
        case 2: w->set_address(w->address() + 4 * (rng() % 8) - 16); break;
        default: w->clear_data_words(); break;
      }
    }
    load_any(zek_program::encode_to_vec(c));
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRepackCheck, LoadFuzz, ::testing::Bool());

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
