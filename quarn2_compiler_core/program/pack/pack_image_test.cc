// The container a program packs into: enable writes, initial data, kernels,
// constants words and addresses, instruction images and packing errors.
#include <gtest/gtest.h>

#include <bit>

#include "base/testing.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/pack_test_programs.h"
#include "riscv/instr.h"

namespace quarn2_compiler_core::program::pack {
namespace {

using hw::config::HwConfig;
using Words = std::vector<std::uint32_t>;

// Copies a write's payload into a vector so that whole word lists can be compared with EXPECT_EQ.
Words words(const WriteData& w) { return Words(w.data_words().begin(), w.data_words().end()); }

// Reinterprets raw IEEE-754 bits as a float, so cases can name exact values such as NaN and
// infinity.
float f(std::uint32_t b) { return std::bit_cast<float>(b); }

// On an error, records a test failure with the error's display text and returns an empty
// container. The caller's checks then fail instead of dereferencing an error.
zek::program::ZekProgram packed(const Program<>& p) {
  auto c = pack_program(p);
  if (!c) ADD_FAILURE() << c.error().display();
  return c ? *c : zek::program::ZekProgram();
}

// Keeps the writes in order, so tests can check both which addresses are written and in what
// order.
std::vector<std::uint64_t> addresses(const google::protobuf::RepeatedPtrField<WriteData>& list) {
  std::vector<std::uint64_t> out;
  for (const auto& w : list) out.push_back(w.address());
  return out;
}

TEST(Pack, EnableWritesAndInitialData) {
  HwConfig none = HwConfig::ip_core(0, 64);
  auto c0 = packed(Program<>::empty(none));
  // With zero cores only three enable writes remain; two cores add two writes each, ahead of them,
  // in ascending address order.
  EXPECT_EQ(addresses(c0.instructions()), (std::vector<std::uint64_t>{0xC43C0000, 0xCC3C0000, 0xCC4C0000}));
  EXPECT_EQ(c0.kernels_size(), 0);  // no models: no kernels
  EXPECT_TRUE(c0.has_json_config());
  EXPECT_EQ(c0.hardware().quarn().num_cores(), 0u);

  Program<> two = Program<>::empty(HwConfig::ip_core(2, 64));
  auto c2 = packed(two);
  EXPECT_EQ(addresses(c2.instructions()), (std::vector<std::uint64_t>{0x843C0000, 0x844C0000, 0x8C3C0000, 0x8C4C0000,
                                                                      0xC43C0000, 0xCC3C0000, 0xCC4C0000}));
  for (const auto& w : c2.instructions()) {
    // Every enable write carries the single word 1 and targets accelerator 0.
    EXPECT_EQ(words(w), Words{1});
    EXPECT_EQ(w.accelerator_id(), 0u);
  }

  // Chunks of 1024 elements at the input link, two elements per word.
  for (std::size_t n : {std::size_t{1024}, std::size_t{1025}}) {
    Program<> p = two;
    // Element k holds the value k, so each packed word shows which elements it carries.
    for (std::size_t k = 0; k < n; ++k) p.initial_data.push_back(InitialDataMemoryElem::Word(static_cast<std::uint16_t>(k)));
    auto c = packed(p);
    // The seven enable writes come first, so initial data starts at index 7. 1024 elements make
    // one chunk of 512 words, and element 1025 spills into a second chunk.
    ASSERT_EQ(c.instructions_size(), n == 1024 ? 8 : 9);
    const auto& first = c.instructions(7);
    EXPECT_EQ(first.address(), 0x100000000u);
    EXPECT_EQ(first.data_words_size(), 512);
    // Word 1 holds elements 2 and 3, with the lower-indexed element in the low half: 0x0003_0002.
    EXPECT_EQ(first.data_words(1), 0x00030002u);
    if (n == 1025) {
      // Both chunks go to the same input-link address. The odd last element fills the low half of
      // its word and leaves the high half zero, which gives 1024.
      EXPECT_EQ(c.instructions(8).address(), 0x100000000u);
      EXPECT_EQ(words(c.instructions(8)), Words{1024});
    }
  }
}

TEST(Pack, InitialDataBf16) {
  struct Case {
    std::uint32_t value_bits;
    std::uint16_t word;
  };
  // Conversion rounds to nearest, ties to even. 0x3F808000 is exactly halfway with an even kept
  // bit, so it stays 0x3F80; 0x3F818000 has an odd kept bit and rounds up to 0x3F82. 0.1f is above
  // halfway and rounds up, a signalling NaN becomes quiet 0x7FC0, and negative infinity keeps its
  // pattern.
  const Case cases[] = {{0x3F800000, 0x3F80}, {0x3F808000, 0x3F80}, {0x3F818000, 0x3F82},
                        {0x7F800001, 0x7FC0}, {0x3DCCCCCD, 0x3DCD}, {0xFF800000, 0xFF80}};
  for (const auto& c : cases) {
    EXPECT_EQ(bf16_bits(f(c.value_bits)), c.word) << std::hex << c.value_bits;
    Program<> p = Program<>::empty(HwConfig::ip_core(0, 64));
    p.initial_data.push_back(InitialDataMemoryElem::Half(f(c.value_bits)));
    // With zero cores the enable writes take indices 0 to 2, so index 3 is the first initial-data
    // write.
    EXPECT_EQ(words(packed(p).instructions(3)), Words{c.word});
  }
}

TEST(Pack, Failures) {
  // Features: a single-precision pointwise instruction needs fp32pw.
  HwConfig hw = HwConfig::ip_core(1, 64);
  hw.features = hw::config::HwFeaturesStatic::from({"pw", "slice"});
  Program<> p = io_only(hw, std::nullopt, 1, 1);
  CoreInstr single = testing::pointwise(hw::instr::PointwiseOp::Add);
  // The single flag is what requires fp32pw, which is absent from the configured feature list.
  std::get<testing::op::Pointwise<TensorIndex>>(single.compute_op).single = true;
  p.model_instructions[0].core_instrs[0].push_back(single);
  auto e = pack_program(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Incompatible features: [ fp32pw ]");
  // The debug text embeds the feature set's own debug form, so the expectation is built from the
  // returned error.
  EXPECT_EQ(e.error().debug(), "IncompatibleFeatures { incompatible_features: " +
                                   e.error().get_if<PackingError::IncompatibleFeatures>()->incompatible_features.debug() +
                                   " }");
  // A configuration also outside the architecture reports that first.
  p.metadata.hw_config.num_cores = 9;
  // Nine cores is outside the architecture, and that error is reported ahead of the feature error
  // that still applies. rfind at position 0 checks only a prefix, because the rest of the message
  // lists the configuration.
  ASSERT_FALSE(pack_program(p));
  EXPECT_NE(pack_program(p).error().get_if<PackingError::ResourceExceedsArchitectureLimit>(), nullptr);
  EXPECT_EQ(pack_program(p).error().display().rfind("hardware config isn't compatible with architecture: {", 0), 0u);

  // A weight write in a write unit needs dynweights, even with no compute
  // instruction needing it.
  Program<> w = io_only(hw, std::nullopt, 1, 1);
  w.setup.write_instrs[0].push_back(testing::write_from(hw::instr::WriteFrom::Host, 0, true));
  EXPECT_EQ(pack_program(w).error().display(), "Incompatible features: [ dynweights ]");

  // Initial data beyond the input link.
  Program<> big = Program<>::empty(HwConfig::ip_core(1, 64));
  // These errors are built directly rather than by packing, to pin down the display and debug
  // formats, including the nested write-data error.
  const PackingError initial{PackingError::WriteDataError{"initial data", {1500, 1024}}};
  EXPECT_EQ(initial.display(), "initial data: write_data: Trying to write 1500 words in a region of size 1024");
  EXPECT_EQ(initial.debug(),
            "WriteDataError { region: \"initial data\", err: WriteDataError { words_to_write: 1500, region_size: 1024 } }");
  const PackingError fit{PackingError::ResourceExceedsConfigLimit{{"core 2 program_size", 256, 300}}};
  EXPECT_EQ(fit.display(), "core 2 program_size (300) exceeds configured hardware maximum (256)");
  EXPECT_EQ(fit.debug(), "ResourceExceedsConfigLimit { err: ResourceExceedsConfigLimitErr { resource: \"core 2 "
                         "program_size\", limit: 256, required: 300 } }");
}

TEST(Kernel, ConstantsWords) {
  const auto p = testing::rich_program();
  auto constants = pack_constants(p);
  ASSERT_TRUE(constants);
  // Core 0: 16 bf16 rows of block 0, 16 E4M3 rows of block 1, 2 accumulator
  // rows, clamp mins and maxes, table configuration and entries, descriptors.
  const auto& list = *constants;
  // Each of the two compute cores gives 39 writes, and the input and output cores one descriptor
  // table each: 2 * 39 + 2 = 80. Core 1 therefore starts at index 39, and the input and output
  // tables sit at 78 and 79.
  ASSERT_EQ(list.size(), 2 * (16 + 16 + 2 + 2 + 2 + 1) + 2);
  EXPECT_EQ(list[0].address(), 0x80000000u);
  EXPECT_EQ(list[1].address(), 0x80000100u);
  // Within a block, weight rows are 0x100 apart; blocks are 0x4000 apart.
  EXPECT_EQ(list[16].address(), 0x80004000u);
  // Row 0 of the bf16 block: 0.25 * (k - 8) for k < 16; -2.0 is 0xC000.
  EXPECT_EQ(list[0].data_words(0), 0x0000C000u);
  EXPECT_EQ(list[0].data_words(8), 0u);
  // Row 0 of the E4M3 pair: A = 0.5 * (k - 8), B = -(k - 8); k = 10: 1.0 and -2.0.
  EXPECT_EQ(list[16].data_words(10), 0x800038C0u);
  EXPECT_EQ(list[32].address(), 0x84000000u);
  EXPECT_EQ(words(list[32]), Words(16, 0));
  EXPECT_EQ(list[33].address(), 0x84000100u);
  // Accumulator values are written as full 32-bit floats, unlike the 16-bit weight words.
  EXPECT_EQ(list[33].data_words(1), std::bit_cast<std::uint32_t>(0.125f));
  EXPECT_EQ(list[34].address(), 0x84200000u);
  // Clamp minima, then maxima, one write per bank with one float per clamp: -inf and 0.1f, then
  // +inf and 6.0f.
  EXPECT_EQ(words(list[34]), (Words{0xFF800000u, 0x3DCCCCCDu}));
  EXPECT_EQ(list[35].address(), 0x84200080u);
  EXPECT_EQ(words(list[35]), (Words{0x7F800000u, 0x40C00000u}));
  EXPECT_EQ(list[36].address(), 0x84500000u);
  EXPECT_EQ(words(list[36]), (Words{0xFFFFFFFDu, 0, 0xBF80, 1, 0}));
  EXPECT_EQ(list[37].address(), 0x84510000u);
  EXPECT_EQ(list[37].data_words_size(), 2048);
  // Table entries are bf16 words; entry 64 is 1.0 (0x3F80).
  EXPECT_EQ(list[37].data_words(64), 0x3F80u);
  EXPECT_EQ(list[38].address(), 0x84100000u);
  // Descriptor words follow the format checked in ConstantsEdgeCases: one word per tensor id.
  EXPECT_EQ(words(list[38]), (Words{0, 8, 0, 0x00080010u}));
  EXPECT_EQ(list[39].address(), 0x88000000u);  // core 1 begins
  // The input core's table for two models is the whole tensor RAM.
  EXPECT_EQ(list[78].address(), 0xC4100000u);
  EXPECT_EQ(words(list[78]), Words{4096});
  EXPECT_EQ(list[79].address(), 0xCC100000u);
  // The output core's table: id 0 has 4 rows starting at row 0, id 1 is empty, and id 2 has 4 rows
  // starting at row 4.
  EXPECT_EQ(words(list[79]), (Words{4, 0, 0x00040004u}));
}

TEST(Kernel, ConstantsEdgeCases) {
  // A descriptor packs to one word, with its first field in the upper 16 bits and its second in
  // the lower; the third does not appear. Ids without a descriptor give zero words up to the
  // largest id, so ids 0 and 3 make four words.
  EXPECT_EQ(pack_tensor_descriptors({{0, {0, 5, 0}}, {3, {10, 2, 1}}}), (Words{5, 0, 0, 0x000A0002}));
  EXPECT_TRUE(pack_tensor_descriptors({}).empty());

  Core core;
  using hw::core::WeightBlock;
  using hw::core::WeightBlockType;
  core.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::full({1, 2}, 1.0f))});
  core.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::zeros({0, 0}))});
  core.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::full({1, 1}, 0.1f))});
  auto rows = pack_mxv(core, 1);
  ASSERT_TRUE(rows);
  // Three blocks give two writes. The third block keeps index 2, so it lands 0x8000 above core 1's
  // base.
  ASSERT_EQ(rows->size(), 2u);  // the 0 x 0 entry is skipped but keeps its index
  EXPECT_EQ((*rows)[0].address(), 0x88000000u);
  // The 1 x 2 block gives one row of two bf16 ones, and 0.1f rounds to 0x3DCD.
  EXPECT_EQ(words((*rows)[0]), (Words{0x3F80, 0x3F80}));
  EXPECT_EQ((*rows)[1].address(), 0x88008000u);
  EXPECT_EQ(words((*rows)[1]), Words{0x3DCD});

  core.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::zeros({1, 65}))});
  // A row of 65 values overflows the 64-word row region, and this is returned as an error rather
  // than a stop.
  EXPECT_EQ(pack_mxv(core, 0).error().display(), "weights: write_data: Trying to write 65 words in a region of size 64");
  core.weight_blocks.back() = WeightBlockType<float>::E4M3{WeightBlock<float>(nd::Array<float>::zeros({1, 2})),
                                                           WeightBlock<float>(nd::Array<float>::zeros({2, 1}))};
  // A shape mismatch inside an E4M3 pair aborts instead of returning an error.
  EXPECT_STOP(pack_mxv(core, 0), "the two blocks of an E4M3 pair must have the same shape");
  core.weight_blocks.back() = WeightBlockType<float>::E4M3{
      WeightBlock<float>(nd::Array<float>::full({1, 1}, std::numeric_limits<float>::infinity())),
      WeightBlock<float>(nd::Array<float>::zeros({1, 1}))};
  // The infinite value cannot be packed, and that failure also aborts instead of returning an
  // error.
  EXPECT_STOP(pack_mxv(core, 0), "packing should succeed");

  Core acc;
  acc.accum_blocks = {hw::core::AccumBlock::Zeros(64), hw::core::AccumBlock::Zeros(64), hw::core::AccumBlock::Zeros(64)};
  auto acc_rows = pack_accum_initial_values(acc, 0);
  ASSERT_TRUE(acc_rows);
  // Accumulator rows are 0x100 apart, so block 2 lands at 0x84000200 with 64 zero words.
  EXPECT_EQ((*acc_rows)[2].address(), 0x84000200u);
  EXPECT_EQ(words((*acc_rows)[2]), Words(64, 0));

  // Clamp banks are written even when empty.
  Program<> p = io_only(HwConfig::ip_core(1, 64), std::nullopt, 100, 1);
  auto empty = pack_constants(p);
  ASSERT_TRUE(empty);
  // A core with no constants still yields five writes, the first two being its empty clamp banks.
  ASSERT_EQ(empty->size(), 5u);
  EXPECT_EQ((*empty)[0].data_words_size(), 0);
  EXPECT_EQ((*empty)[1].data_words_size(), 0);
  p.cores[0].clamps.assign(33, hw::core::ClampConfig{});
  // 33 clamps overflow the 32-word bank; the error names the core and the kind of constant.
  EXPECT_EQ(pack_constants(p).error().display(), "core 0 clamps: write_data: Trying to write 33 words in a region of size 32");
}

