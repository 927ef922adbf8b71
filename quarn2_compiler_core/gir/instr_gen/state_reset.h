// The state-reset model: a second model of the program whose only work is to
// put the network's persistent state back to where it stood before the first
// inference. The values it restores (initial cell states, constant initial
// values of timestep buffers, non-zero lines of dynamic weights) are stored
// as constants in the cores' tensor RAM before any instruction is made, so
// that the allocation every later step reads already holds them; the
// instructions that copy them back come later, each at the step that builds
// the state they restore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/reset_constants.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/model/cached_gir.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/precision.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using ConstantRead = hw::instr::SizedInputRead<BufferId>;

// Every constant the state-reset model reads back. Ordered maps, so the
// reset instructions come out in the same order on every run.
struct ResetProgramConstantAllocations {
  // (cell state, core) → the cell state's initial values, one value per
  // four memory elements.
  std::map<std::pair<GirCellStateId, std::size_t>, ConstantRead> lstm_cell_constants;
  // (activation, timestep) → (core that sends it, the constant).
  std::map<std::pair<GirActivationId, std::uint64_t>, std::pair<std::size_t, ConstantRead>> timestep_buffer_constants;
  // (dynamic weight, core) → one read per line of its initial values.
  std::map<std::pair<GirWeightId, std::size_t>, std::vector<ConstantRead>> weight_constants;
};

using ActivationPrecisionMap = std::map<GirActivationId, precision::ActivationPrecision>;
using StateResetResult = std::expected<void, allocation::StateResetModelError>;

// The read of a constant placed in a core's constant buffer.
ConstantRead constant_read(const allocation::ConstantPlace& place);

// The precision of every activation a node produces (a later node with the
// same activation replaces an earlier one).
ActivationPrecisionMap activation_precision_map(const Gir& gir);

// Initial cell states, stored on the core holding each cell state. A cell
// state without initial values gets no constant: its reset load reads zeros.
StateResetResult reset_program_allocate_lstm_cell_constants(const Gir& gir, const hw::config::HwConfig& hw_config,
                                                            allocation::AllocationResult& allocation,
                                                            ResetProgramConstantAllocations& constants);

// Constant initial values of timestep buffers, stored on the core of the
// node that writes the activation (the input core's values on core 0).
StateResetResult reset_program_allocate_timestep_buffer_constants(const CachedGir& view,
                                                                  const hw::config::HwConfig& hw_config,
                                                                  const ActivationPrecisionMap& precisions,
                                                                  allocation::AllocationResult& allocation,
                                                                  ResetProgramConstantAllocations& constants);

// The initial values of every dynamic weight, once per (weight, core): lines
// of only zeros are read as zeros, every other line is stored.
StateResetResult reset_program_allocate_weight_constants(const Gir& gir, const hw::config::HwConfig& hw_config,
                                                         const data_sources::TagToSink& stateful_tensor_tag_to_sink_map,
                                                         allocation::AllocationResult& allocation,
                                                         ResetProgramConstantAllocations& constants);

// Refills timestep buffer `buffer` of `unit` in the state-reset phase, oldest
// timestep first: the writing core reads each constant (or zeros) and sends
// it to the unit, or writes it back when the unit is that core.
void reset_program_timestep_buffer_reinit(const ResetProgramConstantAllocations& constants,
                                          const allocation::AllocationResult& allocation,
                                          const hw::config::HwConfig& hw_config, program::Program<BufferId>& program,
                                          hw::instr::Location unit, BufferId buffer);

// Reloads every accumulator row that carries state from its reset copy. Without
// a state-reset model no row may have a reset copy.
void add_reset_accumulator_instrs(program::Program<BufferId>& program,
                                  const accumulators::AccumulatorAllocation& accumulators,
                                  const hw::config::HwConfig& hw_config, bool generate_state_reset);

// Rewrites every dynamic weight with its initial values through the core's
// own write unit, then makes the core wait until the unit is done.
void add_reset_weight_instrs(ProgramBuilder& builder, const Gir& gir, const ResetProgramConstantAllocations& constants);

// The state-reset model's dummy input (read and dropped) and output (zeros).
void add_reset_model_input(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config);
void add_reset_model_output(program::Program<BufferId>& program, const hw::config::HwConfig& hw_config);

// Every timestep buffer's pointers brought back to the start of a pass
// (output core, then compute cores), then every buffer refilled (compute
// cores, then the output core).
void add_reset_timestep_buffer_instrs(program::Program<BufferId>& program,
                                      const ResetProgramConstantAllocations& constants,
                                      const allocation::AllocationResult& allocation,
                                      const hw::config::HwConfig& hw_config);

// The state-reset model's cell-state loads: every cell state of the
// allocation loaded again from its constant, or from zeros.
void load_reset_cell_states(ProgramBuilder& builder, const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                            const allocation::AllocationResult& allocation,
                            const ResetProgramConstantAllocations& constants);

}  // namespace quarn2_compiler_core::gir::instr_gen
