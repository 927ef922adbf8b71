/*
 * JSON reading and writing over an in-memory string. Reader keeps a position, a nesting depth and
 * a stack of per-level "first member" flags. Callers drive it with begin_object, then next_key
 * until it returns empty, then end_object (and the array counterparts), plus typed reads for
 * scalars and enum variants. Every failure becomes an Error with a message and a 1-based line and
 * column computed from the characters consumed. Writer appends tokens to a buffer, using a
 * per-level emptiness stack to place commas and, in pretty mode, newlines with two-space
 * indentation; in objects, key must come before each value.
 */
#include "quarn2_compiler_core/hw/config/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/debug.h"
#include "base/report.h"
#include "quarn2_compiler_core/hw/config/features.h"

namespace quarn2_compiler_core::hw::config::json {

namespace {

// Deeper documents are refused rather than risking the stack.
constexpr std::size_t kMaxDepth = 128;

// JSON whitespace is exactly these four characters.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 lets callers reject a non-hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Chooses 1 to 4 bytes by range. For example, U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
// parse_string only passes values up to U+10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8_sequence_length(std::string_view s) {
  // Bytes are read as unsigned so the comparisons against 0xC2 and above work whatever the
  // signedness of char.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp, min;
  // Lead bytes C2..DF, E0..EF and F0..F4 start 2-, 3- and 4-byte sequences. C0, C1, F5 and above,
  // and bare continuation bytes 80..BF give 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is not well formed.
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, for example E0 80 80, which decodes to 0, below the 0x800 minimum. It
  // also rejects values above U+10FFFF and surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Gives `a` for one choice, `a` or `b` for two, and one of `a`, `b`, `c` for more.
std::string one_of(std::initializer_list<std::string_view> choices) {
  std::vector<std::string> quoted;
  for (auto c : choices) quoted.push_back(fmt::format("`{}`", c));
  if (quoted.empty()) return "there are no variants";
  if (quoted.size() == 1) return quoted[0];
  if (quoted.size() == 2) return quoted[0] + " or " + quoted[1];
  return fmt::format("one of {}", fmt::join(quoted, ", "));
}

// Text for a number inside "invalid type" and "invalid value" messages.
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Kind::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float: return fmt::format("floating point `{}`", base::float_text(n.f));
  }
  return "";
}

}  // namespace

std::string Error::display() const { return fmt::format("{} at line {} column {}", message, line, column); }

Error Reader::error_at(std::size_t consumed, std::string message) const {
  consumed = std::min(consumed, text_.size());
  const std::string_view done = text_.substr(0, consumed);
  const std::size_t lines = static_cast<std::size_t>(std::count(done.begin(), done.end(), '\n'));
  const std::size_t last_nl = done.rfind('\n');
  const std::size_t column = last_nl == std::string_view::npos ? consumed : consumed - last_nl - 1;
  return Error{std::move(message), lines + 1, column};
}

// Counts the character about to be read as consumed, so the column points at the offending
// character.
Error Reader::error_at_peek(std::string message) {
  skip_whitespace();
  return error_at(pos_ + 1, std::move(message));
}

void Reader::skip_whitespace() {
  while (!at_end() && is_ws(text_[pos_])) ++pos_;
}

// Does not consume the character; end of text is an EOF error.
Result<char> Reader::peek_value() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
  return text_[pos_];
}

