// Copies that clear the lanes a repeated block leaves past a vector's end.
#pragma once

#include <cstddef>

#include "quarn2_compiler_core/gir/model/gir.h"

namespace quarn2_compiler_core::gir {

// A compute node writes zeros past the end of its output in the last block,
// and the nodes that add up the lanes of the blocks they read rely on it: a
// product (whose weights are zero there, and zero times an infinity is NaN)
// and a mean subtraction or a norm's mean (whose weights are 1/n on every
// lane). A RepeatBlock is a view that repeats one whole block, so a vector
// it makes whose length is not a whole number of blocks carries copies of
// the block's values in those lanes. Every edge by which an MxV or a
// SubtractMean reaches the last block of such a RepeatBlock (directly or
// through other views and states) gets a Noop copy of the RepeatBlock,
// whose last block ends in zeros.
void insert_repeat_block_padding_noops(Gir& gir, std::size_t block_size);

}  // namespace quarn2_compiler_core::gir
