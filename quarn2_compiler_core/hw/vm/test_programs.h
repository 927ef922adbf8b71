// Hand-built programs for the VM's tests, benchmarks and profiling workload: a small builder over
// the program model for the road input core -> write unit -> tensor ->
// compute -> output core, with helpers for the instructions on that road.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::hw::vm::testing {

using TI = instr::TensorIndex;
using instr::CoreInstr;
using instr::InputInstr;
using instr::InputRead;
using instr::Location;
using instr::OutputInstr;
using instr::WriteFrom;
using instr::WriteInstr;
using program::IOInstruction;
using program::IOSlice;
using program::PhaseInstructions;
using precision::ActivationPrecision;

// A small configuration: `cores` compute cores, blocks of `block_size`
// words, tensor RAMs of 64 rows.
inline config::HwConfig small_config(std::size_t cores, std::size_t block_size = 32) {
  config::HwConfig hw = config::HwConfig::ip_core(cores, block_size);
  hw.tensor_ram_depth = 64;
  hw.tensor_descriptor_count = 16;
  hw.accum_store_depth = 8;
  hw.cell_state_depth = 8;
  hw.io_size = block_size;
  return hw;
}

// A read of `blocks` blocks of a tensor, moving on by one block per block.
inline InputRead<TI> advancing(std::size_t tensor, std::size_t blocks = 1) {
  return InputRead<TI>::Tensor{tensor, instr::tag::Tag::absent(blocks), instr::ReadMode::Advancing{blocks}, true,
                             instr::ReadCondition::Wait};
}

// The input core reads `blocks` host blocks from its tensor 0 and sends them.
inline InputInstr<TI> send_host_blocks(instr::Destinations destinations, std::size_t blocks = 1) {
  InputInstr<TI> i;
  i.len = blocks;
  i.read = advancing(0, blocks);
  i.destinations = std::move(destinations);
  i.tag = instr::tag::Tag::absent(blocks);
  return i;
}

// A write unit stores `blocks` received blocks in a tensor.
inline WriteInstr<TI> store(WriteFrom from, std::size_t tensor, std::size_t blocks = 1) {
  WriteInstr<TI> w;
  w.from = from;
  w.len = blocks;
  w.write_tensor = true;
  w.tensor_id = tensor;
  return w;
}

// A compute instruction over `blocks` blocks of tensor `tensor`.
inline CoreInstr<TI> compute(instr::ComputeOp<TI> op, std::size_t tensor, instr::Destinations destinations,
                           std::size_t blocks = 1) {
  CoreInstr<TI> c;
  c.len = blocks;
  c.input = advancing(tensor, blocks);
  c.compute_op = std::move(op);
  c.destinations = std::move(destinations);
  c.output_tag = instr::tag::Tag::absent(blocks);
  return c;
}

inline instr::ComputeOp<TI> pointwise_add_zeros() {
  return instr::compute_op::Pointwise<TI>{InputRead<TI>::Zeros(), instr::PointwiseOp::Add, false};
}

// The output core reads `blocks` blocks of a tensor and sends them to the host.
inline OutputInstr<TI> send_to_host(std::size_t tensor, std::size_t blocks = 1) {
  OutputInstr<TI> o;
  o.len = blocks;
  o.read = advancing(tensor, blocks);
  o.to_host = true;
  o.last = true;
  return o;
}

inline IOInstruction host_input(std::size_t index, std::size_t values, std::size_t len,
                                ActivationPrecision p = ActivationPrecision::Bf16) {
  return IOInstruction::Input(IOSlice{index, 0, values, len, p});
}
inline IOInstruction host_output(std::size_t index, std::size_t values, std::size_t len,
                                 ActivationPrecision p = ActivationPrecision::Bf16) {
  return IOInstruction::Output(IOSlice{index, 0, values, len, p});
}

// A read of the block `offset` rows above the bottom of a tensor, which
// leaves the tensor's pointers where they are.
inline InputRead<TI> at_offset(std::size_t tensor, std::size_t offset = 0) {
  return InputRead<TI>::Tensor{tensor, instr::tag::Tag::absent(1), instr::ReadMode::Offset{offset}, false,
                               instr::ReadCondition::Wait};
}

// A program under construction: setup phase with its marker, no models yet.
class ProgramBuilder {
 public:
  explicit ProgramBuilder(const config::HwConfig& hw) : program_(program::Program<>::empty(hw)) {}

  // A compute model with bf16 inputs and outputs of the given sizes; its
  // phase is returned for filling.
  PhaseInstructions<>& add_model(std::vector<std::size_t> inputs, std::vector<std::size_t> outputs,
                                 ActivationPrecision p = ActivationPrecision::Bf16) {
    program::ModelMetadata m;
    for (auto n : inputs) m.inputs_metadata.push_back({{n}, std::nullopt, p});
    for (auto n : outputs) m.outputs_metadata.push_back({{n}, std::nullopt, p});
    m.model_type.kind = program::ModelType::Compute{};
    program_.metadata.models_metadata.push_back(std::move(m));
    program_.model_instructions.push_back(PhaseInstructions<>::create(program_.hw_config().num_cores));
    return program_.model_instructions.back();
  }
  PhaseInstructions<>& setup() { return program_.setup; }
  PhaseInstructions<>& phase(std::size_t model) { return program_.model_instructions.at(model); }

