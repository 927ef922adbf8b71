/*
 * Tests MatMulAsMxV::classify against tables of operand pairs, covering accepted pairs with their
 * axis indices as well as refused pairs, then builds small networks to check the exact nodes that
 * insert_mxv_from_matmul adds. The insert helper puts the two operands into a fresh network first,
 * so they take ids 0 and 1 and the added nodes start at id 2. Data operands become model inputs
 * and constants become zero arrays, on cores 1 and 2, while the product's meta names core 9. Each
 * added node is compared in its printed form, which also fixes the order in which the transposes
 * and the unsqueeze are created.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/matmul_as_mxv.h"

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir::normalise_matmul {
namespace {

using namespace rewrite_test_support;

// Fixed ids for the classification tests, which never look into a graph; classify only copies them
// to matrix and vector.
const Id kLeft{1, 0}, kRight{1, 1};
constexpr auto kNone = std::nullopt;

MatMulOperand left(Shape s, std::optional<std::size_t> d) { return {kLeft, std::move(s), d}; }
MatMulOperand right(Shape s, std::optional<std::size_t> d) { return {kRight, std::move(s), d}; }

TEST(MatMulAsMxV, ClassifiesOperandPairs) {
  struct Case {
    const char* name;
    MatMulOperand l, r;
    bool left_is_matrix;
    MxVImpl impl;
    // Expected matrix contracted, matrix free, vector contracted and vector free axes, in that
    // order.
    std::size_t mc, mf, vc;
    std::optional<std::size_t> vf;
  };
  // Example row "data on K by constant": the left (2, 8) is DataOnContracted and the right (8, 16)
  // is ConstMatrix, so the right becomes the matrix with K at 0 and N at 1, and the left vector
  // has K at 1 and its kept M at 0.
  const Case cases[] = {
      {"constant by data on N", left({4, 3}, kNone), right({3, 5}, 1), false, MxVImpl::WeightedSum, 0, 1, 1, 0},
      {"data on K by constant", left({2, 8}, 1), right({8, 16}, kNone), false, MxVImpl::Linear, 0, 1, 1, 0},
      {"data on M by constant", left({4, 3}, 0), right({3, 5}, kNone), true, MxVImpl::WeightedSum, 1, 0, 0, 1},
      {"constant by data on K", left({16, 8}, kNone), right({8, 2}, 0), true, MxVImpl::Linear, 1, 0, 0, 1},
      {"constant by constant vector", left({3, 4}, kNone), right({4}, kNone), true, MxVImpl::Linear, 1, 0, 0, kNone},
      {"data vector by constant", left({4}, 0), right({4, 5}, kNone), false, MxVImpl::Linear, 0, 1, 0, kNone},
      {"constant vector by data on N", left({4}, kNone), right({4, 5}, 1), false, MxVImpl::WeightedSum, 0, 1, 0, kNone},
      {"data on K by data on K", left({2, 4}, 1), right({4, 5}, 0), false, MxVImpl::DynamicLinear, 0, 1, 1, 0},
      {"data on K by constant vector", left({3, 4}, 1), right({4}, kNone), true, MxVImpl::DynamicLinear, 1, 0, 0,
       kNone},
      {"data on M by data on K", left({2, 3, 4}, 1), right({2, 4, 5}, 1), true, MxVImpl::DynamicLinear, 2, 1, 1, 2},
      {"batched constant by data on N", left({2, 4, 3}, kNone), right({2, 3, 5}, 2), false, MxVImpl::WeightedSum, 1, 2,
       2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A precision other than the field's default Bf16 shows that the argument is passed through to
    // the result.
    auto got = MatMulAsMxV::classify(c.l, c.r, WeightPrecision::E4M3);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(got->matrix, c.left_is_matrix ? kLeft : kRight);
    EXPECT_EQ(got->vector, c.left_is_matrix ? kRight : kLeft);
    EXPECT_EQ(got->mxv_impl, c.impl);
    EXPECT_EQ(got->matrix_contracted_axis, c.mc);
    EXPECT_EQ(got->matrix_free_axis, c.mf);
    EXPECT_EQ(got->vector_contracted_axis, c.vc);
    EXPECT_EQ(got->vector_free_axis, c.vf);
    EXPECT_EQ(got->weight_precision, WeightPrecision::E4M3);
  }
}

TEST(MatMulAsMxV, ClassificationErrors) {
  using E = MatMulAsMxVError;
  struct Case {
    const char* name;
    MatMulOperand l, r;
    E expected;
  };
  const Case cases[] = {
      {"data on M by data on N", left({4, 3}, 0), right({3, 5}, 1), E{E::UnsupportedCombination{}}},
      {"left data on a batch axis", left({2, 4, 3}, 0), right({3, 5}, kNone), E{E::DataDimOnBatchAxis{}}},
      // The left operand is classified first.
      {"both on batch axes", left({2, 4, 3}, 0), right({2, 3, 5}, 0), E{E::DataDimOnBatchAxis{}}},
      {"right data on a batch axis", left({4, 3}, kNone), right({2, 3, 5}, 0), E{E::DataDimOnBatchAxis{}}},
      {"two constants", left({4, 3}, kNone), right({3, 5}, kNone), E{E::Internal{"two constants"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = MatMulAsMxV::classify(c.l, c.r, WeightPrecision::Bf16);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.expected);
  }
  // A 1-D data vector by a 1-D constant reaches choose's two-vector case, which stops compilation
  // instead of returning an error.
  EXPECT_STOP((void)MatMulAsMxV::classify(left({4}, 0), right({4}, kNone), WeightPrecision::Bf16),
              "1D matmul inputs");
}

// A network holding the two operands, classified as the given pair, and the
// product inserted after them.
struct Inserted {
  NNIR net;
  Id result;
};

// Classifies the pair from the given shapes and data dimensions, then inserts the product traced
// to the left operand with meta on core 9. Constants are zeros, since only shapes and the added
// nodes are checked.
Inserted insert(Shape l, std::optional<std::size_t> ld, Shape r, std::optional<std::size_t> rd, Shape expected) {
  Inserted x;
  auto operand = [&](const Shape& s, std::optional<std::size_t> d, std::size_t core) {
    if (d) return x.net.add_model_input("act", s, kBf16, cores({core}));
    return constant(x.net, Array::zeros(s), s, "const", cores({core}));
  };
  // Added in this order, the left gets id 0 and the right id 1.
  const Id a = operand(l, ld, 1), b = operand(r, rd, 2);
  auto d = MatMulAsMxV::classify({a, l, ld}, {b, r, rd}, WeightPrecision::Bf16);
  EXPECT_TRUE(d);
  x.result = insert_mxv_from_matmul(x.net.graph, *d, "mm", a, cores({9}), expected);
  return x;
}

TEST(InsertMxV, RestatesProductsAsMatrixTimesVector) {
  struct Case {
    const char* name;
    Shape l;
    std::optional<std::size_t> ld;
    Shape r;
    std::optional<std::size_t> rd;
    Shape expected;
    const char* added;
  };
  // In the second case the left constant (16, 8) is the matrix and is only unsqueezed. The right
  // (8, 2), with data on K, is turned into (2, 8), the MxV yields (2, 16), and the last transpose
  // gives (16, 2).
  const Case cases[] = {
      {"activation by constant: the constant is transposed and unsqueezed",
       {2, 8},
       1,
       {8, 16},
       kNone,
       {2, 16},
       "Id(2) - (mm) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [16, 8] core(s) 2\n"
       "Id(3) - (mm) Unsqueeze(dim: 0, input: Id(2), activation_precision: Bf16) - [1, 16, 8] core(s) 2\n"
       "Id(4) - (mm) MxV(m input: Id(3), v input: Id(0), impl: Some(Linear), weight_precision: Bf16) - [2, 16] "
       "core(s) 9\n"},
      {"constant by activation with data on K: the result is transposed back",
       {16, 8},
       kNone,
       {8, 2},
       0,
       {16, 2},
       "Id(2) - (mm) Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 16, 8] core(s) 1\n"
       "Id(3) - (mm) Transpose(input: Id(1), dims: (1, 0), activation_precision: Bf16) - [2, 8] core(s) 2\n"
       "Id(4) - (mm) MxV(m input: Id(2), v input: Id(3), impl: Some(Linear), weight_precision: Bf16) - [2, 16] "
       "core(s) 9\n"
       "Id(5) - (mm) Transpose(input: Id(4), dims: (1, 0), activation_precision: Bf16) - [16, 2] core(s) 9\n"},
      {"constant by activation with data on N",
       {4, 3},
       kNone,
       {3, 5},
       1,
       {4, 5},
       "Id(2) - (mm) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [5, 3] core(s) 2\n"
       "Id(3) - (mm) Unsqueeze(dim: 0, input: Id(2), activation_precision: Bf16) - [1, 5, 3] core(s) 2\n"
       "Id(4) - (mm) MxV(m input: Id(3), v input: Id(0), impl: Some(WeightedSum), weight_precision: Bf16) - [4, 5] "
       "core(s) 9\n"},
      {"matrix times a 1-D vector needs nothing else",
       {3, 4},
       kNone,
       {4},
       0,
       {3},
       "Id(2) - (mm) MxV(m input: Id(0), v input: Id(1), impl: Some(Linear), weight_precision: Bf16) - [3] core(s) "
       "9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inserted x = insert(c.l, c.ld, c.r, c.rd, c.expected);
    std::string added;
    // Starts at 2 to skip the two operands.
    for (std::size_t i = 2; i < x.net.graph.size(); ++i)
      added += fmt::format("Id({}) - {}\n", i, x.net.graph.nodes[i].display());
    EXPECT_EQ(added, c.added);
    // The returned id is the last node added, which is the result transpose when there is one.
    EXPECT_EQ(x.result.index, x.net.graph.size() - 1);
  }
}

TEST(InsertMxV, ResultMustHaveTheProductsShape) {
  // The product of (2, 8) with data on K and a constant (8, 16) is (2, 16), so asking for (16, 2)
  // trips the final shape assertion.
  EXPECT_STOP(insert({2, 8}, 1, {8, 16}, kNone, {16, 2}), "assertion `left == right` failed");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::normalise_matmul