TEST(Kernel, InputCoreDescriptor) {
  struct Case {
    std::vector<std::uint64_t> shape;
    precision::ActivationPrecision precision;
    std::uint16_t rows;
  };
  // Rows are the element count at 64 bf16 values per row, rounded up; f32 values fit half as many
  // per row. 100 bf16 gives 2 rows, 100 f32 gives 4, 64 bf16 gives exactly 1, and 2 x 3 x 11 = 66
  // elements gives 2.
  const Case cases[] = {{{100}, precision::ActivationPrecision::Bf16, 2},
                        {{100}, precision::ActivationPrecision::F32, 4},
                        {{64}, precision::ActivationPrecision::Bf16, 1},
                        {{2, 3, 11}, precision::ActivationPrecision::Bf16, 2}};
  for (const auto& c : cases) {
    Program<> p = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
    p.metadata.models_metadata[0].inputs_metadata[0] = IOMetadata{c.shape, std::nullopt, c.precision};
    const auto table = input_core_tensor_descriptors(p);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.at(0), (hw::core::TensorDescriptor{0, c.rows, 3}));
  }
  Program<> none = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
  none.metadata.models_metadata[0].inputs_metadata.clear();
  // A model without inputs aborts descriptor building.
  EXPECT_STOP(input_core_tensor_descriptors(none), "assertion failed: !inputs_metadata.is_empty()");
}

