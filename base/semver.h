// Semantic versions (Semantic Versioning 2.0.0): three numbers with optional
// pre-release and build identifiers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-"; empty when none
  std::string build;  // dot-separated identifiers after "+"; empty when none

  // The whole text must be a version: no blanks, no leading zeros in
  // numbers, non-empty identifiers of ASCII letters, digits and hyphens.
  static std::optional<Version> parse(std::string_view text);

  // "28.0.2", "1.0.0-rc.1+build.5".
  std::string display() const;
  std::string debug() const { return display(); }

  // Every part equal, build identifiers included.
  bool operator==(const Version&) const = default;
};

// Precedence: the numbers, then a pre-release below the release, then the
// pre-release identifiers one by one (numeric ones numerically and below
// alphanumeric ones). Build identifiers do not take part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace base
