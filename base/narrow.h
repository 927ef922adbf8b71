// Unsigned values held in fewer bits than a std::size_t inside records that
// a program holds by the million (its decoded instructions), and read back
// as a std::size_t. Every value put in is checked: one that does not fit is
// a broken invariant and stops, never a silent truncation. Whatever takes
// its values from outside input checks their ranges first and reports an
// ordinary error; the instruction words of a saved program carry fields of
// at most 12 bits, far inside every bound here.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "base/stop.h"

namespace base {

[[noreturn, gnu::cold, gnu::noinline]] inline void narrow_failed(std::size_t value, std::size_t max) {
  stopf("value {} beyond the largest held, {}", value, max);
}

// A value of at most the largest U, read as a std::size_t. It converts
// both ways implicitly, so a field of this type reads and assigns like the
// std::size_t it replaces; it has no operators of its own beyond updates, so
// comparisons and arithmetic are those of std::size_t.
template <std::unsigned_integral U>
class Narrow {
 public:
  static constexpr std::size_t max() { return std::numeric_limits<U>::max(); }

  constexpr Narrow() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): stands in for a std::size_t
  constexpr Narrow(std::size_t v) : v_(checked(v)) {}
  // NOLINTNEXTLINE(google-explicit-constructor)
  constexpr operator std::size_t() const { return v_; }

  constexpr Narrow& operator+=(std::size_t d) { return *this = std::size_t{v_} + d; }
  constexpr Narrow& operator-=(std::size_t d) { return *this = std::size_t{v_} - d; }
  constexpr Narrow& operator++() { return *this += 1; }
  constexpr Narrow& operator--() { return *this -= 1; }
  constexpr std::size_t operator++(int) {
    const std::size_t old = v_;
    ++*this;
    return old;
  }
  constexpr std::size_t operator--(int) {
    const std::size_t old = v_;
    --*this;
    return old;
  }

  // The value's digits, as a std::size_t prints.
  std::string debug() const { return fmt::format("{}", v_); }

 private:
  static constexpr U checked(std::size_t v) {
    if (v > max()) [[unlikely]]
      narrow_failed(v, max());
    return static_cast<U>(v);
  }

  U v_ = 0;
};

// An optional value below the largest U, held in the bits of one U: the
// largest U marks absence. Reads and assigns like std::optional<std::size_t>
// (assignment from a value, from std::nullopt or from an optional; `*`,
// tests and comparisons with any of them).
template <std::unsigned_integral U>
class OptionalNarrow {
 public:
  // The largest value held; the one above it marks absence.
  static constexpr std::size_t max() { return std::size_t{std::numeric_limits<U>::max()} - 1; }

  constexpr OptionalNarrow() = default;
  // NOLINTBEGIN(google-explicit-constructor): stands in for an optional
  constexpr OptionalNarrow(std::nullopt_t) {}
  constexpr OptionalNarrow(std::size_t v) : v_(checked(v)) {}
  constexpr OptionalNarrow(const std::optional<std::size_t>& v) : v_(v ? checked(*v) : kNone) {}
  constexpr operator std::optional<std::size_t>() const {
    return has_value() ? std::optional<std::size_t>(v_) : std::nullopt;
  }
  // NOLINTEND(google-explicit-constructor)

  constexpr bool has_value() const { return v_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  // The value of a present optional.
  constexpr std::size_t operator*() const { return v_; }
  std::size_t value() const {
    check(has_value(), "bad optional access");
    return v_;
  }
  constexpr std::size_t value_or(std::size_t otherwise) const { return has_value() ? v_ : otherwise; }
  constexpr void reset() { v_ = kNone; }

  // Non-template comparisons with each form it stands in for, so that none
  // is ambiguous and std::optional's own templates are never chosen.
  friend constexpr bool operator==(const OptionalNarrow& a, const OptionalNarrow& b) { return a.v_ == b.v_; }
  friend constexpr bool operator==(const OptionalNarrow& a, const std::optional<std::size_t>& b) {
    return b ? a.v_ == *b : !a.has_value();
  }
  friend constexpr bool operator==(const OptionalNarrow& a, std::size_t b) { return a.has_value() && a.v_ == b; }
  friend constexpr bool operator==(const OptionalNarrow& a, std::nullopt_t) { return !a.has_value(); }

  // "Some(3)" or "None", as a std::optional<std::size_t> reads.
  std::string debug() const { return has_value() ? fmt::format("Some({})", v_) : std::string("None"); }

 private:
  static constexpr U kNone = std::numeric_limits<U>::max();

  static constexpr U checked(std::size_t v) {
    if (v > max()) [[unlikely]]
      narrow_failed(v, max());
    return static_cast<U>(v);
  }

  U v_ = kNone;
};

}  // namespace base

template <std::unsigned_integral U>
struct fmt::formatter<base::Narrow<U>> : fmt::formatter<std::size_t> {
  template <class Ctx>
  auto format(base::Narrow<U> v, Ctx& ctx) const {
    return fmt::formatter<std::size_t>::format(std::size_t{v}, ctx);
  }
};

template <std::unsigned_integral U>
struct std::hash<base::Narrow<U>> {
  std::size_t operator()(base::Narrow<U> v) const noexcept { return std::hash<std::size_t>{}(v); }
};
