/*
 * Tests eval_node and eval_lstm_post_op one node at a time. Each case builds a lone Node through
 * the local `eval` helper, with weights and biases registered in a GirFixture whose constructor
 * argument is the block size, and supplies input values directly. The test then compares the
 * flattened result with hand-computed numbers or expects a stop with a given message. The
 * large-MxV test also runs the same product under one and four TBB threads and requires
 * bit-identical results, signs of zero and NaN positions included.
 */
#include "quarn2_compiler_core/gir/model/node_eval.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <random>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"

namespace quarn2_compiler_core::gir {
namespace {

// The platform's tanhf at run time (a constant argument could be folded at
// compile time with a differently rounded result).
float tanh_rt(float x) {
  // Reading through the volatile copy is what blocks the folding. The LSTM checks below compare
  // with EXPECT_EQ, so their expectations must match eval's tanh bit for bit.
  volatile float v = x;
  return std::tanh(v);
}

using test_support::AF;
using test_support::GirFixture;
using Vec = std::vector<float>;
// NaN and infinity are planted in inputs to check that propagation and sign survive evaluation,
// which expect_same_floats then verifies.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Input ids are only named in layers and modes; the values themselves come positionally from the
// `inputs` vector.
const Id a{1, 0}, b{1, 1}, c{1, 2}, d{1, 3};

NodeValue act_value(Vec v) { return NodeValue::activation(std::move(v)); }

// Evaluates one node of `f`'s graph (none of its nodes need to exist).
NodeValue eval(GirFixture& f, Layer layer, OutputFeatures out, std::vector<NodeValue> inputs, NodeClamp clamp = {},
               CellStates* states = nullptr) {
  // Used when the caller passes no map, so nodes without an LSTM post-operation need none; it
  // lives only for this call.
  CellStates local;
  // The node is not added to f.gir. Weight and bias ids created through f are still looked up
  // there, as the unregistered GirWeightId{99} case shows by stopping.
  const Node node{std::move(layer), clamp, std::move(out), GirCore::unallocated(), {}};
  return eval_node(node, f.gir, f.config(), std::move(inputs), states ? *states : local);
}

// Flattens activations and weights alike into element order, so results compare as plain vectors.
Vec values(const NodeValue& v) { return Vec(v.array().data().begin(), v.array().data().end()); }

// EXPECT_EQ alone treats -0 == +0 and NaN != NaN. Here any NaN is accepted where NaN is wanted;
// otherwise value and sign bit must both match. The ASSERT on size returns before indexing past
// `got`.
void expect_same_floats(const Vec& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << i;
      EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << i;
    }
  }
}

