#include "base/stop.h"

#include <charconv>
#include <cmath>

namespace base {

void stop(std::string message) { throw Stop(std::move(message)); }

void assert_eq_failed(std::string left, std::string right, std::string_view message) {
  if (message.empty())
    stopf("assertion `left == right` failed\n  left: {}\n right: {}", left, right);
  stopf("assertion `left == right` failed: {}\n  left: {}\n right: {}", message, left, right);
}

void index_out_of_bounds(std::size_t index, std::size_t len) {
  stopf("index out of bounds: the len is {} but the index is {}", len, index);
}

namespace {
template <class F>
std::string float_text_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string float_text(float v) { return float_text_impl(v); }
std::string float_text(double v) { return float_text_impl(v); }

}  // namespace base
