// Snapshots of the intermediate representation kept at named points of the
// compile road when node tracing is on. Graphs hold them through
// shared_ptr<const TracePointIR>, so the graph types only need the
// declaration; whoever registers or reads a snapshot includes this header.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "quarn2_compiler_core/nnir/nnir.h"

namespace quarn2_compiler_core::trace_points {

struct TracePointIR {
  // The alternatives in their fixed order; the TIR (before and after its
  // activation dimensions are inferred) and the GIR follow the NNIR.
  using Value = std::variant<nnir::NNIR>;
  Value value;

  static TracePointIR nnir(nnir::NNIR network) {
    return TracePointIR{Value(std::in_place_index<0>, std::move(network))};
  }

  std::string debug() const {
    return std::visit([](const nnir::NNIR& n) { return "NNIR(" + n.display() + ")"; }, value);
  }
};

}  // namespace quarn2_compiler_core::trace_points
