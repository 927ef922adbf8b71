/*
 * Checks, normalises, decodes and encodes serialized ZekProgram containers, and renders parts of
 * them as text. WireChecker first walks the bytes against rules built once from the schema
 * descriptors. ShortForms rewrites them only when some key or length was padded beyond five bytes.
 * The protobuf parser then reads them, unknown fields are dropped and missing required fields get
 * defaults. Encoding fills required fields on a copy before serialising, and equality compares
 * those encodings; other functions map failures to error types and fall back to a default for
 * unknown enum values.
 */
#include "zek_program/container.h"

#include "base/file_io.h"
#include "base/stop.h"
#include "zek_program/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>

namespace zek_program {

namespace {

namespace pb = google::protobuf;

// ---------------------------------------------------------------------------
// Schema check of the wire bytes

using wire::Cursor;
using wire::EndGroup;
using wire::LengthDelimited;
using wire::StartGroup;
using wire::ThirtyTwoBit;
using wire::SixtyFourBit;
using wire::Varint;

// w must be 0 to 5; callers pass only wire types that key has already limited to that range.
const char* wire_type_name(std::uint32_t w) {
  static constexpr const char* names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return names[w];
}

// Nesting of embedded messages and groups allowed below the top level.
constexpr int kRecursionLimit = 100;

// The most bytes in which the protobuf parser reads a key or a length.
constexpr std::ptrdiff_t kParserPrefixBytes = 5;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  // Walks one code point at a time. An ASCII byte advances by one; any other lead byte fixes how
  // many continuation bytes follow and the allowed range of the first one.
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
    } else if (b == 0xE0) {
      // E0 needs A0 or more next, which rules out three-byte forms of code points below U+0800.
      extra = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      extra = 2;
    } else if (b == 0xED) {
      // ED capped at 9F excludes the surrogates U+D800 to U+DFFF.
      extra = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      // F0 needs 90 or more, ruling out four-byte forms below U+10000.
      extra = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      extra = 3;
    } else if (b == 0xF4) {
      // F4 capped at 8F keeps the code point at or below U+10FFFF.
      extra = 3, hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and a stray continuation byte 80 to BF are never valid lead bytes.
      return false;
    }
    // Fewer than extra bytes follow the lead: an E2 with only one byte after it has n - i = 2 and
    // extra 2, and fails.
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    // Later continuation bytes only need the 10xxxxxx pattern.
    for (std::size_t k = 2; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// What the check needs of a message's fields, by field number, made once
// from the schema's descriptors so that no field is looked up by name or
// number while bytes are walked.
struct MessageRules;

// Unknown, the default, marks numbers with no field; Varint covers uint32, uint64 and int32; any
// other type is Unsupported and fails when its field appears.
struct FieldRule {
  enum class Kind : std::uint8_t { Unknown, Message, String, Bytes, Varint, Unsupported };

  Kind kind = Kind::Unknown;
  bool repeated = false;
  const MessageRules* message = nullptr;  // of a message field
  std::string message_name;               // the enclosing message, for the error's stack
  std::string stack_name;                 // the field, or the oneof holding it
  std::string full_name;                  // for an unsupported type
};

struct MessageRules {
  std::vector<FieldRule> by_number;
  // Default-built, so its kind is Unknown.
  FieldRule unknown;  // of every number the message does not have

  // Numbers past the table and gaps inside it both give Kind::Unknown, so such a field is skipped
  // rather than rejected.
  const FieldRule& at(std::uint32_t number) const { return number < by_number.size() ? by_number[number] : unknown; }
};

// Builds one MessageRules per message type reachable from the top descriptor. The map owns them
// and keeps their addresses fixed, so FieldRule::message pointers stay valid.
class SchemaRules {
 public:
  explicit SchemaRules(const pb::Descriptor* top) { top_ = &of(top); }
  const MessageRules& top() const { return *top_; }

 private:
  const MessageRules& of(const pb::Descriptor* d) {
    if (auto it = made_.find(d); it != made_.end()) return *it->second;
    // Inserted before its fields are read, so a message type that contains itself, directly or
    // further down, finds this entry and the recursion ends.
    auto& rules = *made_.emplace(d, std::make_unique<MessageRules>()).first->second;
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      FieldRule rule;
      rule.repeated = f->is_repeated();
      rule.message_name = d->name();
      // Fields inside a oneof are reported under the oneof's name.
      rule.stack_name = f->containing_oneof() ? f->containing_oneof()->name() : f->name();
      rule.full_name = f->full_name();
      switch (f->type()) {
        case pb::FieldDescriptor::TYPE_MESSAGE:
          rule.kind = FieldRule::Kind::Message;
          rule.message = &of(f->message_type());
          break;
        case pb::FieldDescriptor::TYPE_STRING: rule.kind = FieldRule::Kind::String; break;
        case pb::FieldDescriptor::TYPE_BYTES: rule.kind = FieldRule::Kind::Bytes; break;
        case pb::FieldDescriptor::TYPE_UINT32:
        case pb::FieldDescriptor::TYPE_UINT64:
        case pb::FieldDescriptor::TYPE_INT32: rule.kind = FieldRule::Kind::Varint; break;
        default: rule.kind = FieldRule::Kind::Unsupported; break;
      }
      const auto number = static_cast<std::size_t>(f->number());
      // Grown to the largest field number seen; the numbers in between stay default, that is
      // Unknown.
      if (rules.by_number.size() <= number) rules.by_number.resize(number + 1);
      rules.by_number[number] = std::move(rule);
    }
    return rules;
  }

  std::map<const pb::Descriptor*, std::unique_ptr<MessageRules>> made_;
  const MessageRules* top_ = nullptr;
};

const MessageRules& container_rules() {
  // Built on the first call and shared by every later check and rewrite.
  static const SchemaRules rules(ZekProgram::descriptor());
  return rules.top();
}

// Walks the bytes the way the decoder reads them: every read is bounded by the
// end of the whole input, and an embedded message is checked against its
// declared end only after its last field.
class WireChecker {
 public:
  WireChecker(const std::uint8_t* begin, const std::uint8_t* end) : in_{begin, end} {}

