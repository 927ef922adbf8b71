/*
 * Exercises the GIR model by building small graphs by hand and checking what they report. The
 * checks cover layer and feature display text, which inputs count as data inputs, the input slices
 * a node reads, and whether a node may take a clamp. They also cover the id maps a Gir derives and
 * the renumbering rewriter behind prune. messy_gir builds one graph with duplicate weights, unused
 * entries, state and a dead node. Both rewriter tests build their own copy of it, so no state
 * passes between tests.
 */
#include "quarn2_compiler_core/gir/model/gir.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/rewriter.h"

namespace quarn2_compiler_core::gir {
namespace {

using F = ActivationOutputFeatures;
using precision::WeightPrecision;

// Appends a node and returns its id. Features default to half(8) and the core to unallocated, so
// only tests that care about placement pass them.
Id add(Gir& g, Layer layer, OutputFeatures f = F::half(8), GirCore core = GirCore::unallocated()) {
  return g.graph.add_node(Node{std::move(layer), {}, std::move(f), core, {}});
}
GirActivationId act(std::uint64_t n) { return GirActivationId{n}; }
// Adds a 4x4 matrix filled with v, in Bf16, to the Gir's weight store and wraps the id it returns.
GirWeightInfo weight(Gir& g, float v) {
  return {g.weights.find_or_add_weight(
      weights::Weights::from_array(nd::Array<float>::full({4, 4}, v), 4, WeightPrecision::Bf16))};
}

TEST(GirLayer, DisplayTexts) {
  const Id a{1, 4}, b{1, 7};
  const struct {
    Layer layer;
    std::string text;
  } cases[] = {
      {layers::MxV{mxv::MxVMode::standard_buffer_only(a), {GirWeightId{3}}, {}, act(0)}, "MxV W3"},
      {layers::MxV{mxv::MxVMode::block_diagonal(a), {GirWeightId{1}}, {}, act(0)}, "DiagMxV W1"},
      {layers::MxV{mxv::MxVMode::repeat_weight_over_diagonal(a), {GirWeightId{2}}, {}, act(0)}, "WSum W2"},
      {layers::MxV{mxv::MxVMode::repeat_weight_over_row(a), {GirWeightId{0}}, {}, act(0)}, "RepRowMxV W0"},
      {layers::Pointwise{{a, a}, PointwiseOp::Paf(2), act(0)}, "PW Paf(2)"},
      {layers::Pointwise{{a, b}, PointwiseOp::Add, act(0)}, "PW Add"},
      {layers::Pointwise{{a, a}, PointwiseOp::Exp2(hw::instr::PointwiseExp2Mode::High), act(0)}, "PW Exp2(High)"},
      {layers::Slice{a, SliceOrBroadcast::slice(0, 64), act(0)}, "Slice 0..64"},
      {layers::Slice{a, SliceOrBroadcast::broadcast_to_block(3), act(0)}, "Broadcast 3"},
      {layers::PreviousTimestep{1, GirStatefulTensorTag{0}}, "PrevTS (1) [T0]"},
      {layers::TimestepSink{a, GirStatefulTensorTag{5}, {}}, "TimestepSink [T5]"},
      {layers::BlockAlignedConcat{{a, b}}, "BlockConcat [4, 7]"},
      {layers::BlockAlignedSlice{a, {1, 3}}, "BlockSlice 1..3"},
      {layers::Sum{{a, b}, act(0), {}, {}}, "Sum"},
      {layers::HalfToSingle{a, act(0)}, "HalfToSingle"},
      {layers::Zeros{4}, "Zeros"},
  };
  // Every case renders as a short tag plus the value it was built with: the weight id for MxV
  // variants, the op for Pointwise, the range for slices and the stateful tag for state layers.
  for (const auto& c : cases) EXPECT_EQ(c.layer.display(), c.text);
  EXPECT_EQ(OutputFeatures(F::half(128)).display(), "a128h");
  EXPECT_EQ(OutputFeatures(F::single(64)).display(), "a64s");
  EXPECT_EQ(OutputFeatures(WeightOutputFeatures{{16, 32}}).display(), "w16x32");
  EXPECT_EQ(GirCore::compute(3).debug(), "Compute { core_id: 3 }");
  EXPECT_EQ(GirActivationId{2}.debug(), "GirActivationId(2)");
  EXPECT_EQ(name(LayerDiscriminants::SingleToHalf), "SingleToHalf");
  EXPECT_EQ(Layer(layers::Output{0, {a}}).layer_type_name(), "Output");
}

TEST(GirLayer, InputsAndDataInputs) {
  const Id a{1, 0}, b{1, 1}, c{1, 2};
  Layer noop = layers::Noop{{a, b, c}, act(0)};
  EXPECT_EQ(std::vector<Id>(noop.input_ids().begin(), noop.input_ids().end()), (std::vector<Id>{a, b, c}));
  // Only the first Noop input is a data input; the others appear in input_ids but not in
  // data_input_ids.
  EXPECT_EQ(std::vector<Id>(noop.data_input_ids().begin(), noop.data_input_ids().end()), (std::vector<Id>{a}));
  Node node{noop, {}, F::half(4), {}, {}};
  // The one slice entry is nullopt, so no range is set on the Noop's data input.
  EXPECT_EQ(node.data_input_slices(4).size(), 1u);
  EXPECT_FALSE(node.data_input_slices(4)[0].has_value());
  EXPECT_STOP(Layer(layers::Noop{{}, act(0)}).data_input_ids(), "Noop should have at least one input");

  // With a dynamic weight the MxV has two data inputs: the activation a and the weight source b.
  Layer dyn = layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(a, b), {}, {}, act(0)};
  EXPECT_EQ(std::vector<Id>(dyn.data_input_ids().begin(), dyn.data_input_ids().end()), (std::vector<Id>{a, b}));
  EXPECT_EQ(Layer(layers::MxV{mxv::MxVMode::block_diagonal(c), {}, {}, act(0)}).input_ids().size(), 1u);
  EXPECT_EQ(Layer(layers::Cmp{{a, b, c, a}, PointwiseOp::Max, act(0)}).input_ids().size(), 4u);
  EXPECT_TRUE(Layer(layers::Input{SliceOrBroadcast::slice(0, 4), 0, act(0)}).input_ids().empty());
  EXPECT_TRUE(Layer(layers::PreviousTimestep{1, {}}).input_ids().empty());