// repeat_weight_over_diagonal applies the block to each pair of inputs: [1,10] gives 1+20=21 and
// 3+40=43, and [100,1000] gives 2100 and 4300. repeat_weight_over_row sums those per-pair products
// instead: 21+2100=2121 and 43+4300=4343.
TEST(NodeEval, MxVModesAgainstHandComputedProducts) {
  GirFixture f(2);
  // Rows are outputs. Stored block [[1, 2], [3, 4]].
  const auto blk = f.weight(nd::Array<float>({2, 2}, {1, 2, 3, 4}));
  const Vec x{1, 10, 100, 1000};
  const struct {
    mxv::MxVMode mode;
    std::size_t n;
    Vec want;
  } cases[] = {
      {mxv::MxVMode::repeat_weight_over_diagonal(a), 4, {21, 43, 2100, 4300}},
      {mxv::MxVMode::repeat_weight_over_row(a), 2, {2121, 4343}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(values(eval(f, layers::MxV{c.mode, blk, {}, f.act()}, AF::half(c.n), {act_value(x)})), c.want)
        << c.mode.debug();

  // Block diagonal: each output row keeps its own block row.
  const auto diag = f.weight(nd::Array<float>({4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The first block row [[1,2],[3,4]] acts on [1,10] giving 21 and 43. The second, [[5,6],[7,8]],
  // acts on [100,1000] giving 500+6000=6500 and 700+8000=8700.
  EXPECT_EQ(values(eval(f, layers::MxV{mxv::MxVMode::block_diagonal(a), diag, {}, f.act()}, AF::half(4), {act_value(x)})),
            (Vec{21, 43, 6500, 8700}));

  // Standard with a bias, and with a dynamic weight from a WeightWrite.
  const auto dense = f.weight(nd::Array<float>({3, 2}, {1, 0, 0, 1, 1, 1}));
  // [[1,0],[0,1],[1,1]] times [5,7] is [5,7,12], and adding the bias [1,2,3] gives [6,9,15].
  EXPECT_EQ(values(eval(f, layers::MxV{mxv::MxVMode::standard_buffer_only(a), dense, f.bias({1, 2, 3}), f.act()},
                        AF::half(3), {act_value({5, 7})})),
            (Vec{6, 9, 15}));
  // The second input is the weight itself: [[1,1],[0,3]] times [1,2] gives [3,6].
  EXPECT_EQ(values(eval(f, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(a, b), {}, {}, f.act()},
                        AF::single(2), {act_value({1, 2}), NodeValue::weight(nd::Array<float>({2, 2}, {1, 1, 0, 3}))})),
            (Vec{3, 6}));
  EXPECT_STOP(eval(f, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(a, b), {}, {}, f.act()}, AF::half(2),
                   {act_value({1, 2}), act_value({1, 2})}),
              "MxV weight input should be a weight");
  // Id 99 was never registered through f, so the weight lookup fails.
  EXPECT_STOP(eval(f, layers::MxV{mxv::MxVMode::standard_buffer_only(a), {GirWeightId{99}}, {}, f.act()},
                   AF::half(2), {act_value({1, 2})}),
              "no entry found for key");
}

// Values whose sums depend on their order: magnitudes from 2^-12 to 2^12,
// either sign, with a few zeros of both signs.
Vec order_sensitive_values(std::size_t n, std::uint32_t seed) {
  // Fixed seeds make every case reproducible, so the reference and the product see the same data.
  std::mt19937 gen(seed);
  Vec out(n);
  for (float& v : out) {
    const std::uint32_t r = gen();
    // The mantissa lies in [1, 1.999] and the exponent in [-12, 12]. Shifting r by 10 keeps the
    // value well inside int, and the remainder is never negative.
    const float magnitude = std::ldexp(1.0f + static_cast<float>(r % 1000) / 1000.0f, static_cast<int>(r >> 10) % 25 - 12);
    // About one value in sixteen is zero; the sign step below can then turn it into -0.
    v = (r >> 20) % 16 == 0 ? 0.0f : magnitude;
    if ((r >> 24) % 2 == 1) v = -v;
  }
  return out;
}

// A single reference order makes every thread count and piece boundary produce exactly the same
// bits, so any reordering of the sum shows up as a mismatch.
TEST(NodeEval, LargeMxVsSumEachRowInColumnOrderOnAnyThreadCount) {
  // Each row's products added one column after the other from +0, then the
  // bias: the order the product had before it was cut into pieces of rows.
  const auto reference = [](const Vec& w, const Vec& x, const Vec& bias) {
    const std::size_t cols = x.size(), rows = bias.size();
    Vec y(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      // Starting from +0 matters: if every product in a row is -0, the dot must come out +0, not
      // -0.
      float dot = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) dot = dot + w[i * cols + j] * x[j];
      // The bias is added once after the whole dot product, never mixed into it, which is what
      // fixes where rounding happens.
      y[i] = bias[i] + dot;
    }
    return y;
  };
  const struct {
    std::size_t rows, cols, block;
    bool dynamic;
  } cases[] = {
      {13, 7, 4, false},      // below one tile of rows, one run per row
      {70, 45, 8, false},     // ragged block rows and columns, computed in one piece
      {301, 299, 8, false},   // many pieces, a piece and the last block row ragged
      {520, 260, 32, false},  // whole blocks of the usual size, a piece of whole block rows
      {100, 2100, 32, false}, // rows so long that pieces cut block rows
      {9, 1, 2, false},       // one column
      {301, 299, 8, true},    // a dynamic weight read row by row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << ", block " << c.block
                                      << (c.dynamic ? ", dynamic" : ""));
    GirFixture f(c.block);
    Vec w = order_sensitive_values(c.rows * c.cols, 1), x = order_sensitive_values(c.cols, 2),
        bias = order_sensitive_values(c.rows, 3);
    // With one column this index lands in row 2 instead, which still makes exactly one row's sum
    // NaN.
    w[c.cols + 1] = kNaN;  // one row's sum is NaN
    // A -0 bias added to a nonzero dot tests only the value; the sign check bites in rows whose
    // dot is zero.
    bias[0] = -0.0f;
    // Row 2 must come out +inf, since every dot here is finite, unless the NaN element falls in
    // that row.
    if (c.rows > 2) bias[2] = kInf;
    const Vec want = reference(w, x, bias);
    // The dynamic case passes the weight as a second input and uses Single outputs; the stored
    // case uses a registered weight and Half outputs.
    const auto product = [&] {
      const nd::Array<float> m({c.rows, c.cols}, w);
      if (c.dynamic)
        return values(eval(f, layers::MxV{mxv::MxVMode::standard_with_dynamic_weight(a, b), {}, f.bias(bias), f.act()},
                           AF::single(c.rows), {act_value(x), NodeValue::weight(m)}));
      return values(eval(f, layers::MxV{mxv::MxVMode::standard_buffer_only(a), f.weight(m), f.bias(bias), f.act()},
                         AF::half(c.rows), {act_value(x)}));
    };
    // Both thread counts must match the same reference exactly, so the result cannot depend on how
    // the rows are split into pieces.
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      // TBB work started inside arena.execute is limited to this arena's thread count.
      tbb::task_arena arena(threads);
      expect_same_floats(arena.execute(product), want);
    }
  }
}

