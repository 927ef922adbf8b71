// Programs for the packing tests: a hand-built program that uses every kind
// of constant and instruction the container carries.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/program/pack/instr_words.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::program::pack::testing {

using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::tag::Tag;
namespace op = hw::instr::compute_op;

// Reads tensor `id` with an absent tag of length n and ReadMode::Advancing{n}, under
// ReadCondition::Wait; mxv, pointwise and the input and output instructions below build their
// reads through this.
inline InputRead advancing(std::size_t id, std::size_t n) {
  return InputRead(InputRead::Tensor{id, Tag::absent(n), ReadMode::Advancing{n}, true, ReadCondition::Wait});
}

// One matrix-vector step of length n (default 1). It reads tensor 1 advancing by n, starts at
// weight_addr with incr_weight_addr set, uses accumulate_with 2, and sends its result to compute
// location 1 instead of writing an output tensor.
inline CoreInstr mxv(std::size_t weight_addr, std::size_t n = 1) {
  CoreInstr i;
  i.len = n;
  i.input = advancing(1, n);
  op::MxV m;
  m.weight_addr = weight_addr;
  m.incr_weight_addr = true;
  m.accumulate_with = 2;
  i.compute_op = m;
  i.destinations = {Location::compute(1)};
  i.output_tag = Tag::absent(n);
  return i;
}

// A length-one pointwise step: input from tensor 2, second operand from tensor 3, result written
// as tensor 4; only the op p changes between the two uses below (Mul and Paf(0)).
inline CoreInstr pointwise(hw::instr::PointwiseOp p) {
  CoreInstr i;
  i.input = advancing(2, 1);
  i.compute_op = op::Pointwise<TensorIndex>{advancing(3, 1), p, false};
  i.write_output = true;
  i.output_tensor_id = 4;
  i.output_tag = Tag::absent(1);
  return i;
}

// Exactly one of write_tensor and write_weights is set. A tensor write keeps weight_addr 0 and a
// weights write targets address 7; both set incr_weight_addr and line_is_row.
inline WriteInstr write_from(hw::instr::WriteFrom from, std::size_t tensor, bool weights = false) {
  WriteInstr w;
  w.from = from;
  w.write_tensor = !weights;
  w.tensor_id = tensor;
  w.write_weights = weights;
  w.incr_weight_addr = true;
  w.weight_addr = weights ? 7 : 0;
  w.line_is_row = true;
  return w;
}

// Fills a bs-by-bs block with scale * ((row*bs + col) % 17 - 8), so entries lie in [-8*scale,
// 8*scale]; with bs 16, element {1, 2} gives 18 % 17 - 8 = -7, times scale.
inline nd::Array<float> block(std::size_t bs, float scale) {
  return nd::Array<float>::from_fn({bs, bs}, [&](const nd::Shape& ix) {
    return scale * static_cast<float>(static_cast<int>(ix[0] * bs + ix[1]) % 17 - 8);
  });
}

