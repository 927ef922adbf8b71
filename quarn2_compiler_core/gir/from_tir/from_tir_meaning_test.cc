// The lowering keeps the meaning of a network: a TIR and the GIR made from it
// compute the same outputs on random inputs, timestep after timestep.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "quarn2_compiler_core/gir/from_tir/from_tir.h"
#include "quarn2_compiler_core/gir/model/test_evaluator.h"
#include "quarn2_compiler_core/tir/evaluator_test_support.h"
#include "quarn2_compiler_core/tir/test_support.h"

namespace quarn2_compiler_core::gir {
namespace {

namespace tl = tir::layers;
using precision::WeightPrecision;
using tir::test_support::Builder;
using tir::test_support::kBf16;
using tir::test_support::kF32;
using tir::test_support::vec;
using test_support::Vec;
using TPw = tir::PointwiseOp;

// Values in [-2, 2) from a fixed seed; the same in every run on one platform.
class Values {
 public:
  // mt19937 yields 32-bit values and 4096 divides 2^32, so each of the 4096 steps is equally
  // likely; step k becomes k/1024 - 2, so 0 gives -2.0 and 4095 gives 1.9990234, and every value
  // is exact in float.
  float next() { return static_cast<float>(static_cast<double>(rng_() % 4096) / 1024.0 - 2.0); }
  Vec vector(std::size_t n) {
    Vec v(n);
    for (float& x : v) x = next();
    return v;
  }
  // Takes rows*cols values from the same stream as vector(), so drawing a matrix shifts every
  // value drawn after it.
  tir::SharedMatrix matrix(std::size_t rows, std::size_t cols) {
    const Vec v = vector(rows * cols);
    return tir::SharedMatrix(nd::Array<float>({rows, cols}, v));
  }