  // Reads top-level fields to the end of input, each with kRecursionLimit as its nesting budget;
  // the first failure stops the walk and its error is returned.
  std::optional<DecodeError> run(const MessageRules& top) {
    while (in_.pos < in_.end) {
      std::uint32_t tag = 0, wire = 0;
      if (!key(tag, wire) || !field(top, tag, wire, kRecursionLimit)) return std::move(error_);
    }
    return std::nullopt;
  }

  // Whether a key or a length took more bytes than the protobuf parser reads.
  bool has_long_forms() const { return long_forms_; }

 private:
  // Every failing path goes through here, so error_ is set whenever a check method returns false.
  bool fail(std::string description) {
    error_ = DecodeError{std::move(description), {}};
    return false;
  }

  bool varint(std::uint64_t& value) { return in_.varint(value) || fail("invalid varint"); }

  // A key or a length, noting a form longer than the parser reads.
  bool prefix_varint(std::uint64_t& value) {
    const std::uint8_t* at = in_.pos;
    if (!varint(value)) return false;
    // A minimal key of up to 32 bits takes at most five bytes, so a longer one carries padding
    // continuation bytes; such input is accepted and flagged for ShortForms.
    if (in_.pos - at > kParserPrefixBytes) long_forms_ = true;
    return true;
  }

  bool key(std::uint32_t& tag, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (!prefix_varint(k)) return false;
    // The key is a 32-bit value with the wire type in its low three bits: 0x0A gives wire type 2
    // and tag 1.
    if (k > 0xFFFFFFFFull) return fail(fmt::format("invalid key value: {}", k));
    wire = static_cast<std::uint32_t>(k & 7);
    if (wire > 5) return fail(fmt::format("invalid wire type value: {}", wire));
    tag = static_cast<std::uint32_t>(k) >> 3;
    if (tag == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool expect_wire(std::uint32_t expected, std::uint32_t actual) {
    if (expected == actual) return true;
    return fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual), wire_type_name(expected)));
  }

  bool length(std::uint64_t& len) {
    if (!prefix_varint(len)) return false;
    // Measured against the end of the whole input, not of the enclosing message; overrunning a
    // message is caught after its last field.
    if (len > in_.remaining()) return fail("buffer underflow");
    return true;
  }

  bool field(const MessageRules& m, std::uint32_t tag, std::uint32_t wire, int budget) {
    const FieldRule& f = m.at(tag);
    if (f.kind == FieldRule::Kind::Unknown) return skip(tag, wire, budget);
    if (known_field(f, wire, budget)) return true;
    // The walk unwinds outward, so the stack is filled innermost field first, and display prints
    // it in that order.
    error_->stack.emplace_back(f.message_name, f.stack_name);
    return false;
  }

