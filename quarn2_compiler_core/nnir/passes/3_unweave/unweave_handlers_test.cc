// Per-vector networks the unweave makes for small networks of each layer
// family, with the data dimensions given by hand.
#include <functional>
#include <limits>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"
#include "quarn2_compiler_core/nnir/model/test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;
using normalise_matmul::MxVImpl;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using test_support::kAdd;

// Data dimensions for the nodes Id(0), Id(1), ... in order; absent entries
// (nullopt) leave a node without one.
DataDimsMap dims(const NNIR& net, std::vector<std::optional<std::size_t>> per_node) {
  // Node i of the old network is `net.graph.id_at(i)`, in insertion order, so each list is counted
  // in the order the test adds nodes. For example, {1, nullopt, 1, 1} leaves the second node, a
  // constant matrix, without a data dimension.
  DataDimsMap m;
  for (std::size_t i = 0; i < per_node.size(); ++i)
    if (per_node[i]) m.insert(net.graph.id_at(i), *per_node[i]);
  return m;
}

// Unweaves with the hand-given dimensions and returns the printed result, so whole networks can be
// compared as text.
std::string unweaved(const NNIR& net, std::vector<std::optional<std::size_t>> per_node) {
  return text(net.unweave_internal(dims(net, std::move(per_node))));
}

// Each call appends the next node, which is what the hand-given dimension lists rely on when they
// count nodes.
Id in(NNIR& net, Shape shape) { return net.add_model_input(std::nullopt, std::move(shape), kBf16); }

// The lines of a network text from node `first` on, without the last line
// (the model output).
std::string made_lines(const std::string& all, std::size_t first) {
  // Searching for "Id(N) - " finds only the start of a line, because references inside a layer
  // print as "Id(N)," or "Id(N))". For example, "Id(1) - " does not match inside "Id(11) - ".
  const std::size_t from = all.find(fmt::format("Id({}) - ", first));
  // The text ends in a newline, so searching backwards from the second-to-last character finds the
  // newline that ends the line before the output. `last + 1` is therefore where the output line
  // starts.
  const std::size_t last = all.rfind('\n', all.size() - 2);
  // Gives an empty string when node `first` is missing, or when it is itself the last line. A test
  // expecting nodes then fails on the comparison instead of reading out of range.
  return from == std::string::npos || last < from ? "" : all.substr(from, last + 1 - from);
}

// Fills the array with 0, 1, 2, ... in the order `from_fn` visits indices. The tests read this as
// row-major, so row 1 of counting({2, 3}) is {3, 4, 5}.
Array counting(Shape shape) {
  float v = 0.0f;
  return Array::from_fn(std::move(shape), [&](const nd::Index&) { return v++; });
}

// ---- Inputs, outputs, constants ----

TEST(UnweaveIo, InputsAreCutIntoRunsOfTheirFlatVector) {
  struct Case {
    const char* name;
    Shape shape;
    std::size_t d;
    const char* expected;
  };
  // The data dimension picks the lane. [3, 4] with d = 1 gives three runs of length 4 at offsets
  // 0, 4 and 8 of the flat [12] input.
  const Case cases[] = {
      {"one run per position",
       {3, 4},
       1,
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [12] \n"
       "Id(1) - Slice(slice: Slice { begin: 0, end: 4 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(2) - Slice(slice: Slice { begin: 4, end: 8 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(3) - Slice(slice: Slice { begin: 8, end: 12 }, axis: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(2), Id(3)], activation_precision: "
       "Bf16) - [12] \n"},
      {"data dimension first: runs of its length",
       {3, 2},
       0,
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [6] \n"
       "Id(1) - Slice(slice: Slice { begin: 0, end: 3 }, axis: 0, input: Id(0), activation_precision: Bf16) - [3] \n"
       "Id(2) - Slice(slice: Slice { begin: 3, end: 6 }, axis: 0, input: Id(0), activation_precision: Bf16) - [3] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(2)], activation_precision: Bf16) - "
       "[6] \n"},
      {"a single position is the input itself",
       {8},
       0,
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [8] \n"
       "Id(1) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [8] \n"},
      {"an empty data dimension keeps its positions, each an empty run",
       {2, 0},
       1,
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [0] \n"
       "Id(1) - Slice(slice: Slice { begin: 0, end: 0 }, axis: 0, input: Id(0), activation_precision: Bf16) - [0] \n"
       "Id(2) - Slice(slice: Slice { begin: 0, end: 0 }, axis: 0, input: Id(0), activation_precision: Bf16) - [0] \n"
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(2)], activation_precision: Bf16) - "
       "[0] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    output(net, {in(net, c.shape)});
    // The two dimensions are for the input node and the output node.
    const NNIR out = net.unweave_internal(dims(net, {c.d, c.d}));
    EXPECT_EQ(text(out), c.expected);
    // Only the flat input stays a graph input; the slices cut from it are ordinary nodes.
    EXPECT_EQ(out.graph.inputs, std::set<Id>{out.graph.id_at(0)});
  }
}

