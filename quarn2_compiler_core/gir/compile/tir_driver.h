// The TIR compile driver: the TIR becomes a GIR, the GIR pass pipeline runs
// once per distinct set of pipeline options, and every allocation algorithm
// of the race compiles its own copy in parallel; the cheapest program wins by
// a fixed rule, and is checked against the reference inference when asked.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "quarn2_compiler_core/gir/compile/compile.h"
#include "quarn2_compiler_core/gir/compile/compile_options.h"
#include "quarn2_compiler_core/tir/tir.h"
#include "random/chacha.h"

namespace quarn2_compiler_core::tir {

using gir::compile::CompileResult;

std::expected<CompileResult, gir::allocation::CompileError> try_compile_given_prior_allocations_with_debug(
    LoweredTIR tir, const hw::config::HwConfig& config, const nnir::CompileOptions& options,
    std::optional<std::string> model_name, gir::compile::PriorInfo prior, bool keep_graph,
    const nnir::DebugInfo& debug);

// The generator of the comparison's random inputs, seeded from the element
// count of every model input and output of `gir` and nothing else, so that
// two compilations of one network draw the same inputs.
rng::ChaCha12 comparison_rng(const gir::Gir& gir);

}  // namespace quarn2_compiler_core::tir
