/*
 * Tests the GIR lints on small graphs built with GirFixture. The first three tests cover Sum
 * inputs: a table of addends checked by validate_sum_input, with and without bias allowed, then
 * the rule that a Sum lists each product only once, then graphs that are malformed. The remaining
 * tests cover where clamps may sit, per-core graph order against a caller's activation key, and
 * dynamic-weight MxVs. Each test either runs a lint and expects it to return, or wraps it in
 * EXPECT_STOP with the message it must stop with.
 */
#include "quarn2_compiler_core/gir/lints/lints.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir::lints {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;

// A state of four values fed by `producer`, read one or more steps back.
Id state_of(GirFixture& f, Id producer, std::size_t timesteps_back) {
  // The tag is the node count before the two new nodes are added, so each call in one fixture gets
  // a distinct tag.
  const GirStatefulTensorTag tag{f.gir.graph.nodes.size()};
  // The reader is added before its sink, and its id is what the helper returns, so callers use the
  // state read as the addend.
  const Id previous = f.add(layers::PreviousTimestep{timesteps_back, tag}, 4);
  // One initial value is needed per step back; for example, two steps back gives two zero vectors
  // of width 4.
  std::vector<InitialValues> initial(timesteps_back, InitialValues(ActivationInitialValues::zeros(4)));
  f.add(layers::TimestepSink{producer, tag, std::move(initial)}, 4);
  return previous;
}

struct SumInputCase {
  const char* name;
  // Builds the addend to test, on input x; the test adds the Sum around it.
  std::function<Id(GirFixture&, Id x)> addend;
  // validate_sum_inputs is expected to behave like the without_bias column: it passes when that
  // column is empty and otherwise stops with that message.
  const char* with_bias_allowed;  // error of validate_sum_input with allow_bias; "" when valid
  const char* without_bias;       // the same without
};

// Where the two columns differ, only the bias check depends on allow_bias. The biased clamped row
// shows that without allow_bias the bias error is reported instead of the clamp error.
const SumInputCase kSumInputs[] = {
    {"plain product", [](GirFixture& f, Id x) { return f.mxv(x, RandomValues().matrix(4, 4)); }, "", ""},
    {"product with bias",
     [](GirFixture& f, Id x) { return f.mxv(x, RandomValues().matrix(4, 4), f.bias({1, 2, 3, 4})); }, "",
     "Sum inputs should not have a bias"},
    {"product read twice",
     [](GirFixture& f, Id x) {
       const Id m = f.mxv(x, RandomValues().matrix(4, 4));
       // Using m twice in one Pointwise gives it a user besides the Sum, which is what the
       // expected message rejects.
       f.output({f.add(layers::Pointwise{{m, m}, PointwiseOp::Mul, f.act()}, 4)}, 4);
       return m;
     },
     "Sum inputs must not be an input to anything else", "Sum inputs must not be an input to anything else"},
    {"product with clamp",
     [](GirFixture& f, Id x) {
       // A clamp with only a lower bound is still non-trivial and makes the product an invalid Sum
       // input.
       return f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(RandomValues().matrix(4, 4)), {},
                                f.act()},
                    4, NodeClamp{0.0f, std::nullopt});
     },
     "Sum inputs must not have a clamp", "Sum inputs must not have a clamp"},
    {"biased product with clamp: bias checked first",
     [](GirFixture& f, Id x) {
       return f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(RandomValues().matrix(4, 4)),
                                f.bias({1, 1, 1, 1}), f.act()},
                    4, NodeClamp{std::nullopt, 1.0f});
     },
     "Sum inputs must not have a clamp", "Sum inputs should not have a bias"},
    {"pointwise", [](GirFixture& f, Id x) { return f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 4); },
     "invalid node going into Sum", "invalid node going into Sum"},
    {"state of a product, one step back",
     [](GirFixture& f, Id x) { return state_of(f, f.mxv(x, RandomValues().matrix(4, 4)), 1); }, "", ""},
    {"state of a biased product, one step back",
     [](GirFixture& f, Id x) { return state_of(f, f.mxv(x, RandomValues().matrix(4, 4), f.bias({1, 0, 0, 0})), 1); },
     "", "Sum inputs should not have a bias"},
    {"state of a product, two steps back",
     [](GirFixture& f, Id x) { return state_of(f, f.mxv(x, RandomValues().matrix(4, 4)), 2); },
     "invalid node going into Sum", "invalid node going into Sum"},
    {"state of a pointwise, one step back",
     [](GirFixture& f, Id x) { return state_of(f, f.add(layers::Pointwise{{x, x}, PointwiseOp::Add, f.act()}, 4), 1); },
     "invalid node going into TimestepSink going into Sum", "invalid node going into TimestepSink going into Sum"},
};

