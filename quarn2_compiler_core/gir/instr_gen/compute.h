// Compute instructions: every node placed on a compute core becomes the
// compute-core instructions that carry out its arithmetic, appended in graph
// order to the core's list of the model phase. A node's instructions are
// built as one template over its whole output and cut (`CoreInstr::pop`)
// into one piece per chunk of its input reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarn2_compiler_core/gir/allocation/result.h"
#include "quarn2_compiler_core/gir/data_sources/tensor_reads.h"
#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"
#include "quarn2_compiler_core/gir/instr_gen/destination_map.h"
#include "quarn2_compiler_core/gir/instr_gen/options.h"
#include "quarn2_compiler_core/gir/instr_gen/program_builder.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/weight_writes.h"
#include "quarn2_compiler_core/gir/model/clamp.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"
#include "quarn2_compiler_core/hw/core/core.h"
#include "quarn2_compiler_core/hw/instr/instr.h"
#include "quarn2_compiler_core/hw/instr/instr_gen_helpers.h"

namespace quarn2_compiler_core::gir::instr_gen {

using ComputeInstr = hw::instr::CoreInstr<BufferId>;
using SizedRead = hw::instr::SizedInputRead<BufferId>;
using accumulators::LstmPostOps;
using NodeAccumulators = std::map<Id, std::pair<std::optional<accumulators::AccumWithType>, std::size_t>>;

// What every instruction of a node shares about its output.
struct NodeOutput {
  std::size_t core = 0;
  std::size_t clamp = 0;
  GirActivationId activation;
  std::size_t output_blocks = 0;
  std::uint8_t last_block_count = 0;  // memory elements of a partly filled last block; 0: it is whole
  std::optional<BufferId> write_back;
  hw::instr::Destinations destinations;
  bool single = false;  // the output is F32

  std::uint8_t last_block_elements() const { return last_block_count == 0 ? 64 : last_block_count; }
  hw::instr::tag::TagSliceBuilder tag_builder() const { return {activation.value, 0, output_blocks}; }
  // Destinations, write-back, clamp and last-block count of a result-carrying
  // instruction.
  void apply_to(ComputeInstr& instr) const;
  hw::instr::instr_gen_helpers::OutputSettings<BufferId> output_settings() const {
    return {tag_builder(), destinations, write_back, last_block_elements()};
  }
};

// The unclamped setting.
inline hw::core::ClampConfig no_clamp() { return {}; }

// Pairs k read sequences that deliver the same number of blocks: chunks of
// (length, one read per sequence) in reading order, cutting reads where any
// sequence's read ends.
std::vector<std::pair<std::size_t, std::vector<hw::instr::InputRead<BufferId>>>> zip_read_sequences(
    std::vector<std::vector<SizedRead>> sequences);

// Everything the node generators read besides the node.
struct ComputeContext {
  const Gir& gir;
  const hw::config::HwConfig& hw_config;
  ProgramBuilder& builder;
  const NodeAccumulators& node_accumulators;
  const LstmPostOps& lstm_post_ops;
  const allocation::AllocationResult& allocation;
  const InstrGenOptions& options;
  const WeightWriteSyncs& syncs;
  const data_sources::TagToSink& stateful_tensor_tag_to_sink_map;

  // The model phase's compute list of a core.
  std::vector<ComputeInstr>& list(std::size_t core);
  std::size_t plain_clamp(std::size_t core);
};

// Writes the compute instructions of every node of `gir` into model phase 0
// of the builder's program.
void generate_compute_instructions(const Gir& gir, ProgramBuilder& builder, const NodeAccumulators& node_accumulators,
                                   const DestinationMap& destinations, const LstmPostOps& lstm_post_ops,
                                   const allocation::AllocationResult& allocation, const InstrGenOptions& options,
                                   const WeightWriteSyncs& syncs);

// The per-kind generators, each given the node's output setup and its input
// reads (one entry per data input).
namespace compute {

using Reads = std::vector<data_sources::TensorRead>;

void mxv(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void pointwise(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void cmp(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void broadcast(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void subtract_mean(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void sum(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
// A Concat, or a Slice of an element range.
void concat(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void noop(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void half_to_single(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);
void single_to_half(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);

// The generator of the node's kind; a kind that makes no instructions is a
// broken invariant here.
void generate_node(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads);

}  // namespace compute

}  // namespace quarn2_compiler_core::gir::instr_gen
