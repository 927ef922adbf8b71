// Activation-dimension inference: the [rows, length] rule of each kind, the
// checks that guard it, and the model IO metadata built in model order.
#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/tir/test_support.h"
#include "quarn2_compiler_core/tir/tir.h"

namespace quarn2_compiler_core::tir {
namespace {

using namespace test_support;
using namespace layers;

// Infers the dims of a copy and gives the dim of node `id`.
Dim2 dim_of(const Builder& b, Id id) {
  // Works on a copy because inference consumes the TIR; the builder stays usable, and each call
  // re-infers the whole graph as it stands.
  LoweredTIR copy = b.tir;
  const TIR t = std::move(copy).infer_activation_dims();
  // Inference keeps node indices, so the builder's id.index still addresses the same node in the
  // result.
  return t.graph.nodes.at(id.index).dim;
}
// Runs inference on a copy and expects it to stop with a message matching `needle`; the builder
// itself is left unchanged.
void expect_stop(const Builder& b, const std::string& needle) {
  LoweredTIR copy = b.tir;
  EXPECT_STOP((void)std::move(copy).infer_activation_dims(), needle);
}

// One graph holds a node of every kind, and all of them are checked after a single inference.
TEST(ActivationDims, RulePerKind) {
  Builder b;
  // The second argument of input is the model input index, which is why every input here gets a
  // distinct one.
  const Id x8 = b.input(8), x5 = b.input(5, 1), x3 = b.input(3, 2), s = b.input(1, 3), x10 = b.input(10, 4);
  struct Case {
    Id id;
    Dim2 dim;
  };
  // Worked rules: an Output concatenates its inputs (8+5+3 = 16); Slice 2..8 of 8 gives 6;
  // DynamicLinear with load_weight_rows gives one element per entry but the last (3), and without
  // it gives the first entry's length (10); Conv1d gives its weights' row count (16); Lstm gives
  // weights_hh's column count (16) whether weights_ih has 64 or 66 rows; TimestepInput gives its
  // state's element count (2×3 = 6); Broadcast gives its length (32).
  const std::vector<Case> cases = {
      {x8, {1, 8}},
      {b.output({x8, x5, x3}), {1, 16}},
      {b.output({}, 1), {1, 0}},
      {b.add(Concat{{}, kBf16}), {1, 0}},
      {b.add(Concat{{x5, x3}, kBf16}), {1, 8}},
      {b.add(Zeros{7}), {1, 7}},
      {b.add(Constant{vec({1, 2, 3})}), {1, 3}},
      {b.add(Linear{iota_matrix(4, 8), WeightPrecision::Bf16, vec({1, 2, 3, 4}), x8}), {1, 4}},
      {b.add(DynamicLinear{{{x5, x5, x5, x5}}, true, std::nullopt}), {1, 3}},
      {b.add(DynamicLinear{{{x10, x10, x10, x3}}, false, 1.0f}), {1, 10}},
      {b.add(Conv1d{{iota_matrix(16, 4), iota_matrix(16, 4)}, WeightPrecision::Bf16, std::nullopt, {x8, x8}, 2}),
       {1, 16}},
      {b.add(LayerNorm{1e-5f, x5}), {1, 5}},
      {b.add(RMSNorm{1e-5f, x3}), {1, 3}},
      {b.add(Pointwise{PointwiseOp::add(kBf16), {x3, x3}}), {1, 3}},
      {b.add(WhereCmp{PointwiseOp::sub(kBf16), {x5, x5, x5, x5}}), {1, 5}},
      {b.add(WeightedSum{vec({1, 2}), std::nullopt, {x8, x8}}), {1, 8}},
      {b.add(Clamp{0.0f, 1.0f, x3, kBf16}), {1, 3}},
      {b.add(Slice{x8, 2, 8, kBf16}), {1, 6}},
      {b.add(Slice{x8, 3, 3, kBf16}), {1, 0}},
      {b.add(Lstm{.input = x10, .weights_ih = iota_matrix(64, 10), .weights_hh = iota_matrix(64, 16)}), {1, 16}},
      {b.add(Lstm{.input = x10, .weights_ih = iota_matrix(66, 10), .weights_hh = iota_matrix(66, 16)}), {1, 16}},
      {b.add(LstmCell{.inputs = {x10, x3}}), {1, 3}},
      {b.add(TimestepInput{0, Array(Shape{2, 3}, {1, 2, 3, 4, 5, 6}), kBf16}), {1, 6}},
      {b.add(TimestepOutput{x5, 0, kBf16}), {1, 5}},
      {b.add(Broadcast{s, 32, kBf16}), {1, 32}},
  };
  // A single inference serves every case, so each expected dim is checked in a graph that holds
  // all the other nodes too.
  LoweredTIR copy = b.tir;
  const TIR t = std::move(copy).infer_activation_dims();
  // On a mismatch, the failing node's display form is printed next to the expected dim.
  for (const Case& c : cases) EXPECT_EQ(t.graph.nodes.at(c.id.index).dim, c.dim) << b.tir.graph[c.id].display();
}

// SeqBuffer is the only kind that creates several rows; the nodes below either collapse them to
// one or pass them through.
TEST(ActivationDims, OnlySeqBufferHoldsSeveralRows) {
  Builder b;
  const Id x = b.input(8);
  const Id buf = b.add(SeqBuffer{4, {}, std::nullopt, x, kBf16});
  // A buffer of size 4 over a length-8 input has 4 rows of length 8.
  EXPECT_EQ(dim_of(b, buf), (Dim2{4, 8}));
  // Offset 3 is the last valid row; offset 4 stops, as the first case of BrokenInvariantsStop
  // shows.
  EXPECT_EQ(dim_of(b, b.add(SeqIndex{buf, 3, kBf16})), (Dim2{1, 8}));
  EXPECT_EQ(dim_of(b, b.add(SeqIndex{buf, 0, kBf16})), (Dim2{1, 8}));
  // Clamp, TimestepOutput and LstmCell (through its hidden input) pass rows on.
  EXPECT_EQ(dim_of(b, b.add(Clamp{0.0f, std::nullopt, buf, kBf16})), (Dim2{4, 8}));
  EXPECT_EQ(dim_of(b, b.add(TimestepOutput{buf, 0, kBf16})), (Dim2{4, 8}));
  // LstmCell takes its rows from its second input, the hidden state, not from its first.
  EXPECT_EQ(dim_of(b, b.add(LstmCell{.inputs = {x, buf}})), (Dim2{4, 8}));
  // A convolution does not check its first input's rows.
  EXPECT_EQ(dim_of(b, b.add(Conv1d{{iota_matrix(16, 4)}, WeightPrecision::Bf16, std::nullopt, {buf}, 2})),
            (Dim2{1, 16}));
}

// One case of a failing inference: a label for the trace, a callback that adds the bad node to a
// graph already holding a length-8 vector and a 4-row buffer of it, and the expected stop message.
struct StopCase {
  const char* name;
  std::function<void(Builder&, Id vector8, Id buffer)> add;
  std::string message;
};

// Worked failures: Slice end 9 exceeds length 8; a 2×7 Linear weight meets an input of length 8; a
// bias of 3 meets 2 weight rows; Conv1d with 16×4 weights and groups 2 needs an input of 2×4 = 8
// elements, not 4; {x,x,x} without load_weight_rows gives 2 columns against a vector of length 8;
// an LSTM weights_ih with 3 columns meets an input of length 8.
TEST(ActivationDims, BrokenInvariantsStop) {
  const std::vector<StopCase> cases = {
      {"index past the buffer", [](Builder& b, Id, Id buf) { b.add(SeqIndex{buf, 4, kBf16}); },
       "assertion failed: *offset < t"},
      {"slice of a buffer", [](Builder& b, Id, Id buf) { b.add(Slice{buf, 0, 1, kBf16}); }, "assertion failed: t == 1"},
      {"slice past the end", [](Builder& b, Id x, Id) { b.add(Slice{x, 0, 9, kBf16}); },
       "assertion failed: m >= *end"},
      {"linear of a buffer",
       [](Builder& b, Id, Id buf) { b.add(Linear{iota_matrix(2, 8), WeightPrecision::Bf16, std::nullopt, buf}); },
       "assertion `left == right` failed"},
      {"concat of a buffer", [](Builder& b, Id x, Id buf) { b.add(Concat{{x, buf}, kBf16}); }, "assertion `left == right` failed"},
      {"output of a buffer", [](Builder& b, Id, Id buf) { b.output({buf}); }, "assertion `left == right` failed"},
      {"linear of the wrong length",
       [](Builder& b, Id x, Id) { b.add(Linear{iota_matrix(2, 7), WeightPrecision::Bf16, std::nullopt, x}); },
       "assertion `left == right` failed"},
      {"linear bias of the wrong length",
       [](Builder& b, Id x, Id) { b.add(Linear{iota_matrix(2, 8), WeightPrecision::Bf16, vec({1, 2, 3}), x}); },
       "assertion `left == right` failed"},
      {"convolution of the wrong input length",
       [](Builder& b, Id, Id) {
         const Id x4 = b.input(4, 1);
         b.add(Conv1d{{iota_matrix(16, 4)}, WeightPrecision::Bf16, std::nullopt, {x4}, 2});
       },
       "assertion `left == right` failed"},
      {"convolution without inputs",
       [](Builder& b, Id, Id) { b.add(Conv1d{{iota_matrix(16, 4)}, WeightPrecision::Bf16, std::nullopt, {}, 2}); },
       "index out of bounds"},
      {"convolution without weights",
       [](Builder& b, Id x, Id) { b.add(Conv1d{{}, WeightPrecision::Bf16, std::nullopt, {x}, 2}); },
       "index out of bounds"},
      {"dynamic linear of one entry", [](Builder& b, Id x, Id) { b.add(DynamicLinear{{{x}}, true, std::nullopt}); },
       "index out of bounds"},
      {"dynamic linear rows of another length",
       [](Builder& b, Id x, Id) {
         const Id x4 = b.input(4, 1);
         b.add(DynamicLinear{{{x4, x4, x}}, true, std::nullopt});
       },
       "assertion `left == right` failed"},
      {"dynamic linear columns against a vector of another length",
       [](Builder& b, Id x, Id) { b.add(DynamicLinear{{{x, x, x}}, false, std::nullopt}); }, "assertion `left == right` failed"},
      {"weighted sum without inputs", [](Builder& b, Id, Id) { b.add(WeightedSum{}); }, "index out of bounds"},
      {"weighted sum of different lengths",
       [](Builder& b, Id x, Id) { b.add(WeightedSum{vec({1, 1}), std::nullopt, {x, b.input(4, 1)}}); },
       "assertion `left == right` failed"},
      {"pointwise of different lengths",
       [](Builder& b, Id x, Id) { b.add(Pointwise{PointwiseOp::add(kBf16), {x, b.input(4, 1)}}); },
       "assertion `left == right` failed"},
      {"where-cmp whose selected pair differs from the compared pair",
       [](Builder& b, Id x, Id) {
         const Id y = b.input(4, 1);
         b.add(WhereCmp{PointwiseOp::sub(kBf16), {x, x, y, y}});
       },
       "assertion `left == right` failed"},
      {"lstm input of the wrong length",
       [](Builder& b, Id x, Id) { b.add(Lstm{.input = x, .weights_ih = iota_matrix(8, 3), .weights_hh = iota_matrix(8, 2)}); },
       "assertion `left == right` failed"},
      {"broadcast of a vector", [](Builder& b, Id x, Id) { b.add(Broadcast{x, 32, kBf16}); },
       "internal compiler error: input to Broadcast must be a scalar"},
      {"input that does not precede its user",
       [](Builder& b, Id x, Id) {
         // Pushes the node straight into the graph, bypassing the builder, with an input index of
         // 9 that no earlier node has; the node itself lands at index 2.
         b.tir.graph.nodes.push_back(LoweredTIR::Node{std::nullopt, Clamp{0.0f, 1.0f, Id{x.generation, 9}, kBf16}});
       },
       "no activation shape inferred"},
  };
  // Each case gets a fresh builder, so one case's bad node cannot affect the next.
  for (const StopCase& c : cases) {
    Builder b;
    const Id x = b.input(8);
    const Id buf = b.add(SeqBuffer{4, {}, std::nullopt, x, kBf16});
    c.add(b, x, buf);
    // The trace labels any failure from expect_stop with the case name.
    SCOPED_TRACE(c.name);
    expect_stop(b, c.message);
  }
}

// Input metadata follows model input index rather than node order: x4 (index 0, F32) comes before
// x10. Output index 0 is {x4,x4} with length 8, and index 1 is the concat with length 4+10 = 14;
// each entry takes its precision from its Input or Output node.
TEST(ActivationDims, MissingMetadataIsBuiltInModelOrder) {
  Builder b;
  const Id x10 = b.input(10, 1, kBf16);
  const Id x4 = b.input(4, 0, kF32);
  const Id c = b.add(Concat{{x4, x10}, kBf16});
  b.output({c}, 1, kF32);
  b.output({x4, x4}, 0, kBf16);
  LoweredTIR copy = b.tir;
  const TIR t = std::move(copy).infer_activation_dims();
  EXPECT_EQ(t.inputs_metadata,
            (std::vector<IOMetadata>{{Shape{4}, std::nullopt, kF32}, {Shape{10}, std::nullopt, kBf16}}));
  EXPECT_EQ(t.outputs_metadata,
            (std::vector<IOMetadata>{{Shape{8}, std::nullopt, kBf16}, {Shape{14}, std::nullopt, kF32}}));

  // Metadata that is present is kept, even where it disagrees.
  const std::vector<IOMetadata> given{{Shape{3, 4}, 0, kBf16}};
  b.tir.inputs_metadata = given;
  b.tir.outputs_metadata = given;
  // The earlier move left `copy` in a moved-from state, so it is refilled from the builder before
  // the second inference.
  copy = b.tir;
  const TIR kept = std::move(copy).infer_activation_dims();
  EXPECT_EQ(kept.inputs_metadata, given);
  EXPECT_EQ(kept.outputs_metadata, given);
  (void)x10;
}

// Inference rebuilds the graph under a new generation; names, metadata, kinds and node order stay
// the same, and every input id is re-stamped with the new generation at its old index.
TEST(ActivationDims, GraphMovesToAFreshGenerationKeepingIndices) {
  Builder b;
  const Id x = b.input(3);
  // The unary Tanh still gets two operand ids, so both input_ids are remapped and checked below.
  const Id p = b.add(Pointwise{PointwiseOp::tanh(), {x, x}}, "act", NodeMeta{std::vector<std::size_t>{1}});
  b.output({p});
  const LoweredTIR before = b.tir;
  LoweredTIR copy = b.tir;
  const TIR t = std::move(copy).infer_activation_dims();
  EXPECT_NE(t.graph.generation, before.graph.generation);
  ASSERT_EQ(t.graph.size(), before.graph.size());
  for (std::size_t i = 0; i < t.graph.size(); ++i) {
    EXPECT_EQ(t.graph.nodes[i].name, before.graph.nodes[i].name);
    EXPECT_EQ(t.graph.nodes[i].meta, before.graph.nodes[i].meta);
    EXPECT_EQ(t.graph.nodes[i].layer.kind_name(), before.graph.nodes[i].layer.kind_name());
    for (std::size_t k = 0; k < t.graph.nodes[i].input_ids().size(); ++k) {
      const Id now = t.graph.nodes[i].input_ids()[k], was = before.graph.nodes[i].input_ids()[k];
      EXPECT_EQ(now, (Id{t.graph.generation, was.index}));
    }
  }
  // Node 0 is the input, node 1 the pointwise layer and node 2 the output node.
  EXPECT_EQ(t.graph.inputs, (std::set<Id>{t.graph.id_at(0)}));
  EXPECT_EQ(t.graph.outputs, (std::set<Id>{t.graph.id_at(2)}));
  // The rebuilt graph's node trace does not start out tracing.
  EXPECT_FALSE(t.graph.node_trace.is_tracing());
}

// Zeros and Constant are always F32, and the weight-carrying and normalising layers always Bf16.
// Pointwise and WhereCmp take the op's precision when the op carries one, and Bf16 when it does
// not (Div, Sigmoid). Every other kind reports its own precision field.
TEST(ActivationDims, PrecisionOfEveryKind) {
  // No graph exists here, so precision must come from the layer alone; this id only fills input
  // slots and is never resolved.
  const Id a{1, 0};
  const std::vector<std::pair<Layer, ActivationPrecision>> cases = {
      {Zeros{1}, kF32},
      {Constant{}, kF32},
      {Linear{}, kBf16},
      {DynamicLinear{}, kBf16},
      {Conv1d{}, kBf16},
      {LayerNorm{}, kBf16},
      {RMSNorm{}, kBf16},
      {WeightedSum{}, kBf16},
      {Lstm{}, kBf16},
      {LstmCell{}, kBf16},
      {Pointwise{PointwiseOp::mul(kF32), {a, a}}, kF32},
      {Pointwise{PointwiseOp::exp2(kF32), {a, a}}, kF32},
      {Pointwise{PointwiseOp::min(kBf16), {a, a}}, kBf16},
      {Pointwise{PointwiseOp::div(), {a, a}}, kBf16},
      {Pointwise{PointwiseOp::sigmoid(), {a, a}}, kBf16},
      {WhereCmp{PointwiseOp::sub(kF32), {a, a, a, a}}, kF32},
      {Input{1, 0, kF32}, kF32},
      {Output{0, {}, kF32}, kF32},
      {Concat{{}, kF32}, kF32},
      {SeqBuffer{1, {}, std::nullopt, a, kF32}, kF32},
      {Clamp{std::nullopt, std::nullopt, a, kF32}, kF32},
      {Slice{a, 0, 1, kF32}, kF32},
      {SeqIndex{a, 0, kF32}, kF32},
      {TimestepInput{0, Array::zeros({1, 1}), kF32}, kF32},
      {TimestepOutput{a, 0, kF32}, kF32},
      {Broadcast{a, 2, kF32}, kF32},
      {Broadcast{a, 2, kBf16}, kBf16},
  };
  for (const auto& [layer, p] : cases) EXPECT_EQ(layer.activation_precision(), p) << layer.display();
}

}  // namespace
}  // namespace quarn2_compiler_core::tir