TEST(Kernel, AnInputBeyondTheInputCoreRowsIsAPackingFailure) {
  // 64 values a row: the last shape fills 2^16 rows, one past the 16-bit count.
  for (const std::uint64_t n : {std::uint64_t{65535} * 64, std::uint64_t{65535} * 64 + 1}) {
    Program<> p = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
    p.metadata.models_metadata[0].inputs_metadata[0] =
        IOMetadata{{n}, std::nullopt, precision::ActivationPrecision::Bf16};
    const bool fits = n == 65535 * 64;
    // The row count is reported even when it overflows 16 bits. Only the check and pack_kernel
    // reject it, with a configured-maximum error.
    EXPECT_EQ(input_core_tensor_rows(p), fits ? 65535u : 65536u);
    EXPECT_EQ(check_input_core_tensor_rows(p).has_value(), fits);
    auto kernel = pack_kernel(p, 0);
    if (fits) {
      EXPECT_TRUE(kernel) << kernel.error().display();
    } else {
      ASSERT_FALSE(kernel);
      EXPECT_EQ(kernel.error().display(), "input core tensor rows (65536) exceeds configured hardware maximum (65535)");
    }
  }
  // With more than one model the input core keeps its whole tensor RAM.
  Program<> two = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
  two.metadata.models_metadata[0].inputs_metadata[0] = IOMetadata{{std::uint64_t{1} << 30}, std::nullopt,
                                                                  precision::ActivationPrecision::Bf16};
  two.metadata.models_metadata.push_back(two.metadata.models_metadata[0]);
  // With two models the 2^30-element input is ignored, and the row count equals the tensor RAM
  // depth.
  EXPECT_EQ(input_core_tensor_rows(two), two.hw_config().tensor_ram_depth);
}

