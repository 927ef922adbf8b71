/*
 * Checks generate_model_inputs and generate_model_outputs on small hand-built graphs with an I/O
 * size of 64. The input test lays four model inputs of mixed precision and slicing into one host
 * stream. It checks each transfer's padding, the stream offsets and every input-core step. The
 * output tests use a fixture that wires producers into output-core buffers, then check reads,
 * padding blocks and host transfers.
 */
#include "quarn2_compiler_core/gir/instr_gen/model_io.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/test_graphs.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using data_sources::testing::TestGir;
using F = ActivationOutputFeatures;
using P = precision::ActivationPrecision;
using hw::instr::Location;
using hw::instr::ReadMode;

// The expectations below work out with 32-element blocks, which make the transfer unit lcm(32, 64)
// = 64 memory elements, two blocks.
hw::config::HwConfig config() {
  hw::config::HwConfig c = hw::config::HwConfig::ip_core(2, 32);
  c.io_size = 64;
  return c;
}

// A model input of `shape` elements read whole by an Input node.
Id model_input(TestGir& t, std::size_t n, P p) {
  // Model inputs take the index of their creation order, since k is the metadata count before the
  // push; the node slices all n values into a fresh activation on the input core.
  program::IOMetadata m;
  m.shape = {n};
  m.precision = p;
  const std::size_t k = t.gir.inputs_metadata.size();
  t.gir.inputs_metadata.push_back(m);
  const Id id = t.add(layers::Input{SliceOrBroadcast::slice(0, n), k, t.act()}, F::of(p, n), GirCore::input());
  t.gir.graph.inputs.insert(id);
  return id;
}

// Builds an IOSlice from a model index, an end and a padded length (both in values) and a
// precision.
program::IOSlice io(std::size_t index, std::size_t end, std::size_t padded, P p) { return {index, 0, end, padded, p}; }

