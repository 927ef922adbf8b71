// Removes every BatchNorm from the vector network: a batch norm feeding a
// linear layer is folded into that layer's columns and bias, and every batch
// norm left is replaced by a multiplication and an addition by constants.
#pragma once

#include <vector>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::collapse_batchnorm {

// The batch norm as x · s + t per feature: s = gamma / sqrt(variance +
// epsilon), t = beta - mean · s, each step rounded to single precision.
struct Affine {
  std::vector<float> scale;
  std::vector<float> shift;
};
Affine affine_of(const layers::BatchNorm& bn);

// Folds every Bf16 batch norm into each linear layer it feeds (when the
// layer's weights may change precision class: `allow_mixed_precision_fusion`
// or Bf16 weights; E4M3 weights only while the scaled ones stay within
// E4M3's range; only while the folded weights and bias are finite); the
// result is pruned.
NNIR fold_into_linears(const NNIR& net, bool allow_mixed_precision_fusion);
// Replaces every batch norm by Mul(x, s) then Add(·, t) with uncompacted
// constants; the result is pruned and holds no BatchNorm.
NNIR replace_remaining(const NNIR& net);

}  // namespace quarn2_compiler_core::nnir::collapse_batchnorm