  // Renumbering in place goes through the same storage.
  Layer sum = layers::Sum{{a, b}, act(0), {}, {}};
  // input_ids_mut yields references into the layer's own storage, so adding 10 moves input b from
  // index 1 to 11.
  for (Id& id : sum.input_ids_mut()) id.index += 10;
  EXPECT_EQ(sum.get_if<layers::Sum>()->inputs[1].index, 11u);

  EXPECT_TRUE(Layer(layers::Pointwise{{a, a}, PointwiseOp::Add, act(0)}).weight_infos().empty());
  Layer mxv = layers::MxV{mxv::MxVMode::standard_buffer_only(a), {GirWeightId{5}}, {}, act(0)};
  ASSERT_EQ(mxv.weight_infos().size(), 1u);
  // The pointer refers to the MxV's own weights field.
  EXPECT_EQ(mxv.weight_infos()[0], &mxv.get_if<layers::MxV>()->weights);
  EXPECT_FALSE(Layer(layers::RepeatBlock{a}).activation().has_value());
  EXPECT_EQ(Layer(layers::SingleToHalf{a, act(9)}).activation(), act(9));
}

TEST(GirNode, DataInputSlices) {
  const Id a{1, 0}, b{1, 1};
  Node slice{layers::BlockAlignedSlice{a, {1, 3}}, {}, F::half(64), {}, {}};
  // Blocks 1..3 with a block size of 32 give 32..96 for half values. For single values both ends
  // halve, to 16..48.
  EXPECT_EQ(slice.data_input_slices(32)[0], SliceOrBroadcast::slice(32, 96));
  slice.output_features = F::single(32);
  EXPECT_EQ(slice.data_input_slices(32)[0], SliceOrBroadcast::slice(16, 48));
  slice.output_features = WeightOutputFeatures{{4, 4}};
  // A weight-shaped output has no activation range, so the computation stops.
  EXPECT_STOP(slice.data_input_slices(32), "BlockAlignedSlice should output an activation");

  // A Concat returns its stored per-input ranges unchanged, one for each input.
  Node concat{layers::Concat{{a, b}, act(0), {{0, 3}, {2, 5}}}, {}, F::half(6), {}, {}};
  EXPECT_EQ(concat.data_input_slices(4),
            (std::vector<std::optional<SliceOrBroadcast>>{SliceOrBroadcast::slice(0, 3), SliceOrBroadcast::slice(2, 5)}));
  // One range for two inputs is refused.
  Node bad{layers::Concat{{a, b}, act(0), {{0, 3}}}, {}, F::half(6), {}, {}};
  EXPECT_STOP(bad.data_input_slices(4), "");
  Node bc{layers::Slice{a, SliceOrBroadcast::broadcast_to_block(2), act(0)}, {}, F::half(4), {}, {}};
  // A broadcast passes through as the slice of its single input.
  EXPECT_EQ(bc.data_input_slices(4)[0], SliceOrBroadcast::broadcast_to_block(2));
}

TEST(Gir, ClampCapabilityAndMaps) {
  Gir g;
  const Id in = add(g, layers::Input{SliceOrBroadcast::slice(0, 8), 0, act(0)}, F::half(8), GirCore::input());
  const Id m1 = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(in), weight(g, 1), {}, act(1)});
  const Id m2 = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(in), weight(g, 2), {}, act(2)});
  const Id sum = add(g, layers::Sum{{m1}, act(3), {}, {}});
  const Id pw = add(g, layers::Pointwise{{m2, m2}, PointwiseOp::Recip, act(4)});
  const Id lstm = add(g, layers::Sum{{pw}, act(5), {}, LstmPostOp{GirCellStateId{0}, false}});
  const Id lone = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(in), weight(g, 1), {}, act(6)});
  const Id sink = add(g, layers::TimestepSink{sum, GirStatefulTensorTag{2}, {ActivationInitialValues::zeros(8)}});
  const auto users = g.graph.users_map();
  EXPECT_FALSE(g.can_do_clamp(m1, users));  // feeds a Sum
  EXPECT_TRUE(g.can_do_clamp(m2, users));   // feeds a Pointwise
  EXPECT_TRUE(g.can_do_clamp(lone, users)); // no users
  // A plain Sum whose only user is a TimestepSink may clamp. A Sum with an LSTM post-op may not,
  // and neither may the Input or the sink.
  EXPECT_TRUE(g.can_do_clamp(sum, users));
  EXPECT_FALSE(g.can_do_clamp(lstm, users));
  EXPECT_FALSE(g.can_do_clamp(in, users));
  EXPECT_FALSE(g.can_do_clamp(sink, users));
  // An id from another generation is refused.
  EXPECT_STOP(g.can_do_clamp(Id{g.graph.generation + 1000, 0}, users), "Graph and Id generations need to match");

  const auto acts = g.activation_id_map();
  // Seven nodes carry activation ids: the Input, three MxVs, two Sums and the Pointwise. The sink
  // carries none.
  EXPECT_EQ(acts.len(), 7u);
  EXPECT_EQ(*acts.get(act(4)), pw);
  const auto inits = g.stateful_tensor_tag_to_initial_values_map();
  EXPECT_EQ(inits.len(), 1u);
  // len counts the one tag that is set, while entries() reports three for a map whose only key is
  // tag 2. The stored value is the sink's list of one initial value.
  EXPECT_EQ(inits.entries().size(), 3u);
  EXPECT_EQ((*inits.get(GirStatefulTensorTag{2}))->size(), 1u);
  // A default Gir yields empty maps rather than stopping.
  EXPECT_TRUE(Gir().activation_id_map().empty());
  EXPECT_TRUE(Gir().stateful_tensor_tag_to_initial_values_map().empty());
}

