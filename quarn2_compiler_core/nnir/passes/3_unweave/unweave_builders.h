// Per-position node builders that several unweave handlers drive over an Id
// array. Each appends (or lists) what one position needs, in position order.
#pragma once

#include <cstddef>
#include <vector>

#include "quarn2_compiler_core/nnir/passes/3_unweave/unweave.h"

namespace quarn2_compiler_core::nnir::unweave {

// One TimestepOutput vector per element of `inputs` (row-major): element k
// writes its vector under tags[k] (index out of range when tags run short).
// `n` is the old TimestepOutput node.
std::vector<Id> timestep_output_vectors(Context& cx, const OldNode& n, const IdArray& inputs,
                                        std::span<const std::size_t> tags);

// The inputs of the DynamicLinear at one position of a Linear that contracts
// across vectors: the ids of `input` at `position` with k = 0, 1, ... inserted
// at `axis` (every index along it), then `row`, the weight-row constant.
std::vector<Id> linear_row_inputs(const IdArray& input, std::size_t axis, std::span<const std::size_t> position,
                                  Id row);

// One UnweavedConv1d vector per lane of the convolution window. `lanes` is
// [positions, T]: row k holds the window slots of position k in slot order.
// The taps are slots 0, dilation, 2·dilation, ...; their count must be the
// kernel size and the window exactly (K - 1)·dilation + 1 slots long.
// `n` is the old StreamingConv1d node.
std::vector<Id> streaming_conv_vectors(Context& cx, const OldNode& n, const layers::StreamingConv1d& conv,
                                       const IdArray& lanes);

}  // namespace quarn2_compiler_core::nnir::unweave