  bool known_field(const FieldRule& f, std::uint32_t wire, int budget) {
    std::uint64_t v = 0;
    switch (f.kind) {
      case FieldRule::Kind::Message: return embedded(*f.message, wire, budget);
      case FieldRule::Kind::String:
      case FieldRule::Kind::Bytes: {
        if (!expect_wire(LengthDelimited, wire) || !length(v)) return false;
        // Reads only in-bounds bytes, since length has checked v against the remaining input.
        if (f.kind == FieldRule::Kind::String && !valid_utf8(in_.pos, v))
          return fail("invalid string value: data is not UTF-8 encoded");
        in_.pos += v;
        return true;
      }
      case FieldRule::Kind::Varint: {
        // A repeated integer field may also come as one length-delimited run of varints.
        if (f.repeated && wire == LengthDelimited) {  // packed form
          if (!length(v)) return false;
          const std::uint8_t* limit = in_.pos + v;
          while (in_.pos < limit)
            if (!varint(v)) return false;
          // A varint read is bounded only by the input end, so the last one can cross the run's
          // end.
          if (in_.pos != limit) return fail("delimited length exceeded");
          return true;
        }
        return expect_wire(Varint, wire) && varint(v);
      }
      default: return fail(fmt::format("unsupported field type of {}", f.full_name));
    }
  }

  bool embedded(const MessageRules& m, std::uint32_t wire, int budget) {
    if (!expect_wire(LengthDelimited, wire)) return false;
    // A message at budget zero is rejected before its length is read.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    if (!length(len)) return false;
    const std::uint8_t* limit = in_.pos + len;
    while (in_.pos < limit) {
      // Most fields of a large container are words of memory writes: a
      // one-byte key of a varint field and its value, checked here without
      // the general path's calls.
      const std::uint8_t k = *in_.pos;
      // A byte below 0x80 is a whole key, and wire type 0 on a Varint field means the value
      // follows directly. Byte 0 maps to tag 0, which has no field, so it falls through to key and
      // is rejected there.
      if (k < 0x80 && (k & 7) == Varint) {
        const FieldRule& f = m.at(k >> 3);
        if (f.kind == FieldRule::Kind::Varint) {
          ++in_.pos;
          std::uint64_t v = 0;
          if (in_.varint(v)) continue;
          fail("invalid varint");
          // Records this message's field, as field() would; the caller adds the enclosing one.
          error_->stack.emplace_back(f.message_name, f.stack_name);
          return false;
        }
      }
      std::uint32_t tag = 0, w = 0;
      // Nested fields get one less budget.
      if (!key(tag, w) || !field(m, tag, w, budget - 1)) return false;
    }
    // The last field may have run past the declared end.
    if (in_.pos != limit) return fail("delimited length exceeded");
    return true;
  }

  // An unknown field, skipped by its wire type.
  bool skip(std::uint32_t tag, std::uint32_t wire, int budget) {
    // Checked for every unknown field, so even an unknown scalar fails once the budget has reached
    // zero.
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire) {
      case Varint: return varint(len);
      case SixtyFourBit: len = 8; break;
      case ThirtyTwoBit: len = 4; break;
      case LengthDelimited:
        // Only the length prefix is read here; its bound is checked below, together with the fixed
        // sizes.
        if (!prefix_varint(len)) return false;
        break;
      case StartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wire = 0;
          if (!key(inner_tag, inner_wire)) return false;
          // The group ends at an EndGroup key with the same tag; nested unknown fields and groups
          // are skipped with one less budget.
          if (inner_wire == EndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_tag, inner_wire, budget - 1)) return false;
        }
      // Only wire type 4, EndGroup, reaches here, meaning an end with no open group.
      default: return fail("unexpected end group tag");  // EndGroup
    }
    if (len > in_.remaining()) return fail("buffer underflow");
    in_.pos += len;
    return true;
  }

  Cursor in_;
  std::optional<DecodeError> error_;
  bool long_forms_ = false;
};

// Writes checked bytes again with every key and length in its shortest form
// and everything else as it was, so that the protobuf parser reads what the
// wire form says. An embedded message is written first, to learn its new
// length; the contents of strings, bytes, packed lists and unknown
// length-delimited fields are copied, since the parser does not read keys or
// lengths inside them.
class ShortForms {
 public:
  // The input must already have passed WireChecker; anything that check rejects stops the program
  // in read or field.
  explicit ShortForms(std::span<const std::uint8_t> bytes) : in_{bytes.data(), bytes.data() + bytes.size()} {}

