/*
 * Tests for the hardware configuration type: fabric name parsing and printing, the debug and
 * pretty display forms, the compatibility check of a program's configuration against a
 * bitstream's, equivalence, the architecture limits check, and conversion to the container
 * hardware protobuf. Compatibility checks return a multi-line report with one line per compared
 * field, each ending in "ok" or "mismatch!", and the tests search that report for exact lines. The
 * table-driven tests start each case from an ip_core configuration and apply per-case mutations
 * through plain function pointers before running the check under test.
 */
#include "quarn2_compiler_core/hw/config/hw_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing.h"
#include "zek_program/zek_program.pb.h"

namespace quarn2_compiler_core::hw::config {
namespace {

// Each of the three listed fabrics must round-trip through name and parse_fabric, and fmt
// formatting must print the same name.
TEST(Fabric, TextsAndParsing) {
  for (Fabric f : {Fabric::Agilex, Fabric::Versal, Fabric::Ultrascale}) {
    EXPECT_EQ(parse_fabric(name(f)), f);
    EXPECT_EQ(fmt::format("{}", f), name(f));
  }
  EXPECT_EQ(name(Fabric::Versal), "Versal");
  // Parsing matches the exact spelling, so a change of case or added whitespace fails with a
  // FabricParseError.
  for (std::string_view bad : {"agilex", "Agilex ", "", "AGILEX"}) {
    const auto r = parse_fabric(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().debug(), "FabricParseError");
  }
}

TEST(HwConfig, IpCoreTextForms) {
  // ip_core takes the core count and block size, builds the name from both, and gives every other
  // field the fixed value shown in the debug text.
  const HwConfig c = HwConfig::ip_core(6, 32);
  EXPECT_EQ(c.debug(),
            "HwConfig { name: Some(\"agilex-ip-c6b32\"), num_cores: 6, tensor_ram_depth: 4096, "
            "tensor_descriptor_count: 1024, weight_store_depth: 512, accum_store_depth: 1024, cell_state_depth: 512, "
            "clamp_store_depth: 32, num_paf: 4, block_size: 32, max_read_size: 16, io_size: 32, fabric: Agilex, "
            "program_size: 512, core_instrs_size: 2048, clock_mhz: None, features: HwFeaturesStatic([Fp32PwFeature, "
            "PwFeature, SliceFeature, DynWeightsFeature]), backend_kind: Hardware }");
  // Six cores and block size 32 lie inside the architecture limits checked below: at most 8 cores,
  // and a block size from 16 to 64 that is a power of two.
  EXPECT_TRUE(c.is_architecture_compatible());
  EXPECT_EQ(HwConfig::ip_core(0, 3).name, "agilex-ip-c0b3");  // arguments are not checked
}

// The debug form prints optionals as None or Some(...), keeps a decimal point on whole floats
// (300.0), and escapes the text of an unrecognised feature again, so the input new"one appears as
// "new\"one" in the expected literal.
TEST(HwConfig, TextFormsOfOptionalValuesAndUnknownFeatures) {
  HwConfig c = HwConfig::ip_core(2, 16);
  c.name.reset();
  c.clock_mhz = 300.0f;
  c.fabric = Fabric::Versal;
  c.backend_kind = BackendKind::Vm;
  // "fp8" maps to Fp8Feature, while a string that names no known feature is kept as UnknownFeature
  // with its text.
  c.features = HwFeaturesStatic::from({"fp8", "new\"one"});
  EXPECT_EQ(c.debug(),
            "HwConfig { name: None, num_cores: 2, tensor_ram_depth: 4096, tensor_descriptor_count: 1024, "
            "weight_store_depth: 512, accum_store_depth: 1024, cell_state_depth: 512, clamp_store_depth: 32, "
            "num_paf: 4, block_size: 16, max_read_size: 16, io_size: 32, fabric: Versal, program_size: 512, "
            "core_instrs_size: 2048, clock_mhz: Some(300.0), features: HwFeaturesStatic([Fp8Feature, "
            "UnknownFeature(\"new\\\"one\")]), backend_kind: Vm }");
  // The pretty form puts each field on its own line, indented four spaces per level; nested values
  // such as Some(...) and the feature list open a new level, and every item is followed by a
  // comma.
  EXPECT_EQ(c.display(),
            "HwConfig {\n"
            "    name: None,\n"
            "    num_cores: 2,\n"
            "    tensor_ram_depth: 4096,\n"
            "    tensor_descriptor_count: 1024,\n"
            "    weight_store_depth: 512,\n"
            "    accum_store_depth: 1024,\n"
            "    cell_state_depth: 512,\n"
            "    clamp_store_depth: 32,\n"
            "    num_paf: 4,\n"
            "    block_size: 16,\n"
            "    max_read_size: 16,\n"
            "    io_size: 32,\n"
            "    fabric: Versal,\n"
            "    program_size: 512,\n"
            "    core_instrs_size: 2048,\n"
            "    clock_mhz: Some(\n"
            "        300.0,\n"
            "    ),\n"
            "    features: HwFeaturesStatic(\n"
            "        [\n"
            "            Fp8Feature,\n"
            "            UnknownFeature(\n"
            "                \"new\\\"one\",\n"
            "            ),\n"
            "        ],\n"
            "    ),\n"
            "    backend_kind: Vm,\n"
            "}");
  // A set name prints as Some("n"), a fractional clock keeps its fraction, and an empty feature
  // list prints as [] on a single line inside the wrapper.
  c.name = "n";
  c.clock_mhz = 312.5f;
  c.features = {};
  const std::string display = c.display();
  EXPECT_NE(display.find("    name: Some(\n        \"n\",\n    ),\n"), std::string::npos) << display;
  EXPECT_NE(display.find("    clock_mhz: Some(\n        312.5,\n    ),\n"), std::string::npos) << display;
  EXPECT_NE(display.find("    features: HwFeaturesStatic(\n        [],\n    ),\n"), std::string::npos) << display;
  EXPECT_NE(c.debug().find("clock_mhz: Some(312.5)"), std::string::npos);
  // permissive_compatibility defaults to false, and the brace form sets it positionally.
  EXPECT_EQ(ProgramProperties{}.debug(), "ProgramProperties { permissive_compatibility: false }");
  EXPECT_EQ(ProgramProperties{true}.debug(), "ProgramProperties { permissive_compatibility: true }");
}

// Null when the check passed; otherwise the HwConfigCompatibilityErr payload attached to the
// error.
const HwConfigCompatibilityErr* compatibility_error(const base::Result<void>& r) {
  return r ? nullptr : r.error().payload<HwConfigCompatibilityErr>();
}

// The program asks for 8 cores against 6, a 300 MHz clock against 312.5, a different fabric, and
// fp8, which the bitstream lacks, so exactly four lines end in mismatch!. The report lists fields
// in a fixed order and marks capacities with "<=", exact matches with "==" and features with "⊆".
TEST(HwConfig, CompatibilityReportWritesEveryField) {
  HwConfig program = HwConfig::ip_core(8, 32);
  program.clock_mhz = 300.0f;
  program.features = HwFeaturesStatic::from({"fp32pw", "fp8"});
  HwConfig bitstream = HwConfig::ip_core(6, 32);
  bitstream.clock_mhz = 312.5f;
  bitstream.fabric = Fabric::Versal;
  const auto r = program.is_compatible({}, bitstream);
  ASSERT_FALSE(r);
  // The report prints the clock as 300, not 300.0 as the debug form does, and it prints features
  // by their lowercase names.
  const std::string expected =
      "incompatible hardware configuration: {\n"
      "  num_cores: 8, expected <=6; mismatch!\n"
      "  tensor_ram_depth: 4096, expected <=4096; ok\n"
      "  tensor_descriptor_count: 1024, expected <=1024; ok\n"
      "  weight_store_depth: 512, expected <=512; ok\n"
      "  accum_store_depth: 1024, expected <=1024; ok\n"
      "  cell_state_depth: 512, expected <=512; ok\n"
      "  clamp_store_depth: 32, expected <=32; ok\n"
      "  num_paf: 4, expected <=4; ok\n"
      "  max_read_size: 16, expected ==16; ok\n"
      "  block_size: 32, expected ==32; ok\n"
      "  io_size: 32, expected ==32; ok\n"
      "  program_size: 512, expected <=512; ok\n"
      "  core_instrs_size: 2048, expected <=2048; ok\n"
      "  clock_mhz: 300, expected ==312.5; mismatch!\n"
      "  fabric: Agilex, expected ==Versal; mismatch!\n"
      "  features: [ fp32pw, fp8 ], expected \u2286[ fp32pw, pw, slice, dynweights ]; mismatch!\n"
      "}\n";
  EXPECT_EQ(r.error().message(), expected);
  const auto* payload = compatibility_error(r);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->display(), expected);
  // The payload holds both configurations, equal to the inputs, so callers can inspect more than
  // the text.
  EXPECT_EQ(payload->program_config, program);
  EXPECT_EQ(payload->bitstream_config, bitstream);