 private:
  // Each Values object restarts this sequence, so two objects built alike hand out the same
  // matrices and inputs.
  std::mt19937 rng_{20261216};
};

// Runs both evaluators for `steps` timesteps of random inputs.
void expect_same_meaning(Builder& b, const std::vector<std::size_t>& input_lengths, std::size_t steps,
                         std::size_t block_size) {
  // The builder's TIR is moved out, so `b` cannot be lowered again. `t` is kept, and from_tir
  // receives a copy of it because it takes the TIR by value; the reference evaluator then runs on
  // the unlowered TIR.
  const tir::TIR t = std::move(b.tir).infer_activation_dims();
  // 8 is the limit on distinct activation functions for the GIR.
  auto lowered = from_tir(t, block_size, 8);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
  tir::test_support::TirEvaluator want(t);
  // The GIR evaluator must use the block size the lowering was given, or padded layouts would not
  // line up.
  test_support::Evaluator got(*lowered, block_size);
  Values values;
  // Both evaluators keep their state between calls, so fresh inputs at every step check the
  // handling of buffers, timestep state and cell state as well as single-step values.
  for (std::size_t step = 0; step < steps; ++step) {
    std::vector<Vec> inputs;
    for (std::size_t n : input_lengths) inputs.push_back(values.vector(n));
    const auto w = want.step(inputs);
    const auto g = got.step(inputs);
    ASSERT_EQ(g.size(), w.size());
    for (std::size_t o = 0; o < w.size(); ++o) {
      ASSERT_EQ(g[o].size(), w[o].size()) << "output " << o;
      // The tolerance is relative with a floor: for a wanted value of 10 it is 1e-4 * 11 = 1.1e-3,
      // and near zero it is about 1e-4.
      for (std::size_t i = 0; i < w[o].size(); ++i)
        EXPECT_NEAR(g[o][i], w[o][i], 1e-4f * (1.0f + std::abs(w[o][i])))
            << "timestep " << step << ", output " << o << ", element " << i;
    }
  }
}

TEST(FromTirMeaning, FeedForwardKinds) {
  // Both inputs have 3 elements and some layers produce 5. Block sizes 2 and 4 therefore split
  // vectors across blocks with padding, while 32 holds each vector in one block.
  for (std::size_t block_size : {std::size_t{2}, std::size_t{4}, std::size_t{32}}) {
    Values v;
    Builder b;
    const Id x = b.input(3);
    // The second argument is the input's position, so `x` is input 0 and `y` is input 1, matching
    // the two lengths passed to expect_same_meaning.
    const Id y = b.input(3, 1);
    std::size_t outputs = 0;
    // Outputs are numbered in the order they are added, and the precision defaults to bf16.
    auto out = [&](Id id, tir::ActivationPrecision p = kBf16) { b.output({id}, outputs++, p); };
    out(b.add(tl::Linear{v.matrix(2, 3), WeightPrecision::Bf16, vec({1, -1}), x}));
    out(b.add(tl::Linear{v.matrix(5, 3), WeightPrecision::E4M3, std::nullopt, y}));
    out(b.add(tl::Pointwise{TPw::add(kBf16), {x, y}}));
    out(b.add(tl::Pointwise{TPw::sub(kF32), {x, y}}), kF32);
    out(b.add(tl::Pointwise{TPw::mul(kBf16), {x, y}}));
    out(b.add(tl::Pointwise{TPw::max(kF32), {x, y}}));
    // A single-precision Exp2 lowers to two halves and their product, while the bf16 one on the
    // next line is a single operation.
    out(b.add(tl::Pointwise{TPw::exp2(kF32), {x, x}}), kF32);
    out(b.add(tl::Pointwise{TPw::exp2(kBf16), {y, y}}));
    for (TPw op : {TPw::tanh(), TPw::sigmoid(), TPw::silu(), TPw::softplus(), TPw::gelu(true), TPw::gelu(false)})
      out(b.add(tl::Pointwise{op, {y, y}}));
    out(b.add(tl::WhereCmp{TPw::sub(kBf16), {x, y, x, y}}));
    out(b.add(tl::WeightedSum{vec({0.5f, -2}), 1.0f, {x, y}}));
    out(b.add(tl::Clamp{-0.5f, 0.5f, x, kBf16}));
    const Id one = b.add(tl::Slice{x, 1, 2, kBf16});
    out(b.add(tl::Broadcast{one, 4, kBf16}));
    const Id head = b.add(tl::Slice{y, 0, 2, kBf16});
    const Id tail = b.add(tl::Slice{head, 1, 2, kBf16});
    out(b.add(tl::DynamicLinear{{{x, y, x}}, true, 0.5f}));
    out(b.add(tl::DynamicLinear{{{x, y, head}}, false, std::nullopt}));
    const Id half = b.add(tl::Constant{vec({0.5f, 0.5f, 0.5f})});
    const Id zeros = b.add(tl::Zeros{3});
    const Id c = b.add(tl::Constant{vec({1, 2, 4})});
    out(b.add(tl::Concat{{half, zeros, c, head, tail}, kBf16}));
    out(b.add(tl::Pointwise{TPw::add(kBf16), {x, c}}));
    out(b.add(tl::LayerNorm{1e-5f, x}));
    out(b.add(tl::RMSNorm{1e-5f, y}));
    out(b.add(tl::Pointwise{TPw::recip(), {c, c}}));
    // Conv1d with groups 1 (dense, 2x3 per tap) and with groups 3 (depthwise, 3x1 per tap over 3
    // channels) are the two group settings that lowering accepts.
    out(b.add(tl::Conv1d{{v.matrix(2, 3), v.matrix(2, 3)}, WeightPrecision::Bf16, vec({0.5f, -0.5f}), {x, y}, 1}));
    out(b.add(tl::Conv1d{{v.matrix(3, 1), v.matrix(3, 1)}, WeightPrecision::Bf16, vec({1, 2, 3}), {x, y}, 3}));
    // Three timesteps are enough here because none of these layers carries state.
    expect_same_meaning(b, {3, 3}, 3, block_size);
  }
}

TEST(FromTirMeaning, StateAcrossTimesteps) {
  Values v;
  Builder b;
  const Id x = b.input(2);
  std::size_t outputs = 0;
  auto out = [&](Id id, tir::ActivationPrecision p = kBf16) { b.output({id}, outputs++, p); };
  // Index 0 reads the newest entry of a three-step buffer and index 2 the oldest, so the taps of
  // the Conv1d below run from oldest to newest.
  const Id buf = b.add(tl::SeqBuffer{3, {}, std::nullopt, x, kBf16});
  const Id newest = b.add(tl::SeqIndex{buf, 0, kBf16});
  const Id middle = b.add(tl::SeqIndex{buf, 1, kBf16});
  const Id oldest = b.add(tl::SeqIndex{buf, 2, kBf16});
  out(newest);
  out(oldest);
  out(b.add(tl::Conv1d{{v.matrix(2, 2), v.matrix(2, 2), v.matrix(2, 2)}, WeightPrecision::Bf16, vec({0.5f, -0.5f}),
                       {oldest, middle, newest}, 1}));
  // Tag 0 pairs this TimestepInput with the TimestepOutput below, which makes `sum` a running sum
  // of `x` that starts from [10, 20].
  const Id acc = b.add(tl::TimestepInput{0, nd::Array<float>({1, 2}, {10, 20}), kBf16});
  const Id sum = b.add(tl::Pointwise{TPw::add(kBf16), {acc, x}});
  b.add(tl::TimestepOutput{sum, 0, kBf16});
  out(sum);
  // An 8x2 input matrix gives 4 gates of hidden size 2. The last two arrays are the initial hidden
  // and cell values, as in the Lstm cases of from_tir_test.
  out(b.add(tl::Lstm{x, WeightPrecision::Bf16, v.matrix(8, 2), vec(v.vector(8)), v.matrix(8, 2), vec(v.vector(8)),
                     vec({}), nnir::CellStateTag{0}, vec({0.5f, -0.25f}), vec({1, -1})}));
  const Id hidden = b.add(tl::TimestepInput{1, nd::Array<float>({1, 1}, {0}), kBf16});
  // A 4x2 input matrix and a 4x1 hidden matrix give hidden size 1. The hidden value comes from tag
  // 1, and the TimestepOutput below feeds the cell's result back into it.
  const Id cell = b.add(tl::LstmCell{{x, hidden}, WeightPrecision::Bf16, v.matrix(4, 2), std::nullopt, v.matrix(4, 1),
                                     vec(v.vector(4)), nnir::CellStateTag{1}, true});
  b.add(tl::TimestepOutput{cell, 1, kBf16});
  out(cell);
  // Index 1 of a two-step buffer reads the previous step, so the first step returns the seed [7,
  // 7] at f32.
  const Id seeded = b.add(tl::SeqBuffer{2, {}, vec({7, 7}), x, kF32});
  out(b.add(tl::SeqIndex{seeded, 1, kF32}), kF32);
  // Five steps run past the three-step buffer, so entries get overwritten during the run.
  expect_same_meaning(b, {2}, 5, 4);
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
