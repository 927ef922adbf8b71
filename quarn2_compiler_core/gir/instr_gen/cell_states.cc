/*
 * Builds the setup instructions that load LSTM cell states onto their cores. Row counts come from
 * the LSTM post ops' output sizes. An optional initialisation is written to a staging buffer and
 * then read by one identity MxV per cell, which loads and increments the cell state at its placed
 * address.
 */
#include "quarn2_compiler_core/gir/instr_gen/cell_states.h"

#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/initial_data.h"

namespace quarn2_compiler_core::gir::instr_gen {

// An identity MxV passes `rows` input rows through while its LSTM flags load and increment the
// cell state at `address` and emit output; the output tag is absent.
hw::instr::CoreInstr<BufferId> make_lstm_cell_load_instr(std::size_t rows, hw::instr::InputRead<BufferId> read,
                                                         std::size_t address, std::size_t clamp) {
  hw::instr::CoreInstr<BufferId> c;
  c.len = rows;
  c.input = std::move(read);
  c.clamp = clamp;
  c.output_tag = hw::instr::tag::Tag::absent(rows);
  hw::instr::compute_op::MxV m;
  m.identity = true;
  hw::instr::LstmInstr lstm;
  lstm.cell_state_addr = address;
  lstm.incr_cell_state = true;
  lstm.load_cell_state = true;
  lstm.output = true;
  m.lstm_inst = lstm;
  c.compute_op = m;
  return c;
}

std::map<GirCellStateId, std::size_t> cell_state_rows(const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                                                      const hw::config::HwConfig& hw_config) {
  base::check(hw_config.block_size != 0, "internal compiler error: block_size should not be 0");
  std::map<GirCellStateId, std::size_t> rows;
  for (const auto& [id, op] : lstm_post_ops) {
    const Node& node = gir.graph[id];
    const LayerDiscriminants kind = node.layer.kind();
    if (kind != LayerDiscriminants::MxV && kind != LayerDiscriminants::Sum)
      base::stop("Only Mxv and Sum layers should have LSTM post ops");
    const auto& f = node.output_features.unwrap_activation();
    if (f.kind != ActivationOutputFeatures::Kind::Half) base::stop("Called unwrap_half on single mode tensor");
    // Rows hold four values per element, rounded up to whole blocks, e.g. 3 elements with block
    // size 8 give (12 + 7) / 8 = 2.
    const std::size_t r = (4 * f.num_elements + hw_config.block_size - 1) / hw_config.block_size;
    const auto [it, fresh] = rows.try_emplace(op.cell_state_id, r);
    // Nodes sharing one cell state must agree on its row count.
    if (!fresh && it->second != r) base::stop("one cell state can't be used by nodes with different output sizes");
  }
  return rows;
}

void load_cell_states(ProgramBuilder& builder, const Gir& gir, const accumulators::LstmPostOps& lstm_post_ops,
                      const allocation::AllocationResult& allocation) {
  const hw::config::HwConfig& hw = builder.hw_config;
  const std::map<GirCellStateId, std::size_t> rows_of = cell_state_rows(gir, lstm_post_ops, hw);
  // Each cell state placed on a core gets one setup instruction on that core.
  for (const auto& [cell, core] : allocation.cell_state_cores) {
    const auto rows_entry = rows_of.find(cell);
    if (rows_entry == rows_of.end())
      base::stopf("internal compiler error: cell state {} has no LSTM update", cell.debug());
    const std::size_t rows = rows_entry->second;

    hw::instr::InputRead<BufferId> read;
    if (const nd::Array<float>* init = gir.cell_state_initialisations.get(cell)) {
      std::vector<program::InitialDataMemoryElem> elements;
      // Each initial value is widened to four half elements (v, 0, 0, 0), matching the
      // four-per-element row count.
      for (const float v : init->data())
        for (const float e : {v, 0.0f, 0.0f, 0.0f}) elements.push_back(program::InitialDataMemoryElem::Half(e));
      const std::optional<BufferId> buffer =
          allocation::buffers::cell_state_staging_buffer(base::at(allocation.core_allocations, core));
      if (!buffer) base::stop("Core with cell state initialisation should have some Noc buffer");
      const std::size_t loaded = load_initial_data(builder.program, hw, elements, hw::instr::Location::compute(core),
                                                   *buffer, false, GirActivationId{}, false);
      base::assert_eq(loaded, rows, "internal compiler error: cell state initial values should fill its rows");
      // Reads the staged rows from the buffer, advancing by `rows` and waiting for the data;
      // without an initialisation, `read` stays default-constructed.
      read = hw::instr::InputRead<BufferId>::Tensor{*buffer, hw::instr::tag::Tag::absent(rows),
                                                    hw::instr::ReadMode::Advancing{rows}, true,
                                                    hw::instr::ReadCondition::Wait};
    }
    const auto& placed = base::at(builder.core_cell_states, core);
    const auto address = placed.find(cell);
    if (address == placed.end()) base::stop("Cell state id not found");
    // A default clamp config, shared through `find_or_add_clamp`.
    const std::size_t clamp = builder.program.find_or_add_clamp(core, hw::core::ClampConfig{});
    base::at(builder.program.setup.core_instrs, core)
        .push_back(make_lstm_cell_load_instr(rows, std::move(read), address->second, clamp));
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
