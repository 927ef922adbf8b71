/*
 * Decides which operand of a MatMul plays the matrix and which the vector, from each operand's
 * rank and data dimension, then adds the graph nodes that compute the product as an MxV. classify
 * maps each operand to a Class, looks the pair up in choose, and fills in the axis indices from
 * the ranks. insert_mxv_from_matmul reads those indices back to decide which transposes and which
 * unsqueeze go around the MxV node. The ids that classify records must be nodes of the graph later
 * given to insert_mxv_from_matmul, because the insertion reads their shapes from that graph.
 */
#include "quarn2_compiler_core/nnir/passes/2_data_dims/matmul_as_mxv.h"

#include <utility>

#include "shape_ext/shape_ext.h"

namespace quarn2_compiler_core::nnir::normalise_matmul {

namespace {

// The role of one operand: a constant of rank other than 1, a 1-D constant, a data dimension on
// the contracted or the free axis, or a 1-D operand with data.
enum class Class { ConstMatrix, ConstVector, DataOnContracted, DataOnFree, VectorWithData };

// The left operand is (..., M, K): data on its last axis is on K, on the one
// before on M. The right operand is (..., K, N): the other way round.
std::optional<Class> classify_operand(const MatMulOperand& op, bool left) {
  const std::size_t r = op.shape.size();
  // A rank-1 operand has only its contracted axis, so it counts as a vector whatever its data
  // dimension is; that dimension is not checked.
  if (!op.data_dim) return r == 1 ? Class::ConstVector : Class::ConstMatrix;
  if (r == 1) return Class::VectorWithData;
  const std::size_t d = *op.data_dim;
  // Example: a left (2, 3, 4) has contracted axis 2 and free axis 1, and a right (2, 4, 5) has
  // contracted axis 1 and free axis 2.
  const std::size_t contracted = left ? r - 1 : r - 2;
  const std::size_t free = left ? r - 2 : r - 1;
  if (d == contracted) return Class::DataOnContracted;
  if (d == free) return Class::DataOnFree;
  // Any other axis is a batch axis, which classify reports as DataDimOnBatchAxis.
  return std::nullopt;
}

// One table entry: which operand becomes the matrix, and how the MxV is realised.
struct Choice {
  bool left_is_matrix;
  MxVImpl impl;
};

// Rows: the left operand's class; columns: the right operand's.
std::expected<Choice, MatMulAsMxVError> choose(Class l, Class r) {
  constexpr Choice kLeftLinear{true, MxVImpl::Linear}, kRightLinear{false, MxVImpl::Linear};
  constexpr Choice kLeftDynamic{true, MxVImpl::DynamicLinear}, kRightDynamic{false, MxVImpl::DynamicLinear};
  constexpr Choice kLeftSum{true, MxVImpl::WeightedSum}, kRightSum{false, MxVImpl::WeightedSum};
  // Two 1-D operands leave no matrix, so this stops compilation instead of returning an error.
  auto two_vectors = []() -> Choice { base::stop("1D matmul inputs"); };
  switch (l) {
    case Class::ConstMatrix:
      switch (r) {
        case Class::ConstMatrix:
          // Neither operand carries data, so no realisation is chosen and the pair is reported as
          // an Internal error.
          return std::unexpected(MatMulAsMxVError{MatMulAsMxVError::Internal{"two constants"}});
        case Class::ConstVector:
        case Class::DataOnContracted:
        case Class::VectorWithData:
          return kLeftLinear;
        case Class::DataOnFree:
          return kRightSum;
      }
      break;
    case Class::ConstVector:
      switch (r) {
        case Class::ConstMatrix:
          return kRightLinear;
        case Class::DataOnContracted:
          return kRightDynamic;
        case Class::DataOnFree:
          return kRightSum;
        case Class::ConstVector:
        case Class::VectorWithData:
          return two_vectors();
      }
      break;
    case Class::DataOnContracted:
      switch (r) {
        case Class::ConstMatrix:
          return kRightLinear;
        case Class::ConstVector:
        case Class::VectorWithData:
          return kLeftDynamic;
        case Class::DataOnContracted:
        case Class::DataOnFree:
          return kRightDynamic;
      }
      break;
    case Class::DataOnFree:
      switch (r) {
        case Class::ConstMatrix:
        case Class::ConstVector:
          return kLeftSum;
        case Class::DataOnContracted:
        case Class::VectorWithData:
          return kLeftDynamic;
        case Class::DataOnFree:
          // Data on the left's M axis together with data on the right's N axis is the one pair
          // refused as UnsupportedCombination.
          return std::unexpected(MatMulAsMxVError{MatMulAsMxVError::UnsupportedCombination{}});
      }
      break;
    case Class::VectorWithData:
      switch (r) {
        case Class::ConstMatrix:
          return kRightLinear;
        case Class::DataOnContracted:
        case Class::DataOnFree:
          return kRightDynamic;
        case Class::ConstVector:
        case Class::VectorWithData:
          return two_vectors();
      }
      break;
  }
  // Every case above returns, so this is reached only with a value outside the enum.
  base::unreachable();
}

// Takes the shape by value and returns it with two axes swapped; an error from
// shape_ext::swap_axes stops compilation instead of being passed on.
Shape swapped(Shape s, std::size_t a, std::size_t b) {
  base::Result<Shape> r = shape_ext::swap_axes(std::move(s), a, b);
  if (!r) base::stopf("internal compiler error: {}", r.error().message());
  return *std::move(r);
}

}  // namespace

// Names the held alternative; only Internal carries text, which is quoted, e.g. Internal("two
// constants").
std::string MatMulAsMxVError::debug() const {
  if (std::holds_alternative<UnsupportedCombination>(value)) return "UnsupportedCombination";
  if (std::holds_alternative<DataDimOnBatchAxis>(value)) return "DataDimOnBatchAxis";
  return fmt::format("Internal(\"{}\")", std::get<Internal>(value).text);
}

std::expected<MatMulAsMxV, MatMulAsMxVError> MatMulAsMxV::classify(const MatMulOperand& left,
                                                                     const MatMulOperand& right,
                                                                     WeightPrecision weight_precision) {
  const std::optional<Class> l = classify_operand(left, true);
  // The left is classified first, so when both data dimensions lie on batch axes the right is
  // never looked at.
  if (!l) return std::unexpected(MatMulAsMxVError{MatMulAsMxVError::DataDimOnBatchAxis{}});
  const std::optional<Class> r = classify_operand(right, false);
  if (!r) return std::unexpected(MatMulAsMxVError{MatMulAsMxVError::DataDimOnBatchAxis{}});
  // An error from choose, such as UnsupportedCombination, becomes classify's result.
  const Choice choice = QTRY(choose(*l, *r));

  const std::size_t rl = left.shape.size(), rr = right.shape.size();
  MatMulAsMxV out;
  out.weight_precision = weight_precision;
  out.mxv_impl = choice.impl;
  if (choice.left_is_matrix) {
    base::check(rl >= 2, "assertion failed: the matrix operand of a MatMul has at least two axes");
    out.matrix = left.id;
    out.vector = right.id;
    // The left is (..., M, K), so K is its last axis and M the one before. A right vector of rank
    // 2 or more is (..., K, N) with N last; a 1-D right is just K at axis 0 and has no free axis.
    out.matrix_contracted_axis = rl - 1;
    out.matrix_free_axis = rl - 2;
    out.vector_contracted_axis = rr >= 2 ? rr - 2 : 0;
    if (rr >= 2) out.vector_free_axis = rr - 1;
  } else {
    base::check(rr >= 2, "assertion failed: the matrix operand of a MatMul has at least two axes");
    out.matrix = right.id;
    out.vector = left.id;
    // Example: a left (2, 8) with data on K and a constant right (8, 16) give matrix contracted 0,
    // matrix free 1, vector contracted 1 and vector free 0.
    out.matrix_contracted_axis = rr - 2;
    out.matrix_free_axis = rr - 1;
    out.vector_contracted_axis = rl >= 1 ? rl - 1 : 0;
    if (rl >= 2) out.vector_free_axis = rl - 2;
  }
  return out;
}

Id insert_mxv_from_matmul(NNIR::Graph& graph, const MatMulAsMxV& d, const std::optional<std::string>& name, Id source,
                          NodeMeta meta, const Shape& expected_shape) {
  using namespace layers;
  const auto bf16 = ActivationPrecision::Bf16;
  Id m = d.matrix, v = d.vector;
  // ms and vs are updated alongside each added node, so they always hold the shapes of the current
  // m and v.
  Shape ms = graph[m].dim, vs = graph[v].dim;

  // The matrix must reach the MxV as (..., free, contracted).
  if (d.matrix_contracted_axis < d.matrix_free_axis) {
    // This happens exactly when the matrix is the right operand, whose K comes before N; e.g. (8,
    // 16) becomes (16, 8). The new node copies the operand node's meta, not the product's.
    ms = swapped(std::move(ms), d.matrix_contracted_axis, d.matrix_free_axis);
    NodeMeta m_meta = graph[m].meta;
    m = graph.add_node(
        Node{name, Transpose{m, d.matrix_contracted_axis, d.matrix_free_axis, bf16}, ms, std::move(m_meta)}, {source});
  }
  if (const auto f = d.vector_free_axis) {
    // An axis of length 1 lets the matrix broadcast over the vector's kept axis.
    base::check(ms.size() >= 2, "assertion failed: the matrix of an MxV has at least two axes");
    // The 1 goes just before the free axis, so (16, 8) becomes (1, 16, 8) and the matrix's leading
    // axes line up with the vector's batch axes and its kept axis.
    const std::size_t at = ms.size() - 2;
    ms.insert(ms.begin() + static_cast<std::ptrdiff_t>(at), 1);
    NodeMeta m_meta = graph[m].meta;
    m = graph.add_node(Node{name, Unsqueeze{m, at, bf16}, ms, std::move(m_meta)}, {source});
    // Only a right vector of rank 2 or more has its kept axis N after K; it is turned into (...,
    // N, K) so that K comes last.
    if (d.vector_contracted_axis < *f) {
      vs = swapped(std::move(vs), *f, d.vector_contracted_axis);
      NodeMeta v_meta = graph[v].meta;
      v = graph.add_node(Node{name, Transpose{v, *f, d.vector_contracted_axis, bf16}, vs, std::move(v_meta)},
                         {source});
    }
  }

  base::check(ms.size() >= 2, "assertion failed: the matrix of an MxV has at least two axes");
  base::check(!vs.empty(), "assertion failed: the vector of an MxV has at least one axis");
  // The contracted lengths must agree now that both sit on the last axis.
  base::assert_eq(ms.back(), vs.back());
  // The matrix loses its last two axes and the vector its last one; the vector's kept axis stays
  // among its batch axes and meets the inserted 1.
  const Shape batch_m(ms.begin(), ms.end() - 2), batch_v(vs.begin(), vs.end() - 1);
  std::optional<Shape> out = shape_ext::broadcast(batch_m, batch_v);
  if (!out)
    base::stopf("internal compiler error: MxV batch dimensions {} and {} are not broadcastable", nd::shape_text(batch_m),
                nd::shape_text(batch_v));
  // The result is the broadcast batch followed by the matrix's free length. Example: batches (1)
  // and (2) broadcast to (2), and appending 16 gives (2, 16).
  out->push_back(ms[ms.size() - 2]);

  const bool transpose_result = d.vector_free_axis && d.vector_contracted_axis < *d.vector_free_axis;
  // meta is copied before it is moved into the MxV, so with a result transpose both nodes carry
  // the product's meta; otherwise only the MxV does.
  NodeMeta result_meta = transpose_result ? meta : NodeMeta{};
  Id result = graph.add_node(Node{name, MxV{{m, v}, d.mxv_impl, d.weight_precision}, *out, std::move(meta)}, {source});
  if (transpose_result) {
    const std::size_t n = out->size();
    // Swapping the last two axes restores (..., M, N); e.g. (2, 16) from the vector (2, 8) becomes
    // (16, 2).
    Shape t = swapped(*out, n - 1, n - 2);
    result = graph.add_node(Node{name, Transpose{result, n - 1, n - 2, bf16}, t, std::move(result_meta)}, {source});
  }
  // A mismatch stops compilation, as a (2, 16) product checked against (16, 2) shows.
  base::assert_eq(graph[result].dim, expected_shape);
  return result;
}

}  // namespace quarn2_compiler_core::nnir::normalise_matmul
