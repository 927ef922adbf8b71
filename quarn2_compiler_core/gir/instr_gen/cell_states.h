// LSTM cell states: every cell state is loaded into its core's cell-state
// memory during the setup phase, from initial values streamed into one of
// the core's buffers, or from zeros.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

// One instruction streaming `rows` blocks read by `read` into the core's
// cell-state memory from `address`.
hw::instr::CoreInstr<BufferId> make_lstm_cell_load_instr(std::size_t rows, hw::instr::InputRead<BufferId> read,
                                                         std::size_t address, std::size_t clamp);

// Cell-state rows of every cell state (four memory elements per element of
// the LSTM output that updates it).
std::map<GirCellStateId, std::size_t> cell_state_rows(const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                                                      const hw::config::HwConfig& hw_config);

// The setup-phase loads of every cell state on its core.
void load_cell_states(ProgramBuilder& builder, const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                      const allocation::AllocationResult& allocation);

}  // namespace quarn2_compiler_core::gir::instr_gen
