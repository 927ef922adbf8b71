// The instructions generated for one node, run on the VM in single precision,
// against the node's meaning: the node sits on core 0 and reads model inputs
// that the input core brings in from the host, and its results go back to
// the host.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/model/node_eval.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadMode;
using hw::instr::TensorIndex;
using hw::instr::tag::Tag;
using precision::ActivationPrecision;
using test_support::AF;
using VmMode = hw::vm::mode::F32Mode;
using IO = hw::vm::mode::DynIO<VmMode>;

// Block size in elements, shared by the fixture, the one-core hardware config and all block
// arithmetic below.
constexpr std::size_t BS = 4;

// Ceiling division of the memory elements by BS; for example, 10 elements with BS 4 give (10 + 3)
// / 4 = 3 blocks.
std::size_t blocks_of(const Node& n) { return (n.output_features.unwrap_activation().num_memory_elements() + BS - 1) / BS; }
ActivationPrecision precision_of(const Node& n) { return n.output_features.unwrap_activation().precision(); }

// One node under test and how its generator sees the core.
struct NodeRun {
  // The fixture is built with block size BS and owns the GIR that both run and on_vm read.
  test_support::GirFixture f{BS};
  // Set by place; run and on_vm read the node through it, so place must come first.
  Id id;
  // How each data input arrives: read lengths in blocks (default one read).
  std::map<std::size_t, std::vector<std::size_t>> read_lens;
  // Passed to the generator through InstrGenOptions, and it must agree with the weight
  // serialization that on_vm stores.
  WeightLayout layout = WeightLayout::ColumnMajor;
  std::size_t column_major = 0;  // block columns laid out column-major in the store
  // When true, on_vm dereferences gir.bias(id), so it may only be set for a node built with a
  // bias.
  bool bias = false;
  // Input 0 is read as this one block only.
  std::optional<std::size_t> only_block;

  // Moves the node onto compute core 0, where on_vm builds its program, and records it as the node
  // under test.
  Id place(Id node) {
    f.gir.graph.nodes[node.index].core = GirCore::compute(0);
    return id = node;
  }

  // The node's values from the reference meaning and from the VM.
  std::pair<std::vector<float>, std::vector<float>> run(const std::vector<std::vector<float>>& inputs) {
    const Gir& gir = f.gir;
    const Node& node = gir.graph[id];
    std::vector<NodeValue> values;
    // Each data input must be a model input, since model_input_index is dereferenced. Values are
    // picked by model input index, not by position among the data inputs.
    for (Id in : node.data_input_ids()) {
      const std::size_t index = *gir.graph[in].model_input_index();
      values.push_back(NodeValue::activation(inputs.at(index)));
    }
    // Fresh cell states, so a stateful node is evaluated from empty state.
    CellStates cells;
    const nd::Array<float> want = eval_node(node, gir, f.config(), values, cells).array();
    // Reference first, VM second, the order expect_close unpacks.
    return {std::vector<float>(want.data().begin(), want.data().end()), on_vm(inputs)};
  }

