#include "quarn2_compiler_core/gir/instr_gen/instr_gen.h"

#include "quarn2_compiler_core/gir/instr_gen/compute.h"

#include <utility>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/cell_states.h"
#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/instr_gen/destination_map.h"
#include "quarn2_compiler_core/gir/instr_gen/finishing.h"
#include "quarn2_compiler_core/gir/instr_gen/initial_data.h"
#include "quarn2_compiler_core/gir/instr_gen/model_io.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/instr_gen/state_reset.h"
#include "quarn2_compiler_core/gir/instr_gen/stream_reads.h"
#include "quarn2_compiler_core/gir/instr_gen/tensor_descriptors.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_placement.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"
#include "quarn2_compiler_core/gir/instr_gen/write_instrs.h"
#include "quarn2_compiler_core/gir/lints/lints.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using allocation::AllocationError;
using allocation::errors::AccumulatorOverflowError;

}  // namespace

std::expected<program::Program<>, AllocationError> generate_instructions_after_collapse(
    Gir gir, const hw::config::HwConfig& hw_config, const AccumulatorGroups& accumulator_groups,
    const LstmPostOps& lstm_post_ops, allocation::AllocationResult allocation,
    const ActivationOrderKey& activation_order_key, const InstrGenOptions& options,
    std::optional<std::string> model_name) {
  const CachedGir view(gir);
  const data_sources::TagToSink& sinks = view.stateful_tensor_tag_to_sink_map();

  // Steps 1 to 3: a state-reset model stores the values it restores (cell
  // states, timestep buffers, dynamic weights) as constants first, so that
  // every later step sees them in the allocation.
  ResetProgramConstantAllocations reset_constants;
  if (options.generate_state_reset) {
    const ActivationPrecisionMap precisions = activation_precision_map(gir);
    StateResetResult placed = reset_program_allocate_lstm_cell_constants(gir, hw_config, allocation, reset_constants);
    if (placed)
      placed = reset_program_allocate_timestep_buffer_constants(view, hw_config, precisions, allocation, reset_constants);
    if (placed) placed = reset_program_allocate_weight_constants(gir, hw_config, sinks, allocation, reset_constants);
    if (!placed) return std::unexpected(AllocationError(AllocationError::StateResetModelError{std::move(placed.error())}));
  }

  // Step 4: the invariants every later step relies on.
  lints::assert_no_invalid_clamps(gir);
  lints::validate_sum_inputs(gir);
  lints::assert_graph_order_matches_activation_ordering(gir, activation_order_key);

  // Step 5: the skeleton.
  ProgramBuilder builder = ProgramBuilder::create(hw_config, gir, std::move(model_name), options.generate_state_reset);

  // Step 6: accumulator rows, checked against the store's depth.
  AccumulatorAllocation accumulators =
      accumulators::allocate_accumulators(gir, accumulator_groups, hw_config, options.generate_state_reset);
  for (const std::size_t required : accumulators.accum_depth)
    if (required > hw_config.accum_store_depth)
      return std::unexpected(AllocationError(
          AllocationError::AccumulatorOverflowError{AccumulatorOverflowError{hw_config.accum_store_depth, required}}));
  for (const std::size_t required : accumulators.reset_accum_depth)
    if (required > hw_config.accum_store_depth)
      return std::unexpected(AllocationError(AllocationError::StateResetModelError{
          allocation::StateResetModelError(AccumulatorOverflowError{hw_config.accum_store_depth, required})}));

  // Step 7: stateful accumulator rows reloaded from their reset copies.
  add_reset_accumulator_instrs(builder.program, accumulators, hw_config, options.generate_state_reset);

  // Step 8: weights into the weight stores; step 9: dynamic weights rewritten
  // with their initial values by the state-reset model.
  place_weights(builder, gir, options, sinks);
  if (options.generate_state_reset) add_reset_weight_instrs(builder, gir, reset_constants);

  // Step 10: where every value is sent.
  const DestinationMap destinations = destination_map(gir, hw_config, sinks);

  // Steps 11 and 12: which activations write which dynamic weight, and the
  // syncs around those writes.
  const DynamicWeightMappings dynamic_weights = dynamic_weight_map(gir, hw_config, sinks);
  const WeightWriteSyncs syncs = calculate_syncs(gir, hw_config, sinks);

  // Step 13: the compute instructions of every node on a compute core.
  generate_compute_instructions(gir, builder, accumulators.node_accumulators, destinations, lstm_post_ops, allocation,
                                options, syncs);

  // Step 14: cores holding a dynamic weight signal the end of their reads.
  add_dynamic_weight_noops(builder, dynamic_weights);

  // Step 15: model inputs, made relative with the pointer advances of the
  // host stream; then the state-reset model's dummy input.
  program::PhaseInstructions<BufferId>& phase = base::at(builder.program.model_instructions, 0);
  generate_model_inputs(phase, gir, hw_config, destinations);
  {
    PointerTable start = convert_reads_to_relative(
        phase.input_instrs, PointerTable{{BufferId{0}, host_input_offset(gir, hw_config, gir.inputs_metadata.size())}});
    skip_long_unread_runs(phase.input_instrs, start, BufferId{0}, hw_config.tensor_ram_depth);
    gen_advance_bottom_pointer(phase.input_instrs, std::move(start), BufferSizes{{BufferId{0}, hw_config.tensor_ram_depth}},
                               stream::input_noop);
  }
  if (options.generate_state_reset) add_reset_model_input(builder.program, hw_config);

  // Step 16: model outputs.
  generate_model_outputs(phase, gir, hw_config, allocation.output_core_allocations, sinks);
  if (options.generate_state_reset) add_reset_model_output(builder.program, hw_config);

  // Step 17: tensor descriptors.
  generate_tensor_descriptors(builder.program, allocation, hw_config);

  // Step 18: every compute core's and the output core's stream made relative.
  finish_streams(builder.program, allocation, hw_config);

  // Step 19: cell-state loads (setup, then the state-reset model's),
  // accumulator initial values, the state-reset model's timestep-buffer
  // refills, then the buffer initial values with their initial data.
  load_cell_states(builder, gir, lstm_post_ops, allocation);
  if (options.generate_state_reset) load_reset_cell_states(builder, gir, lstm_post_ops, allocation, reset_constants);
  store_accumulator_initial_values(builder.program, std::move(accumulators.accum_initial_values), hw_config);
  if (options.generate_state_reset)
    add_reset_timestep_buffer_instrs(builder.program, reset_constants, allocation, hw_config);
  load_buffer_initial_values(builder.program, allocation, hw_config);

  // Step 20: write instructions and activation-function tables.
  generate_write_instructions_and_tables(builder, allocation, activation_order_key, dynamic_weights, syncs,
                                         view.activation_id_map(), gir);

  // Steps 21 to 23: finishing, the program lints and the accumulator check.
  return finish_program(std::move(builder.program), hw_config);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
