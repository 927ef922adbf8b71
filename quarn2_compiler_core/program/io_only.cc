/*
 * Builds a complete program for one model that moves bf16 values from the host onto the
 * accelerator and back out with no compute work. It starts from a default program for the given
 * hardware config and adds the setup-done marker to the setup phase. Everything else goes into the
 * first model phase: host transfer slices, input reads over tensor 0 that drop all but the last
 * block, an output-core write of that block, and output reads that send it followed by zero
 * blocks. It then records an output-core tensor descriptor and the model's metadata.
 */
#include "quarn2_compiler_core/program/io_only.h"

#include <utility>

#include "base/stop.h"

namespace quarn2_compiler_core::program {

using TI = hw::instr::TensorIndex;
using hw::instr::InputInstr;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::OutputInstr;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::WriteFrom;
using hw::instr::WriteInstr;
using hw::instr::tag::Tag;
using precision::ActivationPrecision;

namespace {

// A read of tensor 0 that consumes `blocks` blocks, one after the other.
InputRead<TI> consume_tensor_0(std::size_t blocks) {
  // The tag length and the read advance both equal `blocks`, so check_tag_lengths and the
  // read/write pointer lint see counts that match the instruction length.
  return InputRead<TI>::Tensor{0, Tag::absent(blocks), ReadMode::Advancing{blocks}, true, ReadCondition::Wait};
}

}  // namespace

Program<> io_only(const hw::config::HwConfig& config, std::optional<std::string> name, std::size_t input_values,
                  std::size_t output_values) {
  // Zero values would give zero blocks, leaving no last block to forward, so both counts must be
  // at least one.
  base::check(input_values > 0, "assertion failed: in_values > 0");
  base::check(output_values > 0, "assertion failed: out_values > 0");
  const std::size_t b = config.block_size;
  if (b == 0) base::stop("attempt to divide by zero");
  // Rounded up without wrapping near 2^64.
  const std::size_t in_blocks = input_values / b + (input_values % b != 0);
  const std::size_t out_blocks = output_values / b + (output_values % b != 0);

  Program<> p = Program<>::create(config);
  p.setup.input_instrs.push_back(InputInstr<TI>::new_setup_done());

  PhaseInstructions<>& phase = p.model_instructions.front();
  // The transfer length is padded to whole blocks, so 130 values with block size 64 give 192.
  phase.io_instrs.push_back(IOInstruction::Input(IOSlice{0, 0, input_values, in_blocks * b, ActivationPrecision::Bf16}));
  phase.io_instrs.push_back(
      IOInstruction::Output(IOSlice{0, 0, output_values, out_blocks * b, ActivationPrecision::Bf16}));

  // Every input block but the last is read and dropped.
  if (in_blocks >= 2) {
    // This instruction has no destinations, so the blocks it reads go nowhere.
    InputInstr<TI> discard;
    discard.len = in_blocks - 1;
    discard.read = consume_tensor_0(in_blocks - 1);
    discard.tag = Tag::absent(in_blocks - 1);
    // split_by_block cuts the read into pieces of at most config.max_read_size blocks each.
    for (auto& piece : std::move(discard).split_by_block(config.max_read_size)) phase.input_instrs.push_back(piece);
  }
  // The last input block goes to the output core.
  InputInstr<TI> last;
  last.len = 1;
  last.read = consume_tensor_0(1);
  last.destinations = {Location::Host};
  last.tag = Tag::absent(1);
  phase.input_instrs.push_back(std::move(last));

  // Writes the one forwarded block into output-core tensor 0, which balances the single block that
  // first_out reads from it.
  WriteInstr<TI> write;
  write.from = WriteFrom::Host;
  write.len = 1;
  write.write_tensor = true;
  write.tensor_id = 0;
  write.incr_weight_addr = true;
  write.line_is_row = true;  // packs as by_column = false
  phase.output_write_instrs.push_back(write);

  OutputInstr<TI> first_out;
  first_out.len = 1;
  first_out.read = consume_tensor_0(1);
  first_out.to_host = true;
  // The end of the output is marked here only when no zero blocks follow.
  first_out.last = out_blocks == 1;
  phase.output_instrs.push_back(std::move(first_out));
  if (out_blocks >= 2) {
    OutputInstr<TI> zeros;
    zeros.len = out_blocks - 1;
    // Zero reads name no tensor, so they advance no read pointer and need no matching write.
    zeros.read = InputRead<TI>::Zeros();
    zeros.to_host = true;
    zeros.last = true;
    for (auto& piece : std::move(zeros).split_by_block(config.max_read_size)) phase.output_instrs.push_back(piece);
  }

  p.output_core_tensor_descriptors[0] = hw::core::TensorDescriptor{0, 1, 1};

  ModelMetadata model;
  model.name = std::move(name);
  // Metadata shapes use the unpadded value counts, not the block-padded lengths.
  model.inputs_metadata.push_back(IOMetadata{{input_values}, std::nullopt, ActivationPrecision::Bf16});
  model.outputs_metadata.push_back(IOMetadata{{output_values}, std::nullopt, ActivationPrecision::Bf16});
  model.model_type.kind = ModelType::Compute{};
  p.metadata.models_metadata.push_back(std::move(model));
  return p;
}

}  // namespace quarn2_compiler_core::program