 private:
  // Builds a one-core program by hand: the input core brings every model input in, the
  // instructions generate_node emits for the node run on core 0, and the output core returns the
  // result to the host. The program then runs on the VM.
  std::vector<float> on_vm(const std::vector<std::vector<float>>& inputs) {
    const Gir& gir = f.gir;
    const Node& node = gir.graph[id];
    auto hw = hw::config::HwConfig::ip_core(1, BS);
    ProgramBuilder builder = ProgramBuilder::create(hw, gir, std::nullopt, false);
    // The program that runs; the generator writes into builder.program, and its clamps and core
    // instructions are copied over after generation.
    program::Program<> p = program::Program<>::empty(hw);
    auto& core = p.cores[0];
    NodeAccumulators accs;

    // The weight (static, bf16) at row 0, its blocks in the layout's order.
    std::optional<GirWeightId> weight;
    // Only MxV and SubtractMean nodes get a weight loaded here; other layers run with an empty
    // weight store.
    if (const auto* m = node.layer.get_if<layers::MxV>()) weight = m->weights.id;
    if (const auto* s = node.layer.get_if<layers::SubtractMean>()) weight = s->neg_mean_scalar_weight.id;
    if (weight) {
      // Tells the generator the weight begins at row 0, where the blocks pushed next start.
      builder.core_weights[0][*weight] = PlacedWeight{false, false, 0};
      for (auto& block : gir.weights.at(*weight).as_static()->serialize_col_major_then_row_major(column_major))
        core.weight_blocks.emplace_back(hw::core::WeightBlockType<float>::Bf16{block});
    }
    // A bias in rows 0.., the node's accumulators after it.
    if (bias) {
      const weights::Bias b = *gir.bias(id);
      // The bias blocks take the first accumulator rows, 0 to num_blocks - 1.
      for (std::size_t r = 0; r < b.num_blocks(); ++r) core.accum_blocks.push_back(b.block(r));
      // The bias kind follows the bias type: a repeated bias gives RepeatedBlock, any other
      // MultiBlock.
      accs[id] = {accumulators::AccumWithType::with_bias(
                      {b.bias_type.is_repeated() ? accumulators::AccumWithBiasType::Kind::RepeatedBlock
                                                 : accumulators::AccumWithBiasType::Kind::MultiBlock,
                       0}),
                  b.num_blocks()};
    } else {
      // Without a bias the node has no accumulator type and 0 for the count.
      accs[id] = {std::nullopt, 0};
    }

    program::ModelMetadata meta;
    meta.model_type.kind = program::ModelType::Compute{};
    // The single model phase, created for one core.
    auto& phase = p.model_instructions.emplace_back(program::PhaseInstructions<>::create(1));
    // Model input i arrives in buffer i + 1, tagged with its activation.
    std::map<Id, std::size_t> buffer_of;
    // A running block offset that gives each input's tensor descriptor the next free range. For
    // example, two 12-value half inputs with BS 4 start at blocks 0 and 3.
    std::uint16_t start = 0;
    for (Id in : gir.graph.iter_inputs_model_order()) {
      const Node& n = gir.graph[in];
      const std::size_t index = *n.model_input_index(), blocks = blocks_of(n);
      const ActivationPrecision prec = precision_of(n);
      const std::size_t count = n.output_features.unwrap_activation().num_elements;
      // A single-precision block carries BS / 2 values, a half one BS.
      const std::size_t per_block = prec == ActivationPrecision::F32 ? BS / 2 : BS;
      meta.inputs_metadata.push_back({{count}, std::nullopt, prec});
      // The IO length is padded to whole blocks, while count stays the real value count; 10 half
      // values take 3 blocks, so 12 are sent.
      phase.io_instrs.push_back(program::IOInstruction::Input({index, 0, count, blocks * per_block, prec}));
      buffer_of[in] = index + 1;
      core.tensor_descriptors[index + 1] = hw::core::TensorDescriptor{start, static_cast<std::uint16_t>(blocks), 0};
      start = static_cast<std::uint16_t>(start + blocks);
      // The input core reads its tensor advancing by the whole input and sends it to core 0. It is
      // tagged consecutively from 0 with the input's activation, the tags the node's reads below
      // ask for.
      hw::instr::InputInstr<TensorIndex> send;
      send.len = blocks;
      send.read = InputRead<TensorIndex>::Tensor{0, Tag::absent(blocks), ReadMode::Advancing{blocks}, true,
                                                 hw::instr::ReadCondition::Wait};
      send.destinations = {Location::compute(0)};
      send.tag = Tag::consecutive(n.layer.activation()->value, 0, blocks);
      phase.input_instrs.push_back(send);
      // Core 0 stores the blocks from the host into the input's descriptor, where the node's
      // offset reads find them.
      hw::instr::WriteInstr<TensorIndex> store;
      store.from = hw::instr::WriteFrom::Host;
      store.len = blocks;
      store.write_tensor = true;
      store.tensor_id = index + 1;
      phase.write_instrs[0].push_back(store);
    }

    // One TensorRead per data input, in data-input order.
    compute::Reads reads;
    const auto data_inputs = node.data_input_ids();
    for (std::size_t i = 0; i < data_inputs.size(); ++i) {
      const Node& n = gir.graph[data_inputs[i]];
      const std::size_t blocks = blocks_of(n);
      // The default is one read over the whole tensor.
      std::vector<std::size_t> lens = read_lens.contains(i) ? read_lens[i] : std::vector<std::size_t>{blocks};
      data_sources::TensorRead tr;
      std::size_t at = 0;
      // only_block overrides read_lens for input 0 with one read of that single block.
      if (i == 0 && only_block) {
        lens = {1};
        at = *only_block;
      }
      // Each read covers l blocks starting at at, with tag and offset both at at. For example,
      // lens {1, 2} give offsets 0 and 1, with tags over block 0 and blocks 1 to 2.
      for (std::size_t l : lens) {
        tr.reads.push_back({InputRead<BufferId>::Tensor{BufferId{buffer_of.at(data_inputs[i])},
                                                        Tag::consecutive(n.layer.activation()->value, at, l),
                                                        ReadMode::Offset{at}, true, hw::instr::ReadCondition::Wait},
                            l});
        at += l;
      }
      reads.push_back(std::move(tr));
    }

    // No LSTM post ops, a fresh allocation and empty syncs and sinks: the context holds only what
    // one node on core 0 needs.
    LstmPostOps posts;
    allocation::AllocationResult alloc = allocation::AllocationResult::create(hw);
    InstrGenOptions options{false, layout};
    WeightWriteSyncs syncs;
    data_sources::TagToSink sinks;
    ComputeContext ctx{gir, hw, builder, accs, posts, alloc, options, syncs, sinks};
    NodeOutput out;
    out.activation = *node.layer.activation();
    out.output_blocks = blocks_of(node);
    out.single = precision_of(node) == ActivationPrecision::F32;
    // Elements in a partly filled last block, 0 when it is full; for example, 10 % 4 = 2, and 12 %
    // 4 = 0.
    out.last_block_count = static_cast<std::uint8_t>(node.output_features.unwrap_activation().num_memory_elements() % BS);
    out.destinations = {Location::Host};
    // The clamp lands in the builder's program, so the table is copied into p right after
    // generation.
    out.clamp = builder.program.find_or_add_clamp(0, clamp_setting(node.clamp, precision_of(node)));
    compute::generate_node(ctx, id, out, std::move(reads));
    core.clamps = builder.program.cores[0].clamps;
    // Generated instructions name BufferIds; each becomes the same number as a TensorIndex,
    // matching the descriptors index + 1 set above.
    for (auto& instr : builder.program.model_instructions[0].core_instrs[0]) {
      auto index_of = [](BufferId b) -> TensorIndex { return b.value; };
      phase.core_instrs[0].push_back(hw::instr::map_tensor_id(std::move(instr), index_of));
    }

    const std::size_t out_blocks = blocks_of(node), count = node.output_features.unwrap_activation().num_elements;
    const ActivationPrecision prec = precision_of(node);
    meta.outputs_metadata.push_back({{count}, std::nullopt, prec});
    // Model output 0 returns count values, with the length padded to whole blocks like the inputs.
    phase.io_instrs.push_back(program::IOInstruction::Output(
        {0, 0, count, out_blocks * (prec == ActivationPrecision::F32 ? BS / 2 : BS), prec}));
    p.metadata.models_metadata.push_back(meta);
    // The output core keeps the result in its descriptor 0, from block 0 over all output blocks.
    p.output_core_tensor_descriptors[0] = hw::core::TensorDescriptor{0, static_cast<std::uint16_t>(out_blocks), 0};
    hw::instr::WriteInstr<TensorIndex> store;
    // The output core stores what compute core 0 sends. to_host then reads it all back in one
    // advancing read, flagged as the last output of the inference.
    store.from = hw::instr::WriteFrom::compute(0);
    store.len = out_blocks;
    store.write_tensor = true;
    phase.output_write_instrs.push_back(store);
    hw::instr::OutputInstr<TensorIndex> to_host;
    to_host.len = out_blocks;
    to_host.read = InputRead<TensorIndex>::Tensor{0, Tag::absent(out_blocks), ReadMode::Advancing{out_blocks}, true,
                                                  hw::instr::ReadCondition::Wait};
    to_host.to_host = true;
    to_host.last = true;
    phase.output_instrs.push_back(to_host);
    // Instructions are cut to the hardware read size only once the whole program is assembled.
    p = std::move(p).split_by_block(hw.max_read_size);

    std::vector<IO> ios;
    // Each input's IO matches the precision declared in its metadata.
    for (std::size_t i = 0; i < meta.inputs_metadata.size(); ++i) {
      auto a = nd::Array<float>::vector(inputs.at(i));
      ios.push_back(meta.inputs_metadata[i].precision == ActivationPrecision::F32 ? IO::single(std::move(a))
                                                                                  : IO::half(std::move(a)));
    }
    auto vm = hw::vm::VM<VmMode>::create(p, 32, 64);
    auto got = vm.run_flat(0, std::move(ios));
    // A VM error is reported and an empty result returned, which the size assertion in
    // expect_close then fails.
    if (!got) {
      ADD_FAILURE() << got.error().message();
      return {};
    }
    const IO& o = got->at(0);
    // The result is read in the output's precision.
    const auto& data = prec == ActivationPrecision::F32 ? o.single_array().data() : o.half_array().data();
    return std::vector<float>(data.begin(), data.end());
  }
};

