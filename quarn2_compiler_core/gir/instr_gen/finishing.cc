/*
 * Turns a program built over buffer ids into the final one. Buffers are renamed to descriptor
 * numbers, a setup-done input is appended, instructions are merged and cut to the hardware read
 * size, and the last to-host output is flagged. The lints then run, and every core is checked
 * against the accumulator depth. finish_streams is a separate pass on the buffer-id program. It
 * makes each compute core's and the output core's reads relative to their initial end offsets, and
 * inserts the no-op instructions that advance bottom pointers.
 */
#include "quarn2_compiler_core/gir/instr_gen/finishing.h"

#include <algorithm>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/instr_gen/stream_reads.h"
#include "quarn2_compiler_core/gir/instr_gen/tensor_descriptors.h"
#include "quarn2_compiler_core/program/lints/lints.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

// Narrows each buffer's 64-bit end offset to std::size_t to seed the relative-read conversion.
PointerTable pointer_table(const std::map<BufferId, std::uint64_t>& end_offsets) {
  PointerTable t;
  for (const auto& [b, p] : end_offsets) t.emplace(b, static_cast<std::size_t>(p));
  return t;
}

}  // namespace

// Scans every model phase, looking only at MxV compute ops. For each of accumulate_with and
// accumulate_into that is set, the last row touched is the address plus len - 1 when it advances,
// or the address alone when it does not. The result is one past the highest such row, or 0 when no
// MxV addresses the accumulators. For example, len 4, advancing into row 5, and fixed with row 2
// touch rows 5 to 8 and row 2, giving 9.
std::size_t accumulator_rows_used(const program::Program<>& program, std::size_t core) {
  bool found = false;
  std::size_t m = 0;
  for (const auto& phase : program.model_instructions)
    for (const auto& instr : base::at(phase.core_instrs, core)) {
      const auto* mxv = instr.compute_op.get_if<hw::instr::compute_op::MxV>();
      if (mxv == nullptr) continue;
      for (const auto& [address, advances] :
           {std::pair(mxv->accumulate_with, mxv->incr_accumulate_with),
            std::pair(mxv->accumulate_into, mxv->incr_accumulate_into)}) {
        if (!address) continue;
        const std::size_t end = *address + (advances ? instr.len - 1 : 0);
        m = found ? std::max(m, end) : end;
        found = true;
      }
    }
  return found ? m + 1 : 0;
}

program::Program<> finish_program(program::Program<BufferId>&& built, const hw::config::HwConfig& hw_config) {
  // Every BufferId becomes its buffer number, the index the tensor descriptors use.
  program::Program<> program = map_tensor_ids(std::move(built), buffer_number);
  program.setup.input_instrs.push_back(hw::instr::InputInstr<hw::instr::TensorIndex>::new_setup_done());
  program.combine_instrs_mut();
  // Cutting follows the merge, so merged instructions are also split to max_read_size.
  program = std::move(program).split_by_block(hw_config.max_read_size);

  // The search runs backwards over the already cut instructions, so only the final to-host piece
  // is flagged. When no output goes to the host, nothing is flagged.
  auto& outputs = base::at(program.model_instructions, 0).output_instrs;
  for (auto it = outputs.rbegin(); it != outputs.rend(); ++it)
    if (it->to_host) {
      it->last = true;
      break;
    }

  program::check_tensor_lock_correctness(program);
  program::assert_broadcast_slices_read_one_block(program);
  program::assert_tensor_descriptor_read_write_pointers_advance_same_amount(program, 0);
  if (const base::Result<void> syncs = program::lint_syncs(program); !syncs)
    base::stopf("syncs lint: {}", syncs.error().long_form());
  program::check_tag_lengths(program);

  // Each core is checked against accum_store_depth. Exceeding it is an internal error, reported as
  // the AccumulatorOverflowError that allocation raises.
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    const std::size_t required = accumulator_rows_used(program, k);
    if (required > hw_config.accum_store_depth)
      base::stopf("internal compiler error: should be checked before: {}",
                  allocation::AllocationError(allocation::AllocationError::AccumulatorOverflowError{
                                                  {hw_config.accum_store_depth, required}})
                      .debug());
  }
  return program;
}

void finish_streams(program::Program<BufferId>& program, const allocation::AllocationResult& allocation,
                    const hw::config::HwConfig& hw_config) {
  program::PhaseInstructions<BufferId>& phase = base::at(program.model_instructions, 0);
  for (std::size_t k = 0; k < hw_config.num_cores; ++k) {
    // Each core's clamp table gets the default ClampConfig. Its index is what the inserted no-op
    // instructions use, possibly reusing an equal clamp already present.
    const std::size_t clamp = program.find_or_add_clamp(k, hw::core::ClampConfig{});
    const allocation::CoreAllocationResult& core = base::at(allocation.core_allocations, k);
    auto& list = base::at(phase.core_instrs, k);
    // Reads become relative to each buffer's initial end offset. The pointer table this returns
    // seeds the bottom-pointer pass, which inserts advancing no-ops bounded by the buffers'
    // required sizes.
    PointerTable start = convert_reads_to_relative(list, pointer_table(core.buffer_initial_end_offsets));
    gen_advance_bottom_pointer(list, std::move(start), core.buffer_required_sizes,
                               [&](hw::instr::InputRead<BufferId> read, bool single) {
                                 return stream::core_noop(std::move(read), single, hw_config.features, clamp);
                               });
  }
  // The output core gets the same two steps with its own allocation, using output no-ops and no
  // clamp.
  const allocation::CoreAllocationResult& output = allocation.output_core_allocations;
  PointerTable start =
      convert_reads_to_relative(phase.output_instrs, pointer_table(output.buffer_initial_end_offsets));
  gen_advance_bottom_pointer(phase.output_instrs, std::move(start), output.buffer_required_sizes,
                             stream::output_noop);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
