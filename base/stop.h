// Broken invariants. A stop unwinds the current operation with the exact
// message of the failed check; the Python module turns it into its panic
// exception, so one bad input never takes the interpreter down.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/debug.h"

namespace base {

class Stop : public std::exception {
 public:
  explicit Stop(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void stop(std::string message);

template <class... A>
[[noreturn]] void stopf(fmt::format_string<A...> f, A&&... args) {
  stop(fmt::format(f, std::forward<A>(args)...));
}

[[noreturn, gnu::cold]] void check_failed(std::string_view message);

// Stops with `message` unless `cond` holds. Callers pass the full text, e.g.
// "assertion failed: step != 0". Checks sit on the hottest paths, so the
// test is inlined and the failure kept out of line.
[[gnu::always_inline]] inline void check(bool cond, std::string_view message) {
  if (!cond) [[unlikely]]
    check_failed(message);
}

[[noreturn]] void assert_eq_failed(std::string left, std::string right, std::string_view message);

template <class L, class R>
[[noreturn, gnu::cold, gnu::noinline]] void assert_eq_failed_with(const L& left, const R& right,
                                                                   std::string_view message) {
  assert_eq_failed(dbg(left), dbg(right), message);
}

// Equality assertion that shows both values (in debug form) and the message.
template <class L, class R>
[[gnu::always_inline]] inline void assert_eq(const L& left, const R& right, std::string_view message = {}) {
  if (!(left == right)) [[unlikely]]
    assert_eq_failed_with(left, right, message);
}

[[noreturn]] void assert_le_failed(std::string left, std::string right, std::string_view message);

// Ordering assertion (left not greater than right) that shows both values.
template <class L, class R>
[[gnu::always_inline]] inline void assert_le(const L& left, const R& right, std::string_view message = {}) {
  if (!(left <= right)) [[unlikely]]
    assert_le_failed(dbg(left), dbg(right), message);
}

[[noreturn]] void assert_lt_failed(std::string left, std::string right, std::string_view message);

// Ordering assertion (left strictly below right) that shows both values.
template <class L, class R>
[[gnu::always_inline]] inline void assert_lt(const L& left, const R& right, std::string_view message = {}) {
  if (!(left < right)) [[unlikely]]
    assert_lt_failed(dbg(left), dbg(right), message);
}

[[noreturn, gnu::cold]] void index_out_of_bounds(std::size_t index, std::size_t len);

// Bounds-checked element access with the standard out-of-bounds stop.
template <class C>
[[gnu::always_inline]] inline decltype(auto) at(C&& c, std::size_t index) {
  if (index >= std::size(c)) [[unlikely]]
    index_out_of_bounds(index, std::size(c));
  return std::forward<C>(c)[index];
}

[[noreturn]] inline void unreachable() { stop("internal error: entered unreachable code"); }

}  // namespace base