TEST(Gir, BiasOfANode) {
  Gir g;
  const Id in = add(g, layers::Input{SliceOrBroadcast::slice(0, 4), 0, act(0)});
  const GirBiasId b = g.biases.find_or_add_bias(weights::Bias::split_and_pad(nd::Array<float>::vector({1, 2}), 4));
  const Id m = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(in), weight(g, 1), b, act(1)});
  const Id s = add(g, layers::Sum{{m}, act(2), {}, {}});
  // bias() looks up the MxV's bias id in the bias store; the Sum and the Input have no bias, so
  // both give nullopt.
  EXPECT_EQ(g.bias(m), g.biases.at(b));
  EXPECT_FALSE(g.bias(s).has_value());
  EXPECT_FALSE(g.bias(in).has_value());
}

TEST(GirInitialValues, FromArray) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // All-zero values, counting -0.0 and the empty array, become the zeros form of the same length.
  // Anything else, a NaN included, keeps every value as Constant.
  EXPECT_EQ(ActivationInitialValues::from_array(nd::Array<float>::vector({0, 0, 0})), ActivationInitialValues::zeros(3));
  EXPECT_EQ(ActivationInitialValues::from_array(nd::Array<float>::vector({-0.0f, 0})), ActivationInitialValues::zeros(2));
  EXPECT_EQ(ActivationInitialValues::from_array(nd::Array<float>::vector({})), ActivationInitialValues::zeros(0));
  const auto c = ActivationInitialValues::from_array(nd::Array<float>::vector({0, nan}));
  EXPECT_EQ(c.kind, ActivationInitialValues::Kind::Constant);
  EXPECT_EQ(c.values.size(), 2u);
  EXPECT_STOP(InitialValues(WeightInitialValues{}).unwrap_activation(),
              "called unwrap_activation on something that isn't an activation");
}

