// Sum collapsing: a Sum of matrix results is not an operation of its own on
// the accelerator; the products add into one accumulator. Every Sum whose
// producers all sit on one core disappears (its users read the last product
// instead), and every core gets the list of accumulator groups it needs.
#pragma once

#include "quarn2_compiler_core/gir/instr_gen/accumulators/accumulators.h"
#include "quarn2_compiler_core/gir/model/gir.h"
#include "quarn2_compiler_core/hw/config/hw_config.h"

namespace quarn2_compiler_core::gir::instr_gen::accumulators {

struct CollapsedSums {
  Gir gir;  // a new graph generation
  AccumulatorGroups accumulator_groups;
  LstmPostOps lstm_post_ops;
};

// Runs the clamp, precision and Sum-input checks first.
CollapsedSums collapse_sums(Gir gir, const hw::config::HwConfig& hw_config);

}  // namespace quarn2_compiler_core::gir::instr_gen::accumulators