  std::vector<std::uint8_t> run() {
    std::vector<std::uint8_t> out;
    message(&container_rules(), in_.end, out);
    return out;
  }

 private:
  // The fields up to `end`; `rules` is null inside a group, whose fields
  // are all unknown.
  void message(const MessageRules* rules, const std::uint8_t* end, std::vector<std::uint8_t>& out) {
    while (in_.pos < end) {
      const std::uint64_t k = read();
      put(out, k);
      // The field number is the key's upper bits; inside groups the rule is null, since their
      // fields have no rules.
      field(rules ? &rules->at(static_cast<std::uint32_t>(k) >> 3) : nullptr, k, out);
    }
  }

  void field(const FieldRule* rule, std::uint64_t k, std::vector<std::uint8_t>& out) {
    const auto copy = [&](std::size_t n) {
      out.insert(out.end(), in_.pos, in_.pos + n);
      in_.pos += n;
    };
    switch (k & 7) {
      case Varint: {
        // A varint value is copied byte for byte, padding included, since only keys and lengths
        // are rewritten.
        const std::uint8_t* at = in_.pos;
        read();
        out.insert(out.end(), at, in_.pos);
        return;
      }
      case SixtyFourBit: return copy(8);
      case ThirtyTwoBit: return copy(4);
      case LengthDelimited: {
        const std::uint64_t len = read();
        if (rule && rule->kind == FieldRule::Kind::Message) {
          std::vector<std::uint8_t> body;
          // The body is rewritten into its own buffer first, because its length can shrink and the
          // new length prefix precedes it.
          message(rule->message, in_.pos + len, body);
          put(out, body.size());
          out.insert(out.end(), body.begin(), body.end());
          return;
        }
        // Strings, bytes, packed lists and unknown delimited fields keep their contents; only the
        // length prefix is shortened.
        put(out, len);
        return copy(len);
      }
      case StartGroup:
        for (;;) {
          const std::uint64_t inner = read();
          put(out, inner);
          // The EndGroup key is written too; fields inside a group have no rules, so a message
          // nested there is copied whole.
          if ((inner & 7) == EndGroup) return;
          field(nullptr, inner, out);
        }
      // EndGroup outside a group and wire types 6 and 7 never pass the check.
      default: base::stop("internal error: a checked container holds an unexpected wire type");
    }
  }

  std::uint64_t read() {
    std::uint64_t v = 0;
    if (!in_.varint(v)) base::stop("internal error: a checked container holds an invalid varint");
    return v;
  }

  static void put(std::vector<std::uint8_t>& out, std::uint64_t v) {
    // Seven bits per byte, low group first, high bit set on all but the last: 300 becomes AC 02.
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }

  Cursor in_;
};

// ---------------------------------------------------------------------------
// Text form of hardware descriptions

std::string addr_space_text(std::int32_t v) {
  // Names the known address spaces; any other value prints as its number.
  switch (v) {
    case zek::program::Config: return "Config";
    case zek::program::Hps: return "Hps";
    case zek::program::Extended: return "Extended";
    default: return std::to_string(v);
  }
}

// Declared ahead because value_debug and message_debug call each other.
std::string message_debug(const pb::Message& m);

std::string value_debug(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  // A negative index selects the singular value.
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return message_debug(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT32: {
      const std::int32_t v = rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
      // An int32 field named addr_space prints by name; other int32 fields print as numbers.
      if (f->name() == "addr_space") return addr_space_text(v);
      return std::to_string(v);
    }
    // Other field types print as "?".
    default: return "?";
  }
}

// "Name { field: value, ... }" with the fields in declaration order.
std::string message_debug(const pb::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  std::string out = d->name() + " {";
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    out += i == 0 ? " " : ", ";
    out += f->name() + ": ";
    // Repeated fields list their elements, and an optional message shows Some(...) or None; any
    // other singular field prints its value, set or not.
    if (f->is_repeated()) {
      out += "[";
      for (int k = 0; k < r->FieldSize(m, f); ++k) out += (k ? ", " : "") + value_debug(m, f, k);
      out += "]";
    } else if (f->is_optional() && f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      out += r->HasField(m, f) ? "Some(" + value_debug(m, f, -1) + ")" : "None";
    } else {
      out += value_debug(m, f, -1);
    }
  }
  // A message with no fields prints "Name {}"; one with fields closes with " }".
  out += d->field_count() ? " }" : "}";
  return out;
}

}  // namespace

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Each stack entry, innermost first as the checker fills it, adds "Message.field: " before the
  // description.
  for (const auto& [message, field] : stack) out += fmt::format("{}.{}: ", message, field);
  return out + description;
}