TEST(ValidateSumInput, Cases) {
  for (const SumInputCase& c : kSumInputs) {
    GirFixture f;
    const Id x = f.input(4);
    const Id addend = c.addend(f, x);
    // A second product makes the Sum two-input, so each row tests only its own addend.
    const Id other = f.mxv(x, RandomValues(7).matrix(4, 4));
    const Id sum = f.add(layers::Sum{{addend, other}, f.act(), {}, {}}, 4);
    f.output({sum}, 4);
    const Gir& g = f.gir;
    // The user counts and the tag-to-sink map are built once per graph and shared by both
    // allow_bias runs.
    const auto counts = g.graph.num_users_map();
    const auto sinks = data_sources::stateful_tensor_tag_to_sink_map(g);
    for (bool allow_bias : {true, false}) {
      const std::string want = allow_bias ? c.with_bias_allowed : c.without_bias;
      const auto got = validate_sum_input(g, addend, allow_bias, counts, sinks);
      // A successful result maps to the empty string, so one comparison covers both valid and
      // error rows.
      EXPECT_EQ(got ? "" : got.error().message(), want) << c.name << ", allow_bias " << allow_bias;
    }
    // An empty without_bias message means the whole-graph check must return normally.
    if (*c.without_bias == '\0') {
      validate_sum_inputs(g);
    } else {
      // The whole-graph check prefixes its stop message with "internal compiler error: ".
      EXPECT_STOP(validate_sum_inputs(g), std::string("internal compiler error: ") + c.without_bias);
    }
  }
}

// A product's accumulation adds it once, so a Sum may not list it twice,
// directly or through two reads of the state that stores it; one user is
// still one user.
TEST(ValidateSumInput, OneProductTwiceInOneSumStops) {
  for (bool through_state : {false, true}) {
    GirFixture f;
    const Id x = f.input(4);
    const Id m = f.mxv(x, RandomValues().matrix(4, 4));
    // Without a state, both Sum inputs are m itself.
    Id a = m, b = m;
    if (through_state) {
      a = state_of(f, m, 1);
      // A second PreviousTimestep with the same layer reads the same tag, so both reads resolve to
      // the sink storing m.
      b = f.add(f.gir.graph[a].layer, 4);
    }
    f.output({f.add(layers::Sum{{a, b}, f.act(), {}, {}}, 4)}, 4);
    const auto counts = f.gir.graph.num_users_map();
    const auto sinks = data_sources::stateful_tensor_tag_to_sink_map(f.gir);
    // validate_sum_input resolves a state read to the product behind it, so both variants return
    // m.
    EXPECT_EQ(validate_sum_input(f.gir, a, false, counts, sinks).value(), m) << through_state;
    EXPECT_STOP(validate_sum_inputs(f.gir), "internal compiler error: Sum inputs must come from distinct products");
  }
}