TEST(GirBuilder, HandsOutIdsOnFirstRequest) {
  GirBuilder b;
  // Source numbers get dense ids in the order they are first asked for: 7 gets 0 and 3 gets 1.
  // Asking for 7 again reuses 0 without moving the counter.
  EXPECT_EQ(b.find_or_add_cell_state(7), GirCellStateId{0});
  EXPECT_EQ(b.find_or_add_cell_state(3), GirCellStateId{1});
  EXPECT_EQ(b.find_or_add_cell_state(7), GirCellStateId{0});
  EXPECT_EQ(b.next_cell_state_id, 2u);
  EXPECT_EQ(b.find_or_add_stateful_tensor_tag(9), GirStatefulTensorTag{0});
  EXPECT_EQ(b.find_or_add_stateful_tensor_tag(9), GirStatefulTensorTag{0});
  EXPECT_EQ(b.next_stateful_tensor_tag, 1u);
}

// A GIR with duplicate constants, an unused entry, state and a dead chain.
Gir messy_gir() {
  Gir g;
  // Two activation functions give prune a table it must carry over unchanged.
  g.activation_funcs.find_or_add(activation_functions::ActivationFunction::tanh(), 4);
  g.activation_funcs.find_or_add(activation_functions::ActivationFunction::silu(), 4);
  // A matrix of nines that no node reads; prune drops it.
  const GirWeightInfo unused = weight(g, 9);
  (void)unused;
  const GirWeightInfo w1 = weight(g, 1);
  // An equal matrix stored under a second id, as a pass might leave it.
  g.weights.id_to_weights.emplace(GirWeightId{7}, g.weights.at(w1.id));
  const GirWeightInfo w1_again{GirWeightId{7}};
  // Two dynamic slots of the same shape under ids 8 and 9; unlike the equal static matrices, they
  // stay separate after prune.
  auto dyn = weights::WeightSlot::dynamic_weights({4, 4, 4, DynamicWeightOrder::RowWise});
  g.weights.id_to_weights.emplace(GirWeightId{8}, dyn);
  g.weights.id_to_weights.emplace(GirWeightId{9}, dyn);
  // Initial values for cell states 4 and 6. Only 6 is used by a live node, so after prune only 6
  // remains, renumbered to 0.
  g.cell_state_initialisations.insert(GirCellStateId{4}, nd::Array<float>::vector({1, 2}));
  g.cell_state_initialisations.insert(GirCellStateId{6}, nd::Array<float>::vector({3, 4}));

  // Reads tag 5, which the TimestepSink below stores from sum; prune renumbers that tag to 0.
  const Id prev = add(g, layers::PreviousTimestep{1, GirStatefulTensorTag{5}}, F::half(4), GirCore::unneeded());
  const Id in = add(g, layers::Input{SliceOrBroadcast::slice(0, 4), 0, act(10)}, F::half(4), GirCore::input());
  // Never registered with set_input and read by no node.
  const Id lone_in = add(g, layers::Input{SliceOrBroadcast::slice(0, 4), 1, act(11)}, F::half(4), GirCore::input());
  (void)lone_in;
  const Id m1 = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(in), w1, {}, act(12)});
  const Id m2 = add(g, layers::MxV{mxv::MxVMode::standard_buffer_only(prev), w1_again, {}, act(13)});
  const Id ww1 = add(g, layers::WeightWrite{{in}, {GirWeightId{8}}, DynamicWeightOrder::RowWise},
                     WeightOutputFeatures{{4, 4}}, GirCore::unneeded());
  const Id ww2 = add(g, layers::WeightWrite{{in}, {GirWeightId{9}}, DynamicWeightOrder::RowWise},
                     WeightOutputFeatures{{4, 4}}, GirCore::unneeded());
  // Each dynamic MxV reads its own WeightWrite as its second data input.
  const Id d1 = add(g, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(in, ww1), {GirWeightId{8}}, {}, act(14)});
  const Id d2 = add(g, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(in, ww2), {GirWeightId{9}}, {}, act(15)});
  const Id sum = add(g, layers::Sum{{m1, m2, d1, d2}, act(16), {}, LstmPostOp{GirCellStateId{6}, false}});
  // Dead: nothing kept reads it.
  const Id dead = add(g, layers::Sum{{m1}, act(17), {}, LstmPostOp{GirCellStateId{4}, true}});
  (void)dead;
  add(g, layers::TimestepSink{sum, GirStatefulTensorTag{5}, {ActivationInitialValues::zeros(4)}}, F::half(4),
      GirCore::unneeded());
  const Id out = add(g, layers::Output{0, {sum}}, F::half(4), GirCore::unneeded());
  // Only in is registered as a graph input and only out as a graph output; after prune each set
  // must still hold one entry.
  g.graph.set_input(in);
  g.graph.insert_output(out);
  return g;
}

