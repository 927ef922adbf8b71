// Builders of the matrix-unit instruction sequences that instruction
// generation needs again and again: a block-by-block (optionally weighted)
// copy of an input added onto a run of accumulators, and the row-by-row
// product with a weight matrix stored row-major, where every block row reads
// the whole input and reduces it into one accumulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/hw/instr/instr.h"

namespace quarn2_compiler_core::hw::instr::instr_gen_helpers {

// Where a weight starts in a core's weight store. E4M3 blocks share a row two
// by two, so an E4M3 weight may start in the second half of a row.
struct WeightAddr {
  bool e4m3 = false;
  bool second_half = false;  // meaningful only with e4m3
  std::size_t row = 0;

  // The address of the block `blocks` blocks after this one.
  WeightAddr advanced(std::size_t blocks) const {
    if (!e4m3) return {false, false, row + blocks};
    const std::size_t p = blocks + (second_half ? 1 : 0);
    return {true, p % 2 == 1, row + p / 2};
  }
  // Sets the weight fields of a matrix operation to read from here.
  void apply_to(compute_op::MxV& m) const {
    m.weight_addr = row;
    m.fp8_mode = e4m3;
    m.fp8_odd = e4m3 && second_half;
  }

  friend bool operator==(const WeightAddr&, const WeightAddr&) = default;
  std::string debug() const;
};

// A weight handed to `weighted_sum`: one block row of blocks.
struct WeightRef {
  WeightAddr addr;
  std::size_t num_block_rows = 1;
};

// The accumulator rows an accumulation starts from: a run advancing one row
// per block (a bias of one block per output block, or partial sums), or one
// row serving every block (a repeated bias block).
struct AccumulateFrom {
  std::size_t address = 0;
  bool per_block = true;

  friend bool operator==(const AccumulateFrom&, const AccumulateFrom&) = default;
};

// Where an accumulation starts from (none: from zero) and where it goes.
struct Accumulation {
  std::optional<AccumulateFrom> from;
  std::size_t into = 0;
};

// What a node does with its results.
template <class T>
struct OutputSettings {
  std::optional<tag::TagSliceBuilder> tag_builder;  // none: untagged results
  Destinations destinations;
  std::optional<T> write_back;  // the core's own buffer the results are also written to
  std::uint8_t last_block_elements = 64;
};

// The LSTM step of a run of gate blocks.
struct LstmStep {
  std::size_t cell_state_addr = 0;
  bool reset_cell_state = false;
};

// One instruction adding `n` input blocks, each multiplied by the same
// weight block (or passed as they are without a weight), onto the
// accumulators `acc.into`, `acc.into + 1`, ... With an LSTM step the blocks
// are gates, four to a cell-state row.
template <class T>
CoreInstr<T> weighted_sum(std::size_t n, InputRead<T> input, const std::optional<WeightRef>& weight,
                          const Accumulation& acc, std::optional<LstmStep> lstm, std::size_t clamp,
                          OutputSettings<T> out) {
  if (weight) base::assert_eq(weight->num_block_rows, std::size_t{1});
  compute_op::MxV m;
  if (acc.from) {
    m.accumulate_with = acc.from->address;
    m.incr_accumulate_with = acc.from->per_block;
  }
  m.accumulate_into = acc.into;
  m.incr_accumulate_into = true;
  if (lstm) m.lstm_inst = LstmInstr{lstm->cell_state_addr, 0, true, lstm->reset_cell_state, false, true};
  if (weight) weight->addr.apply_to(m);
  m.identity = !weight;
  m.incr_weight_addr = false;  // every block meets the same weight block

  CoreInstr<T> instr;
  instr.len = n;
  instr.input = std::move(input);
  instr.compute_op = m;
  instr.clamp = clamp;
  instr.destinations = std::move(out.destinations);
  instr.write_output = out.write_back.has_value();
  if (out.write_back) instr.output_tensor_id = *out.write_back;
  instr.output_keep = out.last_block_elements;
  instr.output_tag = tag::to_tag_gen(out.tag_builder, n, false, lstm.has_value());
  return instr;
}

// A weight matrix stored block row after block row, multiplied by an input of
// `cols` blocks: row r reads the whole input against its `cols` weight blocks
// and reduces them into accumulator `into + r`.
template <class T>
struct RowMajorMxV {
  InputRead<T> input;  // all input blocks
  std::size_t cols = 0;
  WeightAddr weight;  // the first block of row 0
  std::optional<AccumulateFrom> from;
  std::size_t into = 0;
  std::optional<LstmStep> lstm;  // base cell-state address and reset flag
  std::uint8_t last_block_elements = 64;  // of the node's last result block
  std::optional<T> write_back;
  Destinations destinations;
  std::size_t clamp = 0;
};

// One instruction per block row in [rows_begin, rows_end), in order; each
// takes its result tag from the front of `output_tag`.
template <class T>
std::vector<CoreInstr<T>> mxv_row_major(const RowMajorMxV<T>& m, std::size_t rows_begin, std::size_t rows_end,
                                        tag::Tag& output_tag) {
  std::vector<CoreInstr<T>> out;
  for (std::size_t r = rows_begin; r < rows_end; ++r) {
    const bool last = r + 1 == rows_end;
    compute_op::MxV op;
    m.weight.advanced(r * m.cols).apply_to(op);
    if (m.from) op.accumulate_with = m.from->per_block ? m.from->address + r : m.from->address;
    op.incr_accumulate_with = false;
    op.accumulate_into = m.into + r;
    op.incr_accumulate_into = false;  // the whole row reduces into one accumulator
    op.incr_weight_addr = true;
    op.identity = false;
    if (m.lstm)
      op.lstm_inst = LstmInstr{m.lstm->cell_state_addr + r, static_cast<std::uint8_t>(r % 4), true,
                               m.lstm->reset_cell_state, false, last || r % 4 == 3};

    CoreInstr<T> instr;
    instr.len = m.cols;
    instr.input = m.input;
    instr.compute_op = op;
    instr.clamp = m.clamp;
    instr.write_output = m.write_back.has_value();
    if (m.write_back) instr.output_tensor_id = *m.write_back;
    instr.destinations = m.destinations;
    instr.output_at_end = true;
    instr.output_keep = last ? m.last_block_elements : 64;
    instr.output_tag = tag::Tag::absent(m.cols == 0 ? 0 : m.cols - 1);
    instr.output_tag.append(output_tag.pop(1));
    out.push_back(std::move(instr));
  }
  return out;
}

}  // namespace quarn2_compiler_core::hw::instr::instr_gen_helpers
