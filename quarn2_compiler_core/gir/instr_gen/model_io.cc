/*
 * Turns the model's inputs and outputs into host transfers and core instructions. Every size rests
 * on the transfer unit, and each model input and output is padded to whole units. Because of that
 * padding, host_input_offset can place an input in the host stream by summing the padded sizes of
 * the inputs before it. generate_model_inputs uses that offset to address buffer 0.
 * generate_model_outputs walks each Output node's traced pieces, counts the memory elements packed
 * so far, then adds zero blocks and the padded host transfer. Both split element runs into block
 * steps with SliceOp::gen_instrs_slice.
 */
#include "quarn2_compiler_core/gir/instr_gen/model_io.h"

#include <numeric>
#include <utility>

#include "base/ceil_div.h"
#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/instr_inputs.h"
#include "quarn2_compiler_core/gir/instr_gen/placement.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::InputRead;
using hw::instr::ReadCondition;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::tag::Tag;
using precision::ActivationPrecision;

using base::ceil_div;
// Rounds n up to a multiple of m, e.g. round_up(3, 64) = 64 and round_up(80, 64) = 128; m must be
// nonzero.
std::size_t round_up(std::size_t n, std::size_t m) { return ceil_div(n, m) * m; }

// The host transfer unit in memory elements: a multiple of both the block
// and the transfer size.
std::size_t transfer_unit(const hw::config::HwConfig& hw) {
  // Guards the lcm below and every later division by the block size.
  if (hw.block_size == 0 || hw.io_size == 0)
    base::stop("internal compiler error: block_size and io_size should not be 0");
  return std::lcm(hw.block_size, hw.io_size);
}

// Memory elements per value: an F32 value takes two, any other precision one.
std::size_t width(ActivationPrecision p) { return p == ActivationPrecision::F32 ? 2 : 1; }

// Room for the blocks an output piece of `len` elements emits: one more than
// its length fills, since a piece after the first may start inside a block.
Tag output_piece_tags(std::size_t len, std::size_t bs) { return Tag::absent(ceil_div(len, bs) + 1); }

}  // namespace

// Sums the padded block sizes of inputs 0..k-1, with k clamped to the number of inputs. Take a
// block size of 32 and a unit of 64, and inputs of 3 Bf16, 3 F32, 40 Bf16 and 40 F32 values. These
// take 2, 2, 2 and 4 blocks, so k = 4 gives 10.
std::size_t host_input_offset(const Gir& gir, const hw::config::HwConfig& hw_config, std::size_t k) {
  const std::size_t l = transfer_unit(hw_config);
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < std::min(k, gir.inputs_metadata.size()); ++i) {
    const auto& m = gir.inputs_metadata[i];
    // Values are turned into memory elements before rounding, so F32 inputs count at twice their
    // length. The division is exact since the unit is a multiple of the block size.
    blocks += round_up(m.num_elements() * width(m.precision), l) / hw_config.block_size;
  }
  return blocks;
}

