/*
 * Tests GirInference on small graphs built with GirFixture. A one-tag delay line checks that a
 * history read returns the same value whether it comes before or after the sink, and that reads
 * beyond the history stop. Other tests cover input slicing and broadcasting, input count and size
 * checks, and an LSTM cell state that carries across calls and restarts with a new evaluator. The
 * last test checks that outputs come back in model order and are checked against the output
 * metadata. Helpers convert between plain float vectors and flat arrays.
 */
#include "quarn2_compiler_core/gir/model/inference.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using Vec = std::vector<float>;

std::vector<nd::Array<float>> arrays(std::vector<Vec> vs) {
  std::vector<nd::Array<float>> out;
  for (Vec& v : vs) out.push_back(nd::Array<float>::vector(std::move(v)));
  return out;
}
Vec values(const nd::Array<float>& a) { return Vec(a.data().begin(), a.data().end()); }

// x -> sink (history of one zeros value); a PreviousTimestep of `back`
// steps, placed before or after the sink, is the output.
struct Delay {
  GirFixture f{4};
  // `history` zero-valued initial entries are given to the sink. Placing the sink before or after
  // the PreviousTimestep in node order selects which index rule the evaluator applies.
  Delay(std::size_t back, bool read_after_sink, std::size_t history = 1) {
    const Id x = f.input(2);
    const GirStatefulTensorTag tag{0};
    std::vector<InitialValues> init(history, InitialValues(ActivationInitialValues::zeros(2)));
    auto sink = [&] { f.add(layers::TimestepSink{x, tag, init}, AF::half(2)); };
    if (read_after_sink) sink();
    const Id prev = f.add(layers::PreviousTimestep{back, tag}, AF::half(2));
    if (!read_after_sink) sink();
    f.output({prev}, 2);
  }
};

TEST(GirInference, HistoryReadsTheSameValueBeforeAndAfterItsSink) {
  for (bool after : {false, true}) {
    Delay d(1, after);
    GirInference inf(d.f.gir, d.f.config());
    // The first call reads the initial zeros; each later call returns the previous call's input.
    EXPECT_EQ(values(inf.eval_flat(arrays({{1, 2}}))[0]), (Vec{0, 0})) << after;
    EXPECT_EQ(values(inf.eval_flat(arrays({{3, 4}}))[0]), (Vec{1, 2})) << after;
    EXPECT_EQ(values(inf.eval_flat(arrays({{5, 6}}))[0]), (Vec{3, 4})) << after;
  }
  // Two steps back over a history of two.
  Delay two(2, false, 2);
  GirInference inf(two.f.gir, two.f.config());
  // The history is [0, 0] and the read comes before the sink, so k = 1 gives the value from two
  // calls back. Calls one and two therefore see zeros, and call three sees call one's {1, 1}.
  for (float t : {1.0f, 2.0f}) EXPECT_EQ(values(inf.eval_flat(arrays({{t, t}}))[0]), (Vec{0, 0}));
  EXPECT_EQ(values(inf.eval_flat(arrays({{3, 3}}))[0]), (Vec{1, 1}));
}

TEST(GirInference, OutOfHistoryReadsStop) {
  // Reading zero steps back after the sink gives the value just pushed, so the output is this
  // call's own input.
  Delay now(0, true);
  GirInference inf(now.f.gir, now.f.config());
  EXPECT_EQ(values(inf.eval_flat(arrays({{7, 8}}))[0]), (Vec{7, 8}));
  const struct {
    std::size_t back;
    bool after;
  } bad[] = {{0, false}, {2, false}, {2, true}};
  for (const auto& c : bad) {
    Delay d(c.back, c.after);
    GirInference e(d.f.gir, d.f.config());
    EXPECT_STOP(e.eval_flat(arrays({{1, 2}})), "Out of bounds access");
  }
}

