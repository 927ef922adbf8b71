/*
 * Implements the two keys used for tracing. Location lookup checks that the id belongs to this
 * graph, then maps the node's core and stops with `unallocated_message` for an unallocated node.
 * The sum key always stops.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/placement.h"

#include <string>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/data_sources.h"

namespace quarn2_compiler_core::gir::instr_gen {

std::optional<Location> NodePlacementKey::operator()(Id id) const {
  gir->graph.check_generation(id);
  return data_sources::location_of_core(gir->graph[id].core, [&]() -> std::optional<Location> {
    base::stop(std::string(unallocated_message));
  });
}

std::size_t NoCollapsibleSumsKey::operator()(GirActivationId) const { base::stop(std::string(message)); }

}  // namespace quarn2_compiler_core::gir::instr_gen
