/*
 * Gives WeightAddr a debug text that shows its E4M3 flag, its second-half flag and its row.
 */
#include "quarn2_compiler_core/hw/instr/instr_gen_helpers.h"

#include "base/debug.h"

namespace quarn2_compiler_core::hw::instr::instr_gen_helpers {

std::string WeightAddr::debug() const {
  return base::DebugStruct("WeightAddr").field("e4m3", e4m3).field("second_half", second_half).field("row", row).finish();
}

}  // namespace quarn2_compiler_core::hw::instr::instr_gen_helpers