TEST(GirInference, InputReads) {
  GirFixture f(32);
  // One model input with five elements.
  f.gir.inputs_metadata.push_back(program::IOMetadata{{5}, {}, {}});
  const Id b = f.add(layers::Input{SliceOrBroadcast::broadcast_to_block(3), 0, f.act()}, AF::half(32));
  // slice(2, 2) is an empty slice with zero output features. The output joins b and e, so it holds
  // 32 values.
  const Id e = f.add(layers::Input{SliceOrBroadcast::slice(2, 2), 0, f.act()}, AF::half(0));
  f.gir.graph.inputs.insert(b);
  f.output({b, e}, 32);
  GirInference inf(f.gir, f.config());
  // broadcast_to_block(3) repeats element 3 over a 32-wide block of half values.
  EXPECT_EQ(values(inf.eval_flat(arrays({{0, 1, 2, 3, 4}}))[0]), Vec(32, 3.0f));
  EXPECT_STOP(inf.eval_flat(arrays({})), "Number of given inputs does not match expected number");
  // The input's length is checked before any node runs.
  EXPECT_STOP(inf.eval_flat(arrays({{1, 2}})), "Received unexpected number of elements for model input 0");

  GirFixture g(32);
  g.gir.inputs_metadata.push_back(program::IOMetadata{{5}, {}, {}});
  // Index 5 lies past the end of the five-element input.
  const Id bad = g.add(layers::Input{SliceOrBroadcast::broadcast_to_block(5), 0, g.act()}, AF::half(32));
  g.output({bad}, 32);
  GirInference broadcast(g.gir, g.config());
  EXPECT_STOP(broadcast.eval_flat(arrays({{0, 1, 2, 3, 4}})), "Broadcast index out of range");
}

TEST(GirInference, LstmCellStateEvolvesAndRestartsWithANewEvaluator) {
  GirFixture f(4);
  const Id x = f.input(4);
  // The Sum of four gate values feeds a non-resetting LSTM post-op with one hidden value; without
  // an initialisation its cell state starts at zeros.
  const Id h = f.add(layers::Sum{{x}, f.act(), {}, LstmPostOp{GirCellStateId{0}, false}}, AF::half(1));
  f.output({h}, 1);
  const Vec gates{0, 0, 0.5f, 0};
  const auto run = [&](GirInference& inf) { return inf.eval_flat(arrays({gates}))[0].data()[0]; };
  GirInference inf(f.gir, f.config());
  const float first = run(inf), second = run(inf);
  // From a zero cell state the first step keeps only the candidate part.
  CellStates states;
  states.insert(GirCellStateId{0}, nd::Array<float>::vector({0.0f}));
  // The two steps are recomputed directly, with the first step's cell state c1 fed into the
  // second.
  const auto [h1, c1] = eval_lstm_post_op(LstmPostOp{}, nd::Array<float>::vector(gates), nd::Array<float>::vector({0.0f}));
  const auto [h2, c2] = eval_lstm_post_op(LstmPostOp{}, nd::Array<float>::vector(gates), c1);
  EXPECT_EQ(first, h1.data()[0]);
  EXPECT_EQ(second, h2.data()[0]);
  EXPECT_NE(first, second);
  // A new evaluator starts again from a zero cell state.
  GirInference fresh(f.gir, f.config());
  EXPECT_EQ(run(fresh), first);

  // An initialisation replaces the zeros.
  f.gir.cell_state_initialisations.insert(GirCellStateId{0}, c1);
  GirInference started(f.gir, f.config());
  EXPECT_EQ(run(started), second);
}

TEST(GirInference, OutputsFollowModelOrderAndMetadata) {
  GirFixture f(4);
  const Id x = f.input(3);
  const Id s = f.add(layers::Slice{x, SliceOrBroadcast::slice(0, 1), f.act()}, AF::half(1));
  // Added in reverse model order.
  f.gir.outputs_metadata.resize(2);
  f.gir.outputs_metadata[0].shape = {3};
  f.gir.outputs_metadata[1].shape = {1};
  // The output nodes are inserted in reverse, yet eval_flat returns them ordered by model output
  // index.
  f.gir.graph.outputs.insert(f.add(layers::Output{1, {s}}, AF::half(1)));
  f.gir.graph.outputs.insert(f.add(layers::Output{0, {x}}, AF::half(3)));
  GirInference inf(f.gir, f.config());
  const auto out = inf.eval_flat(arrays({{4, 5, 6}}));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(values(out[0]), (Vec{4, 5, 6}));
  EXPECT_EQ(values(out[1]), (Vec{4}));
  // Declaring two elements for output 1 while one is computed makes the post-evaluation size check
  // stop.
  f.gir.outputs_metadata[1].shape = {2};
  GirInference wrong(f.gir, f.config());
  EXPECT_STOP(wrong.eval_flat(arrays({{4, 5, 6}})),
              "Number of elements of computed output does not match expected number of elements for model output 1");
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
