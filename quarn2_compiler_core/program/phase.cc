#include "quarn2_compiler_core/program/phase.h"

#include <algorithm>

namespace quarn2_compiler_core::program {

std::vector<IOSlice> IOSlice::split(std::size_t n) const {
  base::check(n != 0, "assertion failed: step != 0");
  std::vector<IOSlice> pieces;
  for (std::size_t d = 0; d < len; d += n) {
    IOSlice p = *this;
    p.start = std::min(end, start + d);
    p.end = std::max(p.start, std::min(p.start + n, end));
    p.len = std::min(n, len - d);
    pieces.push_back(p);
  }
  return pieces;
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
