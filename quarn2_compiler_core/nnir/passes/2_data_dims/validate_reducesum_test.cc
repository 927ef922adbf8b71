/*
 * Tests validate_reducesum on one model input summed over one axis, comparing printed graphs and
 * the error for a sum that drops its axis.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/validate_reducesum.h"

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir {
namespace {

using namespace rewrite_test_support;
using namespace layers;

// A model input of `shape` with data dimension `data_dim`, summed over `axis`.
struct SumNet {
  NNIR net;
  DataDimsMap dims;
  Id sum;

  // The data dimension and the summed axis are set independently, so cases cover sums on and off
  // it. The nodes are the input (id 0), the sum named "sum" on core 3, and the output.
  SumNet(Shape shape, std::size_t data_dim, std::size_t axis, bool keepdim) {
    const Id x = net.add_model_input("x", std::move(shape), kBf16);
    dims.insert(x, data_dim);
    sum = add(net, ReduceSum{x, axis, keepdim}, "sum", cores({3}));
    output(net, {sum});
  }
};

TEST(ValidateReduceSum, SumOverTheDataDimensionBecomesALinearOfOnes) {
  struct Case {
    const char* name;
    SumNet net;
    std::string expected;
  };
  // With the data dimension last, shapes stay [2, 3, 8] until the Linear reduces 8 to 1. With it
  // first, [4, 8] becomes [8, 4], sums to [8, 1] and turns back to [1, 8].
  const Case cases[] = {
      {"data dimension already last", SumNet({2, 3, 8}, 2, 2, true),
       "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [2, 3, 8] \n"
       "Id(1) - (sum) Transpose(input: Id(0), dims: (2, 2), activation_precision: Bf16) - [2, 3, 8] core(s) 3\n"
       "Id(2) - (sum) Linear(weight: (1, 8), weight_precision: Bf16, bias: None, input: Id(1)) - [2, 3, 1] core(s) 3\n"
       "Id(3) - (sum) Transpose(input: Id(2), dims: (2, 2), activation_precision: Bf16) - [2, 3, 1] core(s) 3\n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [2, 3, 1] "
       "\n"},
      {"data dimension first", SumNet({4, 8}, 0, 0, true),
       "Id(0) - (x) Input(model_input_index: 0, activation_precision: Bf16) - [4, 8] \n"
       "Id(1) - (sum) Transpose(input: Id(0), dims: (0, 1), activation_precision: Bf16) - [8, 4] core(s) 3\n"
       "Id(2) - (sum) Linear(weight: (1, 4), weight_precision: Bf16, bias: None, input: Id(1)) - [8, 1] core(s) 3\n"
       "Id(3) - (sum) Transpose(input: Id(2), dims: (1, 0), activation_precision: Bf16) - [1, 8] core(s) 3\n"
       "Id(4) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(3)], activation_precision: Bf16) - [1, 8] "
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NNIR> got = validate_reducesum(c.net.net, c.net.dims);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(text(*got), c.expected);
    // Node 2 is the inserted Linear, whose weight must be all ones for it to act as a sum.
    const auto* ones = got->graph.nodes[2].layer.get_if<Linear>();
    ASSERT_NE(ones, nullptr);
    EXPECT_EQ(*ones->weight, Array::full(ones->weight.shape(), 1.0f));
    EXPECT_EQ(got->outputs_metadata, c.net.net.outputs_metadata);
  }
}

TEST(ValidateReduceSum, SumOverTheDataDimensionMustKeepItsAxis) {
  SumNet n({4, 8}, 0, 0, false);
  EXPECT_EQ(validate_reducesum(n.net, n.dims).error().message(),
            "ReduceSum across data dimension is currently only supported with keepdim=True");
}

TEST(ValidateReduceSum, SumsOverOtherAxesAreCopied) {
  for (bool keepdim : {false, true}) {
    SCOPED_TRACE(keepdim);
    // Data dimension 1 but summed axis 0: the node is copied whatever keepdim is, still into a new
    // graph generation.
    SumNet n({4, 8}, 1, 0, keepdim);
    base::Result<NNIR> got = validate_reducesum(n.net, n.dims);
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), text(n.net));
    EXPECT_NE(got->graph.generation, n.net.graph.generation);
  }
  SumNet unmapped({4, 8}, 1, 0, true);
  // Even a sum off the data dimension needs its input's entry, so an empty map stops.
  EXPECT_STOP((void)validate_reducesum(unmapped.net, DataDimsMap{}), "no entry found for key");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir
