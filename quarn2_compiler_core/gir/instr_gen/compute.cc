/*
 * Turns every compute-core node of the graph into compute instructions.
 * `generate_compute_instructions` walks the nodes in graph order, checks the nodes off the compute
 * cores, and gives each node that makes instructions a `NodeOutput`: core, clamp index, last-block
 * count, write-back buffer and destinations. It then gets the node's input reads from
 * `data_sources::tensor_reads` and hands both to `compute::generate_node`, which picks the
 * generator of the node's kind. Generators append to their core's list in model phase 0 through
 * `ComputeContext::list`, so the builder must already hold a model phase. Generators with several
 * inputs use `zip_read_sequences` to align the inputs' reads into chunks of equal length.
 */
#include "quarn2_compiler_core/gir/instr_gen/compute.h"

#include <cmath>
#include <limits>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"

namespace quarn2_compiler_core::gir::instr_gen {

using hw::instr::InputRead;
using hw::instr::Location;

void NodeOutput::apply_to(ComputeInstr& instr) const {
  instr.clamp = clamp;
  instr.destinations = destinations;
  instr.write_output = write_back.has_value();
  if (write_back) instr.output_tensor_id = *write_back;
  // A count of 0 means the last block is full, which `last_block_elements` turns into 64.
  instr.output_keep = last_block_elements();
}

std::vector<std::pair<std::size_t, std::vector<InputRead<BufferId>>>> zip_read_sequences(
    std::vector<std::vector<SizedRead>> sequences) {
  static constexpr std::string_view SAME_AMOUNT = "The read sequences must read the same amount of data";
  static constexpr std::string_view ALL_READ = "Something went wrong: we shoudl have read all data by now";
  // Zipping nothing has no defined chunk length, so an empty list is a broken invariant.
  base::check(!sequences.empty(), "internal compiler error: no read sequence to zip");
  auto total = [](const std::vector<SizedRead>& s) {
    std::size_t t = 0;
    for (const auto& r : s) t += r.len;
    return t;
  };
  // Every sequence must deliver as many blocks as the first; otherwise the zip stops.
  const std::size_t first_total = total(sequences[0]);
  for (const auto& s : sequences)
    if (total(s) != first_total) base::stop(std::string(SAME_AMOUNT));

  const std::size_t k = sequences.size();
  std::vector<std::size_t> front(k, 0);  // position of each sequence's front read
  std::vector<std::pair<std::size_t, std::vector<InputRead<BufferId>>>> chunks;
  // The loop is driven by the first sequence; the others are checked at every chunk and once more
  // after the loop.
  while (front[0] < sequences[0].size()) {
    // Each chunk is as long as the shortest front read. For sequences of lengths [3,2] and [1,4]
    // this gives chunks 1, 2 and 2: first 3 is cut into 1+2 while 1 is taken whole, then 4 is cut
    // into 2+2.
    std::size_t n = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < k; ++i) {
      if (front[i] >= sequences[i].size()) base::stop(std::string(ALL_READ));
      n = std::min(n, sequences[i][front[i]].len);
    }
    std::vector<InputRead<BufferId>> taken;
    taken.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      SizedRead& r = sequences[i][front[i]];
      // A longer read gives up its first `n` blocks and stays at the front with the rest; a read
      // of exactly `n` blocks is taken whole and its sequence moves on.
      if (r.len > n) {
        auto [head, rest] = r.read.split_into_two(n);
        taken.push_back(std::move(head));
        r.read = std::move(rest);
        r.len -= n;
      } else {
        taken.push_back(std::move(r.read));
        ++front[i];
      }
    }
    chunks.emplace_back(n, std::move(taken));
  }
  // Once the first sequence is used up, any read still left in another sequence stops the zip.
  for (std::size_t i = 1; i < k; ++i)
    if (front[i] < sequences[i].size()) base::stop(std::string(ALL_READ));
  return chunks;
}

std::vector<ComputeInstr>& ComputeContext::list(std::size_t core) {
  auto& phases = builder.program.model_instructions;
  // Compute instructions always go to model phase 0.
  base::check(!phases.empty(), "internal compiler error: the program has no model phase");
  return base::at(phases[0].core_instrs, core);
}

// The index of the unclamped setting on the core, added on first use, for instructions whose
// result is not the node's output.
std::size_t ComputeContext::plain_clamp(std::size_t core) { return builder.program.find_or_add_clamp(core, no_clamp()); }

