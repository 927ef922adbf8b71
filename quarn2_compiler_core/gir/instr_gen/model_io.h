// Model inputs and outputs. The host streams the model inputs one after
// another into the input core, each padded to whole transfer units; the
// input core cuts every Input node's slice out of that stream and sends it
// on. The output core reads each model output from its tensor RAM, packs the
// values block by block and streams them to the host, again padded.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/instr_gen/destination_map.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/program/phase.h"

namespace quarn2_compiler_core::gir::instr_gen {

using allocation::buffers::BufferId;

// The host input stream's offset of model input k, in blocks (k = the
// number of inputs gives the stream's size).
std::size_t host_input_offset(const Gir& gir, const hw::config::HwConfig& hw_config, std::size_t k);

// Appends the host transfers of the model inputs and the input-core
// instructions of every Input node (absolute offsets into buffer 0, the host
// stream) to `phase`.
void generate_model_inputs(program::PhaseInstructions<BufferId>& phase, const Gir& gir,
                           const hw::config::HwConfig& hw_config, const DestinationMap& destinations);

// Appends the output-core instructions of every Output node, in model output
// order, and one host transfer per model output to `phase`.
void generate_model_outputs(program::PhaseInstructions<BufferId>& phase, const Gir& gir,
                            const hw::config::HwConfig& hw_config,
                            const allocation::CoreAllocationResult& output_core,
                            const data_sources::TagToSink& stateful_tensor_tag_to_sink_map);

}  // namespace quarn2_compiler_core::gir::instr_gen