// Two compute cores, block size 16, two models; weights in bf16 and E4M3,
// accumulators, clamps, an activation table, descriptors everywhere, initial
// data, and instructions in every unit and phase.
inline Program<> rich_program() {
  // ip_core(2, 16) supplies the two compute cores indexed below, and bs is read back from the
  // configuration.
  auto hw = hw::config::HwConfig::ip_core(2, 16);
  Program<> p = Program<>::empty(hw);
  const std::size_t bs = hw.block_size;
  using hw::core::WeightBlock;
  using hw::core::WeightBlockType;

  // Both cores get the same constants: a bf16 block, an E4M3 pair built from the same pattern at
  // other scales, a zero and a ramp accumulator (0.125 * index), a default and a configured clamp,
  // and one activation table.
  for (std::size_t c = 0; c < 2; ++c) {
    auto& core = p.cores[c];
    core.weight_blocks.push_back(WeightBlockType<float>::Bf16{WeightBlock<float>(block(bs, 0.25f))});
    core.weight_blocks.push_back(WeightBlockType<float>::E4M3{WeightBlock<float>(block(bs, 0.5f)),
                                                              WeightBlock<float>(block(bs, -1.0f))});
    core.accum_blocks.push_back(hw::core::AccumBlock::Zeros(bs));
    core.accum_blocks.push_back(hw::core::AccumBlock::Values(
        nd::Array<float>::from_fn({bs}, [](const nd::Shape& ix) { return 0.125f * static_cast<float>(ix[0]); })));
    core.clamps.push_back(hw::core::ClampConfig{});
    core.clamps.push_back(hw::core::ClampConfig{0.1f, 6.0f, true});
    // 2048 entries of k / 64, so the table runs from 0 up to 2047/64, about 31.98.
    std::vector<float> lut(2048);
    for (std::size_t k = 0; k < lut.size(); ++k) lut[k] = static_cast<float>(k) / 64.0f;
    core.paf_configs.push_back(hw::paf::PafConfigEntry::owned(hw::paf::PafConfig::with_lut(
        hw::paf::PafSaturation::Const(-1.0f), hw::paf::PafSaturation::Identity(), lut, -3)));
    // Ids 1 and 3 are the tensors that mxv and the second pointwise operand read.
    core.tensor_descriptors[1] = {0, 8, 3};
    core.tensor_descriptors[3] = {8, 16, 3};
  }
  // Ids 0 and 2 are the tensors that the output instructions of models 0 and 1 read (see out.read
  // below).
  p.output_core_tensor_descriptors[0] = {0, 4, 3};
  p.output_core_tensor_descriptors[2] = {4, 4, 3};

  // Setup has work in both cores: a length-2 mxv on core 0 and a zero-fill write on core 1.
  p.setup.core_instrs[0].push_back(mxv(0, 2));
  p.setup.write_instrs[1].push_back(write_from(hw::instr::WriteFrom::Zeros, 2));
  for (std::size_t m = 0; m < 2; ++m) {
    PhaseInstructions<> phase = PhaseInstructions<>::create(2);
    // k % 5 cycles weight_addr through 0 to 4, eight times over the 40 instructions.
    for (std::size_t k = 0; k < 40; ++k) phase.core_instrs[0].push_back(mxv(k % 5));
    phase.core_instrs[1].push_back(pointwise(hw::instr::PointwiseOp::Mul));
    phase.core_instrs[1].push_back(pointwise(hw::instr::PointwiseOp::Paf(0)));
    phase.write_instrs[1].push_back(write_from(hw::instr::WriteFrom::compute(0), 1));
    phase.write_instrs[0].push_back(write_from(hw::instr::WriteFrom::Host, 0, true));
    // These precisions match the Bf16 input and F32 output that the metadata below records.
    phase.io_instrs.push_back(IOInstruction::Input(IOSlice{0, 0, 20, 32, precision::ActivationPrecision::Bf16}));
    phase.io_instrs.push_back(IOInstruction::Output(IOSlice{0, 0, 16, 16, precision::ActivationPrecision::F32}));
    InputInstr in;
    in.len = 2;
    in.read = advancing(0, 2);
    in.destinations = {Location::compute(0)};
    in.tag = Tag::absent(2);
    phase.input_instrs.push_back(in);
    OutputInstr out;
    // Model 0 reads tensor 0 and model 1 reads tensor 2, so the two phases differ;
    // output_write_instrs uses the same ids.
    out.read = advancing(m == 0 ? 0 : 2, 1);
    out.to_host = true;
    out.last = true;
    phase.output_instrs.push_back(out);
    phase.output_write_instrs.push_back(write_from(hw::instr::WriteFrom::compute(1), m == 0 ? 0 : 2));
    p.model_instructions.push_back(std::move(phase));

    ModelMetadata meta;
    // Only the first model is named, so the program carries both a present and an absent name.
    meta.name = m == 0 ? std::optional<std::string>("first") : std::nullopt;
    meta.inputs_metadata.push_back(IOMetadata{{20}, std::nullopt, precision::ActivationPrecision::Bf16});
    meta.outputs_metadata.push_back(IOMetadata{{4, 2}, 0, precision::ActivationPrecision::F32});
    meta.model_type.kind = ModelType::Compute{};
    p.metadata.models_metadata.push_back(std::move(meta));
  }
  // k runs from 0 to 1500. The 501 multiples of 3 become Half values k*0.3, and the other 1000
  // become Words of k*7, which is at most 10500 and fits in 16 bits.
  for (std::size_t k = 0; k < 1501; ++k)
    p.initial_data.push_back(k % 3 == 0 ? InitialDataMemoryElem::Half(static_cast<float>(k) * 0.3f)
                                        : InitialDataMemoryElem::Word(static_cast<std::uint16_t>(k * 7)));
  return p;
}

}  // namespace quarn2_compiler_core::program::pack::testing
