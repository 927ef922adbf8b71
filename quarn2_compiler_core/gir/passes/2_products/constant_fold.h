// Compile-time evaluation of the parts of a GIR that depend on constants only.
#pragma once

#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir {

// Replaces every HalfToSingle or SingleToHalf whose input is a Constant or
// Zeros node by a copy of that node in the converted precision. The original
// constant stays, possibly unread, until the graph is pruned.
Gir fold_constant_precision_conversions(Gir gir);

// One round of constant folding; returns whether anything was folded:
//  - a node whose data inputs are all constants (each read by nothing else)
//    becomes a Constant holding its value, unless that would take more memory
//    than its first input;
//  - the constant inputs of a Sum move into the bias of the Sum's first
//    full-weight (Standard) product, which is rebuilt;
//  - a constant-fed product under a Sum that has another full-weight product
//    is folded whatever its input's users, so the next round can move it into
//    that product's bias.
// Replaced nodes and their inputs stay, possibly unread, until a prune.
bool constant_fold_step(Gir& gir, const hw::config::HwConfig& config);

// Rounds of constant_fold_step until one folds nothing.
void constant_fold(Gir& gir, const hw::config::HwConfig& config);

}  // namespace quarn2_compiler_core::gir