void generate_model_inputs(program::PhaseInstructions<BufferId>& phase, const Gir& gir,
                           const hw::config::HwConfig& hw_config, const DestinationMap& destinations) {
  const std::size_t bs = hw_config.block_size;
  for (std::size_t i = 0; i < gir.inputs_metadata.size(); ++i) {
    const auto& m = gir.inputs_metadata[i];
    // The host transfer's padded length counts values, so for F32 the unit in memory elements is
    // halved: 3 F32 values with a unit of 64 pad to 32.
    std::size_t l = transfer_unit(hw_config);
    if (m.precision == ActivationPrecision::F32) {
      // An odd unit cannot be written as a whole number of F32 values.
      if (l % 2 != 0) base::stop("internal compiler error: single-precision transfer unit should be even");
      l /= 2;
    }
    const std::size_t n = m.num_elements();
    phase.io_instrs.push_back(program::IOInstruction::Input({i, 0, n, round_up(n, l), m.precision}));
  }

  // Each Input node reads the model input named by its model_input_index, so its steps address the
  // stream from that input's host offset.
  for (Id id : gir.graph.inputs) {
    gir.graph.check_generation(id);
    const Node& node = gir.graph[id];
    const auto* input = node.layer.get_if<layers::Input>();
    if (input == nullptr) base::stop("Graph inputs and Input layers should be the same");
    const hw::instr::Destinations dest = destinations_of(destinations, id);
    // An input with no destinations gets no instructions, yet its host transfer above is still
    // issued and still takes room in the stream.
    if (dest.empty()) continue;
    const auto& features = node.output_features.unwrap_activation();
    const bool single = features.kind == ActivationOutputFeatures::Kind::Single;
    // w scales value positions to memory elements: two per value for single-precision features.
    const std::size_t w = single ? 2 : 1;
    const std::size_t a = input->activation.value;
    const std::size_t host_offset = host_input_offset(gir, hw_config, input->model_input_index);

    std::vector<std::pair<hw::instr::SliceOpWithMeta, Tag>> steps;
    if (input->slice.is_slice()) {
      // Slice bounds become memory-element positions, and one tag per output block is reserved
      // from block 0 of the node's activation. A Bf16 slice 5..40 with 32-element blocks spans 35
      // elements and gets ceil_div(35, 32) = 2 tags.
      const std::size_t s = input->slice.start * w, e = input->slice.end * w;
      Tag tags = Tag::consecutive(a, 0, ceil_div(e - s, bs));
      steps = SliceOp::gen_instrs_slice(bs, s, e - s, 0, true, false, tags, single);
    } else {
      const std::size_t p = input->slice.index * w;
      SliceOp op;
      op.broadcast = true;
      op.single = single;
      // A broadcast reads only the block holding the element, shifts it to position 0 and keeps w
      // elements. For example, F32 index 20 is memory element 40, which with 32-element blocks is
      // block 1 with shift -8.
      op.shift = static_cast<std::int8_t>(-static_cast<std::int64_t>(p % bs));
      op.keep_output = static_cast<std::uint8_t>(w);
      steps.emplace_back(hw::instr::SliceOpWithMeta{p / bs, 1, op, true}, Tag{hw::instr::tag::BlockTag{a, 0}});
    }
    for (auto& [step, tag] : steps) {
      hw::instr::InputInstr<BufferId> instr;
      instr.len = step.read_size;
      // Steps without a read block take nothing from the host. Read steps address buffer 0 at the
      // input's stream offset plus the block index within the input, and wait for the data.
      if (step.read_block)
        instr.read = InputRead<BufferId>::Tensor{BufferId{0}, Tag::absent(step.read_size),
                                                 ReadMode::Offset{host_offset + *step.read_block}, true,
                                                 ReadCondition::Wait};
      // Steps that complete no output block get no destinations.
      if (step.emits) instr.destinations = dest;
      instr.tag = std::move(tag);
      instr.slice = step.slice;
      phase.input_instrs.push_back(std::move(instr));
    }
  }
}