// The size is asserted first, so the loop never indexes past either vector. The tolerance is 1e-3
// scaled by 1 + |want|; for example, want 2.0 allows 0.003.
void expect_close(const std::pair<std::vector<float>, std::vector<float>>& r, const std::string& name) {
  const auto& [want, got] = r;
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 1e-3f * (1.0f + std::abs(want[i]))) << name << ", element " << i;
}

// Rows and columns are in blocks, and each case's read lengths add up to its column count. The
// layout and column_major value are handed both to the weight serialization and to the generator.
TEST(ComputeOnVm, MatrixProductInEveryLayoutMatchesItsMeaning) {
  const struct {
    const char* name;
    std::size_t rows, cols;  // in blocks
    WeightLayout layout;
    std::size_t column_major;
    std::vector<std::size_t> read_lens;
    bool bias;
  } cases[] = {
      {"column-major", 3, 2, WeightLayout::ColumnMajor, 2, {2}, false},
      {"row-major", 3, 2, WeightLayout::RowMajor, 0, {2}, true},
      {"half column-major", 2, 3, WeightLayout::HalfColumnMajor, 1, {3}, true},
      {"row-major, input in two reads", 2, 3, WeightLayout::RowMajor, 0, {1, 2}, false},
      {"half column-major, a read cut between columns and rows", 2, 4, WeightLayout::HalfColumnMajor, 2, {1, 3}, true},
  };
  for (const auto& c : cases) {
    NodeRun r;
    test_support::RandomValues values;
    // cols blocks of input against a rows-by-cols block matrix give rows * BS outputs, which the
    // bias matches.
    const Id x = r.f.input(c.cols * BS);
    const auto m = values.matrix(c.rows * BS, c.cols * BS);
    std::optional<GirBiasId> bias;
    if (c.bias) bias = r.f.bias(values.vector(c.rows * BS));
    r.place(r.f.mxv(x, m, bias));
    r.layout = c.layout;
    r.column_major = c.column_major;
    r.bias = c.bias;
    r.read_lens[0] = c.read_lens;
    expect_close(r.run({values.vector(c.cols * BS)}), c.name);
  }
}