TEST(ModelInputs, TransfersPaddedAndSlicesSentOn) {
  TestGir t;
  const Id a = model_input(t, 3, P::Bf16);
  const Id b = model_input(t, 3, P::F32);
  const Id c = model_input(t, 40, P::Bf16);
  // c now keeps only elements 5..40 of model input 2, tagged with activation 7.
  t.gir.graph.nodes[c.index].layer = layers::Input{SliceOrBroadcast::slice(5, 40), 2, GirActivationId{7}};
  const Id d = model_input(t, 40, P::F32);
  // d now broadcasts element 20 of model input 3, tagged with activation 8.
  t.gir.graph.nodes[d.index].layer = layers::Input{SliceOrBroadcast::broadcast_to_block(20), 3, GirActivationId{8}};
  const DestinationMap dest{{b, {Location::compute(1)}}, {c, {Location::compute(0), Location::compute(1)}},
                            {d, {Location::compute(0)}}};
  program::PhaseInstructions<BufferId> phase = program::PhaseInstructions<BufferId>::create(2);
  generate_model_inputs(phase, t.gir, config(), dest);

  // A unit of 64 memory elements is 32 F32 values, so b's 3 values pad to 32 and d's 40 values (80
  // elements) pad to 64.
  EXPECT_EQ(phase.io_instrs, (std::vector<program::IOInstruction>{
                                 program::IOInstruction::Input(io(0, 3, 64, P::Bf16)),
                                 program::IOInstruction::Input(io(1, 3, 32, P::F32)),
                                 program::IOInstruction::Input(io(2, 40, 64, P::Bf16)),
                                 program::IOInstruction::Input(io(3, 40, 64, P::F32))}));
  // Offsets: a 2 blocks, b 2 blocks (64 memory elements), c 2 blocks.
  EXPECT_EQ(host_input_offset(t.gir, config(), 1), 2u);
  EXPECT_EQ(host_input_offset(t.gir, config(), 2), 4u);
  // k = 4 counts d too: 2 + 2 + 2 + 4 blocks, the size of the whole stream.
  EXPECT_EQ(host_input_offset(t.gir, config(), 4), 10u);
  (void)a;  // a feeds nothing: its transfer stays, it gets no instruction

  // One step for b, three for c and one for d; a has no destinations.
  ASSERT_EQ(phase.input_instrs.size(), 5u);
  // b: one partial block, flushed.
  const auto& ib = phase.input_instrs[0];
  // b starts right after a's 2 blocks.
  EXPECT_EQ(ib.read.tensor()->read_mode, ReadMode::Offset{2});
  EXPECT_EQ(ib.read.tensor()->tensor_id, BufferId{0});
  EXPECT_TRUE(ib.slice.single);
  EXPECT_EQ(std::vector<Location>(ib.destinations.begin(), ib.destinations.end()),
            std::vector<Location>{Location::compute(1)});
  // c: elements 5..40 start mid-block 0 of the input, so the first step reads
  // stream block 4 and the second block 5.
  const auto& c0 = phase.input_instrs[1];
  const auto& c1 = phase.input_instrs[2];
  // c follows a and b, so it starts at block 4.
  EXPECT_EQ(c0.read.tensor()->read_mode, ReadMode::Offset{4});
  EXPECT_TRUE(c0.destinations.empty());  // it completes no output block
  EXPECT_EQ(c1.read.tensor()->read_mode, ReadMode::Offset{5});
  EXPECT_EQ(c1.destinations.size(), 2u);
  EXPECT_EQ(c1.tag, hw::instr::tag::Tag::consecutive(7, 0, 1));
  // The last 3 elements spill into a second output block, flushed without a read.
  const auto& c2 = phase.input_instrs[3];
  EXPECT_TRUE(c2.read.is_zeros());
  EXPECT_EQ(c2.destinations.size(), 2u);
  EXPECT_EQ(c2.tag, hw::instr::tag::Tag::consecutive(7, 1, 1));
  // d: element 20 of a single-precision input broadcast over a block.
  const auto& id = phase.input_instrs[4];
  // d starts at block 6. Element 20 in F32 is memory element 40, block 1 of d at position 8, hence
  // shift -8 and keep_output 2.
  EXPECT_EQ(id.read.tensor()->read_mode, ReadMode::Offset{6 + 1});
  EXPECT_TRUE(id.slice.broadcast && id.slice.single);
  EXPECT_EQ(id.slice.shift, -8);
  EXPECT_EQ(id.slice.keep_output, 2);
  EXPECT_EQ(id.tag, hw::instr::tag::Tag::consecutive(8, 0, 1));

  // A matrix-vector node listed among the graph inputs must stop generation.
  t.gir.graph.inputs.insert(t.mxv(a));
  EXPECT_STOP(generate_model_inputs(phase, t.gir, config(), dest), "Graph inputs and Input layers should be the same");
}

// Builds Output nodes together with the output-core allocation they read from, then runs
// generate_model_outputs with the test configuration.
struct OutputFixture {
  TestGir t;
  allocation::CoreAllocationResult output_core;

  // An MxV on core 0 producing n values of precision p, kept in output-core
  // buffer `buffer` at block `offset`.
  Id producer(std::size_t n, P p, std::size_t buffer, std::size_t offset) {
    // Each producer gets its own input and activation; its buffer and block offset are recorded
    // under key {a, 0}.
    const Id m = t.mxv(t.input(F::half(8)), F::of(p, n), GirCore::compute(0));
    const GirActivationId a = *t.gir.graph[m].layer.activation();
    output_core.activation_to_buffer_id[a] = BufferId{buffer};
    output_core.buffer_activation_offsets[BufferId{buffer}][{a, 0}] = offset;
    return m;
  }
  // Appends metadata of precision meta and an Output node of precision node over inputs; its model
  // output index is the new metadata's position.
  void output(std::vector<Id> inputs, std::size_t n, P node, P meta) {
    program::IOMetadata m;
    m.shape = {n};
    m.precision = meta;
    t.gir.outputs_metadata.push_back(m);
    t.gir.graph.outputs.insert(t.add(layers::Output{t.gir.outputs_metadata.size() - 1, std::move(inputs)},
                                     F::of(node, n), GirCore::unneeded()));
  }
  program::PhaseInstructions<BufferId> run() {
    program::PhaseInstructions<BufferId> phase = program::PhaseInstructions<BufferId>::create(2);
    generate_model_outputs(phase, t.gir, config(), output_core, t.tags());
    return phase;
  }
};

