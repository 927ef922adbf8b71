// Folds a single-input weighted sum (y = a·x + β, the linear map a·I) into
// the linear layer right before or after it.
#pragma once

#include <optional>
#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::collapse_linear_weighted_sums {

// The affine form W·x + b of a Linear (its shared weight and a copy of its
// bias) or of a single-input weighted sum over a vector (the diagonal matrix
// of its weight, its bias repeated); any other layer stops.
std::pair<SharedArray, std::optional<Array>> weight_and_bias(const Node& node);

// The rebuilt and pruned network. A fold that changes a linear layer's
// weights needs `allow_mixed_precision_fusion` or Bf16 weights, E4M3
// weights that stay within E4M3's range once scaled, and finite folded
// weights and bias.
NNIR run(const NNIR& net, bool allow_mixed_precision_fusion);

}  // namespace quarn2_compiler_core::nnir::collapse_linear_weighted_sums