  // Region `id` of core `core`'s tensor RAM: rows start .. start + size - 1.
  ProgramBuilder& tensor(std::size_t core, std::size_t id, std::uint16_t start, std::uint16_t size) {
    program_.cores.at(core).tensor_descriptors[id] = core::TensorDescriptor{start, size, 0};
    return *this;
  }
  ProgramBuilder& output_tensor(std::size_t id, std::uint16_t start, std::uint16_t size) {
    program_.output_core_tensor_descriptors[id] = core::TensorDescriptor{start, size, 0};
    return *this;
  }
  // A no-op clamp entry (every core needs one for its instructions' clamp 0).
  ProgramBuilder& no_op_clamps() {
    for (auto& c : program_.cores) c.clamps.push_back(core::ClampConfig{});
    return *this;
  }
  // A bf16 weight block of rows x cols zeros on core `core`.
  ProgramBuilder& weights(std::size_t core, std::size_t rows, std::size_t cols) {
    program_.cores.at(core).weight_blocks.emplace_back(
        core::WeightBlockType<float>::Bf16{core::WeightBlock<float>(nd::Array<float>::zeros({rows, cols}))});
    return *this;
  }

  // A bf16 weight block with the given values (rows x cols) on core `core`.
  ProgramBuilder& weights(std::size_t core, nd::Array<float> values) {
    program_.cores.at(core).weight_blocks.emplace_back(
        core::WeightBlockType<float>::Bf16{core::WeightBlock<float>(std::move(values))});
    return *this;
  }
  // An fp8 weight-store entry of two blocks on core `core`.
  ProgramBuilder& fp8_weights(std::size_t core, nd::Array<float> first, nd::Array<float> second) {
    program_.cores.at(core).weight_blocks.emplace_back(core::WeightBlockType<float>::E4M3{
        core::WeightBlock<float>(std::move(first)), core::WeightBlock<float>(std::move(second))});
    return *this;
  }
  // Appends a clamp entry to core `core`'s table.
  ProgramBuilder& clamp(std::size_t core, core::ClampConfig c) {
    program_.cores.at(core).clamps.push_back(c);
    return *this;
  }
  // Appends an initial accumulator block to core `core`.
  ProgramBuilder& accumulator(std::size_t core, std::vector<float> values) {
    program_.cores.at(core).accum_blocks.push_back(core::AccumBlock::Values(nd::Array<float>::vector(std::move(values))));
    return *this;
  }
  // Appends an activation table to core `core`.
  ProgramBuilder& paf(std::size_t core, paf::PafConfig table) {
    program_.cores.at(core).paf_configs.push_back(paf::PafConfigEntry::owned(std::move(table)));
    return *this;
  }

  program::Program<>& program() { return program_; }
  program::Program<> build() const { return program_; }

 private:
  program::Program<> program_;
};

// A program that keeps its compute cores busy: a stream of `blocks` blocks
// runs from the host through the input core, through every core in turn
// (core c applies ops[c] to each block; a matrix-vector core multiplies by a
// square weight block of zeros) and out through the output core, one block
// per cycle at every unit once it runs. The host sends `lead` blocks ahead
// of the first output, more than are in flight, so that it feeds one block
// and takes one block in every cycle. Instructions are cut as the compiler
// leaves them, at most max_read_size blocks each.
inline program::Program<> busy_chain(const std::vector<instr::ComputeOp<TI>>& ops, std::size_t block_size,
                                     std::size_t blocks, std::size_t lead = 256) {
  const std::size_t cores = ops.size();
  const auto hw = config::HwConfig::ip_core(cores, block_size);
  ProgramBuilder b(hw);
  b.no_op_clamps();
  const std::size_t values = blocks * block_size;
  auto& ph = b.add_model({values}, {values});
  auto block_of = [&](std::size_t k) {
    return IOSlice{0, k * block_size, (k + 1) * block_size, block_size, ActivationPrecision::Bf16};
  };
  for (std::size_t k = 0; k < std::min(lead, blocks); ++k) ph.io_instrs.push_back(IOInstruction::Input(block_of(k)));
  for (std::size_t k = 0; k < blocks; ++k) {
    ph.io_instrs.push_back(IOInstruction::Output(block_of(k)));
    if (k + lead < blocks) ph.io_instrs.push_back(IOInstruction::Input(block_of(k + lead)));
  }
  ph.input_instrs.push_back(send_host_blocks({Location::compute(0)}, blocks));
  for (std::size_t c = 0; c < cores; ++c) {
    b.tensor(c, 0, 0, 16);
    if (std::holds_alternative<instr::compute_op::MxV>(ops[c])) b.weights(c, block_size, block_size);
    ph.write_instrs[c].push_back(store(c == 0 ? WriteFrom::Host : WriteFrom::compute(c - 1), 0, blocks));
    const Location next = c + 1 == cores ? Location::Host : Location::compute(c + 1);
    ph.core_instrs[c].push_back(compute(ops[c], 0, {next}, blocks));
  }
  b.output_tensor(0, 0, 16);
  ph.output_write_instrs.push_back(store(WriteFrom::compute(cores - 1), 0, blocks));
  ph.output_instrs.push_back(send_to_host(0, blocks));
  return b.build().split_by_block(hw.max_read_size);
}

// The same with one pointwise addition of zeros on each of `cores` cores.
inline program::Program<> busy_chain(std::size_t cores, std::size_t block_size, std::size_t blocks,
                                     std::size_t lead = 256) {
  return busy_chain(std::vector<instr::ComputeOp<TI>>(cores, pointwise_add_zeros()), block_size, blocks, lead);
}

}  // namespace quarn2_compiler_core::hw::vm::testing
