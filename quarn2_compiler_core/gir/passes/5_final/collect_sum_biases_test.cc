/*
 * Tests collect_sum_biases on small graphs of products feeding a Sum. It covers how the combined
 * bias is formed and kept in repeated or multi-block form, that an LSTM Sum's bias spans four
 * gates, that a state read by a Sum has its initial values shifted, and which broken shapes stop.
 * collected runs the pass on a copy of the fixture's graph and, unless told not to, checks that
 * the rebuilt graph computes the same values.
 */
#include "quarn2_compiler_core/gir/passes/5_final/collect_sum_biases.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quarn2_compiler_core/gir/model/test_builder.h"
#include "quarn2_compiler_core/gir/model/test_nodes.h"

namespace quarn2_compiler_core::gir {
namespace {

using test_support::AF;
using test_support::GirFixture;
using test_support::RandomValues;
using LD = LayerDiscriminants;
using test_support::of_kind;

// The bias id the node's layer refers to, if any.
std::optional<GirBiasId> bias_id(const Node* n) { return n->layer.bias(); }

Gir collected(const GirFixture& f, bool check_meaning = true) {
  Gir g = f.gir;
  collect_sum_biases(g, f.block_size());
  if (check_meaning) test_support::expect_same_meaning(f.gir, g, f.config(), 5);
  return g;
}

// Example: seq(1, 3) is {1, 2, 3}.
std::vector<float> seq(float from, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(CollectSumBiases, BiasesOfSummedProductsMoveOntoTheSum) {
  enum class Kind { Repeated, Multi, Zeros };
  const struct {
    const char* name;
    std::vector<std::vector<float>> mxv_biases;  // empty: no bias
    std::vector<float> sum_bias;
    // Makes the Sum read the first product on both of its inputs.
    bool same_product_twice;
    std::vector<float> want;  // empty: no bias on the Sum
    // Whether the Sum's bias should stay a repeated block or become a list of blocks; Zeros
    // appears only where no bias is expected.
    Kind want_kind;
  } cases[] = {
      {"nothing", {{}, {}}, {}, false, {}, Kind::Zeros},
      {"sum only", {{}, {}}, {1, 2, 3, 4, 1, 2, 3, 4}, false, {1, 2, 3, 4, 1, 2, 3, 4}, Kind::Repeated},
      {"two repeated", {{1, 0, 0, 1, 1, 0, 0, 1}, {0, 2, 0, 0, 0, 2, 0, 0}}, {}, false, {1, 2, 0, 1, 1, 2, 0, 1}, Kind::Repeated},
      {"repeated and multi", {{1, 1, 1, 1, 1, 1, 1, 1}, seq(1, 8)}, {}, false, seq(2, 8), Kind::Multi},
      {"multi, multi and sum", {seq(0, 8), seq(10, 8)}, {1, 1, 1, 1, 1, 1, 1, 1},
       false, {11, 13, 15, 17, 19, 21, 23, 25}, Kind::Multi},
      {"one product on two paths", {seq(1, 8), {}}, {}, true, seq(1, 8), Kind::Multi},
  };
  // In "two repeated", each bias repeats a 4-value block, so the sum 1,2,0,1 stays repeated. In
  // "multi, multi and sum", 0..7 plus 10..17 plus 1 gives 11, 13, ..., 25 as a list of blocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GirFixture f;
    RandomValues v;
    const Id x = f.input(3);
    std::vector<Id> products;
    for (const auto& b : c.mxv_biases)
      products.push_back(f.mxv(x, v.matrix(8, 3), b.empty() ? std::nullopt : std::optional(f.bias(b))));
    // The Sum then reads the first product twice, and the second product is left unread.
    if (c.same_product_twice) products.back() = products.front();
    const Id sum = f.add(layers::Sum{products, f.act(), c.sum_bias.empty() ? std::nullopt : std::optional(f.bias(c.sum_bias)),
                                     std::nullopt},
                         8);
    f.output({sum}, 8);
    // A product a Sum reads twice gives its bias once: the Sum's accumulator
    // receives the product once (the reference inference adds it twice, so
    // the meaning check does not apply there).
    const Gir g = collected(f, !c.same_product_twice);
    // No MxV keeps a bias after the pass.
    for (const Node* m : of_kind(g, LD::MxV)) EXPECT_FALSE(bias_id(m));
    const auto b = bias_id(of_kind(g, LD::Sum).at(0));
    ASSERT_EQ(b.has_value(), !c.want.empty());
    if (!b) continue;
    const weights::Bias& bias = g.biases.at(*b);
    EXPECT_EQ(bias.output_size, 8u);
    EXPECT_EQ(bias.bias_type.is_repeated(), c.want_kind == Kind::Repeated);
    // The Sum's bias, flattened back to its 8 values, must match the expected sum in either form.
    EXPECT_EQ(bias.recover_bias().value().into_vec(), c.want);
    EXPECT_EQ(g.biases.id_to_bias.size(), 1u) << "the products' biases are gone from the store";
  }
}

TEST(CollectSumBiases, LstmSumBiasCoversAllFourGates) {
  GirFixture f;
  RandomValues v;
  const Id x = f.input(3);
  const Id gates = f.mxv(x, v.matrix(8, 3), f.bias(v.vector(8)));
  const Id other = f.mxv(x, v.matrix(8, 3), f.bias(v.vector(8)));
  // The Sum outputs 2 values after its LSTM post-operation, but each product gives 8, so the bias
  // covers 2 × 4 = 8.
  const Id lstm = f.add(layers::Sum{{gates, other}, f.act(), std::nullopt, LstmPostOp{GirCellStateId{0}, false}}, 2);
  f.output({lstm}, 2);
  const Gir g = collected(f);
  const auto b = bias_id(of_kind(g, LD::Sum).at(0));
  ASSERT_TRUE(b);
  EXPECT_EQ(g.biases.at(*b).output_size, 8u);
}

// A Sum reading the previous timestep of a biased product through its state:
// the state's initial values lose the bias the Sum now adds.
TEST(CollectSumBiases, StateBehindASumLosesTheBias) {
  // Runs once with a Zeros first initial value and once with an explicit one, to cover both kinds
  // in without_bias.
  for (const bool constant_initial : {false, true}) {
    GirFixture f;
    RandomValues v;
    const Id x = f.input(3);
    const GirStatefulTensorTag tag{0};
    // The Sum reads the state two timesteps back, so both of the state's initial values are
    // shifted.
    const Id prev2 = f.add(layers::PreviousTimestep{2, tag}, 4);
    const Id now = f.mxv(x, v.matrix(4, 3), f.bias({1, 2, 3, 4}));
    const Id sum = f.add(layers::Sum{{now, prev2}, f.act(), std::nullopt, std::nullopt}, 4);
    // The stored product's bias {0.5,-1,0,2} moves to the Sum, which already gets {1,2,3,4} from
    // `now`: together they give {1.5,1,3,6}.
    const Id state = f.mxv(x, v.matrix(4, 3), f.bias({0.5f, -1, 0, 2}));
    const InitialValues first = constant_initial ? InitialValues(ActivationInitialValues::constant({0.5f, -1, 0, 3}))
                                                 : InitialValues(ActivationInitialValues::zeros(4));
    f.add(layers::TimestepSink{state, tag, {first, ActivationInitialValues::constant({1, 1, 1, 1})}}, 4);
    f.output({sum}, 4);
    const Gir g = collected(f);
    const auto* sink = of_kind(g, LD::TimestepSink).at(0)->layer.get_if<layers::TimestepSink>();
    // Each initial value minus the stored product's bias: {0.5,-1,0,3} gives {0,0,0,1}, zeros give
    // {-0.5,1,0,-2}, and {1,1,1,1} gives {0.5,2,1,-1}.
    const InitialValues want0 = constant_initial ? InitialValues(ActivationInitialValues::constant({0, 0, 0, 1}))
                                                 : InitialValues(ActivationInitialValues::constant({-0.5f, 1, 0, -2}));
    EXPECT_EQ(sink->initial_values,
              (std::vector<InitialValues>{want0, ActivationInitialValues::constant({0.5f, 2, 1, -1})}));
    EXPECT_EQ(g.biases.at(bias_id(of_kind(g, LD::Sum).at(0)).value()).recover_bias().value().into_vec(),
              (std::vector<float>{1.5f, 1, 3, 6}));
  }
}

TEST(CollectSumBiases, BrokenInputsStop) {
  enum class Shape { ClampedBiased, ClampedUnbiased, TwoSumsOneState, NotAProduct };
  const struct {
    Shape shape;
    const char* stop;  // empty: accepted
  } cases[] = {
      {Shape::ClampedBiased, "internal compiler error: inputs to Sum should not have a clamp"},
      {Shape::ClampedUnbiased, ""},
      {Shape::TwoSumsOneState, "assertion failed: timestep_sinks_to_remove_bias_from.insert(info.id)"},
      {Shape::NotAProduct, "internal compiler error: Sum inputs' data sources must be MxVs"},
  };
  for (const auto& c : cases) {
    GirFixture f;
    RandomValues v;
    const Id x = f.input(4);
    std::vector<Id> outputs;
    switch (c.shape) {
      // A clamp on a product stops the pass only when the product has a bias to move.
      case Shape::ClampedBiased:
      case Shape::ClampedUnbiased: {
        const auto b = c.shape == Shape::ClampedBiased ? std::optional(f.bias({1, 2, 3, 4})) : std::nullopt;
        const Id m = f.add(layers::MxV{mxv::MxVMode::standard_buffer_only(x), f.weight(v.matrix(4, 4)), b, f.act()}, 4,
                           NodeClamp{-1.0f, 1.0f});
        outputs.push_back(f.add(layers::Sum{{m}, f.act(), std::nullopt, std::nullopt}, 4));
        break;
      }
      // Two Sums reach the same state, so the second arrival at its sink stops the pass.
      case Shape::TwoSumsOneState: {
        const GirStatefulTensorTag tag{0};
        const Id prev = f.add(layers::PreviousTimestep{1, tag}, 4);
        f.add(layers::TimestepSink{f.mxv(x, v.matrix(4, 4)), tag, {ActivationInitialValues::zeros(4)}}, 4);
        outputs.push_back(f.add(layers::Sum{{prev}, f.act(), std::nullopt, std::nullopt}, 4));
        outputs.push_back(f.add(layers::Sum{{prev}, f.act(), std::nullopt, std::nullopt}, 4));
        break;
      }
      // The state stores the model input itself, which is not a product.
      case Shape::NotAProduct: {
        const GirStatefulTensorTag tag{0};
        const Id prev = f.add(layers::PreviousTimestep{1, tag}, 4);
        f.add(layers::TimestepSink{x, tag, {ActivationInitialValues::zeros(4)}}, 4);
        outputs.push_back(f.add(layers::Sum{{prev}, f.act(), std::nullopt, std::nullopt}, 4));
        break;
      }
    }
    f.output(outputs, 4 * outputs.size());
    // An empty message means the shape must pass and keep its meaning.
    if (*c.stop == '\0') {
      collected(f);
    } else {
      EXPECT_STOP(collect_sum_biases(f.gir, f.block_size()), c.stop);
    }
  }
}

}  // namespace
}  // namespace quarn2_compiler_core::gir
