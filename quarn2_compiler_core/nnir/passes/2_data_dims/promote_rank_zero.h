// A value of shape [] holds one element, and the unweave carries it as the
// one-element vector [1]. The unweave cuts every value into vectors along an
// axis, which a rank-0 value lacks, so before the data dimensions are
// inferred every rank-0 node is given the shape [1].
#pragma once

#include "base/report.h"
#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::promote_rank_zero {

// The network with every rank-0 node of shape [1], when some node that is
// not a Constant has rank 0 (rank-0 constants alone are left as they are:
// broadcasting already widened them). Layers whose meaning names the rank
// of their result are restated for [1]: a Reshape's or Broadcast's target,
// a Squeeze or an Unsqueeze (both become Reshapes) and a ReduceSum dropping
// its only axis (it keeps it). Node ids do not change, and the model's
// input and output metadata keep the user's shapes. A kind that has no
// meaning for a one-element vector, met with a rank-0 input or result, is
// refused at that node.
base::Result<NNIR> run(NNIR net);

}  // namespace quarn2_compiler_core::nnir::promote_rank_zero
