// Snapshots of the intermediate representation kept at named points of the
// compile road when node tracing is on. Graphs hold them through
// shared_ptr<const TracePointIR>, so the graph types only need the
// declaration; whoever registers or reads a snapshot includes this header.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::trace_points {

struct TracePointIR {
  // The alternatives in their fixed order; the TIR (before and after its
  // activation dimensions are inferred) and the GIR follow the NNIR.
  using Value = std::variant<nnir::NNIR, tir::LoweredTIR, tir::TIR, gir::Gir>;
  Value value;

  static TracePointIR nnir(nnir::NNIR network) {
    return TracePointIR{Value(std::in_place_index<0>, std::move(network))};
  }
  // The TIR as lowered, before its nodes have activation shapes.
  static TracePointIR tir_uninferred_dims(tir::LoweredTIR network) {
    return TracePointIR{Value(std::in_place_index<1>, std::move(network))};
  }
  static TracePointIR tir_inferred_dims(tir::TIR network) {
    return TracePointIR{Value(std::in_place_index<2>, std::move(network))};
  }

  static TracePointIR gir(gir::Gir graph) { return TracePointIR{Value(std::in_place_index<3>, std::move(graph))}; }

  std::string debug() const {
    switch (value.index()) {
      case 0:
        return "NNIR(" + std::get<0>(value).display() + ")";
      case 1:
        return "TIRUninferredDims(" + std::get<1>(value).display() + ")";
      case 2:
        return "TIRInferredDims(" + std::get<2>(value).display() + ")";
      default:
        return "GIR(" + std::get<3>(value).debug() + ")";
    }
  }
};

}  // namespace quarn2_compiler_core::trace_points
