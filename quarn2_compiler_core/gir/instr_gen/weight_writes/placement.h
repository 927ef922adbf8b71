// The location functions instruction generation hands to data-source
// tracing. Every node must have been placed by now: the input core maps to
// the host side, compute core k to that core, an unneeded node to nothing,
// and an unallocated node is a broken invariant.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

using hw::instr::Location;

inline constexpr std::string_view ALL_NODES_ALLOCATED = "internal compiler error: all nodes should be allocated";

// Node → its location; stops with `unallocated_message` on an unallocated
// node and with the generation message on an id of another graph.
struct NodePlacementKey {
  const Gir* gir;
  std::string_view unallocated_message = ALL_NODES_ALLOCATED;

  std::optional<Location> operator()(Id id) const;
};

// The key tracing asks for only to order the producers of a Sum that
// collapses onto one core; none is left once Sums have been collapsed, so
// being asked is a broken invariant.
struct NoCollapsibleSumsKey {
  std::string_view message =
      "internal compiler error: this shouldn't be needed as Sums with > 1 input core should have been removed";

  std::size_t operator()(GirActivationId) const;
};

}  // namespace quarn2_compiler_core::gir::instr_gen
