// The destination map: for every node whose output travels over the on-chip
// network, the units it must be sent to (compute cores, and the host side for
// model outputs). Computed once per run before compute instructions exist.
#pragma once

#include <map>
#include <set>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

// Ordered so that the destinations an instruction lists never depend on
// hashing.
using DestinationMap = std::map<Id, std::set<hw::instr::Location>>;

// The destination map of a collapsed, allocated GIR.
DestinationMap destination_map(const Gir& gir, const hw::config::HwConfig& hw_config,
                               const data_sources::TagToSink& stateful_tensor_tag_to_sink_map);

// The destinations of `id` in ascending location order; none when absent.
hw::instr::Destinations destinations_of(const DestinationMap& map, Id id);

}  // namespace quarn2_compiler_core::gir::instr_gen
