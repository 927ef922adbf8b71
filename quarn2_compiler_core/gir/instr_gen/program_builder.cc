/*
 * Builds the empty program that a generation run starts from and hands out cell-state addresses on
 * each core. create always makes the compute model's phase. With the state-reset flag it adds a
 * second phase and that model's metadata, so the reset phase is model_instructions[1]. It sizes
 * each per-core bookkeeping vector to num_cores. find_or_add_cell_state then bumps a per-core
 * pointer, so repeated lookups of one cell return the address it first got.
 */
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"

#include <utility>

#include "base/debug.h"
#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen {

std::string WeightStoreAddress::debug() const {
  return base::DebugStruct("WeightStoreAddress").field("row", row).field("second_half", second_half).finish();
}

std::string PlacedWeight::debug() const {
  return base::DebugStruct("PlacedWeight")
      .field("e4m3", e4m3)
      .field("second_half", second_half)
      .field("start_row", start_row)
      .finish();
}

ProgramBuilder ProgramBuilder::create(const hw::config::HwConfig& hw_config, const Gir& gir,
                                      std::optional<std::string> model_name, bool generate_state_reset) {
  const std::size_t n = hw_config.num_cores;
  program::Program<BufferId> p{
      std::vector<hw::core::Core<BufferId>>(n),
      {},
      program::PhaseInstructions<BufferId>::create(n),
      {},
      {},
      program::ProgramMetadata::new_simple_compute_model(hw_config, model_name, gir.inputs_metadata,
                                                         gir.outputs_metadata)};
  // Index 0 holds the compute model's phase; when a reset phase is made, it sits at index 1.
  p.model_instructions.push_back(program::PhaseInstructions<BufferId>::create(n));
  if (generate_state_reset) {
    p.model_instructions.push_back(program::PhaseInstructions<BufferId>::create(n));
    const program::IOMetadata& io = program::state_reset_model_io_metadata();
    // The reset model is named after the compute model with " reset" appended, or just "reset"
    // when there is no name; its single input and output both use the shared reset IO metadata.
    p.metadata.models_metadata.push_back(program::ModelMetadata{
        model_name ? std::optional<std::string>(*model_name + " reset") : std::optional<std::string>("reset"),
        {io},
        {io},
        program::ModelType{program::ModelType::StateReset{}}});
    // The first model's type becomes Compute{1} only when a reset model follows; otherwise it
    // keeps what new_simple_compute_model gave it.
    p.metadata.models_metadata[0].model_type = program::ModelType{program::ModelType::Compute{1}};
  }
  return ProgramBuilder{std::move(p),
                        hw_config,
                        std::vector<std::map<GirWeightId, PlacedWeight>>(n),
                        std::vector<WeightStoreAddress>(n),
                        std::vector<std::map<GirCellStateId, std::size_t>>(n),
                        std::vector<std::size_t>(n, 0)};
}

std::size_t ProgramBuilder::find_or_add_cell_state(std::size_t core, GirCellStateId id, std::size_t size) {
  auto& states = base::at(core_cell_states, core);
  // A cell state that is already placed keeps its address, whatever size is passed now.
  if (auto it = states.find(id); it != states.end()) return it->second;
  std::size_t& pointer = base::at(cell_state_pointers, core);
  const std::size_t address = pointer;
  // Bump allocation that may end exactly at the depth. For example, with the pointer at 6 and a
  // depth of 8, size 4 gives 10 > 8 and stops; size 2 returns 6 and moves the pointer to 8.
  if (address + size > hw_config.cell_state_depth)
    base::stopf("adding cell state to core {} would exceed cell state depth", core);
  pointer = address + size;
  states.emplace(id, address);
  return address;
}

}  // namespace quarn2_compiler_core::gir::instr_gen
