// The entry of the compile road: a layer-level network and a configuration
// in, the winning program out. Checks the network can be compiled for the
// configuration, runs the passes before the TIR, lowers it and hands it to
// the TIR driver's races.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "ml_graph/node_trace.h"
#include "quarn2_compiler_core/gir/compile/compile.h"
#include "quarn2_compiler_core/gir/compile/compile_options.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

struct CompiledNetwork {
  program::Program<> program;
  ml_graph::node_trace::DisableableNodeTrace<trace_points::TracePointIR> node_trace;
  gir::compile::PriorInfo updated_prior_allocation_info;  // only when a busy algorithm won
  std::string strategy_label;
};

std::expected<CompiledNetwork, gir::allocation::CompileError> try_compile_given_prior_allocations_with_debug(
    NNIR network, const hw::config::HwConfig& config, std::optional<std::string> model_name,
    const CompileOptions& options, DebugInfo debug, gir::compile::PriorInfo prior);

}  // namespace quarn2_compiler_core::nnir