TEST(NodeEval, BiasesOfMxVAreCutAndOfSumAreWhole) {
  GirFixture f(4);
  const auto w = f.weight(nd::Array<float>({2, 2}, {1, 0, 0, 1}));
  // An identity weight on [3,4], so the output equals the input plus whatever bias the MxV
  // applies.
  const auto mxv = [&](std::optional<GirBiasId> bias) {
    return values(eval(f, layers::MxV{mxv::MxVMode::standard_buffer_only(a), w, bias, f.act()}, AF::half(2),
                       {act_value({3, 4})}));
  };
  EXPECT_EQ(mxv(f.bias({0, 0})), mxv(std::nullopt));
  EXPECT_EQ(mxv(f.bias({0, 0})), (Vec{3, 4}));
  // A bias longer than the output: the MxV uses its first values only.
  EXPECT_EQ(mxv(f.bias({1, 2, 3})), (Vec{4, 6}));
  // All inputs and the whole bias are added: [1,1,1] + [0,1,2] + [1,2,3] = [2,4,6].
  EXPECT_EQ(values(eval(f, layers::Sum{{a, b}, f.act(), f.bias({1, 2, 3}), {}}, AF::half(3),
                        {act_value({1, 1, 1}), act_value({0, 1, 2})})),
            (Vec{2, 4, 6}));
  // A Sum bias must match the output length exactly, unlike an MxV bias.
  EXPECT_STOP(eval(f, layers::Sum{{a, b}, f.act(), f.bias({1, 2, 3}), {}}, AF::half(2), {act_value({1, 1}), act_value({0, 1})}),
              "element-wise addition");
}

