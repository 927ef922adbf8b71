/*
 * Tests the VM limit checks with tables of configurations, each case naming either acceptance or
 * the start of the expected refusal. The first table walks block sizes across modes and fabrics,
 * through check_block_size and then check_vm_config. The second changes one size field at a time
 * through member pointers and compares check_vm_config with check_compile_config. Both tables
 * require that a refusal from the narrower check reappears unchanged from the wider one.
 */
#include "quarn2_compiler_core/hw/vm/vm_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn2_compiler_core::hw::vm {
namespace {

using config::Fabric;

TEST(VmLimits, BlockSizesByModeAndFabric) {
  constexpr VmMode N = VmMode::NoCompute, S = VmMode::SinglePrecision, B = VmMode::BitAccurate;
  const struct {
    std::size_t block_size;
    Fabric fabric;
    VmMode mode;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {32, Fabric::Agilex, B, ""},
      {64, Fabric::Agilex, B, ""},
      {16, Fabric::Agilex, B, ""},
      {1, Fabric::Agilex, S, ""},
      {3, Fabric::Agilex, N, ""},
      {12, Fabric::Agilex, S, ""},
      {0, Fabric::Agilex, N, "block_size must be at least 1"},
      {65, Fabric::Agilex, N, "block_size 65 exceeds 64, the most values a VM block holds"},
      {128, Fabric::Versal, S, "block_size 128 exceeds 64"},
      {1u << 20, Fabric::Agilex, B, "block_size 1048576 exceeds 64"},
      {48, Fabric::Agilex, N, "block_size 48 is not a power of two"},
      {24, Fabric::Versal, B, "block_size 24 is not a power of two"},
      {8, Fabric::Agilex, S, ""},
      {8, Fabric::Agilex, B, "block_size 8 is not a multiple of 16, the dot-product width of the bit-accurate Agilex VM"},
      {8, Fabric::Versal, B, ""},
      {4, Fabric::Versal, B, "block_size 4 is not a multiple of 8, the dot-product width of the bit-accurate Versal VM"},
      {4, Fabric::Ultrascale, B, ""},
      {6, Fabric::Ultrascale, B, "block_size 6 is not a power of two, which the bit-accurate Ultrascale adder tree"},
      {6, Fabric::Ultrascale, S, ""},
  };
  for (const auto& c : cases) {
    // Tags each failure with the case's block size, fabric and mode number, since every case
    // shares one set of assertions.
    SCOPED_TRACE(::testing::Message() << c.block_size << " " << config::name(c.fabric) << " "
                                      << static_cast<int>(c.mode));
    config::HwConfig hw = config::HwConfig::ip_core(1, c.block_size);
    hw.fabric = c.fabric;
    const auto got = check_block_size(hw, c.mode);
    if (c.refusal.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      // An accepted block size must also let the whole VM check pass with the configuration's
      // other sizes.
      EXPECT_TRUE(check_vm_config(hw, c.mode).has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // rfind at position 0 returns 0 only when the message starts with the expected text, so table
    // entries can stop short of the full message.
    EXPECT_EQ(got.error().message().rfind(c.refusal, 0), 0u) << got.error().message();
    // Building a VM asks the same.
    const auto built = check_vm_config(hw, c.mode);
    ASSERT_FALSE(built.has_value());
    // check_vm_config runs the core-count check first, which passes with the configuration built
    // here, and then returns check_block_size's error unchanged.
    EXPECT_EQ(built.error().message(), got.error().message());
  }
}

TEST(VmLimits, SizesAVmOrACompileCannotUse) {
  using Field = std::size_t config::HwConfig::*;
  const struct {
    Field field;
    std::size_t value;
    std::string vm_refusal;       // empty: a VM is built
    std::string compile_refusal;  // empty: a compile starts
  } cases[] = {
      {&config::HwConfig::tensor_ram_depth, 1, "", ""},
      {&config::HwConfig::tensor_ram_depth, 65535, "", ""},
      {&config::HwConfig::tensor_ram_depth, 0, "tensor_ram_depth 0 leaves the input core's tensor 0 without rows", ""},
      {&config::HwConfig::tensor_ram_depth, 65536, "tensor_ram_depth 65536 exceeds 65535, the most rows a VM tensor counts",
       ""},
      {&config::HwConfig::tensor_ram_depth, 65537, "tensor_ram_depth 65537 exceeds 65535", ""},
      {&config::HwConfig::io_size, 0, "", "io_size must be at least 1"},
      {&config::HwConfig::max_read_size, 0, "", "max_read_size must be at least 1"},
      {&config::HwConfig::clamp_store_depth, 0, "", "clamp_store_depth must be at least 1"},
      {&config::HwConfig::clamp_store_depth, 1, "", ""},
      {&config::HwConfig::num_cores, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " " << c.vm_refusal << c.compile_refusal);
    // Each case starts from the same configuration and changes only one field.
    config::HwConfig hw = config::HwConfig::ip_core(2, 32);
    hw.*c.field = c.value;
    const auto vm = check_vm_config(hw, VmMode::SinglePrecision);
    const auto compile = check_compile_config(hw);
    if (c.vm_refusal.empty()) {
      EXPECT_TRUE(vm.has_value()) << vm.error().message();
    } else {
      // What the VM refuses, a compile for it refuses with the same words.
      ASSERT_FALSE(vm.has_value());
      EXPECT_EQ(vm.error().message().rfind(c.vm_refusal, 0), 0u) << vm.error().message();
      // A compile runs the VM checks first, so it must fail with the identical message; the
      // compile-only expectation is then skipped.
      ASSERT_FALSE(compile.has_value());
      EXPECT_EQ(compile.error().message(), vm.error().message());
      continue;
    }
    if (c.compile_refusal.empty()) {
      // The VM accepted here, so only the compile-only sizes io_size, max_read_size and
      // clamp_store_depth can refuse.
      EXPECT_TRUE(compile.has_value()) << compile.error().message();
    } else {
      ASSERT_FALSE(compile.has_value());
      EXPECT_EQ(compile.error().message().rfind(c.compile_refusal, 0), 0u) << compile.error().message();
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::vm
