// Weight placement: every weight a matrix product or mean subtraction
// multiplies by is cut into blocks and written into the weight store of the
// core the node runs on, once per core. Bf16 and dynamic weights come first
// on every core, then E4M3 weights, which share rows two blocks to a row.
#pragma once

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/instr_gen/options.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"
#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir::instr_gen {

// The layout a node's weight is stored in: the run's layout for the static
// weight of a standard product, the line order for a dynamic weight,
// column-major otherwise. The matrix instructions read the store in it.
WeightLayout weight_layout_of(const Gir& gir, const Node& node, GirWeightId weight, const InstrGenOptions& options);

void place_weights(ProgramBuilder& builder, const Gir& gir, const InstrGenOptions& options,
                   const data_sources::TagToSink& stateful_tensor_tag_to_sink_map);

// Every core holding a dynamic weight ends its model-phase compute stream with
// one no-op that signals its write unit.
void add_dynamic_weight_noops(ProgramBuilder& builder, const DynamicWeightMappings& dynamic_weights);

}  // namespace quarn2_compiler_core::gir::instr_gen
