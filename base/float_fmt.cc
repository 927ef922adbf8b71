/*
 * Turns floats into decimal text. It takes the shortest round-trip scientific form from
 * std::to_chars and splits it into a sign, a digit string and a decimal exponent. Those are then
 * laid out positionally or, for debug text at extreme magnitudes, in exponent form. List text
 * joins plain texts and elides the middle of long lists.
 */
#include "base/float_fmt.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace base {

namespace {

// The shortest round-trip digits of a finite value, d0.d1d2... x 10^exponent.
struct Digits {
  bool negative;
  std::string digits;  // no leading zeros except for zero itself ("0")
  int exponent;
};

template <class F>
Digits shortest_digits(F v) {
  char buf[64];
  // Scientific format with no precision gives the shortest digits that read back as the same
  // value; for example, 0.00125f becomes "1.25e-03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Digits d{false, {}, 0};
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  // Keeps every character before the 'e' except the point, so "1.25e-03" gives the digits "125",
  // and atoi of "-03" gives the exponent -3.
  for (char c : text.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  return d;
}

template <class F>
std::string non_finite(F v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string positional(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // A negative exponent means the value is below 1, so -exponent-1 zeros follow "0."; the digits
  // 125 with exponent -3 give 0.00125.
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (n <= d.exponent + 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
  }
  return out;
}

}  // namespace

std::string float_plain_text(float v) {
  if (!std::isfinite(v)) return non_finite(v);
  return positional(shortest_digits(v));
}

namespace {
template <class F>
std::string debug_text(F v) {
  if (!std::isfinite(v)) return non_finite(v);
  const F magnitude = std::fabs(v);
  const Digits d = shortest_digits(v);
  // Zero is excluded from the exponent form, so 0 and -0 take the positional path and print as 0.0
  // and -0.0.
  if (magnitude != 0 && (magnitude < F(1e-4) || magnitude >= F(1e16))) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.front();
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    return out + "e" + std::to_string(d.exponent);
  }
  std::string out = positional(d);
  // An integral positional result gains ".0", so 1 prints as 1.0 and 1e15 as 1000000000000000.0.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}
}  // namespace

std::string float_debug_text(float v) { return debug_text(v); }
std::string float_text(float v) { return debug_text(v); }
std::string float_text(double v) { return debug_text(v); }

std::string float_list_text(std::span<const float> values) {
  constexpr std::size_t kElideFrom = 500, kEdge = 5;
  std::string out = "[";
  // A separator is added whenever out holds more than the opening bracket, so the first item gets
  // none.
  auto item = [&](std::string text) {
    if (out.size() > 1) out += ", ";
    out += text;
  };
  if (values.size() < kElideFrom) {
    for (float v : values) item(float_plain_text(v));
  } else {
    for (float v : values.first(kEdge)) item(float_plain_text(v));
    item("...");
    for (float v : values.last(kEdge)) item(float_plain_text(v));
  }
  return out + "]";
}

}  // namespace base