namespace {

// Inputs and constants are in place before any instruction runs; the other
// kinds that make no instructions are those without an activation.
bool produces_no_instructions(const Layer& layer) {
  // A node without an activation counts as making no instructions whatever its kind.
  return !layer.activation() || layer.kind() == LayerDiscriminants::Input ||
         layer.kind() == LayerDiscriminants::Constant;
}

bool is_unclamped(const NodeClamp& c) {
  const float inf = std::numeric_limits<float>::infinity();
  // A bound that is absent or infinite in its direction clamps nothing.
  return (!c.min || *c.min == -inf) && (!c.max || *c.max == inf);
}

template <class M, class K>
const typename M::mapped_type* find(const M& map, const K& key) {
  // A pointer into the map, or null when the key is absent.
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

namespace compute {

void generate_node(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const Layer& layer = ctx.gir.graph[id].layer;
  // A Slice of an element range is generated like a Concat; a Slice of one index is a broadcast.
  switch (layer.kind()) {
    case LayerDiscriminants::MxV: return mxv(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Pointwise: return pointwise(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Cmp: return cmp(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Slice:
      if (layer.get_if<layers::Slice>()->slice.is_slice()) return concat(ctx, id, out, std::move(reads));
      return broadcast(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Concat: return concat(ctx, id, out, std::move(reads));
    case LayerDiscriminants::SubtractMean: return subtract_mean(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Sum: return sum(ctx, id, out, std::move(reads));
    case LayerDiscriminants::Noop: return noop(ctx, id, out, std::move(reads));
    case LayerDiscriminants::HalfToSingle: return half_to_single(ctx, id, out, std::move(reads));
    case LayerDiscriminants::SingleToHalf: return single_to_half(ctx, id, out, std::move(reads));
    default:
      base::stopf("internal compiler error: {} nodes make no compute instructions", layer.layer_type_name());
  }
}

}  // namespace compute

void generate_compute_instructions(const Gir& gir, ProgramBuilder& builder, const NodeAccumulators& node_accumulators,
                                   const DestinationMap& destinations, const LstmPostOps& lstm_post_ops,
                                   const allocation::AllocationResult& allocation, const InstrGenOptions& options,
                                   const WeightWriteSyncs& syncs) {
  const hw::config::HwConfig& hw_config = builder.hw_config;
  // The sink map is built once and shared by the context and every node's `tensor_reads` call.
  const data_sources::TagToSink sinks = data_sources::stateful_tensor_tag_to_sink_map(gir);
  ComputeContext ctx{gir, hw_config, builder, node_accumulators, lstm_post_ops, allocation, options, syncs, sinks};
  const std::size_t bs = hw_config.block_size;

  for (auto [id, node] : gir.graph.iter()) {
    if (!node.output_features.is_activation()) continue;
    const ActivationOutputFeatures& features = *node.output_features.activation();

    // A node off the compute cores must be unclamped and of a kind that makes no instructions;
    // such nodes are only checked here.
    if (!node.core.is_compute()) {
      if (!is_unclamped(node.clamp))
        base::stopf("internal compiler error: node {} off the compute cores has a clamp", id.debug());
      if (!produces_no_instructions(node.layer))
        base::stopf("internal compiler error: {} node {} should be on a compute core", node.layer.layer_type_name(),
                    id.debug());
      continue;
    }

    NodeOutput out;
    out.core = node.core.core_id;
    out.single = features.precision() == precision::ActivationPrecision::F32;
    // The clamp setting depends on both the node's bounds and its precision, and is registered on
    // the node's core.
    out.clamp = builder.program.find_or_add_clamp(out.core, clamp_setting(node.clamp, features.precision()));
    base::check(bs != 0, "attempt to calculate the remainder with a divisor of zero");
    // For example, 130 memory elements with blocks of 64 leave 2 in the last block, and 128 leave
    // 0, which stands for a full block.
    const std::size_t m = features.num_memory_elements();
    if (m % bs > 255) base::stop("internal compiler error: the last block's element count does not fit in a byte");
    out.last_block_count = static_cast<std::uint8_t>(m % bs);
    const std::optional<GirActivationId> activation = node.layer.activation();
    // This check comes before the skip, so a compute-core node without an activation stops here.
    if (!activation) base::stop("Core allocated node should have an activation");
    if (produces_no_instructions(node.layer)) continue;
    out.activation = *activation;
    // The number of output blocks, rounded up: 130 memory elements take 3 blocks of 64.
    out.output_blocks = (node.output_features.unwrap_activation().num_memory_elements() + bs - 1) / bs;

    const allocation::CoreAllocationResult& core_alloc = base::at(allocation.core_allocations, out.core);
    const allocation::buffers::WriterMode* mode = find(core_alloc.activation_to_writer_mode, out.activation);
    // A write-back buffer is set only when the activation's writer mode is Writeback, so `mode` is
    // non-null whenever `write_back` is set.
    if (mode && mode->buffer_writer_mode == allocation::buffers::BufferWriterMode::Writeback) {
      const BufferId* buffer = find(core_alloc.activation_to_buffer_id, out.activation);
      if (buffer == nullptr) base::stop("internal compiler error: a written-back activation has no buffer");
      out.write_back = *buffer;
    }
    // A core that writes the value back itself does not also send it to
    // itself, unless the value feeds a dynamic-weight write there.
    for (const Location& l : destinations_of(destinations, id))
      if (!(out.write_back && !mode->write_to_weights && l == Location::compute(out.core)))
        out.destinations.push_back(l);

    // The reads come back as one entry per data input, resolved through this core's buffer ids and
    // activation offsets.
    compute::Reads reads = data_sources::tensor_reads(gir, id, hw_config, core_alloc.activation_to_buffer_id,
                                                      core_alloc.buffer_activation_offsets, sinks);
    compute::generate_node(ctx, id, out, std::move(reads));
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