// The weight is one block column wide (BS columns), and the input is 12 values, 3 blocks, which
// each case's read lengths cover. The mode, built from the input id, decides how that one column
// is applied, so outputs can differ from the weight rows.
TEST(ComputeOnVm, MatrixProductModesOfOneWeightBlockColumnMatchTheirMeaning) {
  const struct {
    const char* name;
    mxv::MxVMode (*mode)(Id);
    std::size_t weight_rows, outputs;
    std::vector<std::size_t> read_lens;
    bool bias;
  } cases[] = {
      {"block diagonal", mxv::MxVMode::block_diagonal, 12, 12, {1, 2}, false},
      {"block diagonal with a bias", mxv::MxVMode::block_diagonal, 12, 12, {3}, true},
      {"one weight block over the diagonal", mxv::MxVMode::repeat_weight_over_diagonal, 4, 12, {2, 1}, true},
      {"one weight block over a row", mxv::MxVMode::repeat_weight_over_row, 4, 4, {1, 2}, false},
      {"one weight block over a row with a bias", mxv::MxVMode::repeat_weight_over_row, 4, 3, {3}, true},
  };
  for (const auto& c : cases) {
    NodeRun r;
    test_support::RandomValues values;
    const Id x = r.f.input(12);
    const GirWeightInfo w = r.f.weight(values.matrix(c.weight_rows, BS));
    std::optional<GirBiasId> bias;
    if (c.bias) bias = r.f.bias(values.vector(c.outputs));
    r.place(r.f.add(layers::MxV{c.mode(x), w, bias, r.f.act()}, c.outputs));
    // One block column, so column_major is 1.
    r.column_major = 1;
    r.bias = c.bias;
    r.read_lens[0] = c.read_lens;
    expect_close(r.run({values.vector(12)}), c.name);
  }
}

