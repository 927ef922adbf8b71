// Cheaper forms of compare-and-select: a WhereCmp that compares with a NaN
// constant selects its right input there at compile time, one that selects
// the compared values becomes a maximum or a minimum, and one that compares
// a subtraction with a zero constant compares the subtraction's operands
// directly. The unweave driver repeats the sweep until it reports no change
// (a chain of subtractions compared with zero folds one link per sweep).
#pragma once

#include <utility>

#include "quarn2_compiler_core/nnir/model/nnir.h"

namespace quarn2_compiler_core::nnir::optimise_wherecmp {

// One sweep: the rebuilt and pruned network, and whether any node was
// replaced.
std::pair<NNIR, bool> sweep(const NNIR& net);

}  // namespace quarn2_compiler_core::nnir::optimise_wherecmp
