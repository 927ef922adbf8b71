/*
 * Decodes the weight layout option byte, counts how many block columns a layout treats as
 * column-major, and formats options for debugging.
 */
#include "quarn2_compiler_core/gir/instr_gen/options.h"

#include <fmt/format.h>

#include "base/stop.h"

namespace quarn2_compiler_core::gir::instr_gen {

WeightLayout weight_layout_from_byte(std::uint8_t byte) {
  if (byte > 2) base::stopf("internal compiler error: unknown weight layout {}", byte);
  return static_cast<WeightLayout>(byte);
}

std::size_t column_major_block_columns(WeightLayout layout, std::size_t block_cols) {
  switch (layout) {
    case WeightLayout::ColumnMajor: return block_cols;
    case WeightLayout::RowMajor: return 0;
    // Rounds down: 5 block columns give 2 column-major.
    case WeightLayout::HalfColumnMajor: return block_cols / 2;
  }
  base::unreachable();
}

std::string InstrGenOptions::debug() const {
  // Indexed by the enum's value, so this order must match 0, 1, 2.
  constexpr const char* names[] = {"ColumnMajor", "RowMajor", "HalfColumnMajor"};
  return fmt::format("InstrGenOptions {{ generate_state_reset: {}, weight_layout: {} }}", generate_state_reset,
                     names[static_cast<std::size_t>(weight_layout)]);
}

}  // namespace quarn2_compiler_core::gir::instr_gen
