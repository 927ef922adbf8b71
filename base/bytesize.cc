#include "base/bytesize.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace base {

std::string byte_size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char units[] = "kMGTPE";
  const double n = static_cast<double>(bytes);
  auto e = static_cast<std::size_t>(std::log(n) / 6.907755279);
  if (e == 0) e = 1;
  const double value = n / std::pow(1024.0, static_cast<double>(e));
  // printf rounds the exact binary value to nearest, ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return fmt::format("{} {}iB", buf, units[e - 1]);
}

}  // namespace base