// Each case builds its node through a lambda. The optional read lengths are keyed by data-input
// position, and the model input sizes are given separately. values is shared, so each case draws
// new numbers.
TEST(ComputeOnVm, ElementwiseAndConversionNodesMatchTheirMeaning) {
  test_support::RandomValues values;
  const struct {
    const char* name;
    std::function<void(NodeRun&)> build;
    std::map<std::size_t, std::vector<std::size_t>> read_lens;
    std::vector<std::size_t> inputs;  // values per model input
  } cases[] = {
      {"pointwise, operands cut differently",
       [](NodeRun& r) {
         const Id a = r.f.input(12), b = r.f.input(12);
         r.place(r.f.add(layers::Pointwise{{a, b}, hw::instr::PointwiseOp::Mul, r.f.act()}, 12));
       },
       {{0, {3}}, {1, {1, 2}}},
       {12, 12}},
      {"compare and select",
       [](NodeRun& r) {
         std::array<Id, 4> in;
         // Four 20-value inputs; only input 2 is read in two pieces.
         for (Id& i : in) i = r.f.input(20);
         r.place(r.f.add(layers::Cmp{in, hw::instr::PointwiseOp::Max, r.f.act()}, 20));
       },
       {{2, {2, 3}}},
       {20, 20, 20, 20}},
      {"subtract mean over two reads",
       [](NodeRun& r) {
         const Id a = r.f.input(12);
         // Every weight entry is -1/12, the negative reciprocal of the 12 input values.
         const GirWeightInfo w = r.f.weight(nd::Array<float>::full({BS, BS}, -1.0f / 12));
         r.place(r.f.add(layers::SubtractMean{a, w, r.f.act()}, 12));
       },
       {{0, {2, 1}}},
       {12}},
      {"half to single, last half block dropped",
       [](NodeRun& r) {
         const Id a = r.f.input(10);
         r.place(r.f.add(layers::HalfToSingle{a, r.f.act()}, AF::single(10)));
       },
       {{0, {1, 2}}},
       {10}},
      {"half to single, the last read one block whose half is dropped",
       [](NodeRun& r) {
         const Id a = r.f.input(6);
         r.place(r.f.add(layers::HalfToSingle{a, r.f.act()}, AF::single(6)));
       },
       {{0, {1, 1}}},
       {6}},
      {"subtract mean of a partly filled last block",
       [](NodeRun& r) {
         const Id a = r.f.input(10);
         // The weight uses -1/10, matching the 10 real values rather than the 12 slots of three
         // blocks.
         const GirWeightInfo w = r.f.weight(nd::Array<float>::full({BS, BS}, -1.0f / 10));
         r.place(r.f.add(layers::SubtractMean{a, w, r.f.act()}, 10));
       },
       {{0, {1, 2}}},
       {10}},
      {"half to single, whole blocks",
       [](NodeRun& r) {
         const Id a = r.f.input(11);
         r.place(r.f.add(layers::HalfToSingle{a, r.f.act()}, AF::single(11)));
       },
       {},
       {11}},
      {"single to half, odd block count",
       [](NodeRun& r) {
         const Id a = r.f.input(5, AF::Kind::Single);
         r.place(r.f.add(layers::SingleToHalf{a, r.f.act()}, AF::half(5)));
       },
       {{0, {2, 1}}},
       {5}},
      {"noop in single precision",
       [](NodeRun& r) {
         const Id a = r.f.input(7, AF::Kind::Single);
         r.place(r.f.add(layers::Noop{{a}, r.f.act()}, AF::single(7)));
       },
       {{0, {3, 1}}},
       {7}},
      {"broadcast",
       [](NodeRun& r) {
         const Id a = r.f.input(12);
         // With BS 4, element 6 lies in block 6 / 4 = 1, the block only_block selects below.
         r.place(r.f.add(layers::Slice{a, SliceOrBroadcast::broadcast_to_block(6), r.f.act()}, BS));
       },
       {},
       {12}},
      {"concat of ranges",
       [](NodeRun& r) {
         const Id a = r.f.input(6), b = r.f.input(9);
         // The ranges keep 5 values of a (1 to 6) and all 9 of b, giving the 14 outputs.
         r.place(r.f.add(layers::Concat{{a, b}, r.f.act(), {{1, 6}, {0, 9}}}, 14));
       },
       {},
       {6, 9}},
  };
  for (const auto& c : cases) {
    NodeRun r;
    c.build(r);
    // Replaces the whole map; an empty one means one full read per input.
    r.read_lens = c.read_lens;
    std::vector<std::vector<float>> inputs;
    for (std::size_t n : c.inputs) inputs.push_back(values.vector(n));
    // A broadcast reads only the block holding its element.
    if (r.f.gir.graph[r.id].layer.kind() == LayerDiscriminants::Slice) r.only_block = 1;
    expect_close(r.run(inputs), c.name);
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