void generate_model_outputs(program::PhaseInstructions<BufferId>& phase, const Gir& gir,
                            const hw::config::HwConfig& hw_config,
                            const allocation::CoreAllocationResult& output_core,
                            const data_sources::TagToSink& stateful_tensor_tag_to_sink_map) {
  const std::size_t bs = hw_config.block_size;
  const std::size_t l = transfer_unit(hw_config);
  // Outputs are handled in model output order, so output instructions and host transfers follow
  // that order.
  for (Id id : gir.graph.iter_outputs_model_order()) {
    const Node& node = gir.graph[id];
    const auto* output = node.layer.get_if<layers::Output>();
    if (output == nullptr) base::stop("internal error: entered unreachable code: graph outputs should be Output nodes");
    base::assert_lt(output->model_output_index, gir.outputs_metadata.size(),
                    "internal compiler error: model output index out of range");
    const ActivationPrecision meta_precision = gir.outputs_metadata[output->model_output_index].precision;
    // The Output node's inputs are traced back to the pieces that form its value, each either
    // zeros or a region of a tensor held by the output core.
    const std::vector<data_sources::InstrInput> inputs = data_sources::instr_inputs(
        gir, id, std::nullopt, hw_config, NodePlacementKey{&gir, "internal compiler error: output trace reached an unallocated node"},
        NoCollapsibleSumsKey{}, stateful_tensor_tag_to_sink_map);
    const auto& features = node.output_features.unwrap_activation();
    const bool single = features.kind == ActivationOutputFeatures::Kind::Single;

    std::vector<const data_sources::PartialInstrInput*> pieces;
    for (const auto& input : inputs)
      for (const auto& piece : input) pieces.push_back(&piece);
    // pos counts memory elements packed so far for this output. o is where the next piece starts
    // inside the current block, so a piece can continue a partly filled block.
    std::size_t pos = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      // Only the final piece is passed as last; earlier pieces may leave a partial block for the
      // next piece to fill.
      const bool last = k + 1 == pieces.size();
      const std::size_t o = pos % bs;
      // A zero piece produces slice steps with no read.
      if (const auto* z = pieces[k]->zeros_features()) {
        const std::size_t len = z->num_memory_elements();
        Tag tags = output_piece_tags(len, bs);
        for (auto& [step, _] : SliceOp::gen_instrs_slice(bs, 0, len, o, last, false, tags, single)) {
          hw::instr::OutputInstr<BufferId> instr;
          instr.len = step.read_size;
          instr.slice = step.slice;
          instr.to_host = step.emits;
          phase.output_instrs.push_back(std::move(instr));
        }
        pos += len;
        continue;
      }
      // The tensor's activation must map to an output-core buffer, and that buffer must hold an
      // offset for the activation's last timestep; any missing link stops.
      const data_sources::PartialInstrInputTensor& t = *pieces[k]->tensor();
      const std::size_t len = t.read_features.num_memory_elements();
      const auto buffer = output_core.activation_to_buffer_id.find(t.activation);
      if (buffer == output_core.activation_to_buffer_id.end())
        base::stopf("internal compiler error: output activation {} has no output-core buffer", t.activation.debug());
      const auto offsets = output_core.buffer_activation_offsets.find(buffer->second);
      if (offsets == output_core.buffer_activation_offsets.end())
        base::stopf("internal compiler error: output buffer {} has no offsets", buffer->second.debug());
      const auto base_offset = offsets->second.find({t.activation, t.timesteps - 1});
      if (base_offset == offsets->second.end())
        base::stopf("internal compiler error: output activation {} has no offset", t.activation.debug());
      Tag tags = output_piece_tags(len, bs);
      // The source start is the tensor's block offset in memory elements. Reads go to the buffer
      // offset plus the block index and carry consecutive tags of the activation. They advance the
      // read offset unless the piece repeats.
      for (auto& [step, _] : SliceOp::gen_instrs_slice(bs, t.block_offset * bs, len, o, last, t.repeat, tags, single)) {
        hw::instr::OutputInstr<BufferId> instr;
        instr.len = step.read_size;
        if (step.read_block)
          instr.read = InputRead<BufferId>::Tensor{
              buffer->second, Tag::consecutive(t.activation.value, *step.read_block, step.read_size),
              ReadMode::Offset{base_offset->second + *step.read_block}, !t.repeat, ReadCondition::Wait};
        instr.slice = step.slice;
        instr.to_host = step.emits;
        phase.output_instrs.push_back(std::move(instr));
      }
      pos += len;
    }

    // p_total pads pos to a whole unit and p_block to a whole block. The last slice step already
    // fills the partial block, so only the whole blocks in between are emitted as zeros. With
    // 32-element blocks and a unit of 64, pos = 3 gives p_total 61, p_block 29 and one padding
    // block, while pos = 64 gives none.
    const std::size_t p_total = (l - pos % l) % l;
    const std::size_t p_block = (bs - pos % bs) % bs;
    if (p_total != p_block) {
      hw::instr::OutputInstr<BufferId> pad;
      // Exact, since both paddings end on a block boundary and so differ by whole blocks.
      pad.len = (p_total - p_block) / bs;
      pad.slice.single = single;
      pad.to_host = true;
      phase.output_instrs.push_back(std::move(pad));
    }
    // Host lengths count values, so F32 metadata halves both: 3 F32 values pack to pos 6, pad to
    // 64 elements and are reported as 3 and 32.
    std::size_t end = pos, padded = pos + p_total;
    if (meta_precision == ActivationPrecision::F32) {
      if (pos % 2 != 0 || p_total % 2 != 0)
        base::stop("internal compiler error: a single-precision output should fill whole values");
      end /= 2;
      padded /= 2;
    }
    // The transfer's precision follows the node's features rather than the metadata precision.
    phase.io_instrs.push_back(program::IOInstruction::Output(
        {output->model_output_index, 0, end, padded, single ? ActivationPrecision::F32 : ActivationPrecision::Bf16}));
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
