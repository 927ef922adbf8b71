/*
 * Renders a report's lines, which are stored innermost first, by walking them in reverse so the
 * output starts from the outermost line.
 */
#include "base/report.h"

namespace base {

std::string Report::alternate() const {
  std::string out;
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (!out.empty() || it != lines_.rbegin()) out += ": ";
    out += *it;
  }
  return out;
}

std::string Report::long_form() const {
  std::string out = message();
  const std::size_t causes = lines_.size() - 1;
  // A report holding only its root message has no causes and prints as that message alone.
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  std::size_t n = 0;
  for (auto it = lines_.rbegin() + 1; it != lines_.rend(); ++it, ++n) {
    out += causes >= 2 ? fmt::format("\n    {}: {}", n, *it) : fmt::format("\n    {}", *it);
  }
  return out;
}

}  // namespace base
