/*
 * Places the weight of every matrix product and mean subtraction into the weight store of the
 * compute core that runs the node. `place_weights` makes two passes over the graph: the first
 * places Bf16 weights, which include every dynamic weight, and the second places E4M3 weights.
 * Because each core's store pointer carries over between passes, a core's Bf16 rows always come
 * before its E4M3 rows. For each weight it serialises blocks in the layout from
 * `weight_layout_of`, advances the core's store pointer and checks the store depth. It then writes
 * the rows into the core's `weight_blocks` and records a `PlacedWeight` in `core_weights`.
 * `add_dynamic_weight_noops` reads `core_weights`, so it has to run after `place_weights`.
 */
#include "quarn2_compiler_core/gir/instr_gen/weight_placement.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "quarn2_compiler_core/gir/instr_gen/placement.h"
#include "quarn2_compiler_core/gir/instr_gen/weight_writes/initial_values.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using Block = hw::core::WeightBlock<float>;
using Row = hw::core::WeightBlockType<float>;
using precision::WeightPrecision;

// The weight a node multiplies by.
std::optional<GirWeightId> weight_of(const Node& node) {
  // A product uses its weights' id and a mean subtraction uses its negated-mean scalar weight. Any
  // other layer gives no weight and is skipped by the placement loop.
  if (const auto* m = node.layer.get_if<layers::MxV>()) return m->weights.id;
  if (const auto* s = node.layer.get_if<layers::SubtractMean>()) return s->neg_mean_scalar_weight.id;
  return std::nullopt;
}

// Compares each element with `0.0f`, so `-0.0f` also counts as zero.
bool all_zero(const Block& b) {
  for (float v : b.get().data())
    if (v != 0.0f) return false;
  return true;
}

// Fills the unused second half of an E4M3 row when a weight has an odd number of blocks. It stops
// on a non-square block.
Block zero_block_like(const Block& b) {
  if (b.rows() != b.cols()) base::stop("weight blocks should be square");
  return Block(nd::Array<float>::zeros({b.rows(), b.cols()}));
}

// Appends when `at` equals the current size and overwrites the existing row when `at` is smaller.
// Padding rows are Bf16 blocks of `block_size` by `block_size` zeros, which keeps each vector
// index equal to its store row.
void set_row(std::vector<Row>& rows, std::size_t at, Row row, std::size_t block_size) {
  // Rows are placed contiguously; a row never written holds zeros.
  while (rows.size() < at) rows.push_back(Row::Bf16{Block(nd::Array<float>::zeros({block_size, block_size}))});
  if (rows.size() == at) rows.push_back(std::move(row));
  else rows[at] = std::move(row);
}

}  // namespace

// The dynamic slot is checked first, whatever the node kind: `ColWise` gives `ColumnMajor` and any
// other order gives `RowMajor`.
WeightLayout weight_layout_of(const Gir& gir, const Node& node, GirWeightId weight, const InstrGenOptions& options) {
  const weights::WeightSlot& slot = gir.weights.at(weight);
  if (const auto* d = slot.as_dynamic())
    return d->order == DynamicWeightOrder::ColWise ? WeightLayout::ColumnMajor : WeightLayout::RowMajor;
  const auto* m = node.layer.get_if<layers::MxV>();
  // Only a standard product with a static weight follows `options.weight_layout`. Mean
  // subtractions and products in other modes fall through to `ColumnMajor`.
  if (m != nullptr && m->mode.kind() == mxv::MxVMode::Kind::Standard) return options.weight_layout;
  return WeightLayout::ColumnMajor;
}