  // Permissive: no clock and no fabric line.
  const auto permissive = program.is_compatible({true}, bitstream);
  ASSERT_FALSE(permissive);
  EXPECT_EQ(permissive.error().message().find("clock_mhz"), std::string::npos);
  EXPECT_EQ(permissive.error().message().find("fabric"), std::string::npos);
  EXPECT_NE(permissive.error().message().find("  core_instrs_size: 2048, expected <=2048; ok\n  features: "),
            std::string::npos);
}

// Rules shown by the cases: fewer cores pass; block_size must match exactly; program_size may not
// exceed the bitstream's; name and backend_kind are not compared; a program clock needs an equal
// bitstream clock, but a clock set only on the bitstream passes; NaN clocks never match; features
// compare as a subset with repeats ignored.
TEST(HwConfig, CompatibilityRules) {
  const HwConfig base_config = HwConfig::ip_core(6, 32);
  struct Case {
    std::string name;
    void (*program)(HwConfig&);
    void (*bitstream)(HwConfig&);
    bool permissive;
    bool compatible;
    std::string line;  // a line the report must hold when incompatible
  };
  const Case cases[] = {
      {"fewer cores", [](HwConfig& c) { c.num_cores = 4; }, [](HwConfig&) {}, false, true, ""},
      {"smaller block", [](HwConfig& c) { c.block_size = 16; }, [](HwConfig&) {}, false, false,
       "  block_size: 16, expected ==32; mismatch!\n"},
      {"larger program memory", [](HwConfig& c) { c.program_size = 513; }, [](HwConfig&) {}, false, false,
       "  program_size: 513, expected <=512; mismatch!\n"},
      {"name and backend ignored", [](HwConfig& c) { c.name = "x"; c.backend_kind = BackendKind::Stub; },
       [](HwConfig& c) { c.name.reset(); }, false, true, ""},
      {"clock, bitstream has none", [](HwConfig& c) { c.clock_mhz = 300.0f; }, [](HwConfig&) {}, false, false,
       "  clock_mhz: 300, bitstream has none; mismatch!\n"},
      {"clock only on bitstream", [](HwConfig&) {}, [](HwConfig& c) { c.clock_mhz = 300.0f; }, false, true, ""},
      {"equal clocks", [](HwConfig& c) { c.clock_mhz = 312.5f; }, [](HwConfig& c) { c.clock_mhz = 312.5f; },
       false, true, ""},
      {"NaN clocks", [](HwConfig& c) { c.clock_mhz = NAN; }, [](HwConfig& c) { c.clock_mhz = NAN; }, false, false,
       "  clock_mhz: NaN, expected ==NaN; mismatch!\n"},
      {"clock and fabric ignored when permissive",
       [](HwConfig& c) { c.clock_mhz = 1.0f; c.fabric = Fabric::Ultrascale; }, [](HwConfig&) {}, true, true, ""},
      {"feature subset with repeats", [](HwConfig& c) { c.features = HwFeaturesStatic::from({"fp32pw", "fp32pw", "pw"}); },
       [](HwConfig& c) { c.features = HwFeaturesStatic::from({"pw", "slice", "fp32pw"}); }, false, true, ""},
      {"missing feature", [](HwConfig& c) { c.features = HwFeaturesStatic::from({"fp8"}); },
       [](HwConfig& c) { c.features = HwFeaturesStatic::from({"pw"}); }, true, false,
       "  features: [ fp8 ], expected \u2286[ pw ]; mismatch!\n"},
  };
  // Fresh copies of base_config for each case keep one case's mutations out of the next.
  for (const auto& c : cases) {
    HwConfig p = base_config, b = base_config;
    c.program(p);
    c.bitstream(b);
    const auto r = p.is_compatible({c.permissive}, b);
    EXPECT_EQ(r.has_value(), c.compatible) << c.name;
    // The expected line is only looked for when the check failed, so compatible cases give no
    // line.
    if (!r) {
      EXPECT_NE(r.error().message().find(c.line), std::string::npos) << c.name << "\n" << r.error().message();
    }
  }
}

// is_equivalent ignores backend_kind and treats features as a set, so order and repeats don't
// matter. An empty name differs from no name, and the clock, fabric and size fields must match.
// Each case is checked both ways to show the relation is symmetric.
TEST(HwConfig, Equivalence) {
  const HwConfig a = HwConfig::ip_core(4, 32);
  struct Case {
    std::string name;
    void (*change)(HwConfig&);
    bool equivalent;
  };
  const Case cases[] = {
      {"same", [](HwConfig&) {}, true},
      {"backend kind", [](HwConfig& c) { c.backend_kind = BackendKind::Vm; }, true},
      {"feature order and repeats",
       [](HwConfig& c) { c.features = HwFeaturesStatic::from({"dynweights", "slice", "pw", "fp32pw", "pw"}); }, true},
      {"a feature more", [](HwConfig& c) { c.features.features.push_back(HwFeature::fp8()); }, false},
      {"empty name", [](HwConfig& c) { c.name = ""; }, false},
      {"no name", [](HwConfig& c) { c.name.reset(); }, false},
      {"count", [](HwConfig& c) { c.core_instrs_size = 1; }, false},
      {"clock", [](HwConfig& c) { c.clock_mhz = 1.0f; }, false},
      {"fabric", [](HwConfig& c) { c.fabric = Fabric::Ultrascale; }, false},
  };
  for (const auto& c : cases) {
    HwConfig b = a;
    c.change(b);
    EXPECT_EQ(a.is_equivalent(b), c.equivalent) << c.name;
    EXPECT_EQ(b.is_equivalent(a), c.equivalent) << c.name;
  }
  // A NaN clock is not even equivalent to itself, so clocks compare by float equality; two unset
  // names, by contrast, compare equal.
  HwConfig nan = a;
  nan.clock_mhz = NAN;
  EXPECT_FALSE(nan.is_equivalent(nan));
  HwConfig unnamed = a, unnamed2 = a;
  unnamed.name.reset();
  unnamed2.name.reset();
  EXPECT_TRUE(unnamed.is_equivalent(unnamed2));
}

// The architecture check has its own limits, several wider than the ip_core defaults (weight store
// 4096, program 65536). It reports block_size on three lines: at most 64, at least 16, and power
// of two. Nine cores exceed the limit of 8.
TEST(HwConfig, ArchitectureReportOfTooManyCores) {
  const auto r = HwConfig::ip_core(9, 32).is_architecture_compatible();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "hardware config isn't compatible with architecture: {\n"
            "  num_cores: 9, expected <=8; mismatch!\n"
            "  tensor_ram_depth: 4096, expected <=4096; ok\n"
            "  tensor_descriptor_count: 1024, expected <=1024; ok\n"
            "  weight_store_depth: 512, expected <=4096; ok\n"
            "  accum_store_depth: 1024, expected <=1024; ok\n"
            "  cell_state_depth: 512, expected <=4096; ok\n"
            "  clamp_store_depth: 32, expected <=32; ok\n"
            "  max_read_size: 16, expected <=16; ok\n"
            "  io_size: 32, expected ==32; ok\n"
            "  program_size: 512, expected <=65536; ok\n"
            "  core_instrs_size: 2048, expected <=16384; ok\n"
            "  block_size: 32, expected <=64; ok\n"
            "  block_size: 32, expected >=16; ok\n"
            "  num_paf: 4, expected <=8; ok\n"
            "  block_size: is power of two; ok\n"
            "}\n");
  // The architecture error carries the checked configuration in program_config.
  EXPECT_EQ(r.error().program_config, HwConfig::ip_core(9, 32));
}

