// Error reports: a root message with a chain of context lines added by callers
// as the error travels outwards, plus an optional typed payload that a caller
// can recover (for example the field-by-field result of a configuration check).
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class Report {
 public:
  explicit Report(std::string message) { lines_.push_back(std::move(message)); }

  // A report whose root message is the payload's display text and which keeps
  // the payload itself for `payload<P>()`.
  template <class P>
  static Report with_payload(P payload) {
    Report r(fmt::format("{}", payload));
    r.payload_ = std::make_shared<const P>(std::move(payload));
    r.payload_type_ = &typeid(P);
    return r;
  }

  // Wraps the report in a further context line, which becomes the outermost.
  Report context(std::string line) && {
    lines_.push_back(std::move(line));
    return std::move(*this);
  }
  Report context(std::string line) const& { return Report(*this).context(std::move(line)); }

  // The outermost line: what the plain display shows.
  const std::string& message() const { return lines_.back(); }
  // The innermost line: the message the report was made from.
  const std::string& root_message() const { return lines_.front(); }
  // Lines from the outermost to the innermost.
  std::vector<std::string> chain() const { return {lines_.rbegin(), lines_.rend()}; }
  std::size_t depth() const { return lines_.size(); }

  // All lines on one line, outermost first, joined by ": ".
  std::string alternate() const;
  // The message, then "Caused by:" with one indented line per cause
  // (numbered from 0 when there are two or more).
  std::string long_form() const;

  template <class P>
  const P* payload() const {
    if (payload_type_ == nullptr || *payload_type_ != typeid(P)) return nullptr;
    return static_cast<const P*>(payload_.get());
  }

 private:
  std::vector<std::string> lines_;  // innermost first
  std::shared_ptr<const void> payload_;
  const std::type_info* payload_type_ = nullptr;
};

template <class T>
using Result = std::expected<T, Report>;

inline std::unexpected<Report> error(std::string message) {
  return std::unexpected<Report>(Report(std::move(message)));
}
template <class... A>
std::unexpected<Report> errorf(fmt::format_string<A...> f, A&&... args) {
  return error(fmt::format(f, std::forward<A>(args)...));
}

// Adds a context line to the error of a result; a value passes through.
template <class T>
Result<T> context(Result<T> r, std::string line) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(line)));
  return r;
}
// As above, but the line is only built on failure.
template <class T, class F>
  requires std::invocable<F>
Result<T> with_context(Result<T> r, F&& make_line) {
  if (!r) return std::unexpected(std::move(r.error()).context(make_line()));
  return r;
}

}  // namespace base

// Propagates the error of a Result out of the enclosing function (which must
// return a Result or an unexpected-compatible type); otherwise yields the value.
#define QTRY(...)                                                         \
  ({                                                                      \
    auto&& qtry_result_ = (__VA_ARGS__);                                  \
    if (!qtry_result_.has_value())                                        \
      return std::unexpected(std::move(qtry_result_).error());            \
    *std::move(qtry_result_);                                             \
  })

template <>
struct fmt::formatter<base::Report> {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const base::Report& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? r.alternate() : r.message());
  }
};
