// Spreading large matrix-vector products over several cores: the weight
// matrix is cut into bands of output rows, one product per band, joined
// again by a Concat that every former user reads.
#pragma once

#include <cstddef>
#include <vector>

#include "quarn2_compiler_core/gir/data_sources/walk.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::split_mxvs {

// `num_split_into` part sizes summing to `value`: all but the last are
// multiples of `split_into_multiples_of`, larger parts first, the remainder
// below the multiple going to the last.
std::vector<std::size_t> split_multiples(std::size_t value, std::size_t split_into_multiples_of,
                                         std::size_t num_split_into);

// The value a Sum input adds: the input itself, or for a state it reads one
// timestep back, the value the state's sink stores, which the Sum's
// accumulator takes in at the end of the timestep before. The product behind
// either is split or kept whole as the Sum's direct inputs are.
Id summed_value(const Gir& gir, const data_sources::TagToSink& sinks, Id input);

// Splits every Standard buffer-only MxV with at least two multiples of
// output (a block, four blocks for the gates of an LSTM Sum) into up to as
// many bands as it may use cores. The inputs of a Sum are split only when
// they all can be (a state never can: its product stays whole).
void split_mxvs(Gir& gir, const hw::config::HwConfig& config);

// Swaps Sums over band concatenations: a Sum whose inputs are Concats of
// bands becomes one Sum per band position, joined by a single Concat; the
// bias, and an LSTM Sum's cell state with its initial values, are cut into
// the same bands. Prunes the Concats nothing reads any more.
void fix_concat_into_sum(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir::split_mxvs
