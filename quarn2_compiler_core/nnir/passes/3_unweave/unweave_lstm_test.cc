// The unweave of streaming LSTMs, LSTM cells and unrolled sequence LSTMs.
#include <random>
#include <regex>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/nnir_eval_test_support.h"
#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace unweave_test_support;
using namespace layers;
using eval_test_support::random_array;
using eval_test_support::random_lstm;

// Hidden size 2 over 2 features.
template <class L>
L with_weights(L l) {
  // A fixed seed keeps the weights identical on every run; the 8 rows are four gate blocks of
  // hidden size 2.
  std::mt19937 rng(4);
  l.weights_ih = random_array(rng, {8, 2});
  l.weights_hh = random_array(rng, {8, 2});
  return l;
}

// The network text with every id in its display form (LstmCell writes its
// inputs with their generation).
std::string plain(const std::string& text) {
  // For example Id(12v3) becomes Id(12), so expected lines can name ids without their generation.
  return std::regex_replace(text, std::regex(R"(Id\((\d+)v\d+\))"), "Id($1)");
}

// Matches the weight fields printed for every layer built by with_weights.
const char* const kWeights =
    "weights_ih: (8, 2), weights_hh: (8, 2), weight_precision: Bf16, bias_ih: None, bias_hh: None";

// Each expected LSTM node prints a length of 2, the hidden size.
std::string cell(std::size_t id, std::size_t x, std::size_t h, std::size_t tag, bool reset) {
  return fmt::format(
      "Id({}) - LstmCell({}, inputs: [Id({}), Id({})], cell_state_tag: C({}), reset_cell_state: {}) - [2] \n", id,
      kWeights, x, h, tag, reset);
}
std::string streaming(std::size_t id, std::size_t x, std::size_t tag) {
  return fmt::format("Id({}) - StreamingLstm({}, input: Id({}), cell_state_tag: C({})) - [2] \n", id, kWeights, x, tag);
}
std::string input(std::size_t id, std::size_t index, std::size_t len) {
  return fmt::format("Id({}) - Input(model_input_index: {}, activation_precision: Bf16) - [{}] \n", id, index, len);
}
// Builds count consecutive slices of input of, with ids from first on, each of length 2: slices(1,
// 0, 2) is Id(1) over [0,2) and Id(2) over [2,4) of Id(0).
std::string slices(std::size_t first, std::size_t of, std::size_t count) {
  std::string out;
  for (std::size_t k = 0; k < count; ++k)
    out += fmt::format(
        "Id({}) - Slice(slice: Slice {{ begin: {}, end: {} }}, axis: 0, input: Id({}), activation_precision: Bf16) - "
        "[2] \n",
        first + k, 2 * k, 2 * k + 2, of);
  return out;
}
// The output length is two values per gathered vector.
std::string output(std::size_t id, std::size_t index, std::vector<std::size_t> inputs) {
  std::string ids;
  for (std::size_t i : inputs) ids += fmt::format("{}Id({})", ids.empty() ? "" : ", ", i);
  return fmt::format(
      "Id({}) - Output(model_output_index: {}, concat_dim: 0, inputs: [{}], activation_precision: Bf16) - [{}] \n", id,
      index, ids, 2 * inputs.size());
}

