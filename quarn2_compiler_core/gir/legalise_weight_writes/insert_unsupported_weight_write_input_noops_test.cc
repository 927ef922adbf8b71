/*
 * Tests the pass that gives weight-write inputs their own no-ops, together with the position check
 * the pass shares with validate_weight_write_positions. Each test builds a small graph in a
 * GirFixture and runs the pass on a copy through run, which also checks the copy against the
 * original. It then compares a structure string, node positions or activation ids. The cases cover
 * where a written weight may be read, graphs without dynamic weights, which producers get a Noop,
 * how repeated and summed inputs are claimed, state read two steps back, and graphs the pass
 * refuses.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/legalise_weight_writes/legalise_weight_writes.h"
#include "quarn2_compiler_core/gir/model/test_dynamic_weights.h"

namespace quarn2_compiler_core::gir::legalise_weight_writes {
namespace {

using namespace test_support;  // NOLINT(google-build-using-namespace)

// Block size given to every fixture and to each run of the pass, so the two always agree.
constexpr std::size_t kBlock = 4;

// A 4-wide Add of two nodes. As a write row it keeps its direct edge through the pass (see ww1 in
// ProducersTheWriteCannotRead), so tests use it as the ordinary input.
Id add(GirFixture& f, Id a, Id b) { return f.add(layers::Pointwise{{a, b}, PointwiseOp::Add, f.act()}, 4); }

// Runs the pass on a copy and checks that the copy computes what the
// original does; gives the copy.
Gir run(const GirFixture& f) {
  // Works on a copy so that f.gir stays the reference for expect_same_meaning and for the node
  // counts the tests compare afterwards.
  Gir after = f.gir;
  insert_unsupported_weight_write_input_noops(after, kBlock);
  expect_same_meaning(f.gir, after, f.config(), 4);
  return after;
}

// For each way of reading a write, an empty error means the validator accepts the graph; otherwise
// the validator and the pass must both stop with that same message.
TEST(WeightWritePositions, WhereAWriteMayBeRead) {
  const struct {
    const char* name;
    // Builds the readers of weight write `w` (a 2x4 weight of slot `s`).
    std::function<void(GirFixture&, Id x, Id w, GirWeightId s)> readers;
    const char* error;  // empty: legal
  } cases[] = {
      {"product", [](GirFixture& f, Id x, Id w, GirWeightId s) { dynamic_mxv(f, x, w, s); }, ""},
      {"stored, read one step later by products",
       [](GirFixture& f, Id x, Id w, GirWeightId s) {
         sink(f, w, 0);
         const Id p = prev(f, 0, 1, f.gir.graph[w].output_features);
         dynamic_mxv(f, x, p, s);
         dynamic_mxv(f, x, p, s);
       },
       ""},
      {"pointwise",
       [](GirFixture& f, Id, Id w, GirWeightId) { f.add(layers::Pointwise{{w, w}, PointwiseOp::Add, f.act()}, 4); },
       "internal compiler error: WeightWrite used in incorrect position"},
      {"stored, read two steps later",
       [](GirFixture& f, Id x, Id w, GirWeightId s) {
         // Read back two steps later, the check compares the delay of 2 with 1 and stops.
         sink(f, w, 0);
         dynamic_mxv(f, x, prev(f, 0, 2, f.gir.graph[w].output_features), s);
       },
       "assertion `left == right` failed\n  left: 2\n right: 1"},
      {"stored, read back by a no-op",
       [](GirFixture& f, Id x, Id w, GirWeightId s) {
         sink(f, w, 0);
         const Id p = prev(f, 0, 1, f.gir.graph[w].output_features);
         dynamic_mxv(f, x, p, s);
         f.add(layers::Noop{{p}, f.act()}, f.gir.graph[w].output_features);
       },
       "internal compiler error: WeightWrite used in incorrect position"},
      {"stored, never read back", [](GirFixture& f, Id, Id w, GirWeightId) { sink(f, w, 0); },
       "no entry found for key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture. The write's two rows are an Add of x with itself and x
    // alone, and slot_of gives the slot the readers must name.
    GirFixture f(kBlock);
    const Id x = f.input(4);
    const Id w = weight_write(f, {add(f, x, x), x});
    c.readers(f, x, w, slot_of(f, w));
    if (*c.error == '\0') {
      validate_weight_write_positions(f.gir);
    } else {
      EXPECT_STOP(validate_weight_write_positions(f.gir), c.error);
      EXPECT_STOP(insert_unsupported_weight_write_input_noops(f.gir, kBlock), c.error);
    }
  }
}

// With no weight write the pass still rebuilds the graph: the structure string is unchanged, but
// the generation differs and the activation ids are renumbered in node order.
TEST(WeightWriteInputNoops, WithoutDynamicWeightsOnlyRenumbers) {
  GirFixture f(kBlock);
  const Id x = f.input(4);
  RandomValues v;
  // Activation ids out of graph order, and a dead node that stays.
  const Id late = f.add(layers::Pointwise{{x, x}, PointwiseOp::Mul, GirActivationId{9}}, 4);
  f.add(layers::Pointwise{{x, late}, PointwiseOp::Add, GirActivationId{7}}, 4);
  f.output({f.mxv(late, v.matrix(3, 4))}, 3);
  const std::string before = structure(f.gir);
  const Gir after = run(f);
  EXPECT_EQ(structure(after), before);
  EXPECT_NE(after.graph.generation, f.gir.graph.generation);
  std::vector<std::uint64_t> acts;
  for (const Node& n : after.graph.nodes)
    if (auto a = n.layer.activation()) acts.push_back(a->value);
  EXPECT_EQ(acts, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

// Checks that each producer kind the write cannot read directly gets exactly one Noop placed just
// after it, while the other edges into the writes stay.
TEST(WeightWriteInputNoops, ProducersTheWriteCannotRead) {
  // Each producer feeds the write's first row; x itself feeds a second write
  // directly. Views do not claim what lies behind them, so that edge stays.
  const struct {
    const char* name;
    std::function<Id(GirFixture&, Id x)> producer;
  } cases[] = {
      {"Constant", [](GirFixture& f, Id) { return f.add(layers::Constant{f.act(), {1, -2, 3, 0.5f}}, 4); }},
      {"Zeros", [](GirFixture& f, Id) { return f.add(layers::Zeros{4}, 4); }},
      {"RepeatBlock",
       [](GirFixture& f, Id x) {
         const Id one = f.add(layers::Slice{x, SliceOrBroadcast::slice(0, 2), f.act()}, 2);
         return f.add(layers::RepeatBlock{one}, 4);
       }},
      {"BlockAlignedConcat",
       [](GirFixture& f, Id x) { return f.add(layers::BlockAlignedConcat{{x}}, 4); }},
      {"BlockAlignedSlice",
       [](GirFixture& f, Id x) {
         const Id wide = f.add(layers::BlockAlignedConcat{{x, x}}, 8);
         return f.add(layers::BlockAlignedSlice{wide, {1, 2}}, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f(kBlock);
    const Id x = f.input(4);
    const Id p = c.producer(f, x);
    const Id w1 = weight_write(f, {p, add(f, x, x)});
    const Id w2 = weight_write(f, {x});
    f.output({dynamic_mxv(f, x, w1, slot_of(f, w1)), dynamic_mxv(f, x, w2, slot_of(f, w2))}, 3);
    const Gir after = run(f);
    const auto& g = after.graph;
    // The node just after p is the new Noop, and it reads only p.
    const auto& n1 = *g.nodes[p.index + 1].layer.get_if<layers::Noop>();
    EXPECT_EQ(n1.inputs, std::vector<Id>{g.id_at(p.index)}) << structure(after);
    // Exactly one node is added: the Pointwise row and the x feeding w2 get none.
    ASSERT_EQ(g.nodes.size(), f.gir.graph.nodes.size() + 1) << structure(after);
    const auto& ww1 = *g.nodes[w1.index + 1].layer.get_if<layers::WeightWrite>();
    // Every later node moves one place, so w1 now reads the Noop at p.index + 1.
    EXPECT_EQ(ww1.inputs[0].index, p.index + 1);
    EXPECT_EQ(ww1.inputs[1].index, w1.index);  // the Pointwise, one place later
    const auto& ww2 = *g.nodes[w2.index + 1].layer.get_if<layers::WeightWrite>();
    EXPECT_EQ(ww2.inputs, std::vector<Id>{g.id_at(x.index)});
  }
}

// Checks which reads of a producer keep their direct edge and which get a Noop, covering repeated
// inputs, two writes sharing a Sum, and a Sum input that is also read elsewhere.
TEST(WeightWriteInputNoops, ClaimsOrderAndSums) {
  GirFixture f(kBlock);
  RandomValues v;
  const Id x = f.input(4);
  const Id p = add(f, x, x);                                               // 1
  const Id a = f.mxv(x, v.matrix(4, 4)), b = f.mxv(p, v.matrix(4, 4));     // 2, 3
  const Id s = f.add(layers::Sum{{a, b}, f.act(), {}, {}}, 4);             // 4
  // p twice in one write and once in another; the Sum in two writes; b
  // behind the Sum and read directly by a third write.
  const Id w1 = weight_write(f, {p, s, p});                                // 5
  const Id w2 = weight_write(f, {s, p}, DynamicWeightOrder::ColWise);      // 6
  const Id w3 = weight_write(f, {b});                                      // 7
  const Id half = f.add(layers::Slice{x, SliceOrBroadcast::slice(1, 3), f.act()}, 2);  // 8
  std::vector<Id> outs;
  for (Id w : {w1, w2, w3}) outs.push_back(dynamic_mxv(f, w == w2 ? half : x, w, slot_of(f, w)));
  // A second product of w1 traces nothing again.
  outs.push_back(dynamic_mxv(f, p, w1, slot_of(f, w1)));
  f.output(outs, 3 + 4 + 1 + 3);
  const Gir after = run(f);
  // Traced: w1 reads p (1) and the Sum (6) directly and reads its second p through the first Noop
  // after p (2). w2 reads the Sum through Noop 7 and p through Noop 3. w3 still reads b (5)
  // directly. Each Noop follows its producer, and w1's second product adds no node.
  EXPECT_EQ(structure(after),
            "Input[] | Pointwise[0,0] | Noop[1] | Noop[1] | MxV[0] | MxV[1] | Sum[4,5] | Noop[6] | "
            "WeightWrite[1,6,2] | WeightWrite[7,3] | WeightWrite[5] | Slice[0] | MxV[0,8] | MxV[11,9] | "
            "MxV[0,10] | MxV[1,8] | Output[12,13,14,15]");
  std::vector<std::uint64_t> acts;
  for (const Node& n : after.graph.nodes)
    if (auto act = n.layer.activation()) acts.push_back(act->value);
  // The fresh ids ascend in node order, and the last one is one less than their count.
  EXPECT_TRUE(std::ranges::is_sorted(acts));
  EXPECT_EQ(acts.back() + 1, acts.size());
}

// Only the write reached through a state gets a Noop before its first row; the write read in its
// own step keeps the PreviousTimestep.
TEST(WeightWriteInputNoops, ValuesTwoStepsOld) {
  // A weight written from the state of p and read one step later: the state
  // read is then two steps old. Read at once, the same state is fine.
  for (const bool weight_through_state : {false, true}) {
    SCOPED_TRACE(weight_through_state);
    GirFixture f(kBlock);
    const Id x = f.input(4);
    sink(f, add(f, x, x), 0);
    const Id old = prev(f, 0, 1, AF::half(4));
    const Id w = weight_write(f, {old, x});
    Id reader = w;
    if (weight_through_state) {
      sink(f, w, 1);
      reader = prev(f, 1, 1, f.gir.graph[w].output_features);
    }
    f.output({dynamic_mxv(f, x, reader, slot_of(f, w))}, 2);
    const Gir after = run(f);
    // When the weight goes through a state, the Noop lands before the write, so the bool adds one
    // to the write's index.
    const Id first = after.graph.nodes[w.index + weight_through_state].layer.get_if<layers::WeightWrite>()->inputs[0];
    EXPECT_EQ(after.graph[first].layer.kind(),
              weight_through_state ? LayerDiscriminants::Noop : LayerDiscriminants::PreviousTimestep)
        << structure(after);
  }
}

// The pass refuses a graph once any one node has a core set, and it also refuses a product whose
// weight does not trace back to a write.
TEST(WeightWriteInputNoops, RefusesPlacedGraphsAndBrokenWeightPaths) {
  GirFixture f(kBlock);
  const Id x = f.input(4);
  const Id w = weight_write(f, {x});
  f.output({dynamic_mxv(f, x, w, slot_of(f, w))}, 1);
  GirFixture placed = f;
  placed.gir.graph.nodes[x.index].core = GirCore::compute(2);
  EXPECT_STOP(insert_unsupported_weight_write_input_noops(placed.gir, kBlock),
              "internal compiler error: transformation should not be run after allocation");

  // A product whose weight comes from a constant view of a weight.
  GirFixture bad(kBlock);
  const Id y = bad.input(4);
  // A Constant shaped as a weight, read by a product under slot 0 with no write behind it.
  const Id konst = bad.add(layers::Constant{bad.act(), {1}}, WeightOutputFeatures{{1, 4}});
  bad.output({dynamic_mxv(bad, y, konst, GirWeightId{0})}, 1);
  EXPECT_STOP(insert_unsupported_weight_write_input_noops(bad.gir, kBlock),
              "internal compiler error: found a weight-outputting node that cannot trace to a dynamic weight input");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir::legalise_weight_writes
