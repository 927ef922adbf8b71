// What every operator translation works with: the node being translated, the
// import graph, the id map so far and the network under construction.
#pragma once

#include <optional>
#include <string>

#include "onnx_proto/attribute_list.h"
#include "onnx_proto/tensor.h"
#include "quarn_onnx/onnx.h"

namespace quarn_onnx {

using onnx_proto::attribute_list::AttributeList;
using quarn2_compiler_core::tir::PointwiseOp;
namespace layers = core::layers;

inline constexpr auto kBf16 = quarn2_compiler_core::precision::ActivationPrecision::Bf16;
inline constexpr auto kWeightBf16 = quarn2_compiler_core::precision::WeightPrecision::Bf16;

struct Translation {
  const Onnx& onnx;
  const IdMappings& id_mappings;
  core::NNIR& nnir;
  Id id;
  const onnx_node::Op& op;
  // For every node, its first user in index order that is an operator other
  // than Where.
  const IdMappings& first_non_where_user;

  std::size_t num_inputs() const { return op.inputs.size(); }
  AttributeList attributes() const { return AttributeList(op.attributes); }
  // The import-graph node behind input i (which must exist).
  const OnnxMLNode& input_node(std::size_t i) const { return onnx.node(op.inputs.at(i)); }
  // The initializer behind input i, or null.
  const onnx_node::Initializer* initializer(std::size_t i) const {
    return input_node(i).get_if<onnx_node::Initializer>();
  }
  // The NNIR node carrying input i.
  base::Result<Id> resolve(std::size_t i) const { return onnx.checked_get_id(id_mappings, op.inputs.at(i)); }
  // Adds a layer named like the ONNX node; a layer whose output has more
  // than kMaxRank dimensions is refused once added (a chain of such layers
  // would grow memory with the square of the model's size).
  base::Result<Id> add(core::Layer layer) const;
  const Shape& dim(Id nnir_id) const { return nnir.dim_of(nnir_id); }
  // Refuses a node with fewer than n inputs, naming its operator.
  base::Result<void> require_inputs(std::size_t n) const;
};

// The NNIR node standing for the ONNX node's first output, or nothing (the
// comparisons, which only Where reads).
using Translated = base::Result<std::optional<Id>>;

// Element-wise, comparison and clipping operators.
Translated translate_add(const Translation& t);
Translated translate_sub(const Translation& t);
Translated translate_mul(const Translation& t);
Translated translate_div(const Translation& t);
Translated translate_min(const Translation& t);
Translated translate_max(const Translation& t);
Translated translate_neg(const Translation& t);
Translated translate_relu(const Translation& t);
Translated translate_clip(const Translation& t);
Translated translate_where(const Translation& t);
Translated translate_comparison(const Translation& t);
// Products, gathers, joins, sums and convolution.
Translated translate_gemm(const Translation& t);
Translated translate_matmul(const Translation& t);
Translated translate_gather(const Translation& t);
Translated translate_concat(const Translation& t);
Translated translate_reduce_sum(const Translation& t);
Translated translate_reduce_mean(const Translation& t);
Translated translate_conv(const Translation& t);
// Activations and powers.
Translated translate_reciprocal(const Translation& t);
Translated translate_sqrt(const Translation& t);
Translated translate_exp(const Translation& t);
Translated translate_tanh(const Translation& t);
Translated translate_sigmoid(const Translation& t);
Translated translate_softplus(const Translation& t);
Translated translate_gelu(const Translation& t);
Translated translate_softmax(const Translation& t);
Translated translate_pow(const Translation& t);
// Shape operators.
Translated translate_transpose(const Translation& t);
Translated translate_squeeze(const Translation& t);
Translated translate_unsqueeze(const Translation& t);
Translated translate_slice(const Translation& t);
Translated translate_expand(const Translation& t);
Translated translate_reshape(const Translation& t);
// Normalisation.
Translated translate_batch_normalization(const Translation& t);
Translated translate_layer_normalization(const Translation& t);
// Recurrent.
Translated translate_lstm(const Translation& t);

// The attribute's value, or `fallback` when absent.
template <class T>
base::Result<T> or_default(base::Result<std::optional<T>> r, T fallback) {
  if (!r) return std::unexpected(std::move(r).error());
  return r->has_value() ? **r : fallback;
}

// Refuses shapes of more than kMaxRank dimensions.
base::Result<void> check_rank(const Shape& shape);

// A wide integer in decimal.
std::string wide_text(__int128 v);

// Index lists of initializers: the tensor as int64 values in row-major order.
base::Result<std::vector<std::int64_t>> int64_list(const onnx::TensorProto& tensor);

}  // namespace quarn_onnx