TEST(GirRewriter, RenumbersAndDeduplicates) {
  Gir g = messy_gir();
  const std::uint32_t old_generation = g.graph.generation;
  const auto old_funcs = g.activation_funcs;
  // prune moves the Gir to a new generation, so ids taken before it no longer match the graph.
  g.prune();
  EXPECT_NE(g.graph.generation, old_generation);
  EXPECT_EQ(g.activation_funcs, old_funcs);
  // The dead Sum is gone, the unused Input stays.
  ASSERT_EQ(g.graph.size(), 12u);
  std::vector<std::string> texts;
  for (const Node& n : g.graph.nodes) texts.push_back(n.display());
  // Surviving nodes keep their order. Both static MxVs now show W0, and the dynamic slots 8 and 9
  // became 1 and 2.
  EXPECT_EQ(texts, (std::vector<std::string>{"PrevTS (1) [T0]", "Input", "Input", "MxV W0", "MxV W0", "WeightWrite",
                                             "WeightWrite", "MxV W1", "MxV W2", "Sum", "TimestepSink [T0]",
                                             "Output"}));
  // Activation ids are dense in mapping order.
  std::vector<std::uint64_t> acts;
  for (const Node& n : g.graph.nodes)
    if (auto a = n.layer.activation()) acts.push_back(a->value);
  // Source ids 10..16 on in, lone_in, m1, m2, d1, d2 and sum map to 0..6, and the removed Sum's 17
  // leaves no gap.
  EXPECT_EQ(acts, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
  // Equal static matrices merged; the unused one dropped; two dynamic slots kept.
  EXPECT_EQ(g.weights.id_to_weights.size(), 3u);
  EXPECT_NE(g.weights.at(GirWeightId{1}).as_dynamic(), nullptr);
  EXPECT_NE(g.weights.at(GirWeightId{2}).as_dynamic(), nullptr);
  // Only the live cell state survives, with its initial values, as id 0.
  EXPECT_EQ(g.cell_state_initialisations.len(), 1u);
  EXPECT_EQ(nd::Array<float>(*g.cell_state_initialisations.get(GirCellStateId{0})).into_vec(), (std::vector<float>{3, 4}));
  EXPECT_EQ(g.graph.inputs.size(), 1u);
  EXPECT_EQ(g.graph.outputs.size(), 1u);
  EXPECT_EQ(g.graph[*g.graph.outputs.begin()].layer.kind(), LayerDiscriminants::Output);
}

TEST(GirRewriter, TranslatesEachIdOnce) {
  Gir old = messy_gir();
  rewriter::GirRewriter rw(old);
  // Tags get new ids in the order they are first asked for, even tag 3, which no node uses, and a
  // repeat returns the same id.
  EXPECT_EQ(rw.map(GirStatefulTensorTag{5}), GirStatefulTensorTag{0});
  EXPECT_EQ(rw.map(GirStatefulTensorTag{3}), GirStatefulTensorTag{1});
  EXPECT_EQ(rw.map(GirStatefulTensorTag{5}), GirStatefulTensorTag{0});
  EXPECT_EQ(rw.map(GirCellStateId{9}), GirCellStateId{0});  // no initial values: not an error
  // Weights 7 and 1 hold equal matrices, so both map to the single new id 0.
  EXPECT_EQ(rw.map(GirWeightId{7}), GirWeightId{0});
  EXPECT_EQ(rw.map(GirWeightId{1}), GirWeightId{0});
  // Ids missing from the old stores stop the rewriter, and this graph has no biases at all.
  EXPECT_STOP(rw.map(GirWeightId{42}), "no entry found for key");
  EXPECT_STOP(rw.map(GirBiasId{0}), "no entry found for key");
  // Static matrices are shared with the old store, not copied.
  EXPECT_EQ(rw.weights.at(GirWeightId{0}).as_static()->padded.get(),
            old.weights.at(GirWeightId{1}).as_static()->padded.get());
  // finish builds the Gir around the graph it is given. Cell state 9 was mapped but had no initial
  // values, so none are carried over.
  Gir fresh = std::move(rw).finish(GirGraph());
  EXPECT_EQ(fresh.cell_state_initialisations.len(), 0u);
  EXPECT_EQ(fresh.activation_funcs, old.activation_funcs);
}

TEST(GirRewriter, AllocatedGraphsAreRefused) {
  Gir g;
  add(g, layers::Zeros{4}, F::single(4), GirCore::compute(1));
  // A single node placed on a compute core marks the Gir as allocated.
  EXPECT_STOP(rewriter::check_not_allocated(g), "Transformation should not be run after allocation");
  Gir empty;
  // A graph with no nodes passes the check, and pruning leaves it empty.
  rewriter::check_not_allocated(empty);
  empty.prune();
  EXPECT_TRUE(empty.graph.empty());
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
