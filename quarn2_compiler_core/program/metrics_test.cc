/*
 * Checks the per-core memory, instruction and I/O figures that Bytes::metrics_from_program derives
 * from a Program, and the text display() renders from them. A small two-core sample with known
 * block sizes makes every expected number traceable by hand. Edge cases cover zero cores, a
 * program with no model phase, mismatched E4M3 halves, several models and missing names.
 * SimplifiedInstrCounts::from is tested on its own against hand-built per-phase counts.
 */
#include "quarn2_compiler_core/metrics.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::metrics {
namespace {

using namespace hw::instr;
using hw::config::HwConfig;
using hw::core::ClampConfig;
using hw::core::TensorDescriptor;
using hw::core::WeightBlock;
using hw::core::WeightBlockType;
using precision::ActivationPrecision;
using program::IOInstruction;
using program::IOSlice;
using program::ModelMetadata;
using program::Program;

// Instructions differ only in len; the micro-instruction figures below equal the sum of len over a
// core's model-phase instructions (12 × 2 = 24 on core 0, 7 × 1 = 7 on core 1).
CoreInstr<std::size_t> instr(std::size_t len) {
  CoreInstr<std::size_t> i;
  i.len = len;
  i.compute_op = compute_op::Pointwise<std::size_t>{};
  i.output_tag = tag::Tag::absent(len);
  return i;
}

// Zero-filled bf16 weight entry of the given shape.
WeightBlockType<float> bf16(std::size_t rows, std::size_t cols) {
  return WeightBlockType<float>::Bf16{WeightBlock<float>(nd::Array<float>::zeros({rows, cols}))};
}

ModelMetadata model(std::optional<std::string> name) {
  return ModelMetadata{std::move(name), {}, {}, program::ModelType{program::ModelType::Compute{}}};
}

// Two cores: core 0 uses 64 tensor blocks, 4 weight entries and 2 clamps;
// core 1 32 blocks, no weights and 1 clamp. One model moving 128 bf16 values
// in and 16 f32 values out.
Program<> sample(std::size_t block_size, std::optional<std::string> name) {
  auto p = Program<>::create(HwConfig::ip_core(2, block_size));
  // At block size 32, b = 64 and each descriptor holds 32 blocks; at 16, b = 128 and each holds
  // 64, so both samples expect the same tensor RAM use.
  const std::size_t b = 64 * 32 / block_size;  // blocks that make 4 kiB
  p.cores[0].tensor_descriptors[0] = TensorDescriptor{0, static_cast<std::uint16_t>(b / 2), 0};
  p.cores[0].tensor_descriptors[1] = TensorDescriptor{100, static_cast<std::uint16_t>(b / 2), 1};
  p.cores[1].tensor_descriptors[0] = TensorDescriptor{0, static_cast<std::uint16_t>(b / 2), 0};
  // The same array fills both E4M3 halves so their shapes match; EdgeCases shows that unequal
  // halves stop the metrics.
  const WeightBlock<float> shared(nd::Array<float>::zeros({block_size, block_size}));
  p.cores[0].weight_blocks = {bf16(block_size, block_size), bf16(1, 0), bf16(0, 0),
                              WeightBlockType<float>::E4M3{shared, shared}, bf16(2, 3)};
  p.cores[1].weight_blocks = {bf16(0, 0)};
  p.cores[0].clamps = {ClampConfig{}, ClampConfig{0.0f, 6.0f, false}};
  p.cores[1].clamps = {ClampConfig{}};
  auto& phase = p.model_instructions[0];
  phase.io_instrs = {IOInstruction::Input(IOSlice{0, 0, 100, 128, ActivationPrecision::Bf16}),
                     IOInstruction::Output(IOSlice{0, 0, 10, 16, ActivationPrecision::F32})};
  phase.core_instrs[0] = std::vector<CoreInstr<std::size_t>>(12, instr(2));
  phase.core_instrs[1] = std::vector<CoreInstr<std::size_t>>(7, instr(1));
  p.setup.core_instrs[0] = {instr(5)};  // the setup phase does not count
  p.metadata.models_metadata = {model(std::move(name))};
  return p;
}

TEST(Metrics, FiguresAndText) {
  const auto m = Bytes::metrics_from_program(sample(32, std::nullopt));
  EXPECT_EQ(m.tensor_ram_used, (std::vector<std::uint64_t>{4096, 2048}));
  // At block size 32 this is 4 × 32 × 32 × 2 B; core 1's lone 0 × 0 entry adds nothing.
  EXPECT_EQ(m.weight_store_used, (std::vector<std::uint64_t>{4 * 2048, 0}));
  // Each clamp counts 4 B: two on core 0, one on core 1.
  EXPECT_EQ(m.clamp_store_used, (std::vector<std::uint64_t>{8, 4}));
  EXPECT_EQ(m.num_instrs.counts, (std::vector<std::size_t>{12, 7}));
  EXPECT_EQ(m.num_micro_instructions.counts, (std::vector<std::size_t>{24, 7}));
  // 128 bf16 values at 2 B give 256 B; 16 f32 values at 4 B give 64 B.
  EXPECT_EQ(m.input_bytes, std::vector<std::uint64_t>{256});
  EXPECT_EQ(m.output_bytes, std::vector<std::uint64_t>{64});
  // Sizes of at least 1 kiB print with one decimal in kiB or MiB, smaller ones as whole bytes; an
  // unnamed model prints by index alone.
  EXPECT_EQ(m.display(),
            "Model 0 input(s) size: 256 B per timestep\n"
            "Model 0 output(s) size: 64 B per timestep\n"
            "Core 0:\n"
            "  Tensor RAM used: 4.0 kiB (out of 256.0 kiB)\n"
            "  Weight RAM used: 8.0 kiB (out of 1.0 MiB)\n"
            "  Clamp RAM used: 8 B (out of 128 B)\n"
            "Core 1:\n"
            "  Tensor RAM used: 2.0 kiB (out of 256.0 kiB)\n"
            "  Weight RAM used: 0 B (out of 1.0 MiB)\n"
            "  Clamp RAM used: 4 B (out of 128 B)\n"
            "Instruction counts:\n"
            "  Core 0: 12\n"
            "  Core 1: 7");
}

// Halving the block size halves the tensor RAM capacity (256 to 128 kiB) and quarters the weight
// figures (used 8 to 2 kiB, capacity 1 MiB to 256 kiB), while clamp sizes stay the same.
TEST(Metrics, OtherBlockSizeAndNamedModel) {
  const auto m = Bytes::metrics_from_program(sample(16, "net"));
  EXPECT_EQ(m.display(),
            "Model \"net\" (index 0) input(s) size: 256 B per timestep\n"
            "Model \"net\" (index 0) output(s) size: 64 B per timestep\n"
            "Core 0:\n"
            "  Tensor RAM used: 4.0 kiB (out of 128.0 kiB)\n"
            "  Weight RAM used: 2.0 kiB (out of 256.0 kiB)\n"
            "  Clamp RAM used: 8 B (out of 128 B)\n"
            "Core 1:\n"
            "  Tensor RAM used: 2.0 kiB (out of 128.0 kiB)\n"
            "  Weight RAM used: 0 B (out of 256.0 kiB)\n"
            "  Clamp RAM used: 4 B (out of 128 B)\n"
            "Instruction counts:\n"
            "  Core 0: 12\n"
            "  Core 1: 7");
}

TEST(Metrics, EdgeCases) {
  // With zero cores only the model lines and a bare "Instruction counts:" heading remain, still
  // ending in a newline.
  HwConfig none = HwConfig::ip_core(0, 32);
  auto empty = Program<>::create(none);
  empty.metadata.models_metadata = {model(std::nullopt)};
  EXPECT_EQ(Bytes::metrics_from_program(empty).display(),
            "Model 0 input(s) size: 0 B per timestep\n"
            "Model 0 output(s) size: 0 B per timestep\n"
            "Instruction counts:\n");

  // Program::empty has no model phase, which the metrics reject; create supplies one, as sample
  // relies on.
  EXPECT_STOP(Bytes::metrics_from_program(Program<>::empty(none)),
              "assertion failed: !program.model_instructions.is_empty()");

  auto odd = sample(32, std::nullopt);
  odd.cores[0].weight_blocks.push_back(WeightBlockType<float>::E4M3{
      WeightBlock<float>(nd::Array<float>::zeros({2, 2})), WeightBlock<float>(nd::Array<float>::zeros({2, 3}))});
  // E4M3 halves of shapes 2 × 2 and 2 × 3 fail an equality check.
  EXPECT_STOP(Bytes::metrics_from_program(odd), "assertion `left == right` failed");

  // Counts add every model phase.
  auto two = sample(32, std::nullopt);
  // The copied phase doubles each core's count, and model_names follows models_metadata in order.
  two.model_instructions.push_back(two.model_instructions[0]);
  two.metadata.models_metadata.push_back(model("second"));
  const auto m = Bytes::metrics_from_program(two);
  EXPECT_EQ(m.num_instrs.counts, (std::vector<std::size_t>{24, 14}));
  EXPECT_EQ(m.model_names, (std::vector<std::optional<std::string>>{std::nullopt, "second"}));

  // Fewer names than models stops the text.
  auto unnamed = m;
  // display() looks up a name for each model, so dropping the second name fails on model 1.
  unnamed.model_names.pop_back();
  EXPECT_STOP(unnamed.display(), "index out of bounds");
}

TEST(SimplifiedInstrCounts, FromDetailed) {
  DetailedInstrCounts d;
  // Setup counts are ignored; core 0 sums all six entries of both phases, 21 + 1 = 22, and core 1
  // gives 1 + 0 = 1.
  d.setup.core_counts = {{9, 9, 9, 9, 9, 9}, {9, 0, 0, 0, 0, 0}};
  PhaseInstrCount a, b;
  a.core_counts = {{1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 0, 1}};
  b.core_counts = {{1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  d.models = {a, b};
  EXPECT_EQ(SimplifiedInstrCounts::from(d).counts, (std::vector<std::size_t>{22, 1}));
  EXPECT_EQ(SimplifiedInstrCounts::from(d).display(), "Core 0: 22\nCore 1: 1");
  // Phase b without a core-1 entry makes from() index past the end of its list.
  b.core_counts.pop_back();
  d.models = {a, b};
  EXPECT_STOP(SimplifiedInstrCounts::from(d), "index out of bounds");
}

}  // namespace
}  // namespace quarn2_compiler_core::metrics
