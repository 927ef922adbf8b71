// The compute instructions of every node kind but the matrix-vector product.
#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/instr_gen/compute_common.h"

namespace quarn2_compiler_core::gir::instr_gen::compute {

using hw::instr::InputRead;
using hw::instr::ReadMode;
using hw::instr::SliceOp;
using hw::instr::instr_gen_helpers::AccumulateFrom;
using hw::instr::instr_gen_helpers::Accumulation;
using hw::instr::instr_gen_helpers::LstmStep;
using hw::instr::instr_gen_helpers::OutputSettings;
using hw::instr::instr_gen_helpers::WeightAddr;
using hw::instr::tag::Tag;
using hw::instr::tag::to_tag_gen;
namespace op = hw::instr::compute_op;

// ---------------------------------------------------------------------------
// Shared

WeightAddr placed_weight(ComputeContext& ctx, std::size_t core, GirWeightId weight) {
  // The weight must already be placed in the builder's weights of `core`; its format flag, half
  // and start row locate it.
  const PlacedWeight* placed = find_entry(base::at(ctx.builder.core_weights, core), weight);
  if (placed == nullptr)
    base::stopf("internal compiler error: weight {} is not placed on core {}", weight.debug(), core);
  return WeightAddr{placed->e4m3, placed->second_half, placed->start_row};
}

const std::pair<std::optional<accumulators::AccumWithType>, std::size_t>& node_accumulator(ComputeContext& ctx,
                                                                                         Id id) {
  const auto* entry = find_entry(ctx.node_accumulators, id);
  // Every node whose generator uses an accumulator must have an entry in the accumulator
  // allocation.
  if (entry == nullptr) base::stopf("internal compiler error: node {} has no accumulator", id.debug());
  return *entry;
}

std::optional<AccumulateFrom> accumulate_from(const std::optional<accumulators::AccumWithType>& with) {
  // No starting value means the accumulation starts fresh.
  if (!with) return std::nullopt;
  return AccumulateFrom{with->start_address(), with->advances()};
}

std::vector<ComputeInstr> pieces_per_read(ComputeInstr instr, std::vector<SizedRead> reads) {
  std::vector<ComputeInstr> pieces;
  pieces.reserve(reads.size());
  for (SizedRead& r : reads) {
    // Each read takes its length off the front of what is left of `instr`, so the reads may not
    // add up to more blocks than `instr.len`.
    std::optional<ComputeInstr> piece = instr.pop(r.len);
    base::check(piece.has_value(), "internal compiler error: nothing left to pop for a read");
    piece->input = std::move(r.read);
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

std::vector<SizedRead> single_input(Reads reads, std::string_view message) {
  // The first entry's read sequence is moved out; any other count stops with `message`.
  if (reads.size() != 1) base::stop(std::string(message));
  return std::move(reads[0].reads);
}

namespace {

void append(std::vector<ComputeInstr>& list, std::vector<ComputeInstr> instrs) {
  for (ComputeInstr& i : instrs) list.push_back(std::move(i));
}

// The read sequences in input order, as `zip_read_sequences` takes them.
std::vector<std::vector<SizedRead>> sequences_of(Reads reads) {
  std::vector<std::vector<SizedRead>> out;
  out.reserve(reads.size());
  for (auto& r : reads) out.push_back(std::move(r.reads));
  return out;
}

std::size_t chunks_len(const std::vector<std::pair<std::size_t, std::vector<InputRead<BufferId>>>>& chunks) {
  std::size_t n = 0;
  for (const auto& c : chunks) n += c.first;
  return n;
}

// A pointwise instruction over `len` blocks carrying the node's results.
ComputeInstr pointwise_template(const NodeOutput& out, hw::instr::PointwiseOp operation, std::size_t len) {
  ComputeInstr instr;
  instr.len = len;
  // The second operand starts as zeros and is replaced in each piece by `set_operands`.
  instr.compute_op = op::Pointwise<BufferId>{InputRead<BufferId>::Zeros(), operation, out.single};
  out.apply_to(instr);
  // The tag covers all `len` blocks; popping pieces off the instruction hands each piece its part
  // of the tag.
  instr.output_tag = to_tag_gen(out.tag_builder(), len, false, false);
  return instr;
}

ComputeInstr pop_piece(ComputeInstr& instr, std::size_t n) {
  std::optional<ComputeInstr> piece = instr.pop(n);
  base::check(piece.has_value(), "internal compiler error: nothing left to pop");
  return std::move(*piece);
}

// Only valid on instructions whose op is Pointwise: `a` is the main input and `b` the op's second
// input.
void set_operands(ComputeInstr& instr, InputRead<BufferId> a, InputRead<BufferId> b) {
  instr.input = std::move(a);
  instr.compute_op.get_if<op::Pointwise<BufferId>>()->second_input = std::move(b);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pointwise and compare-select

void pointwise(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const auto& layer = *ctx.gir.graph[id].layer.get_if<layers::Pointwise>();
  if (reads.size() != 2) base::stop("Expected exactly 2 inputs");
  // Zipping gives each piece the matching blocks of both inputs.
  auto chunks = zip_read_sequences(sequences_of(std::move(reads)));
  ComputeInstr instr = pointwise_template(out, layer.op, chunks_len(chunks));
  auto& list = ctx.list(out.core);
  for (auto& [n, rs] : chunks) {
    ComputeInstr piece = pop_piece(instr, n);
    set_operands(piece, std::move(rs[0]), std::move(rs[1]));
    list.push_back(std::move(piece));
  }
}

void cmp(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const auto& layer = *ctx.gir.graph[id].layer.get_if<layers::Cmp>();
  // Inputs 0 and 1 are compared, and inputs 2 and 3 are what the select chooses between.
  if (reads.size() != 4) base::stop("Expected exactly 4 inputs");
  auto chunks = zip_read_sequences(sequences_of(std::move(reads)));
  const std::size_t len = chunks_len(chunks);

  // The compare keeps its result in the core for the select that follows.
  ComputeInstr compare;
  compare.len = len;
  compare.compute_op = op::Pointwise<BufferId>{InputRead<BufferId>::Zeros(), layer.op, out.single};
  // The compare uses the plain clamp, an absent tag and no destinations, so it sends nothing out.
  compare.clamp = ctx.plain_clamp(out.core);
  compare.output_keep = out.last_block_elements();
  compare.output_tag = Tag::absent(len);
  ComputeInstr select = pointwise_template(out, hw::instr::PointwiseOp::Select, len);

  std::vector<ComputeInstr> compares, selects;
  // Every chunk gives one compare piece and one select piece over the same blocks.
  for (auto& [n, rs] : chunks) {
    ComputeInstr c = pop_piece(compare, n);
    set_operands(c, std::move(rs[0]), std::move(rs[1]));
    compares.push_back(std::move(c));
    ComputeInstr s = pop_piece(select, n);
    set_operands(s, std::move(rs[2]), std::move(rs[3]));
    selects.push_back(std::move(s));
  }
  auto split = [&](std::vector<ComputeInstr> instrs) {
    std::vector<ComputeInstr> out_pieces;
    // Pieces are cut further into parts of at most `max_read_size` blocks.
    for (ComputeInstr& i : instrs) append(out_pieces, std::move(i).split_by_block(ctx.hw_config.max_read_size));
    return out_pieces;
  };
  const std::vector<ComputeInstr> a = split(std::move(compares)), b = split(std::move(selects));
  auto& list = ctx.list(out.core);
  // Interleaving puts each select part right after the compare part it needs; if one list is
  // longer, its extra parts follow in order.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) list.push_back(a[i]);
    if (i < b.size()) list.push_back(b[i]);
  }
}

// ---------------------------------------------------------------------------
// Slice broadcast and SubtractMean

void broadcast(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const auto& layer = *ctx.gir.graph[id].layer.get_if<layers::Slice>();
  // A single-precision value takes two memory elements.
  const std::size_t w = out.single ? 2 : 1;
  const std::size_t p = layer.slice.index * w;
  std::vector<SizedRead> rs = single_input(std::move(reads));
  if (rs.size() != 1 || rs[0].len != 1) base::stop("internal compiler error: we should only be given the block we need");
  const std::size_t bs = ctx.hw_config.block_size;
  base::check(bs != 0, "attempt to calculate the remainder with a divisor of zero");
  // The shift is the element's position within its block: index 70 in half precision with blocks
  // of 64 gives 6, and index 40 in single precision gives 80 % 64 = 16.
  const std::size_t shift = p % bs;
  // The shift is negated into a signed byte, so at most 128 can be held.
  base::check(shift <= 128, "internal compiler error: broadcast shift does not fit in a signed byte");

  SliceOp slice;
  slice.complete = false;
  slice.broadcast = true;
  slice.single = out.single;
  slice.shift = static_cast<std::int8_t>(-static_cast<std::int64_t>(shift));
  slice.start = 0;
  slice.keep_output = static_cast<std::uint8_t>(w);

  ComputeInstr instr;
  instr.len = 1;
  instr.input = std::move(rs[0].read);
  instr.compute_op = op::Slice{slice};
  out.apply_to(instr);
  // All 64 elements are kept here, overriding the last-block count set by `apply_to`.
  instr.output_keep = 64;
  // The tag covers all `out.output_blocks` although the instruction reads one block.
  instr.output_tag = to_tag_gen(out.tag_builder(), out.output_blocks, false, false);
  ctx.list(out.core).push_back(std::move(instr));
}

void subtract_mean(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const auto& layer = *ctx.gir.graph[id].layer.get_if<layers::SubtractMean>();
  const WeightAddr weight = placed_weight(ctx, out.core, layer.neg_mean_scalar_weight.id);
  std::vector<SizedRead> rs = single_input(std::move(reads));
  // Both passes below use the same reads, so none of them may move the read pointer.
  for (const SizedRead& r : rs)
    if (r.read.advances())
      base::stop("The first input reads for a SubtractMean should not advance the pointer, as it will be reused later");
  // The mean goes into the group's first row and the output pass uses the rows from the next one
  // on.
  const std::size_t acc = node_accumulator(ctx, id).second;
  const std::size_t len = total_len(rs);

  // The mean pass: every block times the negative-mean weight, all summed
  // into one accumulator.
  op::MxV mean_op;
  mean_op.accumulate_into = acc;
  weight.apply_to(mean_op);
  ComputeInstr mean;
  mean.len = len;
  mean.compute_op = mean_op;
  mean.clamp = ctx.plain_clamp(out.core);
  // The mean pass emits only once, after its last block, and carries no tag.
  mean.output_at_end = true;
  mean.output_tag = Tag::absent(len);

  // The output pass: every block plus that accumulator.
  op::MxV out_op;
  // The identity product of each block is added to the mean row, and the row it goes into moves on
  // at every block.
  out_op.accumulate_with = acc;
  out_op.accumulate_into = acc + 1;
  out_op.identity = true;
  out_op.incr_accumulate_into = true;
  ComputeInstr output;
  output.len = len;
  output.compute_op = out_op;
  out.apply_to(output);
  output.output_tag = to_tag_gen(out.tag_builder(), len, false, false);

  auto& list = ctx.list(out.core);
  // The mean pass takes a copy of the reads and the output pass takes the originals.
  append(list, pieces_per_read(std::move(mean), rs));
  append(list, pieces_per_read(std::move(output), std::move(rs)));
}

// ---------------------------------------------------------------------------
// Sum

void sum(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const auto& layer = *ctx.gir.graph[id].layer.get_if<layers::Sum>();
  const std::size_t c = out.core;
  // The producers by core; those on the Sum's core add into its group
  // directly, every other core sends one partial sum.
  std::map<std::size_t, std::vector<Id>> groups;
  // Producers are traced through intermediate Sums, so nested Sums resolve to their own producers.
  const data_sources::Sources producers =
      data_sources::potential_data_sources(ctx.gir, id, ctx.hw_config.block_size, ctx.stateful_tensor_tag_to_sink_map,
                                           data_sources::SumHandling::TraceThroughSums);
  for (const auto& [producer, unused] : producers) {
    const GirCore& core = ctx.gir.graph[producer].core;
    if (!core.is_compute()) base::stop("Expected Sum input to be Compute core allocated node");
    groups[core.core_id].push_back(producer);
  }
  // When all producers sit on one core and no LSTM step follows, they accumulate the Sum
  // themselves and it makes no instructions.
  if (groups.size() == 1 && !layer.lstm_post_op) {
    base::check(reads.empty(), "internal compiler error: a Sum accumulated by its producers should read nothing");
    return;
  }
  // Without the Sum's own core, each remaining group is a remote core with one read of its partial
  // sum.
  groups.erase(c);
  base::assert_eq(reads.size(), groups.size(), "internal compiler error: one read per remote partial sum");

  const auto& [with, g] = node_accumulator(ctx, id);
  auto& list = ctx.list(out.core);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    std::vector<SizedRead>& rs = reads[i].reads;
    if (rs.size() != 1) base::stop("Traced inputs to Sum should be MxVs so should be just one read");
    const bool last = i + 1 == reads.size();
    // The first read starts from the node's accumulator start, or fresh; each later read adds onto
    // row `g`.
    const Accumulation acc =
        i == 0 ? Accumulation{accumulate_from(with), g} : Accumulation{AccumulateFrom{g, true}, g};
    std::optional<LstmStep> lstm;
    // The LSTM step runs only with the last read, using the cell state's address on this core for
    // that read's length.
    if (last && layer.lstm_post_op)
      lstm = LstmStep{ctx.builder.find_or_add_cell_state(c, layer.lstm_post_op->cell_state_id, rs[0].len),
                      layer.lstm_post_op->reset_cell_state};
    // Only the last instruction carries the node's clamp and output settings; earlier ones use the
    // plain clamp and default settings.
    const std::size_t clamp = last ? out.clamp : ctx.plain_clamp(c);
    OutputSettings<BufferId> settings = last ? out.output_settings() : OutputSettings<BufferId>{};
    list.push_back(hw::instr::instr_gen_helpers::weighted_sum<BufferId>(rs[0].len, std::move(rs[0].read), std::nullopt,
                                                                        acc, lstm, clamp, std::move(settings)));
  }
}

// ---------------------------------------------------------------------------
// Concat and ranged Slice

namespace {

// A part of one read: memory elements [start, end) counted from its first.
struct Piece {
  // `start` and `end` are memory elements counted from the read's first element.
  InputRead<BufferId> read;
  std::size_t start = 0, end = 0;
};

}  // namespace

void concat(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const Node& node = ctx.gir.graph[id];
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  if (const auto* c = node.layer.get_if<layers::Concat>()) {
    // A Concat has one range per input; a ranged Slice has its one range.
    ranges = c->slices;
  } else {
    const auto& s = node.layer.get_if<layers::Slice>()->slice;
    ranges.emplace_back(s.start, s.end);
  }
  if (out.single)
    for (auto& [s, e] : ranges) s *= 2, e *= 2;
  const std::size_t bs = ctx.hw_config.block_size;
  base::check(bs != 0, "attempt to calculate the remainder with a divisor of zero");
  base::assert_eq(reads.size(), node.data_input_ids().size(), "internal compiler error: one read list per input");

  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < std::min(reads.size(), ranges.size()); ++i) {
    const auto [s, e] = ranges[i];
    // The reads start at the block holding element s.
    const std::size_t r0 = s % bs, r1 = e - (s - r0);
    std::size_t p = 0;
    for (SizedRead& r : reads[i].reads) {
      // `p` is the memory element where the current read starts, and `span` is how many it covers.
      const std::size_t span = r.len * bs;
      // Only reads overlapping the range become pieces, clipped to it. With r0 = 6 and r1 = 36, a
      // first read of one block gives the piece [6, 36).
      if (!(p + span <= r0 || p > r1))
        pieces.push_back({std::move(r.read), r0 > p ? r0 - p : 0, std::min(span, r1 - p)});
      p += span;
    }
  }

  Tag tags = to_tag_gen(out.tag_builder(), out.output_blocks, false, false);
  auto& list = ctx.list(out.core);
  std::size_t q = 0;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    const auto* tensor = piece.read.tensor();
    // A tensor read that does not move its offset is marked as repeating.
    const bool repeat = tensor != nullptr && !tensor->incr_read_offset;
    // `q` is where the next element lands in the current output block; only the last piece closes
    // the output.
    auto steps = SliceOp::gen_instrs_slice(bs, piece.start, piece.end - piece.start, q, k + 1 == pieces.size(), repeat,
                                           tags, out.single);
    for (auto& [step, step_tag] : steps) {
      ComputeInstr instr;
      // A step that reads blocks gets its own tensor read: the original offset moved on by `first`
      // blocks, and the read's tag with `first` blocks popped off, cut to `read_size`.
      if (step.read_block && tensor != nullptr) {
        const ReadMode::Offset* offset = tensor->read_mode.offset();
        base::check(offset != nullptr, "internal compiler error: a sliced read should not advance");
        const std::size_t first = *step.read_block;
        base::check(first + step.read_size <= tensor->tag.len(),
                    "internal compiler error: a slice reads beyond its read's tag");
        Tag read_tag = tensor->tag;
        read_tag.pop(first);
        instr.input = InputRead<BufferId>::Tensor{tensor->tensor_id, read_tag.pop(step.read_size),
                                                  ReadMode::Offset{offset->offset + first}, tensor->incr_read_offset,
                                                  tensor->read_condition};
      }
      instr.compute_op = op::Slice{step.slice};
      // Only steps that emit output get the node's destinations and write-back.
      if (step.emits) {
        instr.destinations = out.destinations;
        instr.write_output = out.write_back.has_value();
        if (out.write_back) instr.output_tensor_id = *out.write_back;
      }
      instr.output_tag = std::move(step_tag);
      instr.len = step.read_size;
      instr.clamp = out.clamp;
      instr.output_keep = step.slice.keep_output;
      list.push_back(std::move(instr));
    }
    // The next piece starts where this one ended in the output block: 30 elements placed at 60
    // leave q = 26 with blocks of 64.
    q = (q + piece.end - piece.start) % bs;
  }
}

// ---------------------------------------------------------------------------
// Precision conversions and Noop

void noop(ComputeContext& ctx, Id, const NodeOutput& out, Reads reads) {
  std::vector<SizedRead> rs = single_input(std::move(reads));
  // One template over all input blocks, cut into one piece per read.
  const std::size_t n = total_len(rs);
  ComputeInstr instr;
  instr.len = n;
  instr.compute_op = hw::instr::ComputeOp<BufferId>::noop(ctx.hw_config.features, out.single);
  out.apply_to(instr);
  instr.output_tag = to_tag_gen(out.tag_builder(), n, false, false);
  append(ctx.list(out.core), pieces_per_read(std::move(instr), std::move(rs)));
}

void half_to_single(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  std::vector<SizedRead> rs = single_input(std::move(reads));
  if (!out.single) base::stop("HalfToSingle can't have Half precision outputs");
  const std::size_t bs = ctx.hw_config.block_size;
  base::check(bs != 0, "attempt to calculate the remainder with a divisor of zero");
  // When the last input block holds at most half a block of values, their
  // single-precision copies fit in one output block.
  const std::size_t rem = ctx.gir.graph[id].output_features.unwrap_activation().num_elements % bs;
  // For example, 70 elements with blocks of 64 leave 6 ≤ 32, so one block is dropped and 2 input
  // blocks give 2 × 2 − 1 = 3 output blocks.
  const std::size_t drop = rem >= 1 && rem <= bs / 2 ? 1 : 0;
  const std::size_t n = total_len(rs);
  base::check(2 * n >= drop, "internal compiler error: HalfToSingle without input");

  ComputeInstr instr;
  instr.len = 2 * n - drop;
  instr.compute_op = op::HalfToSingle{false};
  out.apply_to(instr);
  instr.output_tag = to_tag_gen(out.tag_builder(), instr.len, false, false);
  auto& list = ctx.list(out.core);
  for (std::size_t i = 0; i < rs.size(); ++i) {
    // Every read doubles its block count, and only the last read loses the dropped block.
    const std::size_t len = 2 * rs[i].len - (i + 1 == rs.size() ? drop : 0);
    if (auto* t = rs[i].read.tensor_mut()) {
      // Interleaving the tag with itself repeats each input block's entry twice, which is then cut
      // to the piece's length.
      Tag doubled = Tag::interleave(t->tag, t->tag);
      base::check(doubled.len() >= len, "internal compiler error: HalfToSingle read tag too short");
      t->tag = doubled.pop(len);
    }
    ComputeInstr piece = pop_piece(instr, len);
    piece.input = std::move(rs[i].read);
    list.push_back(std::move(piece));
  }
}

void single_to_half(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  std::vector<SizedRead> rs = single_input(std::move(reads));
  const std::size_t n = total_len(rs);
  const std::size_t bs = ctx.hw_config.block_size;
  base::check(bs != 0, "attempt to divide by zero");
  const std::size_t m =
      (ctx.gir.graph[id].output_features.unwrap_activation().num_memory_elements() + bs - 1) / bs;
  // With two input blocks per output block, an odd count leaves the last output block with one
  // input block.
  base::assert_eq(m, (n + 1) / 2, "internal compiler error: SingleToHalf takes two input blocks per output block");

  // Every output block's tag sits on the input block that completes it.
  const Tag built = to_tag_gen(out.tag_builder(), m, false, false);
  Tag tag;
  // Each output block's tag follows an empty entry for its first input block, except a last block
  // that has only one. With n = 3 and m = 2 this gives [empty, b0, b1], and with n = 4 it gives
  // [empty, b0, empty, b1].
  for (std::size_t j = 0; j < m; ++j) {
    if (!(n % 2 == 1 && j + 1 == m)) tag.push_back(std::nullopt);
    tag.push_back(built[j]);
  }
  ComputeInstr instr;
  instr.len = n;
  instr.compute_op = op::SingleToHalf{false, true};
  out.apply_to(instr);
  instr.output_tag = std::move(tag);
  append(ctx.list(out.core), pieces_per_read(std::move(instr), std::move(rs)));
}

}  // namespace quarn2_compiler_core::gir::instr_gen::compute
