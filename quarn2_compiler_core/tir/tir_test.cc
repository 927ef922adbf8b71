// The TIR model: input ids of every kind, copies that share only their
// weight matrices, and the text forms.
#include "quarn2_compiler_core/tir/tir.h"

#include "base/testing.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::tir {
namespace {

using namespace test_support;
using namespace layers;

std::vector<Id> ids_of(const Layer& l) {
  auto s = l.input_ids();
  return {s.begin(), s.end()};
}

TEST(TirLayer, InputIdsOfEveryKind) {
  const Id a{7, 0}, b{7, 1}, c{7, 2}, d{7, 3};
  const auto tanh = PointwiseOp::tanh();
  const std::vector<std::pair<Layer, std::vector<Id>>> cases = {
      {Input{4, 0, kBf16}, {}},
      {Output{0, {c, a, c}, kBf16}, {c, a, c}},
      {Zeros{3}, {}},
      {Constant{vec({1, 2})}, {}},
      {Linear{iota_matrix(2, 3), WeightPrecision::Bf16, std::nullopt, b}, {b}},
      {DynamicLinear{{{c, b, a}}, true, 0.5f}, {c, b, a}},
      {Conv1d{{iota_matrix(2, 2), iota_matrix(2, 2)}, WeightPrecision::Bf16, std::nullopt, {b, a}, 1}, {b, a}},
      {LayerNorm{1e-5f, d}, {d}},
      {RMSNorm{1e-5f, c}, {c}},
      {Pointwise{tanh, {a, a}}, {a, a}},
      {Pointwise{PointwiseOp::sub(kBf16), {b, a}}, {b, a}},
      {WhereCmp{tanh, {a, b, c, d}}, {a, b, c, d}},
      {WeightedSum{vec({1, 2}), std::nullopt, {d, c}}, {d, c}},
      {Concat{{a, b}, kBf16}, {a, b}},
      {SeqBuffer{3, {}, std::nullopt, b, kBf16}, {b}},
      {Clamp{0.0f, std::nullopt, c, kBf16}, {c}},
      {Slice{a, 1, 2, kBf16}, {a}},
      {SeqIndex{d, 0, kBf16}, {d}},
      {Lstm{.input = b}, {b}},
      {LstmCell{.inputs = {c, d}}, {c, d}},
      {TimestepInput{0, Array::zeros({1, 4}), kBf16}, {}},
      {TimestepOutput{c, 1, kBf16}, {c}},
      {Broadcast{a, 8, kBf16}, {a}},
  };
  std::set<std::size_t> kinds;
  for (const auto& [layer, ids] : cases) {
    kinds.insert(layer.index());
    EXPECT_EQ(ids_of(layer), ids) << layer.display();
    // The writable view renumbers exactly the ids the read view lists.
    Layer copy = layer;
    for (Id& id : copy.input_ids_mut()) id.generation = 9;
    for (Id id : copy.input_ids()) EXPECT_EQ(id.generation, 9u) << layer.display();
    EXPECT_EQ(copy.input_ids().size(), ids.size());
  }
  EXPECT_EQ(kinds.size(), 22u);
}

TEST(TirLayer, EmptyListsHaveNoInputIds) {
  const std::vector<Layer> cases = {Output{}, Concat{}, WeightedSum{}, Conv1d{}, Zeros{0}, Constant{}};
  for (const Layer& l : cases) EXPECT_TRUE(l.input_ids().empty()) << l.display();
  EXPECT_EQ(Constant{}.data.shape(), (Shape{0}));
}

TEST(TirLayer, TextNamesEveryFieldInOrder) {
  const Id a{7, 0}, b{7, 1};
  const std::vector<std::pair<Layer, std::string>> cases = {
      {Input{4, 1, kF32}, "Input { dim: 4, model_input_index: 1, activation_precision: F32 }"},
      {Output{0, {a, b}, kBf16}, "Output { model_output_index: 0, inputs: [Id(0), Id(1)], activation_precision: Bf16 }"},
      {Zeros{3}, "Zeros { dim: 3 }"},
      {Constant{vec({1, -0.5})}, "Constant { data: [1, -0.5] }"},
      {Linear{iota_matrix(2, 3), WeightPrecision::E4M3, vec({1, 2}), b},
       "Linear { weight: (2, 3), weight_precision: E4M3, bias: Some([1, 2]), input: Id(1) }"},
      {DynamicLinear{{{a, b}}, true, 0.5f},
       "DynamicLinear { inputs: DynamicLinearInputs([Id(0), Id(1)]), load_weight_rows: true, bias: Some(0.5) }"},
      {Conv1d{{iota_matrix(2, 1), iota_matrix(2, 1)}, WeightPrecision::Bf16, std::nullopt, {b, a}, 2},
       "Conv1d { weights: [(2, 1), (2, 1)], weight_precision: Bf16, bias: None, inputs: [Id(1), Id(0)], groups: 2 }"},
      {LayerNorm{1e-5f, a}, "LayerNorm { epsilon: 1e-5, input: Id(0) }"},
      {Pointwise{PointwiseOp::gelu(true), {a, a}},
       "Pointwise { op: Gelu { approximate: true }, inputs: [Id(0), Id(0)] }"},
      {WeightedSum{vec({1, 2}), std::nullopt, {b, a}}, "WeightedSum { weights: [1, 2], bias: None, inputs: [Id(1), Id(0)] }"},
      {SeqBuffer{3, {}, vec({0, 0}), b, kBf16},
       "SeqBuffer { buffer_size: 3, state: [], initial_value: Some([0, 0]), input: Id(1), activation_precision: Bf16 }"},
      {Clamp{0.0f, std::nullopt, a, kBf16}, "Clamp { min: Some(0.0), max: None, input: Id(0), activation_precision: Bf16 }"},
      {Slice{a, 1, 3, kF32}, "Slice { input: Id(0), start: 1, end: 3, activation_precision: F32 }"},
      {SeqIndex{b, 2, kBf16}, "SeqIndex { input: Id(1), offset: 2, activation_precision: Bf16 }"},
      {LstmCell{{a, b}, WeightPrecision::Bf16, iota_matrix(8, 3), std::nullopt, iota_matrix(8, 2), vec({1, 2, 3, 4, 5, 6, 7, 8}), CellStateTag{2}, true},
       "LstmCell { inputs: [Id(0), Id(1)], weight_precision: Bf16, weights_ih: (8, 3), bias_ih: None, weights_hh: (8, "
       "2), bias_hh: Some([1, 2, 3, 4, 5, 6, 7, 8]), cell_state_tag: C(2), reset_cell_state: true }"},
      {TimestepInput{4, Array(Shape{1, 2}, {1, 2}), kBf16},
       "TimestepInput { timestep_tag: 4, state: [1, 2] [1, 2], activation_precision: Bf16 }"},
      {Broadcast{a, 8, kBf16}, "Broadcast { input: Id(0), len: 8, activation_precision: Bf16 }"},
  };
  for (const auto& [layer, text] : cases) EXPECT_EQ(layer.display(), text);
}

TEST(TirNode, TextShowsNameDimAndMeta) {
  const LoweredTIR::Node lowered{"x", Zeros{3}, {}, NodeMeta{std::vector<std::size_t>{1, 2}}};
  EXPECT_EQ(lowered.display(), "(x) Zeros { dim: 3 } core(s) 1, 2");
  const TIR::Node inferred{std::nullopt, Zeros{3}, Dim2{1, 3}, {}};
  EXPECT_EQ(inferred.display(), "Zeros { dim: 3 } - [1, 3]");
}

TEST(TirCopy, SharesMatricesAndCopiesEverythingElse) {
  Builder b;
  const Id x = b.input(3, 0);
  const Id l = b.add(Linear{iota_matrix(2, 3), WeightPrecision::Bf16, vec({1, 2}), x}, "lin");
  const Id s = b.add(SeqBuffer{2, {vec({5, 6})}, std::nullopt, l, kBf16});
  const Id c = b.add(Conv1d{{iota_matrix(2, 2)}, WeightPrecision::Bf16, std::nullopt, {s}, 1});
  b.output({c});
  b.tir.inputs_metadata = std::vector<IOMetadata>{{Shape{3}, std::nullopt, kBf16}};

  LoweredTIR copy = b.tir;
  EXPECT_EQ(copy.graph.generation, b.tir.graph.generation);
  EXPECT_EQ(copy.graph.inputs, b.tir.graph.inputs);
  EXPECT_EQ(copy.graph.outputs, b.tir.graph.outputs);
  EXPECT_EQ(copy.inputs_metadata, b.tir.inputs_metadata);
  for (auto [id, node] : b.tir.graph.iter()) EXPECT_EQ(copy.graph[id], node);

  const auto& lin = *copy.graph[l].layer.get_if<Linear>();
  EXPECT_TRUE(lin.weight.shares_buffer_with(b.tir.graph[l].layer.get_if<Linear>()->weight));
  EXPECT_TRUE(copy.graph[c].layer.get_if<Conv1d>()->weights[0].shares_buffer_with(
      b.tir.graph[c].layer.get_if<Conv1d>()->weights[0]));
  // Vectors and run-time state are the copy's own.
  EXPECT_NE(lin.bias->data().data(), b.tir.graph[l].layer.get_if<Linear>()->bias->data().data());
  copy.graph.index_mut(s).layer.get_if<SeqBuffer>()->state.clear();
  EXPECT_EQ(b.tir.graph[s].layer.get_if<SeqBuffer>()->state.size(), 1u);
}

}  // namespace
}  // namespace quarn2_compiler_core::tir