// Joining along dimension 0 puts all of a's vectors before b's. Joining along dimension 1 puts
// each position's a and b vectors side by side, so the flat list alternates a0, b0, a1, b1. Both
// give 16 elements.
TEST(UnweaveIo, OutputsJoinTheirInputsIdArraysOnConcatDimThenSetItToZero) {
  struct Case {
    std::size_t concat_dim;
    const char* inputs;
    const char* shape;
  };
  // Two inputs [2, 4] with d = 1: vectors a0, a1 (Id(1), Id(2)) and b0, b1
  // (Id(4), Id(5)).
  const Case cases[] = {
      {0, "[Id(1), Id(2), Id(4), Id(5)]", "[16]"},
      {1, "[Id(1), Id(4), Id(2), Id(5)]", "[16]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.concat_dim);
    NNIR net;
    const Id a = in(net, {2, 4}), b = in(net, {2, 4});
    output(net, {a, b}, c.concat_dim);
    // The dimensions are for a, b and the output.
    const NNIR out = net.unweave_internal(dims(net, {1, 1, 1}));
    // The output is appended last, after every vector it reads.
    const Node& o = out.graph.nodes.back();
    EXPECT_EQ(o.display(), fmt::format("Output(model_output_index: 0, concat_dim: 0, inputs: {}, activation_precision: "
                                       "Bf16) - {} ",
                                       c.inputs, c.shape));
    EXPECT_EQ(out.graph.outputs, std::set<Id>{out.graph.id_at(out.graph.size() - 1)});
  }
}

// Each case's constant has full shape [3, 3] against an input with three positions (d = 1). The
// stored axes decide how many constant vectors are made and which Pointwise copies share them.
TEST(UnweaveIo, ConstantsShareTheVectorsOfTheirCompactedAxes) {
  struct Case {
    const char* name;
    Array data;
    const char* expected;  // the constants made, then the Pointwise reading them
    Array first;           // the data of the first constant vector
  };
  const Case cases[] = {
      {"compacted across positions: one vector shared", counting({1, 3}),
       "Id(4) - Constant(data: [3], expanded to: [3]) - [3] \n"
       "Id(5) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(1), Id(4))) - [3] \n"
       "Id(6) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(4))) - [3] \n"
       "Id(7) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(3), Id(4))) - [3] \n",
       Array::vector({0, 1, 2})},
      {"compacted along d: one single-value vector per position", counting({3, 1}),
       "Id(4) - Constant(val: [0]) - [3] \n"
       "Id(5) - Constant(val: [1]) - [3] \n"
       "Id(6) - Constant(val: [2]) - [3] \n"
       "Id(7) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(1), Id(4))) - [3] \n"
       "Id(8) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(5))) - [3] \n"
       "Id(9) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(3), Id(6))) - [3] \n",
       Array::vector({0})},
      {"fewer axes than the full shape", Array::scalar(2.0f),
       "Id(4) - Constant(val: [2]) - [3] \n"
       "Id(5) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(1), Id(4))) - [3] \n"
       "Id(6) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(4))) - [3] \n"
       "Id(7) - Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(3), Id(4))) - [3] \n",
       Array::vector({2})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id x = in(net, {3, 3});
    const Id k = raw(net, Constant{c.data, {3, 3}}, {3, 3});
    output(net, {add(net, Pointwise{kAdd, {x, k}})});
    // The input and its slices (Id(0) to Id(3)) and the output line left out.
    const NNIR out = net.unweave_internal(dims(net, {1, 1, 1, 1}));
    EXPECT_EQ(made_lines(text(out), 4), c.expected);
    // The first vector holds the first position's lane as stored.
    EXPECT_EQ(std::get<Constant>(out.graph.nodes[4].layer).data, c.first);
    // Whatever was stored, every constant vector is expanded to the lane length 3.
    EXPECT_EQ(std::get<Constant>(out.graph.nodes[4].layer).expanded_dim, Shape{3});
  }
}

// Fresh tags are handed out in the order the states are read: s7's two positions get 0 and 1, s3's
// three get 2 to 4. Each write then reuses the tag of the same position of its state.
TEST(UnweaveIo, TimestepStatesPairTheirVectorsByPositionUnderFreshTags) {
  // States of old tags 7 ([2, 4], d = 1) and 3 ([3, 4], d = 1), in that order.
  NNIR net;
  const Id s7 = raw(net, TimestepInput{7, counting({2, 4}), kBf16}, {2, 4}, "s7");
  const Id s3 = raw(net, TimestepInput{3, counting({3, 4}), kBf16}, {3, 4}, "s3");
  raw(net, TimestepOutput{s3, 3, kBf16}, {3, 4}, "w3");
  raw(net, TimestepOutput{s7, 7, kBf16}, {2, 4}, "w7");
  // Every TimestepInput is listed before every TimestepOutput, even though the writes name the
  // states in the other order.
  EXPECT_EQ(unweaved(net, {1, 1, 1, 1}),
            "Id(0) - (s7) TimestepInput(timestep_tag: 0, initial_state: [4], activation_precision: Bf16) - [4] \n"
            "Id(1) - (s7) TimestepInput(timestep_tag: 1, initial_state: [4], activation_precision: Bf16) - [4] \n"
            "Id(2) - (s3) TimestepInput(timestep_tag: 2, initial_state: [4], activation_precision: Bf16) - [4] \n"
            "Id(3) - (s3) TimestepInput(timestep_tag: 3, initial_state: [4], activation_precision: Bf16) - [4] \n"
            "Id(4) - (s3) TimestepInput(timestep_tag: 4, initial_state: [4], activation_precision: Bf16) - [4] \n"
            "Id(5) - (w3) TimestepOutput(timestep_tag: 2, input: Id(2), activation_precision: Bf16) - [4] \n"
            "Id(6) - (w3) TimestepOutput(timestep_tag: 3, input: Id(3), activation_precision: Bf16) - [4] \n"
            "Id(7) - (w3) TimestepOutput(timestep_tag: 4, input: Id(4), activation_precision: Bf16) - [4] \n"
            "Id(8) - (w7) TimestepOutput(timestep_tag: 0, input: Id(0), activation_precision: Bf16) - [4] \n"
            "Id(9) - (w7) TimestepOutput(timestep_tag: 1, input: Id(1), activation_precision: Bf16) - [4] \n");
  const NNIR out = net.unweave_internal(dims(net, {1, 1, 1, 1}));
  // Node 3 is s3's second position. Row 1 of counting({3, 4}) is {4, 5, 6, 7}, so each position's
  // initial state is its own row.
  EXPECT_EQ(std::get<TimestepInput>(out.graph.nodes[3].layer).initial_state, Array::vector({4, 5, 6, 7}));
}

TEST(UnweaveIo, BrokenEdgesStop) {
  {
    // The write is met before any read of tag 3 has been given fresh tags, so the tag lookup stops
    // the unweave.
    SCOPED_TRACE("a state written before it is read");
    NNIR net;
    const Id x = in(net, {4});
    raw(net, TimestepOutput{x, 3, kBf16}, {4});
    raw(net, TimestepInput{3, counting({4}), kBf16}, {4});
    EXPECT_STOP(unweaved(net, {0, 0, 0}), "no entry found for key");
  }
  {
    // The read state has one position but the write has two. Pairing the second written position
    // indexes past the read's vectors.
    SCOPED_TRACE("more positions written than read");
    NNIR net;
    const Id s = raw(net, TimestepInput{3, counting({1, 4}), kBf16}, {1, 4});
    const Id x = in(net, {2, 4});
    raw(net, TimestepOutput{x, 3, kBf16}, {2, 4});
    (void)s;
    EXPECT_STOP(unweaved(net, {1, 1, 1}), "index out of bounds");
  }
  {
    // The full shape [1, 3] stored in the constant differs from the node's shape [2, 3], and the
    // stop message names the node's shape. Only the constant node is given a dimension.
    SCOPED_TRACE("a constant whose full shape is not its node's");
    NNIR net;
    raw(net, Constant{counting({1, 3}), {1, 3}}, {2, 3});
    EXPECT_STOP(unweaved(net, {1}), "[2, 3]");
  }
}

// ---- Shape layers ----

struct OneLayerCase {
  const char* name;
  Shape input;
  std::size_t d_in;
  // Builds the layer from the Id of the model input.
  std::function<Layer(Id)> layer;  // of the input
  Shape dim;
  std::size_t d;
  // Starts at the first node after the input's vectors and runs to the end, including the output
  // line.
  const char* expected;  // the nodes after the input's, the output's included
};

// The model input cut into its vectors, then the layer and an output.
std::string after_input(const OneLayerCase& c) {
  NNIR net;
  const Id x = in(net, c.input);
  output(net, {raw(net, c.layer(x), c.dim, "y")});
  // Counts the vectors the input is cut into. For [2, 3, 4] with d_in = 2 that is 24 / 4 = 6
  // slices, Id(1) to Id(6), so the layer's nodes start at Id(7). A single position makes no slice,
  // so they start at Id(1).
  const std::size_t positions = nd::size_of(c.input) / c.input.at(c.d_in);
  // The dimensions are for the input, the layer and the output, in that order.
  const std::string all = unweaved(net, {c.d_in, c.d, c.d});
  return all.substr(all.find(fmt::format("Id({}) - ", positions == 1 ? 1 : positions + 1)));
}

void expect_one_layer_cases(std::span<const OneLayerCase> cases) {
  for (const OneLayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(after_input(c), c.expected);
  }
}

TEST(UnweaveShape, WholeLanesAreReusedAndOnlyChangedLanesMakeNodes) {
  const OneLayerCase cases[] = {
      {"Index off the data dimension picks the second vector",
       {3, 4},
       1,
       [](Id x) {
         // Index 1 on the position axis of [3, 4] selects the second vector, Id(2), as it stands.
         // No node is made, so the output is Id(4).
         return Slice{x, SliceIndex{SliceIndex::Index{1}}, 0, kBf16};
       },
       {1, 4},
       1,
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(2)], activation_precision: Bf16) - [4] \n"},
      {"Slice on the data dimension cuts every vector",
       {2, 6},
       1,
       [](Id x) {
         // Slicing axis 1, the data dimension, becomes an axis-0 slice of each vector: one node
         // per position.
         return Slice{x, SliceIndex{SliceIndex::Slice{1, 4}}, 1, kBf16};
       },
       {2, 3},
       1,
       "Id(3) - (y) Slice(slice: Slice { begin: 1, end: 4 }, axis: 0, input: Id(1), activation_precision: Bf16) - "
       "[3] \n"
       "Id(4) - (y) Slice(slice: Slice { begin: 1, end: 4 }, axis: 0, input: Id(2), activation_precision: Bf16) - "
       "[3] \n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3), Id(4)], activation_precision: Bf16) - "
       "[6] \n"},
      {"Transpose relabels positions",
       {2, 3, 4},
       2,
       [](Id x) {
         // The positions of [2, 3] are Id(1) to Id(6) in row-major order. Swapping the two
         // position axes reads them column by column: 1, 4, 2, 5, 3, 6.
         return Transpose{x, 0, 1, kBf16};
       },
       {3, 2, 4},
       2,
       "Id(7) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(4), Id(2), Id(5), Id(3), Id(6)], "
       "activation_precision: Bf16) - [24] \n"},
      {"Squeeze drops unit axes",
       {1, 4, 1},
       1,
       [](Id x) {
         // [1, 4, 1] with d = 1 has one position, so the input itself is the only vector and
         // squeezing makes no node.
         return Squeeze{x, std::nullopt, kBf16};
       },
       {4},
       0,
       "Id(1) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0)], activation_precision: Bf16) - [4] \n"},
      {"Broadcast across positions shares the vector",
       {1, 8},
       1,
       [](Id x) {
         // Only the position axis grows from 1 to 4, so all four positions reuse the one vector
         // Id(0).
         return Broadcast{x, {4, 8}, kBf16};
       },
       {4, 8},
       1,
       "Id(1) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(0), Id(0), Id(0), Id(0)], "
       "activation_precision: Bf16) - [32] \n"},
      {"Broadcast widening the lane makes one node for all positions",
       {1},
       0,
       [](Id x) {
         // The lane itself grows from length 1 to 8. One Broadcast node to [8] is made and shared
         // by all four positions.
         return Broadcast{x, {4, 8}, kBf16};
       },
       {4, 8},
       1,
       "Id(1) - (y) Broadcast(input: Id(0), shape: [8], activation_precision: Bf16) - [8] \n"
       "Id(2) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(1), Id(1), Id(1)], "
       "activation_precision: Bf16) - [32] \n"},
      {"Reshape cuts and joins runs of lanes",
       {2, 6},
       1,
       [](Id x) {
         // The flat elements 0 to 11 of [2, 6] regroup into lanes of 4. Elements 0–3 are
         // Id(1)[0:4]. Elements 4–7 span both inputs, so Id(1)[4:6] and Id(2)[0:2] are joined.
         // Elements 8–11 are Id(2)[2:6].
         return Reshape{x, {3, 4}, kBf16};
       },
       {3, 4},
       1,
       "Id(3) - (y) Slice(slice: Slice { begin: 0, end: 4 }, axis: 0, input: Id(1), activation_precision: Bf16) - "
       "[4] \n"
       "Id(4) - (y) Slice(slice: Slice { begin: 4, end: 6 }, axis: 0, input: Id(1), activation_precision: Bf16) - "
       "[2] \n"
       "Id(5) - (y) Slice(slice: Slice { begin: 0, end: 2 }, axis: 0, input: Id(2), activation_precision: Bf16) - "
       "[2] \n"
       "Id(6) - (y) Concat(dim: 0, inputs: [Id(4), Id(5)], activation_precision: Bf16) - [4] \n"
       "Id(7) - (y) Slice(slice: Slice { begin: 2, end: 6 }, axis: 0, input: Id(2), activation_precision: Bf16) - "
       "[4] \n"
       "Id(8) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3), Id(6), Id(7)], activation_precision: "
       "Bf16) - [12] \n"},
      {"Reshape of whole lanes joins them",
       {2, 6},
       1,
       [](Id x) {
         // Both whole lanes of length 6 are consecutive in the flat order, so one Concat of the
         // two vectors gives the [12] lane.
         return Reshape{x, {12}, kBf16};
       },
       {12},
       0,
       "Id(3) - (y) Concat(dim: 0, inputs: [Id(1), Id(2)], activation_precision: Bf16) - [12] \n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [12] \n"},
      {"Reshape of unit axes keeps the lanes",
       {2, 1, 4},
       2,
       [](Id x) {
         // Removing the unit axis moves the data dimension from 2 to 1 but leaves every lane
         // unchanged, so no node is made.
         return Reshape{x, {2, 4}, kBf16};
       },
       {2, 4},
       1,
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(2)], activation_precision: Bf16) - "
       "[8] \n"},
  };
  expect_one_layer_cases(cases);
}

