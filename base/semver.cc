/*
 * Parses and prints semantic versions and orders them by precedence. Parsing first peels off the
 * build part after the first '+' and then the pre-release part after the first '-'. It checks each
 * as dot-separated identifiers and requires exactly three numeric core parts. Precedence compares
 * the core numbers and then the pre-release identifiers one by one; build metadata is kept for
 * display but never compared.
 */
#include "base/semver.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

namespace base {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A number without leading zeros that fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused, so "0" parses but "01" does not; from_chars then rejects values too
  // large for 64 bits.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece, including empty pieces for leading, trailing or doubled dots:
// "a..b" gives a, an empty piece, and b.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Identifiers are non-empty; numeric pre-release ones have no leading zero.
bool valid_identifiers(std::string_view s, bool pre_release) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
    // Numeric pre-release identifiers such as 01 are refused, while build identifiers may keep
    // leading zeros.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
  }
  return true;
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  // The '+' is found first so that a '-' inside build metadata, as in 1.0.0+x-y, is not read as a
  // pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // Once the build part is removed, the first '-' starts the pre-release and any later hyphens
  // belong to it, so 1.0.0-a-b has the pre-release a-b.
  const std::size_t minus = text.find('-');
  if (minus != std::string_view::npos) {
    v.pre = std::string(text.substr(minus + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, minus);
  }
  const auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_number(parts[0]), minor = parse_number(parts[1]), patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string Version::display() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // When either side lacks a pre-release, the side without one ranks higher: false <=> true makes
  // 1.0.0-alpha less than 1.0.0, and two empty pre-releases are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const auto ia = split_dots(a.pre), ib = split_dots(b.pre);
  for (std::size_t i = 0; i < std::min(ia.size(), ib.size()); ++i) {
    const bool na = all_digits(ia[i]), nb = all_digits(ib[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    // Equal lengths fall back to comparing the text: 10 against 9 is greater by length, and 12
    // against 19 is less by text.
    if (na && nb)  // without leading zeros: the longer number is the larger
      c = std::pair(ia[i].size(), ia[i].compare(ib[i])) <=> std::pair(ib[i].size(), 0);
    else if (na || nb)
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ia[i].compare(ib[i]) <=> 0;
    if (c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher, so alpha is below
  // alpha.1.
  return ia.size() <=> ib.size();
}

}  // namespace base
