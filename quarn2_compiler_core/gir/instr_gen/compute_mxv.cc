// Matrix-vector products. A standard product's weight is stored with its
// first k block columns column by column and the rest row by row: each of
// the k leading columns is one instruction that multiplies one input block
// by the column's R weight blocks, adding into the R result rows; each block
// row of the rest is one instruction that reads the remaining input blocks
// and reduces them into its result row.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/instr_gen/compute_common.h"

namespace quarn2_compiler_core::gir::instr_gen::compute {

using hw::instr::InputRead;
using hw::instr::LstmInstr;
using hw::instr::ReadMode;
using hw::instr::compute_op::MxV;
using hw::instr::instr_gen_helpers::AccumulateFrom;
using hw::instr::instr_gen_helpers::LstmStep;
using hw::instr::instr_gen_helpers::RowMajorMxV;
using hw::instr::instr_gen_helpers::WeightAddr;
using hw::instr::instr_gen_helpers::WeightRef;
using hw::instr::tag::Tag;

namespace {

LstmInstr lstm_instr(const LstmStep& s) { return LstmInstr{s.cell_state_addr, 0, true, s.reset_cell_state, false, true}; }

// IEEE equality of two block sequences, value by value: blocks may share
// storage, and a block holding NaN must still never equal itself.
bool same_values(const std::vector<hw::core::WeightBlock<float>>& a,
                 const std::vector<hw::core::WeightBlock<float>>& b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.get() == y.get(); });
}

// How many leading block columns of a standard product's weight are laid out
// column-major.
std::size_t column_major_count(const weights::WeightSlot& slot, WeightLayout layout, std::size_t n, std::size_t rows,
                               std::size_t cols) {
  if (const auto* d = slot.as_dynamic()) return d->order == DynamicWeightOrder::ColWise ? cols : 0;
  const weights::Weights& w = *slot.as_static();
  std::size_t k = column_major_block_columns(layout, cols);
  // With one block column, or one block row, both orders list the same
  // blocks; the layout is then the one that takes fewer instructions. Blocks
  // holding NaN never compare equal, so such a weight keeps the layout's k.
  if (n == 1) {
    if (same_values(w.serialize_col_major_then_row_major(cols), w.serialize_col_major_then_row_major(k))) k = 1;
  } else if (rows == 1) {
    if (same_values(w.serialize_col_major_then_row_major(0), w.serialize_col_major_then_row_major(k))) k = 0;
  }
  return k;
}

// Cuts the first k blocks of `reads` into single-block reads; the rest
// (a cut read's remainder included) covers the other blocks.
std::pair<std::vector<InputRead<BufferId>>, std::vector<SizedRead>> split_leading_blocks(std::vector<SizedRead> reads,
                                                                                       std::size_t k) {
  std::vector<InputRead<BufferId>> singles;
  std::vector<SizedRead> rest;
  for (SizedRead& r : reads) {
    while (singles.size() < k && r.len > 0) {
      if (r.len == 1) {
        singles.push_back(std::move(r.read));
        r.len = 0;
      } else {
        auto [head, tail] = r.read.split_into_two(1);
        singles.push_back(std::move(head));
        r.read = std::move(tail);
        r.len -= 1;
      }
    }
    if (r.len > 0) rest.push_back(std::move(r));
  }
  return {std::move(singles), std::move(rest)};
}

// The read of a column instruction: its one input block used against each of
// the column's `rows` weight blocks.
InputRead<BufferId> column_read(InputRead<BufferId> single, std::size_t rows) {
  const auto* t = single.tensor();
  if (t == nullptr) return single;
  const ReadMode::Offset* offset = t->read_mode.offset();
  base::check(offset != nullptr, "internal compiler error: a column read of a matrix product should not advance");
  base::check(!t->tag.empty(), "internal compiler error: a column read of a matrix product has no tag");
  Tag tag;
  for (std::size_t i = 0; i < rows; ++i) tag.push_back(t->tag.front());
  return InputRead<BufferId>::Tensor{t->tensor_id, std::move(tag), *offset, false, t->read_condition};
}

