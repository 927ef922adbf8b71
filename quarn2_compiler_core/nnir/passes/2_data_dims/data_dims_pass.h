// Preparing a network for the unweave, which cuts every tensor into vectors
// along its data dimension (NNIR::data_dims_pass). This header holds the step
// that gives each consumer of a constant a copy along the axis it needs.
#pragma once

#include "quarn2_compiler_core/nnir/model/nnir.h"
#include "quarn2_compiler_core/nnir/passes/2_data_dims/infer_data_dimensions.h"

namespace quarn2_compiler_core::nnir {

// Rebuilds the network with every constant that consumers required data
// dimensions of replaced by one copy per required axis, each read by the
// consumers that need that axis; `state` is a finished inference of `net`.
// Consumers that required nothing read the first copy. Pruned.
NNIR split_constants(const NNIR& net, const infer_data_dimensions::InferDataDim& state);

}  // namespace quarn2_compiler_core::nnir