// With d = 0 the three lanes of [4, 3] are the columns. Output element k is (k / 3, k % 3), so it
// lies in lane k % 3 at index k / 3, and consecutive elements never share a lane.
TEST(UnweaveShape, ReshapeAcrossLanesTakesOneElementAtATime) {
  // [4, 3] with d = 0 read as [12]: consecutive elements lie on different
  // input lanes, so every element is its own Index slice.
  const OneLayerCase c{"", {4, 3}, 0, [](Id x) { return Reshape{x, {12}, kBf16}; }, {12}, 0, ""};
  const std::string made = after_input(c);
  std::size_t slices = 0;
  for (std::size_t at = made.find("Index { ix: "); at != std::string::npos; at = made.find("Index { ix: ", at + 1))
    ++slices;
  // One Index slice per output element: 4 × 3 = 12.
  EXPECT_EQ(slices, 12u);
  // Element 4 of the output is (1, 1): index 1 of the second input lane (Id(2)).
  EXPECT_NE(made.find("Id(8) - (y) Slice(slice: Index { ix: 1 }, axis: 0, input: Id(2)"), std::string::npos) << made;
  // Slices Id(4) to Id(15) hold output elements 0 to 11 in order, and one Concat joins them.
  EXPECT_NE(made.find("Concat(dim: 0, inputs: [Id(4), Id(5), Id(6), Id(7), Id(8), Id(9), Id(10), Id(11), Id(12), "
                      "Id(13), Id(14), Id(15)]"),
            std::string::npos)
      << made;
}