// 8 is below 16; 48 is not a power of two; 0 fails both the lower bound and the power-of-two rule;
// 128 exceeds 64. Each case checks the verdict on all three block_size lines.
TEST(HwConfig, ArchitectureBlockSizeLines) {
  struct Case {
    std::size_t block_size;
    const char* at_most_64;
    const char* at_least_16;
    const char* power_of_two;
  };
  const Case cases[] = {
      {8, "ok", "mismatch!", "ok"},
      {48, "ok", "ok", "mismatch!"},
      {0, "ok", "mismatch!", "mismatch!"},
      {128, "mismatch!", "ok", "ok"},
  };
  for (const auto& c : cases) {
    const auto r = HwConfig::ip_core(4, c.block_size).is_architecture_compatible();
    ASSERT_FALSE(r) << c.block_size;
    const std::string report = r.error().display();
    for (const auto& line :
         {fmt::format("  block_size: {}, expected <=64; {}\n", c.block_size, c.at_most_64),
          fmt::format("  block_size: {}, expected >=16; {}\n", c.block_size, c.at_least_16),
          fmt::format("  block_size: is power of two; {}\n", c.power_of_two)})
      EXPECT_NE(report.find(line), std::string::npos) << line << report;
    // The power-of-two line is the only one after num_paf, so finding a mismatch after num_paf
    // shows whether that line failed.
    EXPECT_EQ(report.find("; mismatch!", report.find("num_paf")) != std::string::npos,
              std::string(c.power_of_two) == "mismatch!");
  }
  // 16, 32 and 64 satisfy all three block_size rules, and io_size must equal 32 exactly.
  for (std::size_t ok : {16, 32, 64}) EXPECT_TRUE(HwConfig::ip_core(8, ok).is_architecture_compatible()) << ok;
  HwConfig io = HwConfig::ip_core(8, 32);
  io.io_size = 16;
  ASSERT_FALSE(io.is_architecture_compatible());
  EXPECT_NE(io.is_architecture_compatible().error().display().find("  io_size: 16, expected ==32; mismatch!\n"),
            std::string::npos);
}