// Traced case by case: -0 and 1 select the third input (1), while NaN and -1 select the fourth
// (2).
TEST(NodeEval, SelectAndSliceKinds) {
  GirFixture f(8);
  // Cmp: -0.0 selects the third input, NaN the fourth.
  EXPECT_EQ(values(eval(f, layers::Cmp{{a, b, c, d}, PointwiseOp::Sub, f.act()}, AF::half(4),
                        {act_value({-0.0f, kNaN, 1, -1}), act_value({0, 0, 0, 0}), act_value({1, 1, 1, 1}), act_value({2, 2, 2, 2})})),
            (Vec{1, 2, 1, 2}));
  // The range is half-open, so [1,3) keeps elements 1 and 2.
  EXPECT_EQ(values(eval(f, layers::Slice{a, SliceOrBroadcast::slice(1, 3), f.act()}, AF::half(2), {act_value({1, 2, 3})})),
            (Vec{2, 3}));
  EXPECT_STOP(eval(f, layers::Slice{a, SliceOrBroadcast::slice(2, 2), f.act()}, AF::half(0), {act_value({1, 2, 3})}),
              "Slice end should be strictly greater than the slice start");
  EXPECT_STOP(eval(f, layers::Slice{a, SliceOrBroadcast::slice(2, 4), f.act()}, AF::half(2), {act_value({1, 2, 3})}),
              "Slice out of range");
  // Element 1 (value 2) is repeated to fill the four outputs.
  EXPECT_EQ(values(eval(f, layers::Slice{a, SliceOrBroadcast::broadcast_to_block(1), f.act()}, AF::single(4),
                        {act_value({1, 2, 3})})),
            (Vec{2, 2, 2, 2}));
  EXPECT_STOP(eval(f, layers::Slice{a, SliceOrBroadcast::broadcast_to_block(3), f.act()}, AF::half(8),
                   {act_value({1, 2, 3})}),
              "Broadcast index out of range");
  // The range [1,2) of the first input gives {2}, and [0,2) of the second gives {4,5}.
  EXPECT_EQ(values(eval(f, layers::Concat{{a, b}, f.act(), {{1, 2}, {0, 2}}}, AF::half(3),
                        {act_value({1, 2, 3}), act_value({4, 5})})),
            (Vec{2, 4, 5}));
  // The mean is 12/4 = 3, which is subtracted from each element.
  EXPECT_EQ(values(eval(f, layers::SubtractMean{a, {}, f.act()}, AF::half(4), {act_value({1, 2, 3, 6})})),
            (Vec{-2, -1, 0, 3}));
  EXPECT_STOP(eval(f, layers::SubtractMean{a, {}, f.act()}, AF::half(0), {act_value({})}), "Input should not be empty");
  // The input is repeated cyclically and cut at the output length of 7.
  EXPECT_EQ(values(eval(f, layers::RepeatBlock{a}, AF::half(7), {act_value({1, 2, 3})})), (Vec{1, 2, 3, 1, 2, 3, 1}));
  // Precision conversions do not round.
  EXPECT_EQ(values(eval(f, layers::HalfToSingle{a, f.act()}, AF::single(1), {act_value({1.0000001f})})), (Vec{1.0000001f}));
  EXPECT_STOP(eval(f, layers::SingleToHalf{a, f.act()}, AF::half(1), {NodeValue::weight(nd::Array<float>({1, 1}, {1}))}),
              "SingleToHalf input should be an activation");
  EXPECT_STOP(eval(f, layers::Constant{f.act(), {}}, AF::half(0), {}), "Constant should not be empty");
  EXPECT_STOP(eval(f, layers::PreviousTimestep{1, {}}, AF::half(1), {}),
              "PreviousTimestep nodes cannot be evaluated independently. They are handled in GirInference::eval");
}