TEST(UnweaveShape, BrokenShapesStop) {
  {
    SCOPED_TRACE("squeeze of the data dimension");
    // Axis 2 has length 1 but is the data dimension, which the squeeze would remove.
    const OneLayerCase c{"", {1, 4, 1}, 2, [](Id x) { return Squeeze{x, std::nullopt, kBf16}; }, {4}, 0, ""};
    EXPECT_STOP(after_input(c), "unexpected squeeze on data dim");
  }
  {
    SCOPED_TRACE("broadcast of a shape that does not broadcast");
    // [3, 8] has no unit position axis to broadcast to 4.
    const OneLayerCase c{"", {3, 8}, 1, [](Id x) { return Broadcast{x, {4, 8}, kBf16}; }, {4, 8}, 1, ""};
    EXPECT_STOP(after_input(c), "internal compiler error: shape [3, 8] cannot be broadcast to shape [4, 8]");
  }
}

// ---- Matrix layers ----

TEST(UnweaveMatrix, MxVWithAConstantMatrixIsOneLinearPerPosition) {
  for (WeightPrecision precision : {WeightPrecision::Bf16, WeightPrecision::E4M3}) {
    NNIR net;
    const Id v = in(net, {2, 4});
    // Stored compacted as [1, 3, 4]: every position gets its own copy.
    const Id m = raw(net, Constant{counting({1, 3, 4}), {2, 3, 4}}, {2, 3, 4});
    output(net, {raw(net, MxV{{m, v}, MxVImpl::Linear, precision}, {2, 3}, "mv")});
    // Gives every old node an empty trace entry, so the test can read which old nodes each new
    // node is traced back to.
    net.graph.node_trace = NNIR::Graph::Trace(ml_graph::node_trace::NodeTrace<trace_points::TracePointIR>());
    for (auto [id, node] : net.graph.iter()) net.graph.node_trace.add_sources(id, {});
    // The matrix constant gets no dimension. It is absorbed into the Linear weights, so the made
    // nodes start right after v's slices at Id(3).
    const NNIR out = net.unweave_internal(dims(net, {1, std::nullopt, 1, 1}));
    EXPECT_EQ(
        made_lines(text(out), 3),
        fmt::format("Id(3) - (mv) Linear(weight: (3, 4), weight_precision: {0}, bias: None, input: Id(1)) - [3] \n"
                    "Id(4) - (mv) Linear(weight: (3, 4), weight_precision: {0}, bias: None, input: Id(2)) - [3] \n",
                    precision::name(precision)));
    const auto& l3 = std::get<Linear>(out.graph.nodes[3].layer);
    const auto& l4 = std::get<Linear>(out.graph.nodes[4].layer);
    EXPECT_EQ(*l3.weight, counting({3, 4}));
    EXPECT_FALSE(l3.weight.shares_buffer_with(l4.weight));
    // The first Linear is traced to the old matrix constant and the old MxV node.
    EXPECT_EQ(out.graph.node_trace.trace()->node_to_sources.at(out.graph.id_at(3)),
              (std::set<Id>{m, net.graph.id_at(2)}));
  }
}

