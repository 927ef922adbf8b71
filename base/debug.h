// Debug text of values: the structural form used in assertion messages and in
// the debug renderings of compiler types. Types opt in with a `debug()` member.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

template <class T>
std::string dbg(const T& v);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
concept map_like = requires { typename T::key_type; typename T::mapped_type; };
}  // namespace detail

// Shortest digits that read back as the same value, always with a fractional
// part or an exponent: 1.0, 0.5, 1e-5, 1e16 (the debug layout of float_fmt.h).
std::string float_text(float v);
std::string float_text(double v);

template <class T>
std::string dbg(const T& v) {
  if constexpr (requires { { v.debug() } -> std::convertible_to<std::string>; }) {
    return v.debug();
  } else if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::floating_point<T>) {
    return float_text(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::convertible_to<const T&, std::string_view>) {
    return fmt::format("\"{}\"", std::string_view(v));
  } else if constexpr (detail::is_optional<T>::value) {
    return v ? fmt::format("Some({})", dbg(*v)) : std::string("None");
  } else if constexpr (detail::is_pair<T>::value) {
    return fmt::format("({}, {})", dbg(v.first), dbg(v.second));
  } else if constexpr (detail::map_like<T>) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out += ", ";
      first = false;
      out += dbg(k) + ": " + dbg(x);
    }
    return out + "}";
  } else if constexpr (std::ranges::range<T>) {
    const bool set = requires { typename T::key_type; };
    std::string out = set ? "{" : "[";
    bool first = true;
    for (const auto& x : v) {
      if (!first) out += ", ";
      first = false;
      out += dbg(x);
    }
    return out + (set ? "}" : "]");
  } else {
    return fmt::format("{}", v);
  }
}

// Builds "Name { a: .., b: .. }" debug texts field by field.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += dbg(v);
    return *this;
  }
  std::string finish() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace base
