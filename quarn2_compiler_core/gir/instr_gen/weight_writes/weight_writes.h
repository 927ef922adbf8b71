// Dynamic weights: weights that WeightWrite nodes rewrite at run time. These
// are the records of which activations write which weight lines and which
// instructions wait for or signal the writes.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

struct DynamicWeightMappings {
  // The dynamic weight each written activation writes into.
  std::map<GirActivationId, GirWeightId> activation_weight_ids;
  // Per weight: its line order and, per line, the activations written into it.
  std::map<GirWeightId, std::pair<DynamicWeightOrder, std::vector<std::vector<GirActivationId>>>> writes_by_weight;
  // Elements of each written activation.
  std::map<GirActivationId, std::size_t> activation_num_elements;
};

// Which write-unit and compute instructions wait for or send a sync around
// dynamic-weight writes. The location is that of the core running the reader.
struct WeightWriteSyncs {
  std::set<std::pair<hw::instr::Location, GirActivationId>> next_inference_write_waits;
  std::set<std::pair<hw::instr::Location, GirActivationId>> current_inference_write_sends;
  std::set<GirActivationId> current_inference_compute_waits;
  std::set<GirActivationId> next_inference_compute_sends;
};

// Which activations write which dynamic weight, checked for consistency.
DynamicWeightMappings dynamic_weight_map(const Gir& gir, const hw::config::HwConfig& hw_config,
                                         const data_sources::TagToSink& stateful_tensor_tag_to_sink_map);

// Validates the weight writes and decides, per core, which writes and which
// dynamic-weight products send or wait for a sync: a product waits for the
// write of this inference's latest input, and a write of a value read one
// inference later waits for the product that still reads the old one.
WeightWriteSyncs calculate_syncs(const Gir& gir, const hw::config::HwConfig& hw_config,
                                 const data_sources::TagToSink& stateful_tensor_tag_to_sink_map);

}  // namespace quarn2_compiler_core::gir::instr_gen
