/*
 * Reduces a compiled program to its host traffic. strip_to_io_only first checks that no compute
 * model follows a state-reset one. It then builds a new program that keeps the core count,
 * output-core tensor descriptors and metadata, starts from an empty setup phase, and holds one
 * stripped phase per compute model. strip_phase keeps each phase's IO and output instructions and
 * its input reads, minus their destinations, and drops compute and write instructions. It routes
 * host-written zeros into the tensor read by the first tensor-reading output, so that output still
 * has data.
 */
#include "quarn2_compiler_core/program/strip_io_only.h"

#include <algorithm>

#include "base/stop.h"

namespace quarn2_compiler_core::program {

namespace {

using TI = hw::instr::TensorIndex;
using hw::instr::InputRead;
using hw::instr::tag::Tag;

PhaseInstructions<> strip_phase(const PhaseInstructions<>& phase) {
  PhaseInstructions<> out;
  // Sized per core but left empty, so no compute or write instruction survives.
  out.core_instrs.resize(phase.core_instrs.size());
  out.write_instrs.resize(phase.write_instrs.size());
  out.io_instrs = phase.io_instrs;
  // Every read still takes place; its data go nowhere.
  for (auto instr : phase.input_instrs) {
    instr.destinations.clear();
    out.input_instrs.push_back(std::move(instr));
  }
  out.output_instrs = phase.output_instrs;

  const auto first = std::find_if(out.output_instrs.begin(), out.output_instrs.end(),
                                  [](const auto& o) { return !o.read.is_zeros(); });
  // If every output already reads zeros, no zero stream or output write is added.
  if (first == out.output_instrs.end()) return out;
  // N is that output's block count. With len 3, the input core sends 3 zero blocks and the write
  // unit writes 3.
  const std::size_t n = first->len;
  const TI tensor = *first->read.tensor_id();

  // The input core's last instruction sends N zero blocks towards the output
  // core's write unit, which writes them into the tensor the first reading
  // output instruction consumes.
  hw::instr::InputInstr<TI> zeros;
  zeros.len = n;
  zeros.read = InputRead<TI>::Zeros();
  zeros.destinations = {hw::instr::Location::Host};
  zeros.tag = Tag::absent(n);
  out.input_instrs.push_back(std::move(zeros));

  auto* t = first->read.tensor_mut();
  // Advancing by N makes the output consume exactly the N blocks just written.
  t->read_mode = hw::instr::ReadMode::Advancing{n};
  t->tag = Tag::absent(n);

  hw::instr::WriteInstr<TI> write;
  write.from = hw::instr::WriteFrom::Host;
  write.len = n;
  write.write_tensor = true;
  write.tensor_id = tensor;
  write.write_weights = false;
  write.incr_weight_addr = true;
  write.weight_addr = 0;
  write.weight_line = 0;
  write.line_is_row = true;  // not by column
  out.output_write_instrs = {write};

  // Later outputs read zeros, so only one tensor needs host data.
  for (auto it = first + 1; it != out.output_instrs.end(); ++it) it->read = InputRead<TI>::Zeros();
  return out;
}

}  // namespace

Program<> strip_to_io_only(const Program<>& source) {
  // Set once a non-compute model is seen; any compute model after that stops.
  bool after_reset = false;
  for (const auto& m : source.metadata.models_metadata) {
    if (!m.model_type.is_compute())
      after_reset = true;
    else if (after_reset)
      base::stop("internal compiler error: all compute models must come before all state reset models");
  }

  Program<> out;
  out.cores.resize(source.cores.size());
  out.output_core_tensor_descriptors = source.output_core_tensor_descriptors;
  out.setup = PhaseInstructions<>::empty_setup_phase(source.hw_config());
  // Only indices with both a phase and a metadata entry are considered, while the order check
  // above covers every metadata entry.
  const std::size_t pairs = std::min(source.model_instructions.size(), source.metadata.models_metadata.size());
  for (std::size_t k = 0; k < pairs; ++k)
    if (source.metadata.models_metadata[k].model_type.is_compute())
      out.model_instructions.push_back(strip_phase(source.model_instructions[k]));
  // State-reset entries stay in the metadata even though they get no phase.
  out.metadata = source.metadata;
  return out;
}

}  // namespace quarn2_compiler_core::program
