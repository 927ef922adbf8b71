// Write-unit instructions: every compute core and the output core store the
// blocks arriving over the network into tensor RAM buffers, into dynamic
// weight lines of the weight store, or both, one write per arriving
// activation in the allocation's activation order.
#pragma once

#include <map>
#include <vector>

#include "dense_hash_map/map.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/instr_gen/instr_gen.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::gir::instr_gen {

using ActivationIdMap = dense_hash_map::map::DenseHashMap<GirActivationId, Id>;

// Appends the model-phase writes of the unit at `unit` (compute core k, or
// the host side for the output core) to `out`.
void gen_write_instructions_for_core(const allocation::CoreAllocationResult& core, hw::instr::Location unit,
                                     const ActivationOrderKey& activation_order_key,
                                     const DynamicWeightMappings& dynamic_weights,
                                     const std::map<GirWeightId, PlacedWeight>& core_weights, std::size_t block_size,
                                     const Gir& gir, std::vector<hw::instr::WriteInstr<BufferId>>& out,
                                     const WeightWriteSyncs& syncs, const ActivationIdMap& activation_id_map);

// The writes of every compute core, then of the output core; then every core
// gets all of the GIR's activation-function tables, in the GIR's order.
void generate_write_instructions_and_tables(ProgramBuilder& builder, const allocation::AllocationResult& allocation,
                                            const ActivationOrderKey& activation_order_key,
                                            const DynamicWeightMappings& dynamic_weights,
                                            const WeightWriteSyncs& syncs, const ActivationIdMap& activation_id_map,
                                            const Gir& gir);

}  // namespace quarn2_compiler_core::gir::instr_gen