TEST(NodeEval, BlockAlignedConcatAndSlice) {
  GirFixture f(8);
  // The first input is one full block of 8, and the last may be ragged: 8 + 3 = 11.
  EXPECT_EQ(values(eval(f, layers::BlockAlignedConcat{{a, b}}, AF::half(11), {act_value(Vec(8, 1)), act_value({2, 3, 4})})).size(),
            11u);
  EXPECT_STOP(eval(f, layers::BlockAlignedConcat{{a, b}}, AF::half(11), {act_value({2, 3, 4}), act_value(Vec(8, 1))}),
              "All but the last input of a BlockAlignedConcat must be multiples of a block");
  // Four Single values fill a block of 8 16-bit elements.
  EXPECT_EQ(values(eval(f, layers::BlockAlignedConcat{{a, b}}, AF::single(5), {act_value({1, 2, 3, 4}), act_value({5})})),
            (Vec{1, 2, 3, 4, 5}));
  EXPECT_EQ(values(eval(f, layers::BlockAlignedConcat{{a}}, AF::half(3), {act_value({1, 2, 3})})), (Vec{1, 2, 3}));

  // Block-aligned slices of ten values with a block of 8; block 1 covers elements 8 to 15.
  const Vec x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    gir::Slice blocks;
    OutputFeatures out;
    Vec want;
  } cases[] = {
      {{1, 2}, AF::half(2), {8, 9}},       // clipped to the input
      {{1, 2}, AF::single(4), {4, 5, 6, 7}},  // four values per block
      {{0, 1}, AF::half(8), {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(values(eval(f, layers::BlockAlignedSlice{a, c.blocks}, c.out, {act_value(x)})), c.want) << c.blocks.debug();
  // An empty range is allowed here, unlike in a Slice.
  EXPECT_EQ(values(eval(f, layers::BlockAlignedSlice{a, {1, 1}}, AF::half(0), {act_value(Vec(8, 1))})).size(), 0u);
  // Blocks 0 to 3 span 24 values. Unlike the {1, 2} case, which clips a partly covered block, this
  // range stops.
  EXPECT_STOP(eval(f, layers::BlockAlignedSlice{a, {0, 3}}, AF::half(10), {act_value(x)}), "left <= right");
  GirFixture odd(3);
  // With a block of 3, two-element Single values cannot fill a block evenly, and the evaluation
  // stops.
  EXPECT_STOP(eval(odd, layers::BlockAlignedSlice{a, {1, 2}}, AF::single(1), {act_value({1, 2, 3})}), "left == right");
}

TEST(NodeEval, WeightWriteStacksInputs) {
  GirFixture f(4);
  const std::vector<NodeValue> in{act_value({1, 2, 3, 4}), act_value({5, 6, 7, 8}), act_value({9, 10, 11, 12})};
  const NodeValue col = eval(f, layers::WeightWrite{{a, b, c}, {}, DynamicWeightOrder::ColWise},
                             WeightOutputFeatures{{4, 3}}, in);
  EXPECT_TRUE(col.is_weight());
  // ColWise makes each input a column, so row 0 is 1, 5, 9.
  EXPECT_EQ(col.array(), nd::Array<float>({4, 3}, {1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}));
  const NodeValue row = eval(f, layers::WeightWrite{{a, b, c}, {}, DynamicWeightOrder::RowWise},
                             WeightOutputFeatures{{3, 4}}, in);
  // RowWise makes each input a row, so the shape must be inputs x length, here {3,4}.
  EXPECT_EQ(row.array(), nd::Array<float>({3, 4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A weight passes an unbounded clamp only.
  const NodeClamp open{-kInf, kInf};
  EXPECT_TRUE(eval(f, layers::WeightWrite{{a, b, c}, {}, DynamicWeightOrder::RowWise}, WeightOutputFeatures{{3, 4}},
                   in, open)
                  .is_weight());
  EXPECT_STOP(eval(f, layers::WeightWrite{{a, b, c}, {}, DynamicWeightOrder::RowWise}, WeightOutputFeatures{{3, 4}},
                   in, NodeClamp{-kInf, 6.0f}),
              "cannot clamp nodes that output a weight");
  // The shape {4,3} does not match the RowWise stacking of three inputs of four, so the evaluation
  // stops.
  EXPECT_STOP(eval(f, layers::WeightWrite{{a, b, c}, {}, DynamicWeightOrder::RowWise}, WeightOutputFeatures{{4, 3}}, in),
              "incorrect output features computed for layer WeightWrite");
}

TEST(NodeEval, ClampAndFeatureChecks) {
  GirFixture f(4);
  // The lower bound 0 lifts -3 to 0, and NaN passes through the clamp unchanged.
  expect_same_floats(values(eval(f, layers::Noop{{a, b}, f.act()}, AF::half(3), {act_value({-3, 5, kNaN})},
                                 NodeClamp{0.0f, std::nullopt})),
                     {0, 5, kNaN});
  expect_same_floats(values(eval(f, layers::Noop{{a}, f.act()}, AF::half(3), {act_value({-3, 5, 1})}, NodeClamp{-1.0f, 2.0f})),
                     {-1, 2, 1});
  // The output features must equal the computed length exactly.
  EXPECT_STOP(eval(f, layers::Noop{{a}, f.act()}, AF::half(4), {act_value({1, 2, 3})}),
              "incorrect output features computed for layer Noop");
  EXPECT_STOP(eval(f, layers::Noop{{a}, f.act()}, AF::half(3), {act_value({1, 2, 3}), act_value({1})}),
              "Number of input activations should match the number of inputs to the node");
  // The precision of an activation is not compared.
  EXPECT_EQ(values(eval(f, layers::Zeros{2}, AF::single(2), {})), (Vec{0, 0}));
}

TEST(NodeEval, LstmPostOperation) {
  // One unit by hand: i = σ(0) = 0.5, f = σ(0) = 0.5, g = tanh(0.5), o = σ(0).
  const auto [h, c] = eval_lstm_post_op(LstmPostOp{{}, false}, nd::Array<float>::vector({0, 0, 0.5f, 0}),
                                        nd::Array<float>::vector({2.0f}));
  // With σ(0) = 0.5 for i, f and o, the new state is c = g·i + previous·f = tanh(0.5)·0.5 + 2·0.5.
  const float want_c = tanh_rt(0.5f) * 0.5f + 2.0f * 0.5f;
  EXPECT_EQ(c.data()[0], want_c);
  // h = tanh(c)·o.
  EXPECT_EQ(h.data()[0], tanh_rt(want_c) * 0.5f);
  // A reset ignores the previous state.
  const auto reset = eval_lstm_post_op(LstmPostOp{{}, true}, nd::Array<float>::vector({0, 0, 0.5f, 0}),
                                       nd::Array<float>::vector({2.0f}));
  // With a reset, the previous state's term drops out, leaving c = g·i.
  EXPECT_EQ(reset.second.data()[0], tanh_rt(0.5f) * 0.5f);
  // Three gates are not a multiple of four per unit for one cell value, so the evaluation stops.
  EXPECT_STOP(eval_lstm_post_op(LstmPostOp{}, nd::Array<float>::vector({0, 0, 0}), nd::Array<float>::vector({0})),
              "left == right");

  // Through a Sum: the new cell state replaces the map entry, also after a
  // reset with no entry at all.
  GirFixture f(4);
  CellStates states;
  const GirCellStateId id{0};
  // A non-resetting post-operation with no map entry stops.
  EXPECT_STOP(eval(f, layers::Sum{{a}, f.act(), {}, LstmPostOp{id, false}}, AF::half(1), {act_value({0, 0, 0.5f, 0})}, {},
                   &states),
              "non-resetting lstm op should have an initial cell state");
  states.insert(id, nd::Array<float>::vector({2.0f}));
  // A resetting post-operation ignores the stored 2.0 and overwrites the entry.
  eval(f, layers::Sum{{a}, f.act(), {}, LstmPostOp{id, true}}, AF::half(1), {act_value({0, 0, 0.5f, 0})}, {}, &states);
  EXPECT_EQ(states.get(id)->data()[0], tanh_rt(0.5f) * 0.5f);
  const NodeValue out =
      eval(f, layers::Sum{{a, b}, f.act(), {}, LstmPostOp{id, false}}, AF::half(1), {act_value({0, 0, 0.25f, 0}), act_value({0, 0, 0.25f, 0})}, {}, &states);
  // c2 = g·i + previous·f, where previous is the state left by the reset above.
  const float c2 = tanh_rt(0.5f) * 0.5f + tanh_rt(0.5f) * 0.5f * 0.5f;
  EXPECT_EQ(states.get(id)->data()[0], c2);
  EXPECT_EQ(values(out), (Vec{tanh_rt(c2) * 0.5f}));
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