std::string ReadProgramError::display() const {
  // path is empty when from_bytes_simple fails on bytes that did not come from read_from_path.
  return fmt::format("{}\"{}\": {}", kind == Kind::Io ? "error reading program at " : "error decoding program at ",
                     path, error);
}

std::string ReadProgramError::debug() const {
  return fmt::format("{} {{ path: \"{}\", error: \"{}\" }}", kind == Kind::Io ? "Io" : "Decode", path, error);
}

std::string WriteProgramError::display() const {
  return fmt::format("{}\"{}\": {}",
                     kind == Kind::Open ? "error opening program file at " : "error writing program at ", path, error);
}

std::string WriteProgramError::debug() const {
  return fmt::format("{} {{ path: \"{}\", error: \"{}\" }}", kind == Kind::Open ? "Open" : "Write", path, error);
}

// Sets each unset required field of this message and of nested messages to its declared default.
// Other required types stay unset.
void fill_required(google::protobuf::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  const pb::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    const bool is_message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    if (f->is_repeated()) {
      if (is_message)
        for (int k = 0; k < r->FieldSize(m, f); ++k) fill_required(*r->MutableRepeatedMessage(&m, f, k));
      continue;
    }
    if (f->is_required() && !r->HasField(m, f)) {
      switch (f->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_MESSAGE: r->MutableMessage(&m, f); break;
        case pb::FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, f->default_value_uint32()); break;
        case pb::FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, f->default_value_uint64()); break;
        case pb::FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, f->default_value_int32()); break;
        case pb::FieldDescriptor::CPPTYPE_STRING: r->SetString(&m, f, f->default_value_string()); break;
        default: break;
      }
    }
    // Also reached for a required message just created above, since HasField is true once
    // MutableMessage has run, so its own required fields get defaults.
    if (is_message && r->HasField(m, f)) fill_required(*r->MutableMessage(&m, f));
  }
}

std::string encode_to_string(const ZekProgram& program) {
  // Filling happens on a copy, so a program missing required fields still encodes them with
  // defaults while the caller's program is left as it is.
  if (!program.IsInitialized()) {
    ZekProgram filled = program;
    fill_required(filled);
    return filled.SerializePartialAsString();
  }
  return program.SerializePartialAsString();
}

std::vector<std::uint8_t> encode_to_vec(const ZekProgram& program) {
  auto write = [](const ZekProgram& p) {
    // ByteSizeLong caches every sub-message size, which SerializeWithCachedSizesToArray relies on,
    // so it must run first.
    std::vector<std::uint8_t> out(p.ByteSizeLong());
    p.SerializeWithCachedSizesToArray(out.data());
    return out;
  };
  if (!program.IsInitialized()) {
    ZekProgram filled = program;
    fill_required(filled);
    return write(filled);
  }
  return write(program);
}

std::optional<DecodeError> check_wire(std::span<const std::uint8_t> bytes) {
  return WireChecker(bytes.data(), bytes.data() + bytes.size()).run(container_rules());
}

std::expected<std::span<const std::uint8_t>, DecodeError> checked_parser_form(std::span<const std::uint8_t> bytes,
                                                                              std::vector<std::uint8_t>& storage) {
  WireChecker checker(bytes.data(), bytes.data() + bytes.size());
  if (auto err = checker.run(container_rules())) return std::unexpected(*std::move(err));
  // Without padded prefixes the input span is returned as it is; otherwise the rewritten bytes
  // live in storage, which must outlive the returned span.
  if (!checker.has_long_forms()) return bytes;
  storage = ShortForms(bytes).run();
  return std::span<const std::uint8_t>(storage);
}

std::expected<ZekProgram, ReadProgramError> from_bytes_simple(std::span<const std::uint8_t> bytes) {
  auto decode_error = [](std::string text) {
    return std::unexpected(ReadProgramError{ReadProgramError::Kind::Decode, "", std::move(text)});
  };
  std::vector<std::uint8_t> storage;
  const auto parsable = checked_parser_form(bytes, storage);
  if (!parsable) return decode_error(parsable.error().display());
  // The parser takes an int length.
  if (parsable->size() > static_cast<std::size_t>(INT_MAX))
    return decode_error(DecodeError{"buffer too large", {}}.display());
  ZekProgram program;
  // Only checked bytes reach the parser, and any failure here is reported with the recursion-limit
  // text.
  if (!program.ParsePartialFromArray(parsable->data(), static_cast<int>(parsable->size())))
    return decode_error(DecodeError{"recursion limit reached", {}}.display());
  // Unknown fields, which the check accepts, are dropped, and required fields the bytes lacked get
  // their defaults.
  program.DiscardUnknownFields();
  fill_required(program);
  return program;
}

