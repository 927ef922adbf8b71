// Restating a general matrix product as a matrix-times-vector product: which
// operand becomes the matrix, which axes are summed and kept, and how the
// product is realised; and the nodes that compute it.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "quarn2_compiler_core/nnir/model/mxv_impl.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::normalise_matmul {

// What a product with a matrix computed at run time needs: the line every
// refusal of one ends with.
inline constexpr const char* kDynamicWeightsHint =
    "Use the allow_dynamic_weights flag in to_program to compile arbitrary MatMuls";

// One operand of a MatMul as the classification sees it. The data dimension
// is absent for constants.
struct MatMulOperand {
  Id id;
  Shape shape;
  std::optional<std::size_t> data_dim;
};

struct MatMulAsMxVError {
  // Left data dimension on its row axis and right on its column axis.
  struct UnsupportedCombination {
    bool operator==(const UnsupportedCombination&) const = default;
  };
  // An operand's data dimension lies on neither of its last two axes.
  struct DataDimOnBatchAxis {
    bool operator==(const DataDimOnBatchAxis&) const = default;
  };
  struct Internal {
    std::string text;
    bool operator==(const Internal&) const = default;
  };

  std::variant<UnsupportedCombination, DataDimOnBatchAxis, Internal> value;

  std::string debug() const;
  bool operator==(const MatMulAsMxVError&) const = default;
};

// A MatMul seen as matrix times vector. The matrix reaches the MxV as
// (..., free, contracted) and the vector as (..., contracted).
struct MatMulAsMxV {
  Id matrix;
  Id vector;
  std::size_t matrix_contracted_axis = 0;
  std::size_t matrix_free_axis = 0;
  std::size_t vector_contracted_axis = 0;
  // The vector's axis that remains in the result; absent for a 1-D vector.
  std::optional<std::size_t> vector_free_axis;
  WeightPrecision weight_precision = WeightPrecision::Bf16;
  // Absent until the realisation is chosen.
  std::optional<MxVImpl> mxv_impl;

  // Classifies the operands of left (..., M, K) times right (..., K, N) by
  // their ranks and data dimensions. Two 1-D operands never get here.
  static std::expected<MatMulAsMxV, MatMulAsMxVError> classify(const MatMulOperand& left,
                                                                const MatMulOperand& right,
                                                                WeightPrecision weight_precision);

  bool operator==(const MatMulAsMxV&) const = default;
};

// Adds to `graph` the nodes computing the product that `description` states
// (ids of `graph`): transposes and an unsqueeze as needed, the MxV and, when
// the vector's kept axis comes after its contracted one, a transpose of the
// result. Every node is named `name` and traced to `source`. Returns the id
// of the node yielding the product, whose shape must be `expected_shape`.
Id insert_mxv_from_matmul(NNIR::Graph& graph, const MatMulAsMxV& description, const std::optional<std::string>& name,
                          Id source, NodeMeta meta, const Shape& expected_shape);

}  // namespace quarn2_compiler_core::nnir::normalise_matmul