// All regions in the description sit on accelerator 0.
void expect_region(const zek::program::AddrRegion& r, std::uint64_t start, std::uint64_t end,
                   zek::program::AddrSpace space) {
  EXPECT_EQ(r.start_addr(), start);
  EXPECT_EQ(r.end_addr(), end);
  EXPECT_EQ(r.addr_space(), space);
  EXPECT_EQ(r.accelerator_id(), 0u);
}

// as_quarn_hw fills fixed values for the version, bus width, extended base, paging and one input
// and one output adapter. Only row_parallelism and num_cores come from the configuration, which
// the second half proves by patching those two fields and comparing the serialized bytes.
TEST(HwConfig, ContainerHardwareDescription) {
  const auto hw = HwConfig::ip_core(6, 32).as_quarn_hw();
  EXPECT_EQ(hw.version(), 3u);
  EXPECT_EQ(hw.row_parallelism(), 32u);
  EXPECT_EQ(hw.hps_bus_bytes(), 64u);
  EXPECT_EQ(hw.num_cores(), 6u);
  EXPECT_EQ(hw.extended_base(), 262144u);
  EXPECT_EQ(hw.page_select(), 4096u);
  EXPECT_EQ(hw.page_bits(), 16u);
  ASSERT_EQ(hw.in_vek_adapters_size(), 1);
  ASSERT_EQ(hw.out_vek_adapters_size(), 1);
  for (const auto* a : {&hw.in_vek_adapters(0), &hw.out_vek_adapters(0)}) {
    EXPECT_EQ(a->adapter_id(), 0u);
    EXPECT_FALSE(a->has_instr_fifo());
    expect_region(a->data_fifo(), 0, 65536, zek::program::Hps);
  }
  // The two adapters' meta regions lie back to back in the Config space, 0..8 and 8..16.
  expect_region(hw.in_vek_adapters(0).meta(), 0, 8, zek::program::Config);
  expect_region(hw.out_vek_adapters(0).meta(), 8, 16, zek::program::Config);

  // Only the row parallelism and the core count follow the configuration.
  auto other = HwConfig::ip_core(2, 64).as_quarn_hw();
  EXPECT_EQ(other.row_parallelism(), 64u);
  EXPECT_EQ(other.num_cores(), 2u);
  other.set_row_parallelism(32);
  other.set_num_cores(6);
  EXPECT_EQ(other.SerializeAsString(), hw.SerializeAsString());

  // A changed io_size makes as_quarn_hw stop on an assertion instead of returning an error;
  // EXPECT_STOP checks the stop message.
  HwConfig bad = HwConfig::ip_core(6, 32);
  bad.io_size = 16;
  EXPECT_STOP(bad.as_quarn_hw(), "assertion `left == right` failed: IO size mismatch\n  left: 64\n right: 32");
}

}  // namespace
}  // namespace quarn2_compiler_core::hw::config