// The two-position input gets tags C(0) and C(1) and rows {1,2} and {3,4} of the batch-axis hidden
// state; the one-position second LSTM, unweaved after the first output, takes C(2) and keeps its
// one-axis cell state.
TEST(UnweaveLstm, StreamingLstmsTakeOneTagPerVectorAndTheirPositionsInitialState) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 2}, kBf16);
  const Id y = net.add_model_input(std::nullopt, {2}, kBf16);
  const Array h0({2, 2}, {1, 2, 3, 4});
  StreamingLstm first = with_weights(StreamingLstm{});
  first.input = x;
  first.hidden_state_init = h0;
  StreamingLstm second = with_weights(StreamingLstm{});
  second.input = y;
  second.cell_state_init = Array::vector({5, 6});
  rewrite_test_support::output(net, {add(net, first)});
  rewrite_test_support::output(net, {add(net, second)});
  // Data dimensions are given per old node index, in the order the nodes were added.
  const NNIR out = net.unweave_internal(dims_by_index(net, {1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(plain(text(out)), input(0, 0, 4) + slices(1, 0, 2) + input(3, 1, 2) + streaming(4, 1, 0) +
                                  streaming(5, 2, 1) + output(6, 0, {4, 5}) + streaming(7, 3, 2) + output(8, 1, {7}));
  const auto& a = std::get<StreamingLstm>(out.graph.nodes[4].layer);
  const auto& b = std::get<StreamingLstm>(out.graph.nodes[5].layer);
  const auto& c = std::get<StreamingLstm>(out.graph.nodes[7].layer);
  EXPECT_EQ(a.hidden_state_init, Array::vector({1, 2}));
  EXPECT_EQ(b.hidden_state_init, Array::vector({3, 4}));
  EXPECT_EQ(a.cell_state_init, std::nullopt);
  EXPECT_EQ(c.hidden_state_init, std::nullopt);
  EXPECT_EQ(c.cell_state_init, Array::vector({5, 6}));
  // Each unweaved cell must reuse the weight buffer of the original layer rather than hold a copy.
  EXPECT_TRUE(a.weights_ih.shares_buffer_with(first.weights_ih));
}

// The original tag 7 is not kept: each position's cell takes a fresh tag from the counter, while
// reset_cell_state passes through unchanged.
TEST(UnweaveLstm, CellsTakeFreshTagsAndTheirPositionsVectors) {
  NNIR net;
  const Id x = net.add_model_input(std::nullopt, {2, 2}, kBf16);
  const Id h = net.add_model_input(std::nullopt, {2, 2}, kBf16);
  LstmCell l = with_weights(LstmCell{});
  l.inputs = {x, h};
  l.cell_state_tag = CellStateTag{7};
  l.reset_cell_state = true;
  rewrite_test_support::output(net, {add(net, l)});
  EXPECT_EQ(plain(unweaved_text(net, {1, 1, 1, 0})), input(0, 0, 4) + slices(1, 0, 2) + input(3, 1, 4) +
                                                         slices(4, 3, 2) + cell(6, 1, 4, 0, true) +
                                                         cell(7, 2, 5, 1, true) + output(8, 0, {6, 7}));
}

TEST(UnweaveLstm, SequenceLstmsUnrollFromAZeroStateAndSkipATagAfterwards) {
  struct Case {
    const char* name;
    NNIR net;
    std::vector<std::optional<std::size_t>> dims;
    std::string expected;
  };
  // A sequence LSTM followed by a one-position streaming LSTM, whose tag shows how many tags the
  // sequence used up.
  auto sequence_net = [](Shape shape, bool batch_first) {
    NNIR net;
    const Id x = net.add_model_input(std::nullopt, shape, kBf16);
    const Id y = net.add_model_input(std::nullopt, {2}, kBf16);
    Lstm l = with_weights(Lstm{});
    l.input = x;
    l.batch_first = batch_first;
    const Id seq = add(net, l);
    StreamingLstm s = with_weights(StreamingLstm{});
    s.input = y;
    const Id after = add(net, s);
    rewrite_test_support::output(net, {seq});
    rewrite_test_support::output(net, {after});
    return net;
  };
  // The default initial hidden state is this one-value zero constant expanded to length 2.
  const std::string zero = "Constant(val: [0]) - [2] \n";
  // In the first case cells 6, 7 and 8 take the previous hidden vector (5, then 6, then 7), share
  // tag 0 and only the first resets, and the streaming LSTM takes C(2) because one tag is skipped.
  // With batch first the cells are made time-major (10 and 11 for step 0, from slices 1 and 4),
  // and the output lists them batch-major, 10, 12, 14 then 11, 13, 15, once the axes are swapped
  // back.
  const Case cases[] = {
      {"three steps of one position",
       sequence_net({3, 2}, false),
       {1, 0, 1, 0, 1, 0},
       input(0, 0, 6) + slices(1, 0, 3) + input(4, 1, 2) + "Id(5) - " + zero + cell(6, 1, 5, 0, true) +
           cell(7, 2, 6, 0, false) + cell(8, 3, 7, 0, false) + streaming(9, 4, 2) + output(10, 0, {6, 7, 8}) +
           output(11, 1, {9})},
      {"batch first: two positions, the time axis second",
       sequence_net({2, 3, 2}, true),
       {2, 0, 2, 0, 2, 0},
       input(0, 0, 12) + slices(1, 0, 6) + input(7, 1, 2) + "Id(8) - " + zero + "Id(9) - " + zero +
           cell(10, 1, 8, 0, true) + cell(11, 4, 9, 1, true) + cell(12, 2, 10, 0, false) + cell(13, 5, 11, 1, false) +
           cell(14, 3, 12, 0, false) + cell(15, 6, 13, 1, false) + streaming(16, 7, 3) +
           output(17, 0, {10, 12, 14, 11, 13, 15}) + output(18, 1, {16})},
      {"batch second: the time axis first",
       sequence_net({3, 2, 2}, false),
       {2, 0, 2, 0, 2, 0},
       input(0, 0, 12) + slices(1, 0, 6) + input(7, 1, 2) + "Id(8) - " + zero + "Id(9) - " + zero +
           cell(10, 1, 8, 0, true) + cell(11, 2, 9, 1, true) + cell(12, 3, 10, 0, false) + cell(13, 4, 11, 1, false) +
           cell(14, 5, 12, 0, false) + cell(15, 6, 13, 1, false) + streaming(16, 7, 3) +
           output(17, 0, {10, 11, 12, 13, 14, 15}) + output(18, 1, {16})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(unweaved_text(c.net, c.dims)), c.expected);
  }
}

TEST(UnweaveLstm, InitialHiddenStatesBecomeConstants) {
  struct Case {
    const char* name;
    Shape input;
    Array h0;
    std::vector<Array> constants;
  };
  // With a three-axis input the hidden state is indexed by the first position index, so each batch
  // row becomes its own constant; a one-axis state is used as it is for the only position.
  const Case cases[] = {
      {"one position, one-axis state", {3, 2}, Array::vector({1, 2}), {Array::vector({1, 2})}},
      {"a row per batch position",
       {3, 2, 2},
       Array({2, 2}, {1, 2, 3, 4}),
       {Array::vector({1, 2}), Array::vector({3, 4})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    Lstm l = with_weights(Lstm{});
    l.input = net.add_model_input(std::nullopt, c.input, kBf16);
    l.hidden_state_init = c.h0;
    // Negative zero compares equal to zero, so the all-zero check on sequence cell states lets it
    // through.
    l.cell_state_init = Array::full(c.h0.shape(), -0.0f);  // zero: accepted and unused
    rewrite_test_support::output(net, {add(net, l)});
    // The last axis, the features, is the data dimension of all three nodes.
    const std::size_t d = c.input.size() - 1;
    const NNIR out = net.unweave_internal(dims_by_index(net, {d, d, d}));
    std::vector<Array> constants;
    for (const Node& n : out.graph.nodes)
      if (const auto* k = n.layer.get_if<Constant>()) {
        // Each constant is expanded to the hidden size.
        EXPECT_EQ(k->expanded_dim, Shape{2});
        constants.push_back(k->data);
      }
    EXPECT_EQ(constants, c.constants);
  }
}

// Each broken network must stop the unweave with the given message.
TEST(UnweaveLstm, BrokenNetworksStop) {
  struct Case {
    const char* name;
    NNIR net;
    std::vector<std::optional<std::size_t>> dims;
    const char* message;
  };
  auto streaming_net = [](Array h0) {
    NNIR net;
    StreamingLstm s = with_weights(StreamingLstm{});
    s.input = net.add_model_input(std::nullopt, {2, 2}, kBf16);
    s.hidden_state_init = std::move(h0);
    rewrite_test_support::output(net, {raw(net, s, {2, 2})});
    return net;
  };
  auto sequence_net = [](Shape shape, auto change) {
    NNIR net;
    Lstm l = with_weights(Lstm{});
    l.input = net.add_model_input(std::nullopt, shape, kBf16);
    change(l);
    Shape out = shape;
    out.back() = 2;
    rewrite_test_support::output(net, {raw(net, l, out)});
    return net;
  };
  NNIR cells;
  {
    LstmCell l = with_weights(LstmCell{});
    // The hidden input has one position against the two of x, so the shape assertion compares [1,
    // 1] with [2, 1].
    l.inputs = {cells.add_model_input(std::nullopt, {2, 2}, kBf16), cells.add_model_input(std::nullopt, {1, 2}, kBf16)};
    rewrite_test_support::output(cells, {raw(cells, l, {2, 2})});
  }
  // NaN compares unequal to zero, so a state holding it counts as non-zero.
  const float nan = std::nanf("");
  // The streaming cases pass a hidden state that is one-axis over two positions or has no row for
  // position 1; the zero-step sequence stops only after its unrolling, when the stacked result
  // would be built.
  const Case cases[] = {
      {"a one-axis streaming state over two positions",
       streaming_net(Array::vector({1, 2})),
       {1, 1, 1},
       "assertion failed: input_bands.len() == 1"},
      {"a streaming state with too few rows",
       streaming_net(Array({1, 2}, {1, 2})),
       {1, 1, 1},
       "index out of bounds: the len is 1 but the index is 1"},
      {"cell inputs of different positions",
       std::move(cells),
       {1, 1, 1, 1},
       "assertion `left == right` failed\n  left: [1, 1]\n right: [2, 1]"},
      {"a sequence LSTM that wanted the streaming transform",
       sequence_net({3, 2}, [](Lstm& l) { l.streaming_transform_required = true; }),
       {1, 1, 1},
       "non-streaming node encountered - should be rejected by validate_streaming_nnir pass"},
      {"a reverse LSTM",
       sequence_net({3, 2}, [](Lstm& l) { l.reverse = true; }),
       {1, 1, 1},
       "internal compiler error: reverse lstms should be handled before unweaving"},
      {"a non-zero initial cell state",
       sequence_net({3, 2},
                    [](Lstm& l) {
                      // A single non-zero value is enough to refuse the whole cell state.
                      l.cell_state_init = Array::vector({0, 1});
                    }),
       {1, 1, 1},
       "internal compiler error: non-zero cell state initialisation is not supported for non-streaming LSTMs; this "
       "should be caught by validate_streaming_nnir"},
      {"a NaN initial cell state",
       sequence_net({3, 2},
                    [&](Lstm& l) {
                      l.cell_state_init = Array::vector({0, nan});
                    }),
       {1, 1, 1},
       "non-zero cell state initialisation is not supported"},
      {"a one-axis hidden state over two positions",
       sequence_net({3, 2, 2},
                    [](Lstm& l) {
                      // A one-axis hidden state fits only one position, but the batch axis of
                      // length 2 gives two.
                      l.hidden_state_init = Array::vector({1, 2});
                    }),
       {2, 2, 2},
       "assertion failed: input_bands_dim_without_seq.size() == 1"},
      {"a sequence of no steps",
       sequence_net({0, 2}, [](Lstm&) {}),
       {1, 1, 1},
       "called `Result::unwrap()` on an `Err` value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STOP(c.net.unweave_internal(dims_by_index(c.net, c.dims)), c.message);
  }
}

// ---- Values before and after ----

TEST(UnweaveLstm, ReversedLstmsKeepTheirValues) {
  struct Case {
    const char* name;
    Shape input;
    bool batch_first;
  };
  const Case cases[] = {
      {"sequence first", {5, 3}, false},
      {"batch first", {2, 5, 3}, true},
      {"batch second", {5, 2, 3}, false},
  };
  std::mt19937 rng(31);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    Lstm l = random_lstm<Lstm>(rng, 3, 4);
    l.input = net.add_model_input("x", c.input, kBf16);
    l.reverse = true;
    l.batch_first = c.batch_first;
    // A three-axis input has two batch positions, so its hidden state takes a row for each.
    l.hidden_state_init = random_array(rng, c.input.size() == 3 ? Shape{2, 4} : Shape{4});
    rewrite_test_support::output(net, {add(net, l, "lstm")});
    NNIR forward = net;
    // Unweaving stops on reverse LSTMs, so the network is rewritten into forward form before it is
    // checked.
    forward.handle_reverse_lstm();
    expect_unweave_keeps_values(forward, 3);
    // And the forward form computes what the reverse one did.
    const Array in = random_array(rng, c.input);
    // The same random input must give equal results from the rewritten and the original network.
    EXPECT_EQ(eval_test_support::run_once(forward, {in}), eval_test_support::run_once(net, {in}));
  }
}

// The LSTM requires the streaming transform, so it is applied on input 0 first and the streaming
// network is what gets unweaved; both states start non-zero, which the unrolled sequence form
// would refuse for the cell state.
TEST(UnweaveLstm, StreamingLstmsKeepTheirValuesOverTimesteps) {
  std::mt19937 rng(12);
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch of two" : "one sequence");
    NNIR net;
    Lstm l = random_lstm<Lstm>(rng, 3, 4);
    const Shape in = batch ? Shape{6, 2, 3} : Shape{6, 3};
    l.input = net.add_model_input("x", in, kBf16);
    l.streaming_transform_required = true;
    const Shape state = batch ? Shape{2, 4} : Shape{4};
    l.hidden_state_init = random_array(rng, state);
    l.cell_state_init = random_array(rng, state);
    rewrite_test_support::output(net, {add(net, l, "lstm")});
    const NNIR streaming = net.streaming_transform(std::vector<std::size_t>{0})->first;
    expect_unweave_keeps_values(streaming, 5);
  }
}

// The cell reads its hidden state through TimestepInput tag 0 and writes its output back to the
// same tag, so the per-position tags made for the TimestepInput must be found again by the
// TimestepOutput.
TEST(UnweaveLstm, CellsKeepTheirStateOverTimesteps) {
  std::mt19937 rng(13);
  NNIR net;
  const Id x = net.add_model_input("x", {2, 3}, kBf16);
  const Id h = add(net, TimestepInput{0, random_array(rng, {2, 4}), kBf16});
  LstmCell l = random_lstm<LstmCell>(rng, 3, 4);
  l.inputs = {x, h};
  const Id c = add(net, l, "cell");
  add(net, TimestepOutput{c, 0, kBf16});
  rewrite_test_support::output(net, {c});
  expect_unweave_keeps_values(net, 4);
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
