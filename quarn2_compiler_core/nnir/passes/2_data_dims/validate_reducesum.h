// Sums over a tensor's data dimension add up the lanes of one hardware vector,
// which the accelerator does with a matrix-vector product: such a ReduceSum
// becomes a transpose that moves the summed axis last, a Linear whose weight
// is a row of ones, and the transpose back.
#pragma once

#include "base/report.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir {

// Rebuilds the network with every ReduceSum over its input's data dimension
// rewritten; refuses one that does not keep the summed axis.
base::Result<NNIR> validate_reducesum(const NNIR& net, const DataDimsMap& data_dims);

}  // namespace quarn2_compiler_core::nnir