// Matches the row instructions against the reads repeated once per row,
// cutting wherever an instruction or a read ends.
void distribute_row_reads(std::vector<ComputeInstr> rows, const std::vector<SizedRead>& rest,
                          std::vector<ComputeInstr>& list) {
  if (rows.empty()) return;
  base::check(!rest.empty(), "internal compiler error: matrix rows without reads");
  std::size_t next = 0;
  SizedRead current = rest[0];
  auto advance = [&] {
    next = (next + 1) % rest.size();
    current = rest[next];
  };
  for (ComputeInstr& instr : rows) {
    while (instr.len > 0) {
      const std::size_t m = instr.len, l = current.len;
      if (l > m) {
        auto [head, tail] = current.read.split_into_two(m);
        instr.input = std::move(head);
        list.push_back(std::move(instr));
        current.read = std::move(tail);
        current.len -= m;
        break;
      }
      if (l == m) {
        instr.input = std::move(current.read);
        list.push_back(std::move(instr));
        advance();
        break;
      }
      std::optional<ComputeInstr> piece = instr.pop(l);
      if (!piece) base::stop("there should be something to pop");
      piece->input = std::move(current.read);
      list.push_back(std::move(*piece));
      advance();
    }
  }
}

}  // namespace

void mxv(ComputeContext& ctx, Id id, const NodeOutput& out, Reads reads) {
  const layers::MxV& layer = *ctx.gir.graph[id].layer.get_if<layers::MxV>();
  std::vector<SizedRead> rs = single_input(std::move(reads));
  if (rs.empty()) base::stop("Expected at least one read");
  const std::size_t n = total_len(rs);
  const std::size_t c = out.core;

  const WeightAddr weight = placed_weight(ctx, c, layer.weights.id);
  const auto& [accum_with, y] = node_accumulator(ctx, id);
  const std::optional<AccumulateFrom> from = accumulate_from(accum_with);
  const LstmPostOp* post = find_entry(ctx.lstm_post_ops, id);
  std::vector<ComputeInstr>& list = ctx.list(c);

  // Block-diagonal and repeated-weight products: one template over the
  // input, cut at the reads.
  auto split_by_reads = [&](ComputeInstr instr) {
    for (ComputeInstr& piece : pieces_per_read(std::move(instr), std::move(rs))) list.push_back(std::move(piece));
  };
  auto block_template = [&] {
    MxV op;
    if (from) {
      op.accumulate_with = from->address;
      op.incr_accumulate_with = from->per_block;
    }
    op.accumulate_into = y;
    op.incr_accumulate_into = true;
    weight.apply_to(op);
    op.incr_weight_addr = true;
    ComputeInstr instr;
    instr.len = n;
    instr.compute_op = op;
    out.apply_to(instr);
    return instr;
  };
  std::optional<LstmStep> lstm;
  auto cell_state = [&](std::size_t size) {
    if (post)
      lstm = LstmStep{ctx.builder.find_or_add_cell_state(c, post->cell_state_id, size), post->reset_cell_state};
  };

  switch (layer.mode.kind()) {
    case mxv::MxVMode::Kind::BlockDiagonal: {
      // Mostly convolutions; but an LSTM's gate product takes this mode too
      // when its one-block matrix holds a NaN. The gates then go through
      // the LSTM step as the repeated-diagonal mode's do.
      cell_state(n);
      ComputeInstr instr = block_template();
      if (lstm) instr.compute_op.get_if<MxV>()->lstm_inst = lstm_instr(*lstm);
      instr.output_tag = hw::instr::tag::to_tag_gen(out.tag_builder(), n, false, lstm.has_value());
      return split_by_reads(std::move(instr));
    }
    case mxv::MxVMode::Kind::RepeatWeightOverRow: {
      cell_state(n);
      ComputeInstr instr = block_template();
      auto& op = *instr.compute_op.get_if<MxV>();
      op.incr_accumulate_with = op.incr_accumulate_into = op.incr_weight_addr = false;
      if (lstm) op.lstm_inst = lstm_instr(*lstm);
      instr.output_at_end = true;
      instr.output_tag = hw::instr::tag::to_tag_gen(out.tag_builder(), n, true, false);
      return split_by_reads(std::move(instr));
    }
    case mxv::MxVMode::Kind::RepeatWeightOverDiagonal: {
      cell_state(n);
      return split_by_reads(hw::instr::instr_gen_helpers::weighted_sum<BufferId>(
          n, InputRead<BufferId>::Zeros(), WeightRef{weight, 1}, {from, y}, lstm, out.clamp, out.output_settings()));
    }
    case mxv::MxVMode::Kind::Standard: break;
  }

  const weights::WeightSlot& slot = ctx.gir.weights.at(layer.weights.id);
  const std::size_t wbs = slot.block_size();
  base::check(wbs != 0, "attempt to divide by zero");
  const std::size_t rows = (slot.output_size() + wbs - 1) / wbs;
  const std::size_t cols = (slot.input_size() + wbs - 1) / wbs;
  cell_state(rows);
  const bool waits = ctx.syncs.current_inference_compute_waits.contains(out.activation);
  const bool sends = ctx.syncs.next_inference_compute_sends.contains(out.activation);
  const std::size_t k = column_major_count(slot, ctx.options.weight_layout, n, rows, cols);
  base::assert_le(k, n, "internal compiler error: more column-major block columns than input blocks");
  if (waits || sends)
    base::check(k == 0 || k == n,
                "internal compiler error: a matrix product that waits for or sends weight-write syncs needs an "
                "unmixed weight layout");

  auto [singles, rest] = split_leading_blocks(std::move(rs), k);
  for (std::size_t j = 0; j < k; ++j) {
    const bool completes = k == n && j + 1 == k;
    MxV op;
    if (j == 0) {
      if (from) {
        op.accumulate_with = from->address;
        op.incr_accumulate_with = from->per_block;
      }
    } else {
      op.accumulate_with = y;
      op.incr_accumulate_with = true;
    }
    op.accumulate_into = y;
    op.incr_accumulate_into = true;
    weight.advanced(j * rows).apply_to(op);
    op.incr_weight_addr = true;
    if (completes && lstm) op.lstm_inst = lstm_instr(*lstm);

    ComputeInstr instr;
    instr.len = rows;
    instr.compute_op = op;
    instr.clamp = out.clamp;
    if (completes) {
      instr.output_tag = hw::instr::tag::to_tag_gen(out.tag_builder(), rows, false, lstm.has_value());
      instr.destinations = out.destinations;
      instr.write_output = out.write_back.has_value();
      if (out.write_back) instr.output_tensor_id = *out.write_back;
    } else {
      instr.output_tag = Tag::absent(rows);
    }
    instr.output_keep = k == n ? out.last_block_elements() : 64;
    instr.wait_sync = waits && j == 0;
    instr.signal_sync = sends && j + 1 == k;
    base::assert_eq(singles.at(j).tensor() ? singles.at(j).tensor()->tag.len() : std::size_t{1}, std::size_t{1},
                    "internal compiler error: a column read should be one block long");
    instr.input = column_read(std::move(singles[j]), rows);
    list.push_back(std::move(instr));
  }

  if (k < n) {
    RowMajorMxV<BufferId> m;
    m.input = InputRead<BufferId>::Zeros();
    m.cols = n - k;
    m.weight = weight.advanced(k * rows);
    m.from = k == 0 ? from : std::optional<AccumulateFrom>(AccumulateFrom{y, true});
    m.into = y;
    m.lstm = lstm;
    m.last_block_elements = out.last_block_elements();
    m.write_back = out.write_back;
    m.destinations = out.destinations;
    m.clamp = out.clamp;
    Tag tag = hw::instr::tag::to_tag_gen(out.tag_builder(), rows, false, lstm.has_value());
    std::vector<ComputeInstr> row_instrs = hw::instr::instr_gen_helpers::mxv_row_major(m, 0, rows, tag);
    base::check(!row_instrs.empty(), "internal compiler error: a matrix product without block rows");
    if (waits) row_instrs.front().wait_sync = true;
    if (sends) row_instrs.back().signal_sync = true;
    distribute_row_reads(std::move(row_instrs), rest, list);
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen::compute
