
/*
 * Tests for the compute-instruction generator. They cover how node clamps become per-core clamp
 * settings and survive a pack and unpack, and how parallel read sequences are cut into aligned
 * chunks. They check the instruction a whole-graph run gives a Noop node, and how a matrix-vector
 * node splits into column and row instructions by weight layout, read boundaries, accumulator
 * modes, LSTM post-ops and syncs. NoopGraph and MxvCase build a small GIR on a Bench and call
 * b.ctx() before generating, so the program builder exists, then read the result back from core
 * 0's instruction list. Refusals are checked with EXPECT_STOP against the text the generator stops
 * with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/instr_gen/compute_test_support.h"
#include "quarn2_compiler_core/hw/vm/bit_accurate/rounding.h"
#include "quarn2_compiler_core/program/io_only.h"
#include "quarn2_compiler_core/program/pack/pack.h"
#include "quarn2_compiler_core/program/pack/unpack.h"
#include "zek_program/container.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using accumulators::AccumWithBiasType;
using accumulators::AccumWithType;
using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadMode;
using hw::instr::tag::BlockTag;
using hw::instr::tag::Tag;
using test_support::AF;
using test_support::GirFixture;
using namespace testing;
namespace op = hw::instr::compute_op;

// Stands for a missing bound: a clamp with neither bound expects {-INF, INF, false}.
constexpr float INF = std::numeric_limits<float>::infinity();

// Forwards to the Read overload in the testing namespace, which reads the Offset of the
// instruction's tensor read mode.
std::size_t offset_of(const ComputeInstr& i) { return testing::offset_of(i.input); }

// ---------------------------------------------------------------------------
// Node setup

TEST(ClampSetting, FlagOnlyForSingleBoundsBf16CannotHold) {
  using hw::vm::bit_accurate::rounding::round_bf16_quiet;
  // The expected flag is true only for the F32 case whose upper bound 1.1 is changed by bf16
  // rounding; exact bounds such as 0.5 and 1.0 leave it false, and bf16 outputs get rounded bounds
  // with no flag.
  const struct {
    NodeClamp clamp;
    precision::ActivationPrecision p;
    hw::core::ClampConfig want;
  } cases[] = {
      {{0.5f, 1.0f}, precision::ActivationPrecision::F32, {0.5f, 1.0f, false}},
      {{0.5f, 1.1f}, precision::ActivationPrecision::F32, {0.5f, 1.1f, true}},
      {{std::nullopt, std::nullopt}, precision::ActivationPrecision::F32, {-INF, INF, false}},
      // A bf16 output is clamped with bounds the hardware holds in bf16.
      {{0.5f, 1.1f}, precision::ActivationPrecision::Bf16, {0.5f, round_bf16_quiet(1.1f), false}},
      {{-1.1f, std::nullopt}, precision::ActivationPrecision::Bf16, {round_bf16_quiet(-1.1f), INF, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(clamp_setting(c.clamp, c.p), c.want) << c.clamp.debug();
  // Keeps the premise honest: if 1.1 were exact in bf16, the second and fourth cases would no
  // longer test a bound that rounding changes.
  EXPECT_NE(round_bf16_quiet(1.1f), 1.1f);
}

// A saved program holds each clamp bound in the precision its flag says; the
// settings made for nodes come back from a save and load unchanged, and the
// second save gives the same bytes.
TEST(ClampSetting, SettingsSurviveSaveAndLoad) {
  const auto hw = hw::config::HwConfig::ip_core(1, 32);
  program::Program<> p = program::io_only(hw, "m", 32, 32);
  // Six settings on core 0, three bound pairs in each precision, so flagged, unflagged, rounded
  // and one-sided bounds all go through the pack.
  for (auto prec : {precision::ActivationPrecision::Bf16, precision::ActivationPrecision::F32})
    for (NodeClamp c : {NodeClamp{0.5f, 1.1f}, NodeClamp{-0.3f, std::nullopt}, NodeClamp{0.5f, 1.0f}})
      p.cores[0].clamps.push_back(clamp_setting(c, prec));
  // pack_program can fail; its error is printed before the test stops.
  auto packed = program::pack::pack_program(p);
  ASSERT_TRUE(packed) << packed.error().display();
  const auto bytes = zek_program::encode_to_vec(*packed);
  auto decoded = zek_program::from_bytes_simple(bytes);
  ASSERT_TRUE(decoded);
  const program::Program<> loaded = program::pack::unpack_program(*decoded);
  EXPECT_EQ(loaded.cores[0].clamps, p.cores[0].clamps);
  auto again = program::pack::pack_program(loaded);
  ASSERT_TRUE(again);
  // Packing the loaded program again must give byte-identical output, not just equal settings.
  EXPECT_EQ(zek_program::encode_to_vec(*again), bytes);
}

TEST(ZipReadSequences, CutsWhereAnyReadEnds) {
  auto chunks = zip_read_sequences({{tread(1, 0, 3), tread(2, 5, 2)}, {tread(3, 0, 1), tread(4, 10, 4)}});
  // Sequence one has reads of 3 and 2 blocks, sequence two of 1 and 4; their boundaries fall at 1,
  // 3 and 5, giving chunks of 1, 2 and 2 blocks, each holding one piece of read per sequence.
  ASSERT_EQ(chunks.size(), 3u);
  const std::size_t lens[] = {1, 2, 2};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].first, lens[i]);
  // The first read of the first sequence is cut after one block, the second
  // read of the second after two.
  EXPECT_EQ(chunks[0].second[0], tread(1, 0, 3).read.split_into_two(1).first);
  EXPECT_EQ(chunks[1].second[0], tread(1, 0, 3).read.split_into_two(1).second);
  EXPECT_EQ(chunks[1].second[1], tread(4, 10, 4).read.split_into_two(2).first);
  EXPECT_EQ(chunks[2].second[0], tread(2, 5, 2).read);
  EXPECT_EQ(chunks[2].second[1], tread(4, 10, 4).read.split_into_two(2).second);
}

// Totals of 2 and 3 blocks do not match.
TEST(ZipReadSequences, RefusesSequencesThatDoNotMatch) {
  EXPECT_STOP(zip_read_sequences({{tread(1, 0, 2)}, {tread(2, 0, 3)}}),
              "The read sequences must read the same amount of data");
  // A zero-length read left after every block is consumed stops with the second message, whichever
  // sequence holds it.
  EXPECT_STOP(zip_read_sequences({{tread(1, 0, 2)}, {tread(2, 0, 2), zeros(0)}}),
              "Something went wrong: we shoudl have read all data by now");
  EXPECT_STOP(zip_read_sequences({{tread(1, 0, 2), zeros(0)}, {tread(2, 0, 2)}}),
              "Something went wrong: we shoudl have read all data by now");
}

// A Noop on core 0 reading a model input that core 0 stores in buffer 1.
struct NoopGraph {
  // The input node goes on the input core, the Noop on compute core 0, and the output node is
  // marked unneeded; core 0 stores the input activation in buffer 1 at offset 0.
  NoopGraph(std::size_t bs, std::size_t n, AF::Kind kind, NodeClamp clamp = {}) : b(bs) {
    x = b.f.input(n, kind);
    // Marks the input node off the compute cores, so only the Noop gets an instruction.
    b.f.gir.graph.nodes[x.index].core = GirCore::input();
    y = b.f.add(layers::Noop{{x}, b.f.act()}, AF{kind, n}, clamp);
    b.place(y, 0);
    b.f.output({y}, n);
    // The output node is the last one added, hence nodes.back().
    b.f.gir.graph.nodes.back().core = GirCore::unneeded();
    auto& core = b.allocation.core_allocations[0];
    const GirActivationId xa = *b.f.gir.graph[x].layer.activation();
    // Puts the input activation in buffer 1 at offset 0, which is where the Noop's read is
    // expected to point.
    core.activation_to_buffer_id[xa] = BufferId{1};
    core.buffer_activation_offsets[BufferId{1}][{xa, 0}] = 0;
    ya = *b.f.gir.graph[y].layer.activation();
  }
  // ctx() must come first: it creates the builder that the call below dereferences.
  void run(DestinationMap destinations = {}) {
    b.ctx();
    generate_compute_instructions(b.f.gir, *b.builder, b.node_accumulators, destinations, b.lstm_post_ops,
                                  b.allocation, b.options, b.syncs);
  }

  Bench b;
  Id x, y;
  GirActivationId ya;
};

// Each case gives block size, value count and precision, and the expected len and output_keep of
// the single Noop instruction.
TEST(ComputeSetup, OutputBlocksAndLastBlockCount) {
  const struct {
    std::size_t bs, n;
    AF::Kind kind;
    std::size_t blocks;
    std::uint8_t keep;
  } cases[] = {{32, 40, AF::Kind::Half, 2, 8}, {32, 64, AF::Kind::Half, 2, 64}, {32, 20, AF::Kind::Single, 2, 8}};
  for (const auto& c : cases) {
    NoopGraph g(c.bs, c.n, c.kind);
    g.run();
    const auto& list = g.b.list(0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].len, c.blocks);
    EXPECT_EQ(list[0].output_keep, c.keep);
    // The output is tagged as the Noop's own activation blocks, numbered from 0.
    EXPECT_EQ(list[0].output_tag, Tag::consecutive(g.ya.value, 0, c.blocks));
    EXPECT_EQ(list[0].input.tensor()->tensor_id, BufferId{1});
  }
}

// An F32 Noop clamped to [0, 1.1] and a half-precision Constant on core 1 clamped above at 2.0.
TEST(ComputeSetup, ClampOfEveryCoreNodeAndNoneOffTheCores) {
  NoopGraph g(4, 8, AF::Kind::Single, {0.0f, 1.1f});
  const Id k = g.b.f.add(layers::Constant{g.b.f.act(), {1, 2}}, AF::half(2), {std::nullopt, 2.0f});
  g.b.place(k, 1);
  g.run();
  EXPECT_EQ(g.b.builder->program.cores[0].clamps, (std::vector<hw::core::ClampConfig>{{0.0f, 1.1f, true}}));
  // The instruction's clamp field indexes the core's clamp list; here the only entry is index 0.
  EXPECT_EQ(g.b.list(0)[0].clamp, 0u);
  // The constant makes no instruction but its clamp setting is there.
  EXPECT_EQ(g.b.builder->program.cores[1].clamps, (std::vector<hw::core::ClampConfig>{{-INF, 2.0f, false}}));
  EXPECT_TRUE(g.b.list(1).empty());

  // A clamp on a node off the compute cores, here the input node, stops the generator.
  NoopGraph off(4, 8, AF::Kind::Half);
  off.b.f.gir.graph.nodes[off.x.index].clamp = {0.0f, std::nullopt};
  EXPECT_STOP(off.run(), "internal compiler error");
}

// The Noop on core 0 is sent to cores 0 and 3; only Writeback mode without a weight write drops
// core 0 and writes to buffer 4 instead.
TEST(ComputeSetup, WriteBackAndDestinations) {
  const struct {
    std::optional<allocation::buffers::WriterMode> mode;
    std::optional<BufferId> write_back;
    std::vector<Location> destinations;
  } cases[] = {
      {std::nullopt, std::nullopt, {Location::compute(0), Location::compute(3)}},
      {allocation::buffers::WriterMode{allocation::buffers::BufferWriterMode::Noc, false},
       std::nullopt,
       {Location::compute(0), Location::compute(3)}},
      // The core writes the value back itself rather than sending it to itself.
      {allocation::buffers::WriterMode{allocation::buffers::BufferWriterMode::Writeback, false},
       BufferId{4},
       {Location::compute(3)}},
      // ... unless it also feeds a weight write there.
      {allocation::buffers::WriterMode{allocation::buffers::BufferWriterMode::Writeback, true},
       BufferId{4},
       {Location::compute(0), Location::compute(3)}},
  };
  for (const auto& c : cases) {
    NoopGraph g(4, 8, AF::Kind::Half);
    auto& core = g.b.allocation.core_allocations[0];
    // Cases without a mode leave the writer-mode table empty for the activation.
    if (c.mode) core.activation_to_writer_mode[g.ya] = *c.mode;
    core.activation_to_buffer_id[g.ya] = BufferId{4};
    // Core 0 is the Noop's own core, so it is the destination Writeback mode can replace.
    g.run(DestinationMap{{g.y, {Location::compute(0), Location::compute(3)}}});
    const auto& i = g.b.list(0).at(0);
    EXPECT_EQ(i.write_output, c.write_back.has_value());
    if (c.write_back) {
      EXPECT_EQ(i.output_tensor_id, *c.write_back);
    }
    EXPECT_EQ(i.destinations, c.destinations);
  }
}

// A Zeros node placed on a compute core has no activation, so the generator refuses it.
TEST(ComputeSetup, NodesThatCannotRunWhereTheyArePlaced) {
  NoopGraph g(4, 8, AF::Kind::Half);
  g.b.place(g.b.f.add(layers::Zeros{4}, AF::half(4)), 0);
  EXPECT_STOP(g.run(), "Core allocated node should have an activation");

  // A Sum reading the Noop but marked unneeded must still be on a compute core.
  NoopGraph h(4, 8, AF::Kind::Half);
  const Id s = h.b.f.add(layers::Sum{{h.y}, h.b.f.act(), std::nullopt, std::nullopt}, AF::half(8));
  h.b.f.gir.graph.nodes[s.index].core = GirCore::unneeded();
  EXPECT_STOP(h.run(), "should be on a compute core");
}

// ---------------------------------------------------------------------------
// Matrix-vector products

struct MxvCase {
  // The input has cols blocks and the weight is rows by cols blocks at address 100 on core 0; the
  // node's accumulators start at 20, with nothing to add first.
  explicit MxvCase(std::size_t rows, std::size_t cols, std::size_t bs = 4) : b(bs) {
    x = b.f.input(cols * bs);
    w = b.f.weight(test_support::RandomValues().matrix(rows * bs, cols * bs));
    id = b.f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), w, std::nullopt, b.f.act()}, rows * bs);
    b.place(id, 0);
    // The first entry is what the first partial product adds, the second the first accumulator it
    // writes; later expectations offset from these.
    b.node_accumulators[id] = {std::nullopt, 20};
    b.ctx();
    // Needs ctx() above, which creates the builder that owns core_weights.
    b.builder->core_weights[0][w.id] = PlacedWeight{false, false, 100};
  }
  // The reads form the node's single input; out() gives out_blocks result blocks sent to core 2
  // and written back to buffer 7.
  const std::vector<ComputeInstr>& run(std::vector<SizedRead> reads, std::size_t out_blocks) {
    compute::mxv(b.ctx(), id, b.out(id, out_blocks), {reads_of(std::move(reads))});
    return b.list(0);
  }
  Bench b;
  Id x, id;
  GirWeightInfo w;
};

// Each case names how many column instructions come first and how many row instructions follow; a
// one-column matrix still takes a column instruction under RowMajor, and a one-row matrix a row
// instruction under ColumnMajor.
TEST(MxvStandard, ColumnMajorColumnsThenRowMajorRowsByLayout) {
  const struct {
    std::size_t rows, cols;
    WeightLayout layout;
    std::size_t columns;  // column instructions first
    std::size_t row_instrs;
  } cases[] = {
      {3, 2, WeightLayout::ColumnMajor, 2, 0}, {3, 2, WeightLayout::RowMajor, 0, 3},
      {3, 3, WeightLayout::HalfColumnMajor, 1, 3}, {2, 1, WeightLayout::RowMajor, 1, 0},
      {1, 4, WeightLayout::ColumnMajor, 0, 1},
  };
  for (const auto& c : cases) {
    MxvCase m(c.rows, c.cols);
    m.b.options.weight_layout = c.layout;
    const auto& list = m.run({tread(1, 0, c.cols)}, c.rows);
    ASSERT_EQ(list.size(), c.columns + c.row_instrs) << c.rows << "x" << c.cols;
    for (std::size_t j = 0; j < c.columns; ++j) {
      const auto& i = list[j];
      EXPECT_EQ(i.len, c.rows);
      // Each column holds rows weight blocks, so column j starts rows*j blocks past 100.
      EXPECT_EQ(mxv_of(i).weight_addr, 100 + j * c.rows);
      EXPECT_EQ(mxv_of(i).accumulate_with, j == 0 ? std::nullopt : std::optional<std::size_t>(20));
      EXPECT_EQ(mxv_of(i).accumulate_into, 20u);
      EXPECT_TRUE(mxv_of(i).incr_accumulate_into && mxv_of(i).incr_weight_addr);
      // One input block against each weight block of the column.
      Tag t;
      for (std::size_t r = 0; r < c.rows; ++r) t.push_back(BlockTag{50, j});
      // The input block j is repeated once per weight block, read from offset j of buffer 1.
      EXPECT_EQ(*i.input.tensor(), (Read::Tensor{BufferId{1}, t, ReadMode::Offset{j}, false,
                                                 hw::instr::ReadCondition::Wait}));
      // Only the last column of a matrix with no row instructions finishes the sums, so only it is
      // tagged, sent and written.
      const bool completes = c.row_instrs == 0 && j + 1 == c.columns;
      EXPECT_EQ(i.output_tag, completes ? Tag::consecutive(1, 0, c.rows) : Tag::absent(c.rows))
          << j;
      EXPECT_EQ(i.destinations.empty(), !completes);
      EXPECT_EQ(i.write_output, completes);
    }
    // k input blocks are taken by columns and n remain for each row instruction.
    const std::size_t k = c.columns, n = c.cols - k;
    for (std::size_t r = 0; r < c.row_instrs; ++r) {
      const auto& i = list[c.columns + r];
      EXPECT_EQ(i.len, n);
      EXPECT_TRUE(i.output_at_end);
      // Row weights follow all column weights; with 3x3 HalfColumnMajor, k is 1 and n is 2, so row
      // 2 starts at 100 + 3 + 4 = 107.
      EXPECT_EQ(mxv_of(i).weight_addr, 100 + k * c.rows + r * n);
      EXPECT_EQ(mxv_of(i).accumulate_into, 20 + r);
      // Rows continue their own column-built sum only when some columns ran first.
      EXPECT_EQ(mxv_of(i).accumulate_with, k == 0 ? std::nullopt : std::optional<std::size_t>(20 + r));
      EXPECT_EQ(offset_of(i), k) << "every row reads the remaining input";
      EXPECT_EQ(i.input.tensor()->tag, Tag::consecutive(50, k, n));
      EXPECT_EQ(i.output_tag[n - 1], (BlockTag{1, r}));
    }
  }
}

// A 1x4 matrix whose bf16 weights are all 1.0 but one NaN; without it the table above gives one
// row instruction for 1x4 ColumnMajor.
TEST(MxvStandard, NanBlocksKeepTheLayout) {
  MxvCase m(1, 4);
  nd::Array<float> values({4, 16}, std::vector<float>(64, 1.0f));
  // Element 5 of the 4x16 array becomes NaN.
  values.data_mut()[5] = std::numeric_limits<float>::quiet_NaN();
  m.b.f.gir.weights.id_to_weights.at(m.w.id) =
      weights::WeightSlot::static_weights(weights::Weights::from_array(values, 4, precision::WeightPrecision::Bf16));
  m.b.options.weight_layout = WeightLayout::ColumnMajor;
  EXPECT_EQ(m.run({tread(1, 0, 4)}, 1).size(), 4u) << "four column instructions, not one row";
}

// With k = 2, the two columns use the first two input blocks, one from each read, and both rows
// read the rest of the second read.
TEST(MxvStandard, ReadsAreDistributedOverColumnsAndRows) {
  MxvCase m(2, 4);
  m.b.options.weight_layout = WeightLayout::HalfColumnMajor;  // k = 2
  // A one-block read of buffer 1, then a three-block read of buffer 2 tagged as activation 60.
  const auto& list = m.run({tread(1, 0, 1), tread(2, 0, 3, 60)}, 2);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].input.tensor()->tensor_id, BufferId{1});
  EXPECT_EQ(list[1].input.tensor()->tensor_id, BufferId{2});
  EXPECT_EQ(offset_of(list[1]), 0u);
  // Column 1 repeats the first block of the second read, once per row.
  EXPECT_EQ(list[1].input.tensor()->tag, (Tag{BlockTag{60, 0}, BlockTag{60, 0}}));
  for (std::size_t r = 2; r < 4; ++r) {
    EXPECT_EQ(list[r].len, 2u);
    // Rows begin one block into the second read, after the block column 1 used.
    EXPECT_EQ(offset_of(list[r]), 1u);
    EXPECT_EQ(list[r].input.tensor()->tag, Tag::consecutive(60, 1, 2));
  }
}

// RowMajor with a repeated bias block at accumulator 4; the two reads cut each row into two
// instructions.
TEST(MxvStandard, RowsCutWhereTheirReadsEnd) {
  MxvCase m(2, 3);
  m.b.options.weight_layout = WeightLayout::RowMajor;
  m.b.node_accumulators[m.id] = {AccumWithType::with_bias({AccumWithBiasType::Kind::RepeatedBlock, 4}), 20};
  const auto& list = m.run({tread(1, 0, 2), tread(2, 8, 1)}, 2);
  ASSERT_EQ(list.size(), 4u);
  const struct {
    std::size_t len, buffer;
    std::optional<std::size_t> with;
    std::size_t into;
    bool tagged;
  } want[] = {{2, 1, 4, 20, false}, {1, 2, 20, 20, true}, {2, 1, 4, 21, false}, {1, 2, 21, 21, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i].len, want[i].len) << i;
    EXPECT_EQ(list[i].input.tensor()->tensor_id, BufferId{want[i].buffer}) << i;
    EXPECT_EQ(mxv_of(list[i]).accumulate_with, want[i].with) << i;
    EXPECT_EQ(mxv_of(list[i]).accumulate_into, want[i].into) << i;
    EXPECT_EQ(list[i].destinations.empty(), !want[i].tagged) << i;
  }
}

// An 8x2 matrix with an LSTM post-op; eight gate blocks give two output blocks.
TEST(MxvStandard, LstmStepOnlyOnTheCompletingColumn) {
  MxvCase m(8, 2);
  m.b.lstm_post_ops[m.id] = LstmPostOp{GirCellStateId{0}, true};
  m.b.options.weight_layout = WeightLayout::ColumnMajor;
  const auto& list = m.run({tread(1, 0, 2)}, 2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(mxv_of(list[0]).lstm_inst);
  EXPECT_EQ(mxv_of(list[1]).lstm_inst, (hw::instr::LstmInstr{0, 0, true, true, false, true}));
  Tag want;
  // Every fourth gate block yields cell-output block j / 4; the rest stay untagged.
  for (std::size_t j = 0; j < 8; ++j) want.push_back(j % 4 == 3 ? Tag::Entry(BlockTag{1, j / 4}) : std::nullopt);
  EXPECT_EQ(list[1].output_tag, want);
  EXPECT_EQ(m.b.builder->cell_state_pointers[0], 8u) << "one cell-state row per block row";
}

// A node that both waits for and signals syncs; HalfColumnMajor mixes columns and rows and is
// refused.
TEST(MxvStandard, SyncsNeedAnUnmixedLayout) {
  const struct {
    WeightLayout layout;
    bool ok;
  } cases[] = {{WeightLayout::ColumnMajor, true}, {WeightLayout::RowMajor, true}, {WeightLayout::HalfColumnMajor, false}};
  for (const auto& c : cases) {
    MxvCase m(2, 4);
    m.b.options.weight_layout = c.layout;
    const GirActivationId a = *m.b.f.gir.graph[m.id].layer.activation();
    m.b.syncs.current_inference_compute_waits.insert(a);
    m.b.syncs.next_inference_compute_sends.insert(a);
    if (!c.ok) {
      EXPECT_STOP(m.run({tread(1, 0, 4)}, 2), "unmixed");
      continue;
    }
    const auto& list = m.run({tread(1, 0, 4)}, 2);
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The wait goes on the first instruction and the signal on the last, whether that is a
      // column or a row.
      EXPECT_EQ(list[i].wait_sync, i == 0) << i;
      EXPECT_EQ(list[i].signal_sync, i + 1 == list.size()) << i;
    }
  }
}

// A 1x1 weight repeated over reads of 2 and 3 blocks reduces all five input blocks into one output
// block.
TEST(MxvModes, RepeatWeightOverRowReducesIntoOneBlock) {
  MxvCase m(1, 1);
  m.b.f.gir.graph.nodes[m.id.index].layer.get_if_mut<layers::MxV>()->mode = mxv::MxVMode::repeat_weight_over_row(m.x);
  const auto& list = m.run({tread(1, 0, 2), tread(2, 0, 3)}, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].len + list[1].len, 5u);
  for (const auto& i : list) {
    const auto& o = mxv_of(i);
    EXPECT_FALSE(o.incr_accumulate_into || o.incr_accumulate_with || o.incr_weight_addr);
    EXPECT_TRUE(i.output_at_end);
  }
  EXPECT_EQ(mxv_of(list[1]).accumulate_with, 20u) << "the second piece adds to the first";
  EXPECT_EQ(list[0].output_tag, Tag::absent(2));
  // Only the final block of the last piece carries the result tag.
  EXPECT_EQ(list[1].output_tag, (Tag{std::nullopt, std::nullopt, BlockTag{1, 0}}));
  EXPECT_TRUE(list[0].destinations.empty());
  EXPECT_FALSE(list[1].destinations.empty());
}

// Reads of 3 and 5 blocks split each diagonal product in two; the second piece starts three blocks
// in.
TEST(MxvModes, DiagonalModesAdvancePerBlock) {
  const struct {
    mxv::MxVMode::Kind kind;
    bool weight_advances;
  } cases[] = {{mxv::MxVMode::Kind::BlockDiagonal, true}, {mxv::MxVMode::Kind::RepeatWeightOverDiagonal, false}};
  for (const auto& c : cases) {
    for (const bool with_lstm : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.weight_advances << with_lstm);
      MxvCase m(1, 1);
      auto& layer = *m.b.f.gir.graph.nodes[m.id.index].layer.get_if_mut<layers::MxV>();
      layer.mode = c.kind == mxv::MxVMode::Kind::BlockDiagonal ? mxv::MxVMode::block_diagonal(m.x)
                                                                : mxv::MxVMode::repeat_weight_over_diagonal(m.x);
      m.b.node_accumulators[m.id] = {AccumWithType::with_bias({AccumWithBiasType::Kind::MultiBlock, 2}), 20};
      if (with_lstm) m.b.lstm_post_ops[m.id] = LstmPostOp{GirCellStateId{0}, true};
      // Eight gate blocks make two cell-output blocks.
      const auto& list = m.run({tread(1, 0, 3), tread(2, 0, 5)}, with_lstm ? 2 : 8);
      ASSERT_EQ(list.size(), 2u);
      // Bias 2 and accumulator 20 both advance by the three blocks of the first piece: 5 and 23.
      EXPECT_EQ(mxv_of(list[1]).accumulate_with, 5u);
      EXPECT_EQ(mxv_of(list[1]).accumulate_into, 23u);
      // Block-diagonal weights also advance by three blocks to 103; a repeated weight stays at
      // 100.
      EXPECT_EQ(mxv_of(list[1]).weight_addr, c.weight_advances ? 103u : 100u);
      if (!with_lstm) {
        EXPECT_FALSE(mxv_of(list[0]).lstm_inst);
        EXPECT_EQ(list[1].output_tag, Tag::consecutive(1, 3, 5));
        continue;
      }
      // Both pieces step the LSTM, the second where the first left off;
      // every fourth gate block gives a cell-output block.
      EXPECT_EQ(mxv_of(list[0]).lstm_inst, (hw::instr::LstmInstr{0, 0, true, true, false, false}));
      EXPECT_EQ(mxv_of(list[1]).lstm_inst, (hw::instr::LstmInstr{3, 3, true, true, false, true}));
      Tag want;
      for (std::size_t j = 0; j < 8; ++j) want.push_back(j % 4 == 3 ? Tag::Entry(BlockTag{1, j / 4}) : std::nullopt);
      Tag got = list[0].output_tag;
      for (const auto& e : list[1].output_tag) got.push_back(e);
      EXPECT_EQ(got, want);
      EXPECT_EQ(m.b.builder->cell_state_pointers[0], 8u) << "one cell-state row per gate block";
    }
  }
}

// No input at all and one input with an empty read list are refused with different messages.
TEST(MxvModes, Refusals) {
  MxvCase m(1, 1);
  EXPECT_STOP(compute::mxv(m.b.ctx(), m.id, m.b.out(m.id, 1), {}), "Expected exactly 1 input");
  EXPECT_STOP(compute::mxv(m.b.ctx(), m.id, m.b.out(m.id, 1), {reads_of({})}), "Expected at least one read");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
