// The program under construction during one instruction-generation run: the
// program itself, still naming tensors by allocation buffer id, and the
// per-core bookkeeping of weight-store and cell-state placement that the
// finished program does not keep.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/buffers.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;

// A weight-store address: a row, and whether it is the row's second half
// (E4M3 weights put two blocks in a row).
struct WeightStoreAddress {
  std::size_t row = 0;
  bool second_half = false;

  friend bool operator==(const WeightStoreAddress&, const WeightStoreAddress&) = default;
  std::string debug() const;
};

// Where a weight placed on a core starts.
struct PlacedWeight {
  bool e4m3 = false;
  // The core pointer's second-half flag before the weight was placed: an
  // E4M3 weight then starts in the second half of `start_row`.
  bool second_half = false;
  std::size_t start_row = 0;

  friend bool operator==(const PlacedWeight&, const PlacedWeight&) = default;
  std::string debug() const;
};

struct ProgramBuilder {
  program::Program<BufferId> program;
  hw::config::HwConfig hw_config;
  // Per core: every weight placed on it. A weight used by several nodes of a
  // core is stored once.
  std::vector<std::map<GirWeightId, PlacedWeight>> core_weights;
  // Per core: the first free weight-store address.
  std::vector<WeightStoreAddress> weight_store_pointers;
  // Per core: the cell states placed on it, with their addresses.
  std::vector<std::map<GirCellStateId, std::size_t>> core_cell_states;
  // Per core: the first free cell-state address.
  std::vector<std::size_t> cell_state_pointers;

  // The empty program of one model named `model_name` with the GIR's model
  // inputs and outputs; with `generate_state_reset` a second, state-reset
  // model follows it.
  static ProgramBuilder create(const hw::config::HwConfig& hw_config, const Gir& gir,
                               std::optional<std::string> model_name, bool generate_state_reset);

  // The address of the cell state on the core, placed at the core's first
  // free address when it is new.
  std::size_t find_or_add_cell_state(std::size_t core, GirCellStateId id, std::size_t size);
};

}  // namespace quarn2_compiler_core::gir::instr_gen