// The depth limit is checked before consuming the brace so that the error points at it. The pushed
// true flag tells next_key that no comma may precede the first key.
Result<void> Reader::begin_object() {
  const char c = QTRY(peek_value());
  if (c != '{') return std::unexpected(invalid_type("a map"));
  if (depth_ >= kMaxDepth) return std::unexpected(error_at_peek("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_.push_back(true);
  return {};
}

// Returns an empty optional at '}' without consuming it, leaving that to end_object. A comma is
// required between members, and a comma followed by '}' is a trailing comma. On success, pos_ sits
// just past ':' so the caller reads the value next.
Result<std::optional<std::string>> Reader::next_key() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') return std::optional<std::string>();
  if (!first_.back()) {
    if (c != ',') return std::unexpected(error_at_peek("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_at_peek("trailing comma"));
  }
  first_.back() = false;
  if (c != '"') return std::unexpected(error_at_peek("key must be a string"));
  std::string key = QTRY(parse_string());
  // duplicate_field and unknown_variant report at this position, just past the key's closing
  // quote.
  last_key_end_ = pos_;
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at_peek("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Consumes the '}' that next_key left, and pops the level pushed by begin_object.
Result<void> Reader::end_object() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (text_[pos_] != '}') return std::unexpected(error_at_peek("expected `,` or `}`"));
  ++pos_;
  --depth_;
  first_.pop_back();
  return {};
}

Result<void> Reader::begin_array() {
  const char c = QTRY(peek_value());
  if (c != '[') return std::unexpected(invalid_type("a sequence"));
  if (depth_ >= kMaxDepth) return std::unexpected(error_at_peek("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_.push_back(true);
  return {};
}

// Same protocol as next_key: false at ']' without consuming it, and a required comma between
// elements.
Result<bool> Reader::next_element() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a list"));
  if (text_[pos_] == ']') return false;
  if (!first_.back()) {
    if (text_[pos_] != ',') return std::unexpected(error_at_peek("expected `,` or `]`"));
    ++pos_;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    if (text_[pos_] == ']') return std::unexpected(error_at_peek("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Can be called while elements remain, as in a fixed-length read. A comma then ']' reports a
// trailing comma; a comma then anything else, or any other character than ']', reports trailing
// characters.
Result<void> Reader::end_array() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a list"));
  const char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_whitespace();
    if (!at_end() && text_[pos_] == ']') return std::unexpected(error_at_peek("trailing comma"));
    return std::unexpected(error_at_peek("trailing characters"));
  }
  if (c != ']') return std::unexpected(error_at_peek("trailing characters"));
  ++pos_;
  --depth_;
  first_.pop_back();
  return {};
}

// Precondition: pos_ is on the opening quote. Escapes are decoded, raw control characters are
// refused, and other non-ASCII bytes are copied only if they form a well-formed UTF-8 sequence.
Result<std::string> Reader::parse_string() {
  ++pos_;  // opening quote
  std::string out;
  // Every early end of a string reports at the end of the text.
  const auto eof = [&] { return std::unexpected(error_at(text_.size(), "EOF while parsing a string")); };
  for (;;) {
    if (at_end()) return eof();
    const char c = text_[pos_];
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c == '\\') {
      ++pos_;
      if (at_end()) return eof();
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Reads exactly four hex digits, advancing pos_; a non-hex digit reports one past
          // itself.
          const auto hex4 = [&]() -> Result<std::uint32_t> {
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              if (at_end()) return eof();
              const int h = hex_value(text_[pos_]);
              if (h < 0) return std::unexpected(error_at(pos_ + 1, "invalid escape"));
              v = (v << 4) | static_cast<std::uint32_t>(h);
              ++pos_;
            }
            return v;
          };
          std::uint32_t cp = QTRY(hex4());
          // A trailing surrogate with no leading one before it is refused.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_at(pos_, "invalid unicode code point"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by the escape of a
            // trailing one.
            if (pos_ >= text_.size() || (text_[pos_] == '\\' && pos_ + 1 >= text_.size())) return eof();
            if (text_.substr(pos_, 2) != "\\u")
              return std::unexpected(error_at(pos_, "lone leading surrogate in hex escape"));
            pos_ += 2;
            const std::uint32_t lo = QTRY(hex4());
            if (lo < 0xDC00 || lo > 0xDFFF) return std::unexpected(error_at(pos_, "invalid unicode code point"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return std::unexpected(error_at(pos_, "invalid escape"));
      }
      continue;
    }
    // Raw bytes below 0x20 must be escaped in JSON strings.
    if (u < 0x20)
      return std::unexpected(error_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string"));
    if (u < 0x80) {
      out += c;
      ++pos_;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text_.substr(pos_));
    if (n == 0) return std::unexpected(error_at(pos_ + 1, "invalid unicode code point"));
    out.append(text_.substr(pos_, n));
    pos_ += n;
  }
}

// Precondition: pos_ is on '-' or a digit. Text with no fraction and no exponent becomes Unsigned
// or Negative if it fits in 64 bits. Anything else, including an integer too large to fit, is
// parsed as a double over the whole span from start.
Result<Number> Reader::parse_number() {
  const std::size_t start = pos_;
  const auto digits = [&] {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  };
  // One required digit; the end of the text inside a number is an early end.
  const auto need_digit = [&]() -> Result<void> {
    if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
    return {};
  };
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  QTRY(need_digit());
  const std::size_t int_start = pos_;
  // A leading zero may not be followed by a digit, so "01" fails at the '1'.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(error_at(pos_ + 1, "invalid number"));
  } else {
    digits();
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (!at_end() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    QTRY(need_digit());
    digits();
  }
  const std::size_t mantissa_end = pos_;
  long exponent = 0;
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    QTRY(need_digit());
    while (!at_end() && is_digit(text_[pos_])) {
      // Clamping at 1000000 keeps a long run of exponent digits from overflowing; the value is
      // only used to decide overflow against underflow below.
      exponent = std::min(exponent * 10 + (text_[pos_] - '0'), 1000000L);
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  Number n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    const auto [p, ec] = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::Unsigned;
        n.u = magnitude;
        return n;
      }
      // Negative magnitudes up to 2^63 fit in int64. 2^63 itself is set to INT64_MIN directly,
      // because negating it as int64 would overflow. -9223372036854775809 falls through to Float.
      if (magnitude <= std::uint64_t{1} << 63) {
        n.kind = Number::Kind::Negative;
        n.i = magnitude == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
  }
  n.kind = Number::Kind::Float;
  // from_chars is given the span from start, so the minus sign is parsed with the value.
  const auto [p, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, n.f);
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit decides between a
    // value too large for a double and one that rounds to zero.
    const std::string_view mantissa = text_.substr(int_start, mantissa_end - int_start);
    const std::size_t int_len = int_end - int_start;
    const std::size_t first = mantissa.find_first_not_of("0.");
    if (first == std::string_view::npos) {
      n.f = negative ? -0.0 : 0.0;
    } else {
      const long lead = first < int_len ? static_cast<long>(int_len - first - 1) : -static_cast<long>(first - int_len);
      if (lead + exponent >= 0) return std::unexpected(error_at(pos_, "number out of range"));
      n.f = negative ? -0.0 : 0.0;
    }
  } else if (ec != std::errc() || !std::isfinite(n.f)) {
    return std::unexpected(error_at(pos_, "number out of range"));
  }
  return n;
}

// Matches the word character by character; a mismatch reports one past the bad character.
Result<void> Reader::parse_literal(std::string_view word) {
  for (char w : word) {
    if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
    if (text_[pos_] != w) return std::unexpected(error_at(pos_ + 1, "expected ident"));
    ++pos_;
  }
  return {};
}

// Consumes a scalar so it can be named, for example "string \"x\"" or "integer `5`", and reports
// just past it. Arrays and maps are not consumed and are reported at their bracket. If reading the
// scalar fails, that error is returned instead.
Error Reader::invalid_type(std::string_view expected) {
  const auto c = peek_value();
  if (!c) return c.error();
  std::string found;
  switch (*c) {
    case 'n':
      if (auto r = parse_literal("null"); !r) return r.error();
      found = "null";
      break;
    case 't':
    case 'f': {
      const bool v = *c == 't';
      if (auto r = parse_literal(v ? "true" : "false"); !r) return r.error();
      found = fmt::format("boolean `{}`", v);
      break;
    }
    case '"': {
      auto s = parse_string();
      if (!s) return s.error();
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[': return error_at(pos_ + 1, fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return error_at(pos_ + 1, fmt::format("invalid type: map, expected {}", expected));
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = parse_number();
        if (!n) return n.error();
        found = describe(*n);
        break;
      }
      return error_at(pos_ + 1, "expected value");
  }
  return error_at(pos_, fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string(std::string_view expected) {
  const char c = QTRY(peek_value());
  if (c != '"') return std::unexpected(invalid_type(expected));
  return parse_string();
}

Result<Number> Reader::read_number(std::string_view expected) {
  const char c = QTRY(peek_value());
  if (c != '-' && !is_digit(c)) return std::unexpected(invalid_type(expected));
  return parse_number();
}

// A negative integer is reported as an invalid value and a float as an invalid type.
Result<std::uint64_t> Reader::read_u64(std::string_view expected) {
  const Number n = QTRY(read_number(expected));
  if (n.kind == Number::Kind::Unsigned) return n.u;
  if (n.kind == Number::Kind::Negative)
    return std::unexpected(error_here(fmt::format("invalid value: {}, expected {}", describe(n), expected)));
  return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe(n), expected)));
}

Result<bool> Reader::read_bool(std::string_view expected) {
  const char c = QTRY(peek_value());
  // The comma operator yields the bool only after QTRY let the literal succeed.
  if (c == 't') return QTRY(parse_literal("true")), true;
  if (c == 'f') return QTRY(parse_literal("false")), false;
  return std::unexpected(invalid_type(expected));
}

// A value other than null is left unconsumed for the caller.
Result<bool> Reader::read_null_if_present() {
  const char c = QTRY(peek_value());
  if (c != 'n') return false;
  QTRY(parse_literal("null"));
  return true;
}

// A variant is either a bare string or a one-key object {"Name": body}. In the object form, pos_
// is left after ':' with the object level still open, so the caller must read the body and then
// call end_variant_object.
Result<Reader::Variant> Reader::read_variant() {
  const char c = QTRY(peek_value());
  if (c == '"') {
    std::string name = QTRY(parse_string());
    last_key_end_ = pos_;
    return Variant{std::move(name), false};
  }
  if (c != '{') return std::unexpected(error_at_peek("expected value"));
  QTRY(begin_object());
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing a value"));
  if (text_[pos_] != '"') return std::unexpected(error_at_peek("key must be a string"));
  std::string name = QTRY(parse_string());
  last_key_end_ = pos_;
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(error_at_peek("expected `:`"));
  ++pos_;
  return Variant{std::move(name), true};
}

Result<void> Reader::unit_variant_body() {
  if (QTRY(read_null_if_present())) return {};
  return std::unexpected(invalid_type("unit"));
}

// Unlike end_object, only '}' is accepted, so a second key in a variant object is an error.
Result<void> Reader::end_variant_object() {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_at(pos_, "EOF while parsing an object"));
  if (text_[pos_] != '}') return std::unexpected(error_at_peek("expected `}`"));
  ++pos_;
  --depth_;
  first_.pop_back();
  return {};
}

// Returns the position of the name among the choices. With {"A", "B"}, both "B" and {"B": null}
// give 1.
Result<std::size_t> Reader::read_unit_variant(std::initializer_list<std::string_view> choices) {
  const Variant v = QTRY(read_variant());
  const auto it = std::find(choices.begin(), choices.end(), v.name);
  if (it == choices.end()) return std::unexpected(unknown_variant(v.name, choices));
  if (v.in_object) {
    QTRY(unit_variant_body());
    QTRY(end_variant_object());
  }
  return static_cast<std::size_t>(it - choices.begin());
}

// Consumes one value of any type, recursing into containers; begin_object and begin_array still
// enforce kMaxDepth.
Result<void> Reader::skip_value() {
  const char c = QTRY(peek_value());
  switch (c) {
    case '{':
      QTRY(begin_object());
      while (QTRY(next_key())) QTRY(skip_value());
      return end_object();
    case '[':
      QTRY(begin_array());
      while (QTRY(next_element())) QTRY(skip_value());
      return end_array();
    case '"': return QTRY(parse_string()), Result<void>();
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    default:
      if (c == '-' || is_digit(c)) return QTRY(parse_number()), Result<void>();
      return std::unexpected(error_at_peek("expected value"));
  }
}

// Only whitespace may follow the top-level value.
Result<void> Reader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(error_at(pos_ + 1, "trailing characters"));
  return {};
}

Error Reader::missing_field(std::string_view field) const {
  return error_at(pos_ + 1, fmt::format("missing field `{}`", field));
}

Error Reader::duplicate_field(std::string_view field) const {
  return error_at(last_key_end_, fmt::format("duplicate field `{}`", field));
}

Error Reader::invalid_length(std::size_t n, std::string_view expected) const {
  return error_at(pos_ + 1, fmt::format("invalid length {}, expected {}", n, expected));
}

Error Reader::unknown_variant(std::string_view variant, std::initializer_list<std::string_view> choices) const {
  return error_at(last_key_end_, fmt::format("unknown variant `{}`, expected {}", variant, one_of(choices)));
}

// ("struct", 1) gives "struct with 1 element"; any other count takes the plural.
std::string record_length_expectation(std::string_view expecting, std::size_t fields) {
  return fmt::format("{} with {} element{}", expecting, fields, fields == 1 ? "" : "s");
}

// ---------------------------------------------------------------- writer

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

void Writer::newline_indent() {
  // Indents two spaces per open level; the size of empty_ is the current depth.
  out_ += '\n';
  out_.append(2 * empty_.size(), ' ');
}

// Right after a key, or at top level, no separator is written, since key already wrote its own.
// Otherwise a comma goes before every value but the first in its container, plus a newline in
// pretty mode.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  if (pretty_) newline_indent();
  empty_.back() = false;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void Writer::end_object() {
  // An empty container closes on the same line as {} or []. A non-empty one closes on its own
  // line, and because the level is popped first, the indent is that of the outer level.
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += '}';
}

void Writer::end_array() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  // Writes its own separator and sets after_key_ so that the following value skips it; must be
  // called inside an open object.
  if (!empty_.back()) out_ += ',';
  if (pretty_) newline_indent();
  empty_.back() = false;
  out_ += quote(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view s) {
  before_value();
  out_ += quote(s);
}

void Writer::u64(std::uint64_t v) {
  before_value();
  out_ += fmt::format("{}", v);
}

void Writer::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::f32(float v) {
  // JSON has no literal for NaN or infinity, so those values are written as null.
  if (!std::isfinite(v)) return null();
  before_value();
  // The exponent carries its sign either way: 1e+30 as 1e-10.
  std::string text = base::float_text(v);
  if (const std::size_t e = text.find('e'); e != std::string::npos && text[e + 1] != '-') text.insert(e + 1, "+");
  out_ += text;
}

}  // namespace quarn2_compiler_core::hw::config::json