std::expected<ZekProgram, ReadProgramError> from_bytes_simple(std::string_view bytes) {
  return from_bytes_simple(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, WriteProgramError> write_to_path(const ZekProgram& program, const std::string& path) {
  auto written = base::write_file(path, encode_to_string(program));
  if (!written) {
    // A failure at the open stage maps to Open; every other stage maps to Write.
    const auto kind = written.error().stage == base::FileError::Stage::Open ? WriteProgramError::Kind::Open
                                                                            : WriteProgramError::Kind::Write;
    return std::unexpected(WriteProgramError{kind, path, std::move(written.error().reason)});
  }
  return {};
}

std::expected<ZekProgram, ReadProgramError> read_from_path(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return std::unexpected(ReadProgramError{ReadProgramError::Kind::Io, path, std::move(bytes.error().reason)});
  auto program = from_bytes_simple(*bytes);
  // from_bytes_simple leaves path empty; it is filled in here.
  if (!program) program.error().path = path;
  return program;
}

// Both sides are filled before comparing, so a program missing a required field equals one with
// that field set to its default.
bool equal(const ZekProgram& a, const ZekProgram& b) { return encode_to_string(a) == encode_to_string(b); }

zek::program::AddrSpace addr_space(const zek::program::AddrRegion& r) {
  // A value with no enumerator falls back to Config, as the functions below fall back to Always,
  // Fp16 and ExternalTensor.
  return zek::program::AddrSpace_IsValid(r.addr_space()) ? static_cast<zek::program::AddrSpace>(r.addr_space())
                                                          : zek::program::Config;
}

namespace {
zek::program::Condition typed_condition(std::int32_t v) {
  return zek::program::Condition_IsValid(v) ? static_cast<zek::program::Condition>(v) : zek::program::Always;
}
}  // namespace

zek::program::Condition condition(const zek::program::ZekIo& io) { return typed_condition(io.condition()); }
zek::program::Condition condition(const zek::program::InstrFifoWrite& w) { return typed_condition(w.condition()); }

zek::program::SliceType slice_type(const zek::program::ZekIo& io) {
  return zek::program::SliceType_IsValid(io.slice_type()) ? static_cast<zek::program::SliceType>(io.slice_type())
                                                          : zek::program::Fp16;
}

zek::program::TensorVisibility tensor_visibility(const zek::program::ZekIo& io) {
  return zek::program::TensorVisibility_IsValid(io.tensor_visibility())
             ? static_cast<zek::program::TensorVisibility>(io.tensor_visibility())
             : zek::program::ExternalTensor;
}

std::string condition_name(zek::program::Condition c) { return zek::program::Condition_Name(c); }
std::string slice_type_name(zek::program::SliceType t) { return zek::program::SliceType_Name(t); }
std::string tensor_visibility_name(zek::program::TensorVisibility v) {
  return zek::program::TensorVisibility_Name(v);
}

std::string hardware_type_debug(const zek::program::Hw& hw) {
  using H = zek::program::Hw;
  // The set member of the hardware_type oneof prints as Some(Variant(...)); when none is set the
  // result is "None".
  switch (hw.hardware_type_case()) {
    case H::kBrondix: return "Some(Brondix(" + message_debug(hw.brondix()) + "))";
    case H::kLyx: return "Some(Lyx(" + message_debug(hw.lyx()) + "))";
    case H::kZekFp: return "Some(ZekFp(" + message_debug(hw.zek_fp()) + "))";
    case H::kZekAcx: return "Some(ZekAcx(" + message_debug(hw.zek_acx()) + "))";
    case H::kQuarn: return "Some(Quarn(" + message_debug(hw.quarn()) + "))";
    case H::kQuarnTrees: return "Some(QuarnTrees(" + message_debug(hw.quarn_trees()) + "))";
    case H::HARDWARE_TYPE_NOT_SET: break;
  }
  return "None";
}

}  // namespace zek_program
