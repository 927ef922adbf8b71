// The instructions generated for one matrix-vector product, run on the VM in
// single precision, against the node's meaning.
#include <gtest/gtest.h>

#include <cmath>

#include "quarn2_compiler_core/gir/instr_gen/compute.h"
#include "quarn2_compiler_core/gir/node_eval.h"
#include "quarn2_compiler_core/gir/test_builder.h"
#include "quarn2_compiler_core/hw/vm/f32_mode.h"
#include "quarn2_compiler_core/hw/vm/vm.h"

namespace quarn2_compiler_core::gir::instr_gen {
namespace {

using hw::instr::InputRead;
using hw::instr::Location;
using hw::instr::ReadMode;
using hw::instr::tag::Tag;
using hw::instr::TensorIndex;
using test_support::AF;
using Mode = hw::vm::mode::F32Mode;

constexpr std::size_t BS = 4;

struct Case {
  const char* name;
  std::size_t rows, cols;  // in blocks
  WeightLayout layout;
  std::vector<std::size_t> read_lens;  // how the input arrives
  bool bias;
};

// Generates the product's instructions on core 0 (input in buffer 1, results
// to the host), wraps them into a program that brings the input from the
// host and sends the results back, and runs it.
std::vector<float> run_on_vm(const Case& c, const Gir& gir, Id id, const std::vector<float>& x) {
  const auto hw = [] {
    auto h = hw::config::HwConfig::ip_core(1, BS);
    return h;
  }();
  const layers::MxV& layer = *gir.graph[id].layer.get_if<layers::MxV>();
  const weights::Weights& w = *gir.weights.at(layer.weights.id).as_static();
  const std::size_t k = column_major_block_columns(c.layout, c.cols);

  ProgramBuilder builder = ProgramBuilder::create(hw, gir, std::nullopt, false);
  builder.core_weights[0][layer.weights.id] = PlacedWeight{false, false, 0};
  NodeAccumulators accs;
  std::vector<hw::core::AccumBlock> bias_blocks;
  if (c.bias) {
    const weights::Bias& b = gir.biases.at(*layer.bias);
    for (std::size_t r = 0; r < c.rows; ++r) bias_blocks.push_back(b.block(r));
    accs[id] = {accumulators::AccumWithType::with_bias({accumulators::AccumWithBiasType::Kind::MultiBlock, 0}),
                c.rows};
  } else {
    accs[id] = {std::nullopt, 0};
  }
  LstmPostOps posts;
  allocation::AllocationResult alloc = allocation::AllocationResult::create(hw);
  InstrGenOptions options{false, c.layout};
  WeightWriteSyncs syncs;
  data_sources::TagToSink sinks;
  ComputeContext ctx{gir, hw, builder, accs, posts, alloc, options, syncs, sinks};

  const GirActivationId xa = *gir.graph[layer.mode.input()].layer.activation();
  compute::Reads reads(1);
  std::size_t at = 0;
  for (std::size_t l : c.read_lens) {
    reads[0].reads.push_back({InputRead<BufferId>::Tensor{BufferId{1}, Tag::consecutive(xa.value, at, l),
                                                          ReadMode::Offset{at}, true, hw::instr::ReadCondition::Wait},
                              l});
    at += l;
  }
  NodeOutput out;
  out.activation = layer.activation;
  out.output_blocks = c.rows;
  out.destinations = {Location::Host};
  compute::mxv(ctx, id, out, std::move(reads));

  program::Program<> p = program::Program<>::empty(hw);
  program::ModelMetadata meta;
  meta.inputs_metadata.push_back({{c.cols * BS}, std::nullopt, precision::ActivationPrecision::Bf16});
  meta.outputs_metadata.push_back({{c.rows * BS}, std::nullopt, precision::ActivationPrecision::Bf16});
  meta.model_type.kind = program::ModelType::Compute{};
  p.metadata.models_metadata.push_back(meta);
  auto& phase = p.model_instructions.emplace_back(program::PhaseInstructions<>::create(1));
  auto& core = p.cores[0];
  core.tensor_descriptors[1] = hw::core::TensorDescriptor{0, static_cast<std::uint16_t>(c.cols), 0};
  for (auto& block : w.serialize_col_major_then_row_major(k))
    core.weight_blocks.emplace_back(hw::core::WeightBlockType<float>::Bf16{block});
  core.accum_blocks = bias_blocks;
  core.clamps = builder.program.cores[0].clamps;
  if (core.clamps.empty()) core.clamps.push_back({});
  for (auto& instr : builder.program.model_instructions[0].core_instrs[0]) {
    auto id_of = [](BufferId b) -> TensorIndex { return b.value; };
    phase.core_instrs[0].push_back(hw::instr::map_tensor_id(std::move(instr), id_of));
  }
  phase.io_instrs = {program::IOInstruction::Input({0, 0, c.cols * BS, c.cols * BS, precision::ActivationPrecision::Bf16}),
                     program::IOInstruction::Output({0, 0, c.rows * BS, c.rows * BS, precision::ActivationPrecision::Bf16})};
  hw::instr::InputInstr<TensorIndex> send;
  send.len = c.cols;
  send.read = InputRead<TensorIndex>::Tensor{0, Tag::absent(c.cols), ReadMode::Advancing{c.cols}, true,
                                             hw::instr::ReadCondition::Wait};
  send.destinations = {Location::compute(0)};
  send.tag = Tag::consecutive(xa.value, 0, c.cols);
  phase.input_instrs.push_back(send);
  hw::instr::WriteInstr<TensorIndex> store;
  store.from = hw::instr::WriteFrom::Host;
  store.len = c.cols;
  store.write_tensor = true;
  store.tensor_id = 1;
  phase.write_instrs[0].push_back(store);
  p.output_core_tensor_descriptors[0] = hw::core::TensorDescriptor{0, static_cast<std::uint16_t>(c.rows), 0};
  hw::instr::WriteInstr<TensorIndex> out_store = store;
  out_store.from = hw::instr::WriteFrom::compute(0);
  out_store.len = c.rows;
  out_store.tensor_id = 0;
  phase.output_write_instrs.push_back(out_store);
  hw::instr::OutputInstr<TensorIndex> to_host;
  to_host.len = c.rows;
  to_host.read = InputRead<TensorIndex>::Tensor{0, Tag::absent(c.rows), ReadMode::Advancing{c.rows}, true,
                                                hw::instr::ReadCondition::Wait};
  to_host.to_host = true;
  to_host.last = true;
  phase.output_instrs.push_back(to_host);
  p = std::move(p).split_by_block(hw.max_read_size);

  auto vm = hw::vm::VM<Mode>::create(p, 32, 64);
  using IO = hw::vm::mode::DynIO<Mode>;
  auto got = vm.run_flat(0, {IO::half(nd::Array<float>::vector(x))});
  if (!got) {
    ADD_FAILURE() << c.name << ": " << got.error().message();
    return {};
  }
  std::vector<float> values;
  for (float v : got->at(0).half_array().data()) values.push_back(v);
  return values;
}

TEST(ComputeOnVm, MatrixProductInEveryLayoutMatchesItsMeaning) {
  const Case cases[] = {
      {"column-major", 3, 2, WeightLayout::ColumnMajor, {2}, false},
      {"row-major", 3, 2, WeightLayout::RowMajor, {2}, true},
      {"half column-major", 2, 3, WeightLayout::HalfColumnMajor, {3}, true},
      {"row-major, input in two reads", 2, 3, WeightLayout::RowMajor, {1, 2}, false},
      {"half column-major, a read cut between columns and rows", 2, 4, WeightLayout::HalfColumnMajor, {1, 3}, true},
  };
  for (const Case& c : cases) {
    test_support::GirFixture f(BS);
    test_support::RandomValues values;
    const Id x = f.input(c.cols * BS);
    const auto m = values.matrix(c.rows * BS, c.cols * BS);
    std::optional<GirBiasId> bias;
    if (c.bias) bias = f.bias(values.vector(c.rows * BS));
    const Id id = f.mxv(x, m, bias);
    f.gir.graph.nodes[id.index].core = GirCore::compute(0);
    const std::vector<float> input = values.vector(c.cols * BS);

    CellStates cells;
    const nd::Array<float> want =
        eval_node(f.gir.graph[id], f.gir, f.config(), {NodeValue::activation(input)}, cells).array();
    const std::vector<float> got = run_on_vm(c, f.gir, id, input);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], want.data()[i], 1e-3f * (1.0f + std::abs(want.data()[i]))) << c.name << ", element " << i;
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::instr_gen