// m is [6, 4] with d = 0, so its four columns are vectors Id(1) to Id(4). Each kept weight scales
// one column, and a column with weight 0.0 or -0.0 is left out. NaN is not zero and stays.
TEST(UnweaveMatrix, MxVWithAConstantVectorKeepsItsNonZeroWeights) {
  struct Case {
    const char* name;
    std::vector<float> v;
    const char* made;
  };
  const Case cases[] = {
      {"signed zeros dropped",
       {0.5f, 0.0f, -0.0f, 2.0f},
       "Id(5) - WeightedSum(inputs: [Id(1), Id(4)], weights : [0.5, 2], bias: None) - [6] \n"},
      {"NaN kept",
       {kNaN, 0.0f, 1.0f, 0.0f},
       "Id(5) - WeightedSum(inputs: [Id(1), Id(3)], weights : [NaN, 1], bias: None) - [6] \n"},
      {"all zero: a zero constant", {0.0f, -0.0f, 0.0f, 0.0f}, "Id(5) - Constant(val: 0) - [6] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    const Id m = in(net, {6, 4});
    const Id v = raw(net, Constant{Array::vector(c.v), {4}}, {4});
    output(net, {raw(net, MxV{{m, v}, MxVImpl::WeightedSum, WeightPrecision::Bf16}, {6})});
    // The constant vector gets no dimension and makes no node, so the result starts at Id(5).
    const NNIR out = net.unweave_internal(dims(net, {0, std::nullopt, 0, 0}));
    EXPECT_EQ(made_lines(text(out), 5), c.made);
    // Only the all-zero case makes a Constant. It is a scalar zero expanded to the output lane
    // [6].
    if (const auto* zero = out.graph.nodes[5].layer.get_if<Constant>()) {
      EXPECT_EQ(zero->data, Array::scalar(0.0f));
      EXPECT_EQ(zero->expanded_dim, Shape{6});
    }
  }
}

TEST(UnweaveMatrix, MxVOfTwoComputedOperandsLoadsRowsOrColumns) {
  struct Case {
    std::size_t d_m;
    const char* made;
  };
  // With d_m = 1 the three rows of m are lanes Id(1) to Id(3), and v is Id(4). With d_m = 0 the
  // four columns are lanes Id(1) to Id(4), and v is Id(5). The layer loads whichever of rows or
  // columns are the lanes.
  const Case cases[] = {
      {1, "Id(5) - DynamicLinear(weight Rows: [Id(1), Id(2), Id(3)], rhs input: Id(4), bias: None) - [3] \n"},
      {0, "Id(6) - DynamicLinear(weight Cols: [Id(1), Id(2), Id(3), Id(4)], rhs input: Id(5), bias: None) - [3] \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d_m);
    NNIR net;
    const Id m = in(net, {3, 4});
    const Id v = in(net, {4});
    output(net, {raw(net, MxV{{m, v}, MxVImpl::DynamicLinear, WeightPrecision::Bf16}, {3})});
    const std::string all = unweaved(net, {c.d_m, 0, 0, 0});
    EXPECT_EQ(made_lines(all, c.d_m == 1 ? 5 : 6), c.made);
  }
}

// Output feature j is the sum over k of x[:, k] · w[j, k] plus b[j]. The three input vectors are
// used as matrix columns, and row j of w becomes a constant right-hand vector: {0, 1, 2} with bias
// 5, then {3, 4, 5} with bias 6.
TEST(UnweaveMatrix, LinearAcrossVectorsMultipliesByWeightRowConstants) {
  // Input [2, 3] with d = 0: three vectors of the three input features.
  NNIR net;
  const Id x = in(net, {2, 3});
  const Array w = counting({2, 3});
  output(net, {raw(net, Linear{SharedArray(w), WeightPrecision::Bf16, Array::vector({5, 6}), x}, {2, 2}, "fc")});
  const NNIR out = net.unweave_internal(dims(net, {0, 0, 0}));
  EXPECT_EQ(made_lines(text(out), 4),
            "Id(4) - (fc) Constant(data: [3], expanded to: [3]) - [3] \n"
            "Id(5) - (fc) DynamicLinear(weight Cols: [Id(1), Id(2), Id(3)], rhs input: Id(4), bias: 5) - [2] \n"
            "Id(6) - (fc) Constant(data: [3], expanded to: [3]) - [3] \n"
            "Id(7) - (fc) DynamicLinear(weight Cols: [Id(1), Id(2), Id(3)], rhs input: Id(6), bias: 6) - [2] \n");
  EXPECT_EQ(std::get<Constant>(out.graph.nodes[6].layer).data, Array::vector({3, 4, 5}));
}

TEST(UnweaveMatrix, ReduceSumAcrossVectorsIsAUnitWeightedSum) {
  // Summing position axis 0 adds the three vectors with unit weights. keepdim only moves the
  // output's data dimension between 1 and 0, not the node made.
  for (const bool keepdim : {false, true}) {
    SCOPED_TRACE(keepdim);
    NNIR net;
    const Id x = in(net, {3, 4});
    const Shape dim = keepdim ? Shape{1, 4} : Shape{4};
    output(net, {raw(net, ReduceSum{x, 0, keepdim}, dim)});
    EXPECT_EQ(made_lines(unweaved(net, {1, keepdim ? 1u : 0u, keepdim ? 1u : 0u}), 4),
              "Id(4) - WeightedSum(inputs: [Id(1), Id(2), Id(3)], weights : [1, 1, 1], bias: None) - [4] \n");
  }
}

TEST(UnweaveMatrix, RefusedFormsStop) {
  struct Case {
    const char* name;
    // Tests here add no output, so the dimension lists cover the two inputs and the nodes `build`
    // adds.
    std::function<void(NNIR&)> build;  // over Id(0) = input [3, 4] and Id(1) = input [4]
    std::vector<std::optional<std::size_t>> dims;
    const char* message;
  };
  const Case cases[] = {
      {"MxV without a realisation",
       [](NNIR& n) {
         raw(n, MxV{{n.graph.id_at(0), n.graph.id_at(1)}, std::nullopt, WeightPrecision::Bf16}, {3});
       },
       {1, 0, 0},
       "resolve mxv_impl first"},
      {"Linear realisation of a computed matrix",
       [](NNIR& n) {
         raw(n, MxV{{n.graph.id_at(0), n.graph.id_at(1)}, MxVImpl::Linear, WeightPrecision::Bf16}, {3});
       },
       {1, 0, 0},
       "Linear MatMul non-constant M input"},
      {"WeightedSum realisation of a computed vector",
       [](NNIR& n) {
         raw(n, MxV{{n.graph.id_at(0), n.graph.id_at(1)}, MxVImpl::WeightedSum, WeightPrecision::Bf16}, {3});
       },
       {1, 0, 0},
       "Dynamic MatMul non-constant V input"},
      {"8-bit weights as activations",
       [](NNIR& n) {
         raw(n, MxV{{n.graph.id_at(0), n.graph.id_at(1)}, MxVImpl::DynamicLinear, WeightPrecision::E4M3}, {3});
       },
       {1, 0, 0},
       "should be rejected by refuse_fp8_weights_as_activations"},
      {"matrix rows longer than the lane",
       [](NNIR& n) {
         // The matrix rows have 3 entries and the output node is [5]; the stop message compares
         // the two. The matrix constant gets no dimension.
         const Id m = raw(n, Constant{counting({3, 4}), {3, 4}}, {3, 4});
         raw(n, MxV{{m, n.graph.id_at(1)}, MxVImpl::Linear, WeightPrecision::Bf16}, {5});
       },
       {1, 0, std::nullopt, 0},
       "left: 3\n right: 5"},
      {"sum of the lane without keeping it",
       [](NNIR& n) {
         // Axis 1 is the data dimension of the [3, 4] input; summing it without keepdim would
         // leave no lane.
         raw(n, ReduceSum{n.graph.id_at(0), 1, false}, {3});
       },
       {1, 0, 0},
       "should be rejected by data dimension inference pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    in(net, {3, 4});
    in(net, {4});
    c.build(net);
    EXPECT_STOP(unweaved(net, c.dims), c.message);
  }
}

// ---- Element-wise layers and Concat ----

TEST(UnweaveElementwise, CopiesArePointedAtEachPositionsVectors) {
  const OneLayerCase cases[] = {
      {"the same input in both slots",
       {2, 4},
       1,
       [](Id x) {
         // The repeated input fills both slots of each copy with the same position's vector.
         return Pointwise{kAdd, {x, x}};
       },
       {2, 4},
       1,
       "Id(3) - (y) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(1), Id(1))) - [4] \n"
       "Id(4) - (y) Pointwise(op: Add { activation_precision: Bf16 }, inputs: (Id(2), Id(2))) - [4] \n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3), Id(4)], activation_precision: Bf16) - "
       "[8] \n"},
      {"a clamp per vector",
       {2, 4},
       1,
       [](Id x) {
         return Clamp{0.0f, std::nullopt, x, kBf16};
       },
       {2, 4},
       1,
       "Id(3) - (y) Clamp(min: 0, max: None, input: Id(1), activation_precision: Bf16) - [4] \n"
       "Id(4) - (y) Clamp(min: 0, max: None, input: Id(2), activation_precision: Bf16) - [4] \n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3), Id(4)], activation_precision: Bf16) - "
       "[8] \n"},
      {"concat along the data dimension joins lanes",
       {2, 4},
       1,
       [](Id x) {
         // Along the data dimension each position gets its own Concat over axis 0, the lane axis
         // of the vectors.
         return Concat{{x, x}, 1, kBf16};
       },
       {2, 8},
       1,
       "Id(3) - (y) Concat(dim: 0, inputs: [Id(1), Id(1)], activation_precision: Bf16) - [8] \n"
       "Id(4) - (y) Concat(dim: 0, inputs: [Id(2), Id(2)], activation_precision: Bf16) - [8] \n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3), Id(4)], activation_precision: Bf16) - "
       "[16] \n"},
      {"concat across positions joins Id arrays",
       {2, 4},
       1,
       [](Id x) {
         // Along a position axis no node is made: the Id arrays are joined, so the output lists
         // x's vectors twice.
         return Concat{{x, x}, 0, kBf16};
       },
       {4, 4},
       1,
       "Id(3) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(1), Id(2), Id(1), Id(2)], "
       "activation_precision: Bf16) - [16] \n"},
  };
  expect_one_layer_cases(cases);
}

TEST(UnweaveElementwise, WhereCmpKeepsItsSlotOrderAndShapesMustMatch) {
  NNIR net;
  const Id a = in(net, {4}), b = in(net, {4});
  // Both inputs are [4] with one position, so the vectors are a = Id(0) and b = Id(1) themselves.
  // The four slots {b, a, a, b} keep their order in the single copy.
  output(net, {raw(net, WhereCmp{tir::PointwiseOp::sub(kBf16), {b, a, a, b}}, {4})});
  EXPECT_EQ(made_lines(unweaved(net, {0, 0, 0, 0}), 2),
            "Id(2) - WhereCmp(op: Sub { activation_precision: Bf16 }, cmp: (Id(1), Id(0)), select: (Id(0), Id(1))) - "
            "[4] \n");

  NNIR mismatch;
  // x's Id array has shape [4, 1] and y's has [1, 1]. The shape check that gathering makes stops
  // on the mismatch, and the stop message includes [1, 1].
  const Id x = in(mismatch, {4, 3}), y = in(mismatch, {1, 3});
  raw(mismatch, Pointwise{kAdd, {x, y}}, {4, 3});
  EXPECT_STOP(unweaved(mismatch, {1, 1, 1}), "[1, 1]");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