// Each malformed graph must stop before any rule about Sums is applied.
TEST(ValidateSumInput, MalformedGraphsStop) {
  GirFixture f;
  const Id x = f.input(4);
  const Id m = f.mxv(x, RandomValues().matrix(4, 4));
  const Id p = state_of(f, m, 1);
  const auto counts = f.gir.graph.num_users_map();
  // No sink known for the state's tag.
  EXPECT_STOP((void)validate_sum_input(f.gir, p, true, counts, {}), "no entry found for key");
  // The tag names a node that is no TimestepSink.
  TagToSink wrong;
  // Mapping the tag to m, an MxV, makes the resolved node the wrong kind.
  wrong.insert(f.gir.graph[p].layer.get_if<layers::PreviousTimestep>()->stateful_tensor_tag, m);
  EXPECT_STOP((void)validate_sum_input(f.gir, p, true, counts, wrong), "expected TimestepSink");
  // An id of another graph.
  GirFixture other;
  const Id y = other.input(4);
  // y comes from another fixture's graph, so the generation check rejects it before any lookup.
  EXPECT_STOP((void)validate_sum_input(f.gir, y, true, counts, {}), "Graph and Id generations need to match");
}

// The rows cover the rules a clamp must meet. A product feeding a Sum may not clamp, but one
// feeding an output may. A plain Sum may clamp, but an LSTM-finishing Sum may not.
TEST(AssertNoInvalidClamps, ClampsOnlyWhereTheNodeCanApplyThem) {
  const struct {
    const char* name;
    bool sum_user;  // the product feeds a Sum rather than an output
    bool lstm;      // the Sum finishes an LSTM step (its output is a quarter)
    bool clamp_on_mxv;
    bool clamp_on_sum;
    bool stops;
  } cases[] = {
      {"clamped product into a Sum", true, false, true, false, true},
      {"unclamped product into a Sum", true, false, false, false, false},
      {"clamped product into an output", false, false, true, false, false},
      {"clamped plain Sum", true, false, false, true, false},
      {"clamped LSTM Sum", true, true, false, true, true},
  };
  for (const auto& c : cases) {
    GirFixture f;
    const Id x = f.input(4);
    const NodeClamp clamp{-1.0f, 1.0f};
    const Id m = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(RandomValues().matrix(4, 4)), {},
                                   f.act()},
                       4, c.clamp_on_mxv ? clamp : NodeClamp{});
    Id out = m;
    if (c.sum_user) {
      std::optional<LstmPostOp> lstm;
      if (c.lstm) lstm = LstmPostOp{GirCellStateId{0}, true};
      // An LSTM Sum outputs a quarter of its input width: 4 becomes 1.
      out = f.add(layers::Sum{{m}, f.act(), {}, lstm}, c.lstm ? 1 : 4, c.clamp_on_sum ? clamp : NodeClamp{});
    }
    f.output({out}, c.lstm ? 1 : 4);
    if (c.stops) {
      EXPECT_STOP(assert_no_invalid_clamps(f.gir),
                  "internal compiler error: found a node that cannot / should not do a clamp but that has a "
                  "non-trivial clamp");
    } else {
      assert_no_invalid_clamps(f.gir);
    }
  }
  // Kinds that never clamp: a clamped Input.
  GirFixture f;
  const Id x = f.input(4);
  // The clamp is set directly on the node because the fixture's input helper takes no clamp.
  f.gir.graph.index_mut(x).clamp = NodeClamp{std::nullopt, 2.0f};
  f.output({x}, 4);
  EXPECT_STOP(assert_no_invalid_clamps(f.gir), "cannot / should not do a clamp");
}

// Node i of the graph gets placement cores[i] and activation id keys[i]; the
// order key is the activation id.
struct OrderCase {
  const char* name;
  std::vector<GirCore> cores;
  std::vector<std::uint64_t> keys;
  bool stops;
};