TEST(Kernel, InstructionImage) {
  const auto p = testing::rich_program();
  auto container = pack_program(p);
  ASSERT_TRUE(container);
  ASSERT_EQ(container->kernels_size(), 2);
  const auto& k0 = container->kernels(0);
  const auto& k1 = container->kernels(1);
  EXPECT_EQ(k0.name(), "model_0");
  EXPECT_EQ(k1.name(), "model_1");
  // Model 1 has no constants or instructions of its own, yet it still carries two IO instructions.
  EXPECT_EQ(k1.constants_size(), 0);
  EXPECT_EQ(k1.instructions_size(), 0);
  EXPECT_EQ(k1.min_num_timesteps(), 1u);
  ASSERT_EQ(k1.io_instrs_size(), 2);
  // An input of bf16 values, an output of f32 values.
  EXPECT_EQ(k1.io_instrs(0).io_type(), 1);
  EXPECT_EQ(k1.io_instrs(0).slice_type(), 0);
  EXPECT_EQ(k1.io_instrs(0).end(), 20u);
  EXPECT_EQ(k1.io_instrs(0).zek_len(), 32u);
  EXPECT_EQ(k1.io_instrs(1).io_type(), 2);
  EXPECT_EQ(k1.io_instrs(1).slice_type(), 2);
  EXPECT_EQ(k1.io_instrs(1).tensor_visibility(), 1);

  const auto addrs = addresses(k0.instructions());
  auto has = [&](std::uint64_t a) { return std::find(addrs.begin(), addrs.end(), a) != addrs.end(); };
  // Distinct compute instruction 3 of core 0 and write-unit unit 1 of core 1.
  EXPECT_TRUE(has(0x84380030));
  EXPECT_TRUE(has(0x8C480000 + 8 * 1));
  EXPECT_FALSE(has(0x8C480000 + 8 * 3));  // core 1 has three write instructions
  // Core 0's 40 instructions per model are 5 distinct ones: unrolled, the
  // RAM holds all 81.
  EXPECT_TRUE(has(0x84380000 + 16 * 80));
  // Index 80 is present and index 81 is not, which gives the 81 entries.
  EXPECT_FALSE(has(0x84380000 + 16 * 81));
  // Every control program is one write.
  for (std::uint64_t a : {0x84340000u, 0x84440000u, 0x8C340000u, 0x8C440000u, 0xC4340000u, 0xCC340000u, 0xCC440000u})
    EXPECT_EQ(std::count(addrs.begin(), addrs.end(), a), 1) << std::hex << a;
  // The output core always gets the dispatch layout.
  Program<> one = io_only(HwConfig::ip_core(1, 64), std::nullopt, 1, 1);
  auto c1 = pack_program(one);
  ASSERT_TRUE(c1);
  for (const auto& w : c1->kernels(0).instructions()) {
    // The output core's program opens with the jump through register 31 with offset 4. The input
    // core's program ends with that same jump.
    if (w.address() == 0xCC340000u) {
      EXPECT_EQ(::riscv::instr::Instruction::unpack(w.data_words(0)), ::riscv::instr::Instruction(::riscv::instr::JumpRegister{{31}, 4}));
    }
    if (w.address() == 0xC4340000u) {  // the input core loops
      EXPECT_EQ(::riscv::instr::Instruction::unpack(w.data_words(w.data_words_size() - 1)),
                ::riscv::instr::Instruction(::riscv::instr::JumpRegister{{31}, 4}));
    }
  }
}

