#include "quarn2_compiler_core/program/phase.h"

#include <algorithm>

namespace quarn2_compiler_core::program {

std::vector<IOSlice> IOSlice::split(std::size_t n) const {
  base::check(n != 0, "assertion failed: step != 0");
  std::vector<IOSlice> pieces;
  for (std::size_t d = 0; d < len; d += n) {
    pieces.push_back(piece(d, n));
    if (len - d <= n) break;  // the offset would pass len, and may wrap
  }
  return pieces;
}

IOSlice IOSlice::piece(std::size_t d, std::size_t n) const {
  // start + min(d, end - start) and its like never wrap, however large the
  // slice's numbers are.
  IOSlice p = *this;
  p.start = start <= end ? start + std::min(d, end - start) : end;
  p.end = p.start + std::min(n, end - p.start);
  p.len = std::min(n, len - d);
  return p;
}

std::string IOSlice::debug() const {
  return base::DebugStruct("IOSlice")
      .field("io_index", io_index)
      .field("start", start)
      .field("end", end)
      .field("len", len)
      .field("precision", precision)
      .finish();
}

std::string IOInstruction::debug() const {
  return fmt::format("{}({})", kind == Kind::Input ? "Input" : "Output", slice.debug());
}

}  // namespace quarn2_compiler_core::program
