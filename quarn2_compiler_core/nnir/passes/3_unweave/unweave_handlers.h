// The kind handlers of the unweave, one entry per family of layer kinds. Each
// takes the shared context and the old node (its kind one of the family's) and
// returns the node's Id array after appending its vector nodes.
#pragma once

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir::unweave {

// Input, Output, Constant, TimestepInput, TimestepOutput.
IdArray unweave_io(Context& cx, const OldNode& n);
// Slice, Transpose, Squeeze, Unsqueeze, Broadcast, Reshape.
IdArray unweave_shape(Context& cx, const OldNode& n);
// MxV, Linear, ReduceSum.
IdArray unweave_matrix(Context& cx, const OldNode& n);
// Pointwise, WhereCmp, WeightedSum, Clamp, BatchNorm, Concat.
IdArray unweave_elementwise(Context& cx, const OldNode& n);
// StreamingConv1d, NonStreamingConv1d, SeqBuffer, SeqIndex.
IdArray unweave_conv(Context& cx, const OldNode& n);
// Lstm, StreamingLstm, LstmCell.
IdArray unweave_lstm(Context& cx, const OldNode& n);
// LayerNorm, RMSNorm.
IdArray unweave_norm(Context& cx, const OldNode& n);

}  // namespace quarn2_compiler_core::nnir::unweave
