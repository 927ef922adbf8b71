// A small streaming JSON reader and writer for the configuration and program
// metadata documents, which users write by hand. The reader is pulled by the
// typed readers value by value, so the first fault in document order is the
// one reported, repeated keys are seen, and every fault carries the line and
// column where reading stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn2_compiler_core::hw::config::json {

struct Error {
  std::string message;
  std::size_t line = 1;     // from 1
  std::size_t column = 0;   // bytes into the line up to the offending one; 0 before any
  // "{message} at line {line} column {column}"
  std::string display() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// A JSON number as read: a non-negative integer that fits 64 bits, a negative
// one that fits 64 bits, or anything else as a double.
struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The first character of the next value, not consumed; "EOF while parsing
  // a value" at the end of the text.
  Result<char> peek_value();

  // Objects: after `begin_object`, `next_key` yields each key (the colon
  // consumed) until it reaches the closing brace, which it leaves for
  // `end_object` so that a missing-field fault can point at it.
  Result<void> begin_object();
  Result<std::optional<std::string>> next_key();
  Result<void> end_object();

  // Arrays: `next_element` is true while another element follows; the
  // closing bracket is left for `end_array`, which refuses further elements.
  Result<void> begin_array();
  Result<bool> next_element();
  Result<void> end_array();

  // Scalars of an expected kind; any other value is an "invalid type" fault
  // naming `expected`.
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<std::uint64_t> read_u64(std::string_view expected = "u64");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<Number> read_number(std::string_view expected);
  // True (and consumed) when the next value is null.
  Result<bool> read_null_if_present();
  // An enumeration value: its variant text, given either as a string or as a
  // one-key object whose key is the variant; in the object form the value is
  // left to the caller (`unit_variant_body` for unit variants) and the
  // closing brace to `end_variant_object`.
  struct Variant {
    std::string name;
    bool in_object = false;
  };
  Result<Variant> read_variant();
  Result<void> unit_variant_body();
  Result<void> end_variant_object();
  // A value of an enumeration whose variants carry nothing: the position of
  // its name among `choices`.
  Result<std::size_t> read_unit_variant(std::initializer_list<std::string_view> choices);

  // Reads and drops one value of any shape.
  Result<void> skip_value();
  // Only whitespace may follow the document.
  Result<void> finish();

  // Faults at the current position.
  Error invalid_type(std::string_view expected);  // consumes a scalar to describe it
  Error missing_field(std::string_view field) const;
  Error duplicate_field(std::string_view field) const;  // at the end of the last key read
  Error invalid_length(std::size_t n, std::string_view expected) const;
  Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> choices) const;
  // Fault after the last value read.
  Error error_here(std::string message) const { return error_at(pos_, std::move(message)); }
  // Fault at the next non-blank character (or the end of the text).
  Error error_at_peek(std::string message);

 private:
  Error error_at(std::size_t consumed, std::string message) const;
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  Result<std::string> parse_string();  // at the opening quote
  Result<Number> parse_number();
  Result<void> parse_literal(std::string_view word);
  Result<void> skip_value_at_depth(std::size_t depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::vector<bool> first_;  // per open container: no element read yet
  std::size_t last_key_end_ = 0;
};

// A record given either as an object of named fields (any order, unknown
// keys skipped, repeats refused, the first absent `required` field in its
// order reported at the closing brace) or as an array of its field values in
// declaration order with at least `min_array_len` of them. `read_field(i)`
// reads the value of field i. `expecting` names the record in "invalid type"
// and "invalid length" faults, e.g. "struct IOMetadata".
template <class ReadField>
Result<void> read_record(Reader& r, std::string_view expecting, std::span<const std::string_view> fields,
                         std::span<const std::size_t> required, std::size_t min_array_len,
                         ReadField&& read_field);

// Compact (no whitespace) or pretty (two spaces per level, no final line
// feed) JSON text.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void boolean(bool v);
  void null();
  // Shortest text that reads back as the same float, ".0" on whole values;
  // null when not finite.
  void f32(float v);

  std::string take() && { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// The string as a JSON string literal.
std::string quote(std::string_view s);

std::string record_length_expectation(std::string_view expecting, std::size_t fields);

template <class ReadField>
Result<void> read_record(Reader& r, std::string_view expecting, std::span<const std::string_view> fields,
                         std::span<const std::size_t> required, std::size_t min_array_len,
                         ReadField&& read_field) {
  const auto c = r.peek_value();
  if (!c) return std::unexpected(c.error());
  if (*c == '[') {
    if (auto b = r.begin_array(); !b) return b;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (i >= min_array_len) break;
        return std::unexpected(r.invalid_length(i, record_length_expectation(expecting, fields.size())));
      }
      if (auto f = read_field(i); !f) return f;
    }
    return r.end_array();
  }
  if (*c != '{') return std::unexpected(r.invalid_type(expecting));
  if (auto b = r.begin_object(); !b) return b;
  std::vector<bool> seen(fields.size());
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i] != **key) ++i;
    if (i == fields.size()) {
      if (auto s = r.skip_value(); !s) return s;
      continue;
    }
    if (seen[i]) return std::unexpected(r.duplicate_field(**key));
    seen[i] = true;
    if (auto f = read_field(i); !f) return f;
  }
  for (std::size_t i : required)
    if (!seen[i]) return std::unexpected(r.missing_field(fields[i]));
  return r.end_object();
}

}  // namespace quarn2_compiler_core::hw::config::json