TEST(Kernel, StreamLimits) {
  HwConfig hw = HwConfig::ip_core(2, 64);
  // Core 1's instruction stream holds four entries: four write instructions fit, and a fifth fails
  // with a write-data error naming that core's write instructions.
  hw.core_instrs_size = 4;
  Program<> p = io_only(hw, std::nullopt, 1, 1);
  for (int k = 0; k < 4; ++k) p.model_instructions[0].write_instrs[1].push_back(testing::write_from(hw::instr::WriteFrom::Host, 1));
  EXPECT_TRUE(pack_program(p));
  p.model_instructions[0].write_instrs[1].push_back(testing::write_from(hw::instr::WriteFrom::Host, 1));
  EXPECT_EQ(pack_program(p).error().display(),
            "core 1 write instrs: write_data: Trying to write 2 words in a region of size 0");

  // Control programs longer than their RAM are packing errors: the dispatch
  // jump, two table entries and two return jumps make five words.
  HwConfig small = HwConfig::ip_core(1, 64);
  small.program_size = 3;
  Program<> two_models = io_only(small, std::nullopt, 1, 1);
  two_models.model_instructions.push_back(two_models.model_instructions[0]);
  two_models.metadata.models_metadata.push_back(two_models.metadata.models_metadata[0]);
  EXPECT_EQ(pack_program(two_models).error().display(),
            "core 0 program_size (5) exceeds configured hardware maximum (3)");
  // The input core needs 8: one setup output, the dispatch jump, the table
  // and one output and one jump per model.
  two_models.metadata.hw_config.program_size = 8;
  EXPECT_TRUE(pack_program(two_models));
  // 400 write instructions in model 0 take four output instructions.
  for (int k = 0; k < 400; ++k)
    two_models.model_instructions[0].write_instrs[0].push_back(testing::write_from(hw::instr::WriteFrom::Host, 1));
  EXPECT_EQ(pack_program(two_models).error().display(),
            "core 0 riscv write instrs: write_data: Trying to write 9 words in a region of size 8");

  Program<> setup_io = io_only(hw, std::nullopt, 1, 1);
  setup_io.setup.io_instrs.push_back(IOInstruction::Input(IOSlice{}));
  // Host IO in setup aborts rather than returning an error.
  EXPECT_STOP(pack_program(setup_io), "Host IO not supported at setup time");

  // Compute streams that fit no encoding.
  Program<> compute = io_only(hw, std::nullopt, 1, 1);
  for (std::size_t k = 0; k < 5; ++k) compute.model_instructions[0].core_instrs[0].push_back(testing::mxv(k));
  // Five compute instructions exceed the four-entry stream; this is reported as a
  // configured-maximum error naming core_instrs_size.
  EXPECT_EQ(pack_program(compute).error().display(), "core 0 core_instrs_size (5) exceeds configured hardware maximum (4)");
}

}  // namespace
}  // namespace quarn2_compiler_core::program::pack
