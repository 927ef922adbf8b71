// Instruction generation: one scheduled, allocated GIR whose Sums have been
// collapsed becomes a complete program for one model, through a fixed
// sequence of steps (skeleton, accumulators, weights, destinations, compute
// instructions, model IO, descriptors, stream finishing, initial data, write
// instructions, finishing and the program lints).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "quarn2_compiler_core/gir/allocation/errors.h"
#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"
#include "quarn2_compiler_core/gir/instr_gen/options.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/program.h"

namespace quarn2_compiler_core::gir::instr_gen {

using accumulators::AccumulatorAllocation;
using accumulators::AccumulatorGroup;
using accumulators::AccumulatorGroups;
using accumulators::AccumWithBiasType;
using accumulators::AccumWithType;
using accumulators::LstmPostOp;
using accumulators::LstmPostOps;

// The place of an activation in the allocation's activation ordering: the
// order in which write units receive activations.
using ActivationOrderKey = std::function<std::uint64_t(GirActivationId)>;

// The activation id itself, the order the allocators write activations in.
inline std::uint64_t activation_id_order(GirActivationId id) { return id.value; }

// The finished program of one model (tensors named by descriptor index), or
// the lack of accumulator rows or state-reset constant space.
std::expected<program::Program<>, allocation::AllocationError> generate_instructions_after_collapse(
    Gir gir, const hw::config::HwConfig& hw_config, const AccumulatorGroups& accumulator_groups,
    const LstmPostOps& lstm_post_ops, allocation::AllocationResult allocation,
    const ActivationOrderKey& activation_order_key, const InstrGenOptions& options,
    std::optional<std::string> model_name);

}  // namespace quarn2_compiler_core::gir::instr_gen
