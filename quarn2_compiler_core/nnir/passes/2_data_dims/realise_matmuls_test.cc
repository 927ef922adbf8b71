/*
 * Tests the matrix-product passes on small networks built by two fixtures: MatMulNet with one
 * MatMul and MxVNet with one MxV. Each fixture wires its operands as model inputs with a data
 * dimension or as constants of ones. Normalisation is checked by the printed graph text and
 * realisations by reading back the MxV's stored impl. The refusal checks are checked by the
 * messages and node ids of their errors. EXPECT_STOP cases pin the message each pass stops with
 * when it runs out of order or meets operands inference would have refused.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/realise_matmuls.h"

#include <cmath>
#include <functional>

#include "base/testing.h"
#include "quarn2_compiler_core/nnir/model/rewrite_test_support.h"

namespace quarn2_compiler_core::nnir::normalise_matmul {
namespace {

using namespace rewrite_test_support;
using namespace layers;

// All-ones constants make only shape and position matter; a constant's nonzero count equals its
// element count.
Array ones(Shape shape) { return Array::full(std::move(shape), 1.0f); }

// A network with one MatMul of two operands: model inputs for the shapes
// with a data dimension, constants of ones for the others.
struct MatMulNet {
  NNIR net;
  DataDimsMap dims;
  Id matmul;

  // Builds the left operand, then the right, then the MatMul named "mm" on core 2 with E4M3
  // weights, then one output, so the left operand is id 0.
  MatMulNet(Shape left, std::optional<std::size_t> left_dim, Shape right, std::optional<std::size_t> right_dim,
            Shape out) {
    const Id l = operand(std::move(left), left_dim), r = operand(std::move(right), right_dim);
    matmul = raw(net, MatMul{{l, r}, WeightPrecision::E4M3}, std::move(out), "mm", cores({2}));
    output(net, {matmul});
  }

  // A missing data dimension makes the operand a constant; otherwise it is a model input with its
  // dimension recorded.
  Id operand(Shape shape, std::optional<std::size_t> dim) {
    if (!dim) return constant(net, ones(shape), shape);
    const Id id = net.add_model_input(std::nullopt, std::move(shape), kBf16);
    dims.insert(id, *dim);
    return id;
  }
};

TEST(NormaliseMatmuls, EveryMatMulBecomesAnMxVWithTheTransposesItNeeds) {
  struct Case {
    const char* name;
    MatMulNet net;
    std::string expected;
  };
  // When the constant becomes the matrix, the MxV is Linear. When the data operand becomes the
  // matrix against a constant vector, it is a WeightedSum, already set by insertion. In every case
  // the matrix reaches the MxV through Unsqueeze as rank 3 with a leading 1, and the second and
  // third cases add a Transpose back to the MatMul's shape.
  const Case cases[] = {
      {"data on K by a constant", MatMulNet({2, 8}, 1, {8, 16}, std::nullopt, {2, 16}),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [2, 8] \n"
       "Id(1) - Constant(val: [[1]]) - [8, 16] \n"
       "Id(2) - (mm) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [16, 8] \n"
       "Id(3) - (mm) Unsqueeze(dim: 0, input: Id(2), activation_precision: Bf16) - [1, 16, 8] \n"
       "Id(4) - (mm) MxV(m input: Id(3), v input: Id(0), impl: Some(Linear), weight_precision: E4M3) - [2, 16] "
       "core(s) 2\n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(4)], activation_precision: Bf16) - [2, 16] "
       "\n"},
      {"a constant by data on K", MatMulNet({16, 8}, std::nullopt, {8, 2}, 0, {16, 2}),
       "Id(0) - Constant(val: [[1]]) - [16, 8] \n"
       "Id(1) - Input(model_input_index: 0, activation_precision: Bf16) - [8, 2] \n"
       "Id(2) - (mm) Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 16, 8] \n"
       "Id(3) - (mm) Transpose(input: Id(1), dims: (1, 0), activation_precision: Bf16) - [2, 8] \n"
       "Id(4) - (mm) MxV(m input: Id(2), v input: Id(3), impl: Some(Linear), weight_precision: E4M3) - [2, 16] "
       "core(s) 2\n"
       "Id(5) - (mm) Transpose(input: Id(4), dims: (1, 0), activation_precision: Bf16) - [16, 2] core(s) 2\n"
       "Id(6) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(5)], activation_precision: Bf16) - [16, 2] "
       "\n"},
      {"data on M by a constant", MatMulNet({4, 3}, 0, {3, 5}, std::nullopt, {4, 5}),
       "Id(0) - Input(model_input_index: 0, activation_precision: Bf16) - [4, 3] \n"
       "Id(1) - Constant(val: [[1]]) - [3, 5] \n"
       "Id(2) - (mm) Unsqueeze(dim: 0, input: Id(0), activation_precision: Bf16) - [1, 4, 3] \n"
       "Id(3) - (mm) Transpose(input: Id(1), dims: (1, 0), activation_precision: Bf16) - [5, 3] \n"
       "Id(4) - (mm) MxV(m input: Id(2), v input: Id(3), impl: Some(WeightedSum), weight_precision: E4M3) - [5, 4] "
       "core(s) 2\n"
       "Id(5) - (mm) Transpose(input: Id(4), dims: (1, 0), activation_precision: Bf16) - [4, 5] core(s) 2\n"
       "Id(6) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(5)], activation_precision: Bf16) - [4, 5] "
       "\n"},
      {"a constant by data on N", MatMulNet({4, 3}, std::nullopt, {3, 5}, 1, {4, 5}),
       "Id(0) - Constant(val: [[1]]) - [4, 3] \n"
       "Id(1) - Input(model_input_index: 0, activation_precision: Bf16) - [3, 5] \n"
       "Id(2) - (mm) Transpose(input: Id(1), dims: (0, 1), activation_precision: Bf16) - [5, 3] \n"
       "Id(3) - (mm) Unsqueeze(dim: 0, input: Id(2), activation_precision: Bf16) - [1, 5, 3] \n"
       "Id(4) - (mm) MxV(m input: Id(3), v input: Id(0), impl: Some(WeightedSum), weight_precision: E4M3) - [4, 5] "
       "core(s) 2\n"
       "Id(5) - Output(model_output_index: 0, concat_dim: 0, inputs: [Id(4)], activation_precision: Bf16) - [4, 5] "
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(normalise_matmuls(c.net.net, c.net.dims)), c.expected);
  }
}

TEST(NormaliseMatmuls, UnsupportedCombinationIsCopied) {
  // Inference refuses this product before normalisation ever runs.
  MatMulNet m({4, 3}, 0, {3, 5}, 1, {4, 5});
  const NNIR out = normalise_matmuls(m.net, m.dims);
  EXPECT_EQ(text(out), text(m.net));
  // The copy is still a new graph: its generation differs although its text matches.
  EXPECT_NE(out.graph.generation, m.net.graph.generation);
  EXPECT_EQ(out.inputs_metadata, m.net.inputs_metadata);
}

// ---- Realisations ----

// An MxV of a matrix and a vector, each a model input (with its data
// dimension, when given) or a constant of ones.
struct MxVNet {
  NNIR net;
  DataDimsMap dims;
  Id mxv;

  // The vector's data dimension is always its last axis, and the output is the matrix shape
  // without its last axis, e.g. [4, 3] gives [4].
  MxVNet(Shape matrix, std::optional<std::size_t> matrix_dim, bool matrix_constant, Shape vector, bool vector_constant,
         std::optional<MxVImpl> impl, WeightPrecision precision = WeightPrecision::Bf16) {
    const Id m = operand(matrix, matrix_dim, matrix_constant);
    const Id v = operand(vector, vector.size() - 1, vector_constant);
    Shape out(matrix.begin(), matrix.end() - 1);
    mxv = raw(net, MxV{{m, v}, impl, precision}, std::move(out));
    output(net, {mxv});
  }

  // Unlike MatMulNet, a model input may be left without a data dimension, to reach the missing-key
  // stop.
  Id operand(Shape shape, std::optional<std::size_t> dim, bool is_constant) {
    if (is_constant) return constant(net, ones(shape), shape);
    const Id id = net.add_model_input(std::nullopt, std::move(shape), kBf16);
    if (dim) dims.insert(id, *dim);
    return id;
  }

  // Reads the realisation back from the graph after a pass.
  std::optional<MxVImpl> impl() const { return net.graph[mxv].layer.get_if<MxV>()->mxv_impl; }
};

TEST(AssignMxVImpls, RealisationFollowsTheOperands) {
  constexpr bool kConst = true, kData = false;
  constexpr auto kNone = std::nullopt;
  struct Case {
    const char* name;
    MxVNet net;
    std::optional<MxVImpl> expected;
  };
  // Traced through computed_impl: [4, 3] with d = 0 is on the rows, so a constant vector gives
  // WeightedSum and a data vector DynamicLinear. [2, 4, 3] with d = 2 is on the columns and gives
  // DynamicLinear. The last three start realised and show what is kept.
  const Case cases[] = {
      {"constant matrix", MxVNet({4, 3}, kNone, kConst, {3}, kData, kNone), MxVImpl::Linear},
      {"rows by a constant", MxVNet({4, 3}, 0, kData, {3}, kConst, kNone), MxVImpl::WeightedSum},
      {"rows by data", MxVNet({4, 3}, 0, kData, {3}, kData, kNone), MxVImpl::DynamicLinear},
      {"columns by a constant", MxVNet({2, 4, 3}, 2, kData, {3}, kConst, kNone), MxVImpl::DynamicLinear},
      {"dynamic kept for a weighted sum", MxVNet({4, 3}, 0, kData, {3}, kConst, MxVImpl::DynamicLinear),
       MxVImpl::DynamicLinear},
      {"weighted sum kept", MxVNet({4, 3}, 0, kData, {3}, kConst, MxVImpl::WeightedSum), MxVImpl::WeightedSum},
      {"linear kept", MxVNet({4, 3}, kNone, kConst, {3}, kData, MxVImpl::Linear), MxVImpl::Linear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the cases are const and the pass works in place.
    MxVNet n = c.net;
    assign_mxv_impls(n.net, n.dims);
    EXPECT_EQ(n.impl(), c.expected);
  }
}

TEST(AssignMxVImpls, InconsistentRealisationsStop) {
  constexpr auto kNone = std::nullopt;
  auto assign = [](MxVNet n) { assign_mxv_impls(n.net, n.dims); };
  // In order: Linear stored where WeightedSum is called for; WeightedSum stored where d = 1 of [4,
  // 3] (the columns) calls for DynamicLinear; d = 0 of a rank-3 matrix, neither rows nor columns;
  // and a data matrix with no recorded dimension.
  EXPECT_STOP(assign(MxVNet({4, 3}, 0, false, {3}, true, MxVImpl::Linear)),
              "an MxV realised as Linear cannot become a WeightedSum");
  EXPECT_STOP(assign(MxVNet({4, 3}, 1, false, {3}, true, MxVImpl::WeightedSum)),
              "assertion `left == right` failed\n  left: Some(\"WeightedSum\")\n right: Some(\"DynamicLinear\")");
  EXPECT_STOP(assign(MxVNet({2, 4, 3}, 0, false, {3}, true, kNone)), "shouldn't have passed infer_data_dims");
  EXPECT_STOP(assign(MxVNet({4, 3}, kNone, false, {3}, true, kNone)), "no entry found for key");
}

TEST(ConvertDenseWeightedSums, WeightedSumsBecomeDynamic) {
  // The constant vector of three ones has 3 nonzeros, over the limit of 2, so exactly one error
  // results.
  MxVNet n({4, 3}, 0, false, {3}, true, MxVImpl::WeightedSum);
  std::vector<TransformNodeError> errors = non_sparse_matmuls(n.net, 2);
  ASSERT_EQ(errors.size(), 1u);
  convert_dense_weighted_sums(n.net, errors);
  EXPECT_EQ(n.impl(), MxVImpl::DynamicLinear);
  // Converting again finds a DynamicLinear where a weighted sum was expected.
  EXPECT_STOP(convert_dense_weighted_sums(n.net, errors), "right: Some(\"WeightedSum\")");
}

// ---- Refusal checks ----

TEST(NonSparseMatmuls, NonzeroCountOfTheFullConstant) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    Array data;
    Shape expanded;
    std::uint64_t expected;
  };
  // Worked through nonzero_count: the stored row {1, 0, -1} repeats 12 / 3 = 4 times for 8. The
  // vector {0, 3} fills [5, 2] with 5 repeats of one nonzero. The empty constant returns 0 before
  // any division.
  const Case cases[] = {
      {"every value nonzero", Array::full({4, 3}, 2.0f), {4, 3}, 12},
      {"compacted rows", Array({1, 3}, {1.0f, 0.0f, -1.0f}), {4, 3}, 8},
      {"fewer axes than the full shape", Array::vector({0.0f, 3.0f}), {5, 2}, 5},
      {"all zeros, negative zero included", Array({2, 2}, {0.0f, -0.0f, 0.0f, 0.0f}), {2, 2}, 0},
      {"NaN counts", Array::vector({nan, 0.0f}), {2}, 1},
      {"no elements", Array::zeros({0}), {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nonzero_count(Constant{c.data, c.expanded}), c.expected);
  }
}

TEST(NonSparseMatmuls, RefusesWeightedSumsOverTheLimit) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {4, 5, 3}, kBf16);
  // The [4, 3] constant of 0.5 has 12 nonzeros, so 12 is the highest limit that passes.
  const Id b = constant(net, Array::full({4, 3}, 0.5f), {4, 3});
  const Id mxv = raw(net, MxV{{a, b}, MxVImpl::WeightedSum}, {4, 5});
  output(net, {mxv});
  EXPECT_TRUE(non_sparse_matmuls(net, 12).empty());
  std::vector<TransformNodeError> errors = non_sparse_matmuls(net, 11);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].node, mxv);
  // The error sits at the MxV and lists the matrix, then the vector, as inputs.
  EXPECT_EQ(errors[0].inputs, (std::vector<Id>{a, b}));
  EXPECT_EQ(errors[0].report.message(),
            "unsupported data dimension on input Id(0)\n(partial support for sparse constant MatMul with <=11 "
            "nonzeros; constant Id(1) has 12 nonzeros).\n\n                                This limit can be adjusted "
            "with the max_sparse_entries argument or it can be converted to dynamic matmul by setting "
            "allow_dynamic_weights argument in to_program/add_nnir");

  // Other realisations are not limited.
  NNIR linear = net;
  // Changing only the realisation to DynamicLinear exempts the same constant even at a limit of 0.
  linear.graph.index_mut(mxv).layer.get_if<MxV>()->mxv_impl = MxVImpl::DynamicLinear;
  EXPECT_TRUE(non_sparse_matmuls(linear, 0).empty());
}

TEST(NonSparseMatmuls, StopsOnProductsNotNormalised) {
  // Reaches each stop in turn: an unrealised MxV, a weighted sum whose vector is data, and a
  // MatMul left in the graph.
  auto check = [](std::optional<MxVImpl> impl, bool vector_constant) {
    MxVNet n({4, 3}, 0, false, {3}, vector_constant, impl);
    (void)non_sparse_matmuls(n.net, 512);
  };
  EXPECT_STOP(check(std::nullopt, true), "assign mxv impls first");
  EXPECT_STOP(check(MxVImpl::WeightedSum, false), "MxVImpl::WeightedSum on non-constant vector");
  MatMulNet m({2, 8}, 1, {8, 16}, std::nullopt, {2, 16});
  EXPECT_STOP((void)non_sparse_matmuls(m.net, 512), "resolve matmuls first");
}

TEST(RefuseDynamicMxVs, EveryDynamicProductInOneReport) {
  NNIR net;
  const Id a = net.add_model_input(std::nullopt, {4, 3}, kBf16);
  const Id v = net.add_model_input(std::nullopt, {3}, kBf16);
  // Ids run a = 0, v = 1, then the three MxVs 2, 3 and 4. The two DynamicLinear ones at 2 and 4
  // are reported, with a count of 2, and the Linear at 3 is not.
  const Id m1 = raw(net, MxV{{a, v}, MxVImpl::DynamicLinear}, {4});
  const Id m2 = raw(net, MxV{{a, v}, MxVImpl::Linear}, {4});
  const Id m3 = raw(net, MxV{{a, v}, MxVImpl::DynamicLinear}, {4});
  output(net, {m1, m2, m3});
  std::optional<base::Report> report = refuse_dynamic_mxvs(net);
  ASSERT_TRUE(report);
  const std::string& text = report->message();
  EXPECT_EQ(text.rfind("unsupported MatMul detection pass failed with 2 errors:\n", 0), 0u) << text;
  // Each refusal says what to change.
  const std::string why =
      " node not allowed: its matrix is computed at run time.\nUse the allow_dynamic_weights flag in to_program to "
      "compile arbitrary MatMuls\nat node Id(";
  EXPECT_NE(text.find("MxV::DynamicLinear" + why + "2) : "), std::string::npos) << text;
  EXPECT_NE(text.find("MxV::DynamicLinear" + why + "4) : "), std::string::npos) << text;

  NNIR plain;
  const Id x = plain.add_model_input(std::nullopt, {3}, kBf16);
  const Id row = constant(plain, ones({3}), {3});
  // A standalone DynamicLinear layer is refused under its own kind name.
  const Id dl = raw(plain, DynamicLinear{{{x, row}}}, {1});
  output(plain, {dl});
  report = refuse_dynamic_mxvs(plain);
  ASSERT_TRUE(report);
  EXPECT_NE(report->message().find("failed with 1 errors:\n\nDynamicLinear" + why + "2) : "), std::string::npos)
      << report->message();
  // A Linear-realised MxV gives no report, while an unrealised one stops.
  EXPECT_FALSE(refuse_dynamic_mxvs(MxVNet({4, 3}, std::nullopt, true, {3}, false, MxVImpl::Linear).net));
  EXPECT_STOP((void)refuse_dynamic_mxvs(MxVNet({4, 3}, std::nullopt, true, {3}, false, std::nullopt).net),
              "resolve mxv impls first");
}

TEST(RefuseFp8WeightsAsActivations, WeightsThatTravelAsActivations) {
  const auto kE4M3 = WeightPrecision::E4M3, kBf16W = WeightPrecision::Bf16;
  struct Case {
    const char* name;
    std::function<void(NNIR&, DataDimsMap&)> build;
    std::vector<std::string> expected;
  };
  // The check reads the Linear's own data dimension, not its input's: data dimension 1 is
  // innermost here and passes, while 0 is refused for E4M3.
  auto linear = [](WeightPrecision p, std::size_t data_dim) {
    return [=](NNIR& n, DataDimsMap& dims) {
      const Id x = n.add_model_input(std::nullopt, {2, 8}, kBf16);
      const Id l = add(n, Linear{ones({4, 8}), p, {}, x});
      dims.insert(l, data_dim);
    };
  };
  // A data matrix times a constant vector with the realisation given directly; under E4M3 only
  // Linear passes.
  auto mxv = [](WeightPrecision p, MxVImpl impl) {
    return [=](NNIR& n, DataDimsMap&) {
      const Id a = n.add_model_input(std::nullopt, {4, 3}, kBf16);
      raw(n, MxV{{a, constant(n, ones({3}), {3})}, impl, p}, {4});
    };
  };
  const Case cases[] = {
      {"E4M3 linear on its last axis", linear(kE4M3, 1), {}},
      {"E4M3 linear on another axis",
       linear(kE4M3, 0),
       {"Linear with dynamic weights incompatible with WeightPrecision::E4M3"}},
      {"bf16 linear on another axis", linear(kBf16W, 0), {}},
      {"E4M3 MxV realised as Linear", mxv(kE4M3, MxVImpl::Linear), {}},
      {"E4M3 dynamic MxV",
       mxv(kE4M3, MxVImpl::DynamicLinear),
       {"MxV with dynamic weights incompatible with WeightPrecision::E4M3"}},
      {"E4M3 weighted sum",
       mxv(kE4M3, MxVImpl::WeightedSum),
       {"MxV with dynamic weights incompatible with WeightPrecision::E4M3"}},
      {"bf16 weighted sum", mxv(kBf16W, MxVImpl::WeightedSum), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NNIR net;
    DataDimsMap dims;
    c.build(net, dims);
    std::vector<std::string> got;
    for (const TransformNodeError& e : refuse_fp8_weights_as_activations(net, dims)) {
      got.push_back(e.report.message());
      // In these builders the refused node is always the last one added, the Linear or the MxV.
      EXPECT_EQ(e.node.index, net.graph.size() - 1);
    }
    EXPECT_EQ(got, c.expected);
  }
  NNIR unmapped;
  DataDimsMap dims;
  linear(kE4M3, 1)(unmapped, dims);
  // The Linear's dimension is recorded in `dims`, but an empty map is passed, so the lookup stops.
  EXPECT_STOP((void)refuse_fp8_weights_as_activations(unmapped, DataDimsMap{}), "no entry found for key");
}

}  // namespace
}  // namespace quarn2_compiler_core::nnir::normalise_matmul