TEST(AssertGraphOrderMatchesActivationOrdering, PerCoreStrictOrder) {
  const GirCore in = GirCore::input(), c0 = GirCore::compute(0), c1 = GirCore::compute(1), un = GirCore::unneeded();
  // Keys are compared only within one core, and must strictly increase there. In the second row,
  // core 1 holds keys 3 and 4 and core 0 holds 1 and 2, which passes. In the fourth row, core 1
  // holds 5 then 4, which stops. In the last row, the input core holds 4 then 1, which also stops.
  const OrderCase cases[] = {
      {"increasing on each core", {in, c0, c1, c0, c1}, {0, 1, 2, 3, 4}, false},
      {"cores compared only within themselves", {in, c1, c0, c1, c0}, {9, 3, 1, 4, 2}, false},
      {"an Unneeded node in between is ignored", {in, c0, un, c0}, {0, 1, 9, 2}, false},
      {"a later node of core 1 with a smaller key", {in, c1, c0, c1}, {0, 5, 1, 4}, true},
      {"equal keys on one core", {in, c0, c0}, {0, 3, 3}, true},
      {"input core out of order", {in, c0, in}, {4, 0, 1}, true},
  };
  for (const OrderCase& c : cases) {
    Gir g;
    for (std::size_t i = 0; i < c.cores.size(); ++i)
      g.graph.add_node(Node{layers::Constant{GirActivationId{c.keys[i]}, {1.0f}}, {}, AF::half(1), c.cores[i], {}});
    // The identity key makes the order key the raw activation id.
    const auto key = [](GirActivationId a) { return a.value; };
    if (c.stops) {
      EXPECT_STOP(assert_graph_order_matches_activation_ordering(g, key),
                  "internal compiler error: graph order does not match activation ordering");
    } else {
      assert_graph_order_matches_activation_ordering(g, key);
    }
  }
}

TEST(AssertGraphOrderMatchesActivationOrdering, SkipsNodesWithoutActivationAndRefusesUnallocated) {
  Gir g;
  const Id a = g.graph.add_node(Node{layers::Constant{GirActivationId{5}, {1.0f}}, {}, AF::half(1), GirCore::compute(0), {}});
  // A view on the same core has no activation and takes no part.
  g.graph.add_node(Node{layers::RepeatBlock{a}, {}, AF::half(4), GirCore::compute(0), {}});
  g.graph.add_node(Node{layers::Constant{GirActivationId{6}, {1.0f}}, {}, AF::half(1), GirCore::compute(0), {}});
  const auto key = [](GirActivationId id) { return id.value; };
  assert_graph_order_matches_activation_ordering(g, key);
  // The caller's key decides: reversing it breaks the order.
  EXPECT_STOP(assert_graph_order_matches_activation_ordering(g, [](GirActivationId id) { return 100 - id.value; }),
              "graph order does not match activation ordering");
  // One unallocated node stops the check regardless of key order.
  g.graph.add_node(Node{layers::Zeros{1}, {}, AF::half(1), GirCore::unallocated(), {}});
  EXPECT_STOP(assert_graph_order_matches_activation_ordering(g, key), "all nodes should be allocated");
}

TEST(LintDynamicWeightMxVs, WeightMustComeStraightFromAWeightWrite) {
  for (bool through_state : {false, true}) {
    GirFixture f;
    const Id x = f.input(4);
    f.gir.weights.id_to_weights.emplace(
        GirWeightId{100}, weights::WeightSlot::dynamic_weights({4, 4, 1, DynamicWeightOrder::RowWise}));
    const Id ww = f.add(layers::WeightWrite{{x}, {GirWeightId{100}}, DynamicWeightOrder::RowWise},
                        WeightOutputFeatures{{1, 4}});
    Id weight = ww;
    // Despite the loop variable's name, this inserts a Noop between the WeightWrite and the MxV,
    // which the lint rejects.
    if (through_state) weight = f.add(layers::Noop{{ww}, f.act()}, WeightOutputFeatures{{1, 4}});
    const Id dynamic =
        f.add(layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(x, weight), {GirWeightId{100}}, {}, f.act()}, 1);
    // Products without a dynamic weight are not examined.
    const Id plain = f.mxv(x, RandomValues().matrix(4, 4));
    const Id compact = f.add(layers::MxV{mxv::MxVMode::block_diagonal(x), f.weight(RandomValues().matrix(4, 4)), {},
                                         f.act()},
                             4);
    // The output width 9 is the sum 1 + 4 + 4 of the three products' widths.
    f.output({dynamic, plain, compact}, 9);
    if (through_state) {
      EXPECT_STOP(lint_dynamic_weight_mxvs(f.gir), "internal compiler error: Expected WeightWrite directly on input");
    } else {
      lint_dynamic_weight_mxvs(f.gir);
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::lints
