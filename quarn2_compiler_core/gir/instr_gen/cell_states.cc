// Cell states: how many rows each takes, and the loads that give every cell
// state its starting values before the first inference and again in the
// state-reset model.
#include <unordered_map>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/initial_data.h"
#include "quarn2_compiler_core/gir/instr_gen/state_reset.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using allocation::buffers::BufferWriterMode;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::tag::Tag;

// Rows of every cell state named by a post operation: one value takes four
// memory elements.
std::map<GirCellStateId, std::size_t> cell_state_rows(const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                                                      std::size_t block_size) {
  std::map<GirCellStateId, std::size_t> rows;
  for (const auto& [id, post_op] : lstm_post_ops) {
    gir.graph.check_generation(id);
    const Node& node = gir.graph[id];
    if (node.layer.get_if<layers::MxV>() == nullptr && node.layer.get_if<layers::Sum>() == nullptr)
      base::stop("Only Mxv and Sum layers should have LSTM post ops");
    const ActivationOutputFeatures& f = node.output_features.unwrap_activation();
    if (f.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
    base::check(block_size != 0, "internal compiler error: block_size should not be 0");
    const std::size_t r = (4 * f.num_elements + block_size - 1) / block_size;
    const auto [it, inserted] = rows.emplace(post_op.cell_state_id, r);
    if (!inserted && it->second != r) base::stop("one cell state can't be used by nodes with different output sizes");
  }
  return rows;
}

// The buffer of a core that receives streamed cell-state values: its first
// network-written buffer that has room.
BufferId load_buffer(const allocation::CoreAllocationResult& core) {
  for (const auto& [b, mode] : core.buffer_to_writer_mode) {
    if (mode != BufferWriterMode::Noc) continue;
    const auto size = core.buffer_required_sizes.find(b);
    if (size == core.buffer_required_sizes.end())
      base::stopf("internal compiler error: buffer {} has no required size", b.debug());
    if (size->second != 0) return b;
  }
  base::stop("Core with cell state initialisation should have some Noc buffer");
}

}  // namespace

void load_cell_states(ProgramBuilder& builder, const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                      const allocation::AllocationResult& allocation, const ResetProgramConstantAllocations& constants,
                      bool generate_state_reset) {
  program::Program<BufferId>& program = builder.program;
  const hw::config::HwConfig& hw = builder.hw_config;
  const std::map<GirCellStateId, std::size_t> rows_of = cell_state_rows(gir, lstm_post_ops, hw.block_size);

  for (const auto& [cell, core_index] : allocation.cell_state_cores) {
    const std::size_t k = core_index;
    const auto found = rows_of.find(cell);
    if (found == rows_of.end()) base::stopf("internal compiler error: {} has no row count", cell.debug());
    const std::size_t rows = found->second;

    InputRead<BufferId> setup_read = InputRead<BufferId>::Zeros();
    if (const nd::Array<float>* values = gir.cell_state_initialisations.get(cell)) {
      std::vector<program::InitialDataMemoryElem> elements;
      elements.reserve(4 * values->size());
      for (const float v : values->data())
        for (const float x : {v, 0.0f, 0.0f, 0.0f}) elements.push_back(program::InitialDataMemoryElem::Half(x));
      const BufferId buffer = load_buffer(base::at(allocation.core_allocations, k));
      const std::size_t delivered =
          load_initial_data(program, hw, elements, Location::compute(k), buffer, false, GirActivationId{0}, false);
      base::assert_eq(delivered, rows, "internal compiler error: cell-state initial values should fill its rows");
      setup_read = InputRead<BufferId>::Tensor{buffer, Tag::absent(rows), ReadMode::Advancing{rows}, true,
                                               ReadCondition::Wait};
    }

    const auto& placed = base::at(builder.core_cell_states, k);
    const auto address = placed.find(cell);
    if (address == placed.end()) base::stop("Cell state id not found");
    const std::size_t clamp = program.find_or_add_clamp(k, hw::core::ClampConfig{});
    base::at(program.setup.core_instrs, k).push_back(make_lstm_cell_load_instr(rows, setup_read, address->second, clamp));

    if (!generate_state_reset) continue;
    InputRead<BufferId> reset_read = InputRead<BufferId>::Zeros();
    if (const auto c = constants.lstm_cell_constants.find({cell, k}); c != constants.lstm_cell_constants.end()) {
      base::assert_eq(c->second.len, rows, "internal compiler error: a cell-state constant should fill its rows");
      reset_read = c->second.read;
    }
    if (program.model_instructions.size() < 2)
      base::stop("internal compiler error: the program has no state-reset model phase");
    base::at(program.model_instructions[1].core_instrs, k)
        .push_back(make_lstm_cell_load_instr(rows, std::move(reset_read), address->second, clamp));
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