void place_weights(ProgramBuilder& builder, const Gir& gir, const InstrGenOptions& options,
                   const data_sources::TagToSink& stateful_tensor_tag_to_sink_map) {
  const hw::config::HwConfig& hw = builder.hw_config;
  for (const WeightPrecision pass : {WeightPrecision::Bf16, WeightPrecision::E4M3}) {
    for (auto [id, node] : gir.graph.iter()) {
      const std::optional<GirWeightId> weight = weight_of(node);
      if (!weight) continue;
      const weights::WeightSlot& slot = gir.weights.at(*weight);
      // A slot that is not static counts as Bf16, so dynamic weights are placed in the first pass.
      const WeightPrecision precision = slot.as_static() ? slot.as_static()->precision : WeightPrecision::Bf16;
      if (precision != pass) continue;

      // Weighted nodes on the input core, or in any other state that is not compute, stop here
      // before any row is written.
      switch (node.core.kind) {
        case GirCore::Kind::Compute: break;
        case GirCore::Kind::Unallocated: base::stop(std::string(ALL_NODES_ALLOCATED));
        default: base::stop("Expected weighted node to be compute core allocated node");
      }
      const std::size_t c = node.core.core_id;
      const WeightLayout layout = weight_layout_of(gir, node, *weight, options);

      std::optional<weights::Weights> dynamic;
      if (const auto* d = slot.as_dynamic()) {
        const auto* m = node.layer.get_if<layers::MxV>();
        if (m == nullptr || m->mode.kind() != mxv::MxVMode::Kind::Standard || !m->mode.dynamic_weight())
          base::stopf("internal compiler error: found unexpected node with dynamic weight: {}",
                      node.layer.layer_type_name());
        // A dynamic weight's initial values are converted into Bf16 blocks of the hardware block
        // size, so they are placed exactly like a static Bf16 weight.
        base::assert_eq(d->block_size, hw.block_size, "internal compiler error: dynamic weight block size");
        nd::Array<float> values =
            dynamic_weight_initial_values(*m->mode.dynamic_weight(), gir, stateful_tensor_tag_to_sink_map, hw);
        base::assert_eq(values.shape(), nd::Shape{d->output_size, d->input_size},
                        "internal compiler error: dynamic weight initial values should have the weight's shape");
        dynamic = weights::Weights::from_array(values, hw.block_size, WeightPrecision::Bf16);
      }
      const weights::Weights& w = dynamic ? *dynamic : *slot.as_static();

      auto& placed = base::at(builder.core_weights, c);
      // A weight read by several nodes on one core is stored once. The layout of the first node
      // reached decides its block order.
      if (placed.contains(*weight)) continue;

      WeightStoreAddress& pointer = base::at(builder.weight_store_pointers, c);
      const WeightStoreAddress before = pointer;
      const bool e4m3 = precision == WeightPrecision::E4M3;
      // Moved into the rows: each block handle is taken once.
      std::vector<Block> blocks =
          w.serialize_col_major_then_row_major(column_major_block_columns(layout, w.block_cols()));
      const std::size_t n = blocks.size();
      // A Bf16 weight skips the rest of a half-filled E4M3 row, while an E4M3 weight starts in
      // that row's free second half. For example, from `{2,false}` an E4M3 weight with n=3 fills
      // row 2 and the first half of row 3, leaving `{3,true}`. The next E4M3 weight with n=2 takes
      // row 3's second half and row 4's first half, leaving `{4,true}`.
      const std::size_t start = e4m3 ? before.row : before.row + (before.second_half ? 1 : 0);
      if (!e4m3) pointer = {start + n, false};
      else if (!before.second_half) pointer = {before.row + n / 2, n % 2 == 1};
      else pointer = {before.row + n / 2 + n % 2, n % 2 == 0};
      // The rows in use are `row` plus one for a half-filled row. Six Bf16 blocks end at
      // `{6,false}`, which fits a depth of 6 but stops at a depth of 5.
      if (pointer.row + (pointer.second_half ? 1 : 0) > hw.weight_store_depth)
        base::stopf("internal compiler error: adding the weight to core {} would exceed weight store depth", c);

      std::vector<Row>& rows = base::at(builder.program.cores, c).weight_blocks;
      // Room for this weight's rows at once, growing geometrically as
      // push_back would.
      const std::size_t needed = pointer.row + (pointer.second_half ? 1 : 0);
      // `needed` counts every row up to the new pointer, including one that is half filled.
      if (needed > rows.capacity()) rows.reserve(std::max(needed, 2 * rows.capacity()));
      if (!e4m3) {
        for (std::size_t i = 0; i < n; ++i) set_row(rows, start + i, Row::Bf16{std::move(blocks[i])}, hw.block_size);
      } else {
        std::size_t next = 0, row = start;
        // This finishes an E4M3 row whose second half was left as zeros by an earlier odd-length
        // E4M3 weight. The checks stop if that row is missing, is Bf16, or already holds non-zero
        // values.
        if (before.second_half) {
          if (row >= rows.size()) base::stop("the first half of the block should have already been assigned an fp8 weight");
          if (rows[row].e4m3() == nullptr)
            base::stop(
                "internal error: entered unreachable code: an fp8 weight can only be written to the second half of a "
                "block if the first half is also an fp8 weight");
          if (!all_zero(rows[row].e4m3()->second)) base::stop("this block should not have been assigned an actual weight");
          if (n == 0) base::stop("weight should not be empty");
          Row::E4M3 pair = *rows[row].e4m3();
          pair.second = std::move(blocks[0]);
          rows[row] = std::move(pair);
          next = 1;
          ++row;
        }
        // Blocks are paired two per row. The last block of an odd remainder gets a zero partner.
        for (; next < n; next += 2, ++row) {
          Block second = next + 1 < n ? std::move(blocks[next + 1]) : zero_block_like(blocks[next]);
          set_row(rows, row, Row::E4M3{std::move(blocks[next]), std::move(second)}, hw.block_size);
        }
      }
      // For an E4M3 weight starting in a shared row, `start` is that row and the flag marks that
      // its first block is the row's second half.
      placed.emplace(*weight, PlacedWeight{e4m3, before.second_half, start});
    }
  }
}

void add_dynamic_weight_noops(ProgramBuilder& builder, const DynamicWeightMappings& dynamic_weights) {
  // A core gets a no-op only if it holds at least one weight id that appears as a value in
  // `activation_weight_ids`. Cores holding only static weights get nothing.
  for (std::size_t c = 0; c < builder.hw_config.num_cores; ++c) {
    const auto& placed = base::at(builder.core_weights, c);
    const bool holds = std::any_of(dynamic_weights.activation_weight_ids.begin(),
                                   dynamic_weights.activation_weight_ids.end(),
                                   [&](const auto& entry) { return placed.contains(entry.second); });
    if (!holds) continue;
    hw::instr::CoreInstr<BufferId> noop;
    // The no-op uses the default clamp configuration, which is added to the core's clamp list once
    // and then reused.
    noop.clamp = builder.program.find_or_add_clamp(c, hw::core::ClampConfig{});
    noop.compute_op = hw::instr::ComputeOp<BufferId>::noop(builder.hw_config.features, false);
    noop.output_tag = hw::instr::tag::Tag::absent(1);
    noop.signal_sync = true;
    // The no-op is appended to the core's instruction list in the first model-instruction phase.
    base::at(base::at(builder.program.model_instructions, 0).core_instrs, c).push_back(std::move(noop));
  }
}

}  // namespace quarn2_compiler_core::gir::instr_gen
