// The choices one instruction-generation run is made with. The compile
// driver races several of them and keeps the fastest program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn2_compiler_core::gir::instr_gen {

// How the static weights of a standard matrix-vector product are cut into
// weight-store blocks. Weight placement and the matrix instructions must
// agree on it, since the instructions walk the store in this order.
enum class WeightLayout : std::uint8_t {
  ColumnMajor = 0,      // every block column column-major
  RowMajor = 1,         // every block column row-major
  HalfColumnMajor = 2,  // the first half of the block columns (rounded down) column-major, the rest row-major
};

// The layout of an option byte; bytes above 2 stop.
WeightLayout weight_layout_from_byte(std::uint8_t byte);

// How many of `block_cols` block columns are laid out column-major (the rest
// follow row-major).
std::size_t column_major_block_columns(WeightLayout layout, std::size_t block_cols);

struct InstrGenOptions {
  // Give the program a second model that restores the model's state.
  bool generate_state_reset = false;
  WeightLayout weight_layout = WeightLayout::ColumnMajor;

  friend bool operator==(const InstrGenOptions&, const InstrGenOptions&) = default;
  std::string debug() const;
};

}  // namespace quarn2_compiler_core::gir::instr_gen