TEST(ModelOutputs, PaddingToWholeTransfers) {
  struct Case {
    std::size_t n;
    P p;
    std::size_t instrs;  // read steps plus padding
    std::size_t pad_blocks;
    program::IOSlice io;
  };
  // 3 Bf16 elements fill part of one block, then one zero block completes the 64. 3 F32 values
  // take 6 elements with the same padding and are reported as 32 values. 64 Bf16 fill a whole
  // unit, so there is no padding instruction.
  for (const Case& c : {Case{3, P::Bf16, 2, 1, io(0, 3, 64, P::Bf16)}, Case{3, P::F32, 2, 1, io(0, 3, 32, P::F32)},
                        Case{64, P::Bf16, 1, 0, io(0, 64, 64, P::Bf16)}}) {
    OutputFixture f;
    const Id m = f.producer(c.n, c.p, 2, 5);
    f.output({m}, c.n, c.p, c.p);
    const program::PhaseInstructions<BufferId> phase = f.run();
    ASSERT_EQ(phase.output_instrs.size(), c.instrs);
    const auto& read = phase.output_instrs[0];
    EXPECT_EQ(read.read.tensor()->tensor_id, BufferId{2});
    // The read starts at the producer's block offset 5 in buffer 2.
    EXPECT_EQ(read.read.tensor()->read_mode, ReadMode::Offset{5});
    EXPECT_TRUE(read.read.tensor()->incr_read_offset);
    EXPECT_EQ(read.read.tensor()->read_condition, hw::instr::ReadCondition::Wait);
    EXPECT_TRUE(read.to_host);
    EXPECT_EQ(read.slice.single, c.p == P::F32);
    if (c.pad_blocks > 0) {
      const auto& pad = phase.output_instrs.back();
      EXPECT_TRUE(pad.read.is_zeros());
      EXPECT_EQ(pad.len, c.pad_blocks);
      EXPECT_TRUE(pad.to_host);
    }
    EXPECT_EQ(phase.io_instrs, std::vector<program::IOInstruction>{program::IOInstruction::Output(c.io)});
  }
}

TEST(ModelOutputs, TwoInputsShareBlocks) {
  OutputFixture f;
  // Both producers sit at offset 0 in separate buffers, 3 elements each.
  const Id a = f.producer(3, P::Bf16, 0, 0);
  const Id b = f.producer(3, P::Bf16, 1, 0);
  f.output({a, b}, 6, P::Bf16, P::Bf16);
  const program::PhaseInstructions<BufferId> phase = f.run();
  ASSERT_EQ(phase.output_instrs.size(), 3u);
  EXPECT_FALSE(phase.output_instrs[0].to_host);  // the first input does not flush
  // The second piece starts at element 3 of the block the first one left partly filled.
  EXPECT_EQ(phase.output_instrs[1].slice.start, 3);
  EXPECT_TRUE(phase.output_instrs[1].to_host);
  EXPECT_EQ(phase.io_instrs[0].slice, io(0, 6, 64, P::Bf16));

  OutputFixture g;
  const Id c = g.producer(3, P::Bf16, 0, 0);
  g.output({c}, 3, P::Bf16, P::Bf16);
  // With the offsets cleared, the buffer found for the activation has no offset table, so
  // generation stops.
  g.output_core.buffer_activation_offsets.clear();
  EXPECT_STOP(g.run(), "has no offsets");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
