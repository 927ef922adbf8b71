// BatchNormalization (inference form) and LayerNormalization: one layer each,
// with the parameters read from initializers.
#include "quarn_onnx/translate.h"

namespace quarn_onnx {

namespace {

// Used by both operators when the epsilon attribute is absent.
constexpr float kDefaultEpsilon = 1e-5f;

// The float array of a parameter input, which must be an initializer.
base::Result<core::Array> parameter(const Translation& t, std::size_t i, const char* refusal) {
  // Refuses a parameter produced by another node, using the caller's message, then converts the
  // initializer to floats.
  const onnx_node::Initializer* init = t.initializer(i);
  if (init == nullptr) return base::error(refusal);
  return onnx_proto::tensor::f32_array(init->tensor);
}

}  // namespace

// Takes X and four parameter initializers (scale, bias, mean, var), each required to be 1D. Their
// lengths are not compared with each other or with X's channels here. The layer takes mean and var
// first, then epsilon, X, scale and bias.
Translated translate_batch_normalization(const Translation& t) {
  QTRY(t.require_inputs(5));
  const Id x = QTRY(t.resolve(0));
  AttributeList attrs = t.attributes();
  const float epsilon = QTRY(or_default(attrs.get_f("epsilon"), kDefaultEpsilon));
  QTRY(attrs.get_f("momentum"));  // training only; read so that a malformed one is refused
  core::Array scale = QTRY(parameter(t, 1, "BatchNormalization scale must be an initializer"));
  core::Array bias = QTRY(parameter(t, 2, "BatchNormalization bias must be an initializer"));
  core::Array mean = QTRY(parameter(t, 3, "BatchNormalization mean must be an initializer"));
  core::Array var = QTRY(parameter(t, 4, "BatchNormalization var must be an initializer"));
  if (var.ndim() != 1) return base::error("BatchNormalization var must be a 1D tensor");
  if (scale.ndim() != 1) return base::error("BatchNormalization scale must be a 1D tensor");
  if (bias.ndim() != 1) return base::error("BatchNormalization bias must be a 1D tensor");
  if (mean.ndim() != 1) return base::error("BatchNormalization mean must be a 1D tensor");
  return QTRY(
      t.add(layers::BatchNorm{std::move(mean), std::move(var), epsilon, x, std::move(scale), std::move(bias), kBf16}));
}

Translated translate_layer_normalization(const Translation& t) {
  QTRY(t.require_inputs(2));
  const Id x = QTRY(t.resolve(0));
  const Shape& shape = t.dim(x);
  AttributeList attrs = t.attributes();
  const float epsilon = QTRY(or_default(attrs.get_f("epsilon"), kDefaultEpsilon));
  // normalized_shape is X's dims from axis on. For X [2, 3, 4], axis −1 wraps to 2 and gives [4],
  // while axis 1 gives [3, 4].
  const std::int64_t axis = QTRY(or_default(attrs.get_i("axis"), std::int64_t{-1}));
  // wrap_index refuses an axis outside [−rank, rank).
  const std::size_t first = QTRY(wrap_index(axis, shape.size()));
  Shape normalized_shape(shape.begin() + static_cast<std::ptrdiff_t>(first), shape.end());
  QTRY(attrs.get_i("stash_type"));  // the precision of the statistics; the layer has its own
  core::Array scale = QTRY(parameter(t, 1, "LayerNormalization scale must be an initializer"));
  std::optional<core::Array> bias;
  // The bias is read only when a third input exists; otherwise the layer gets none.
  if (t.num_inputs() >= 3) bias = QTRY(parameter(t, 2, "LayerNormalization bias must be an initializer"));
  return QTRY(t.add(layers::LayerNorm{std::move(normalized_shape), std::move(scale), std::move(bias), epsilon, x}));
}

}  // namespace quarn_onnx
