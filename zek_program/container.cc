#include "zek_program/container.h"

#include "base/file_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zek_program {

namespace {

namespace pb = google::protobuf;

// ---------------------------------------------------------------------------
// Schema check of the wire bytes

enum WireType : std::uint32_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

const char* wire_type_name(std::uint32_t w) {
  static constexpr const char* names[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                          "StartGroup", "EndGroup",   "ThirtyTwoBit"};
  return names[w];
}

// Nesting of embedded messages and groups allowed below the top level.
constexpr int kRecursionLimit = 100;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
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
      extra = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      extra = 2;
    } else if (b == 0xED) {
      extra = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      extra = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      extra = 3;
    } else if (b == 0xF4) {
      extra = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Walks the bytes the way the decoder reads them: every read is bounded by the
// end of the whole input, and an embedded message is checked against its
// declared end only after its last field.
class WireChecker {
 public:
  WireChecker(const std::uint8_t* begin, const std::uint8_t* end) : pos_(begin), end_(end) {}

  std::optional<DecodeError> run(const pb::Descriptor* top) {
    while (pos_ < end_) {
      std::uint32_t tag = 0, wire = 0;
      if (!key(tag, wire) || !field(top, tag, wire, kRecursionLimit)) return std::move(error_);
    }
    return std::nullopt;
  }

 private:
  bool fail(std::string description) {
    error_ = DecodeError{std::move(description), {}};
    return false;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  bool varint(std::uint64_t& value) {
    value = 0;
    const std::size_t n = std::min<std::size_t>(10, remaining());
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = pos_[i];
      value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b >= 2) return fail("invalid varint");  // more than 64 bits
        pos_ += i + 1;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(std::uint32_t& tag, std::uint32_t& wire) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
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
    if (!varint(len)) return false;
    if (len > remaining()) return fail("buffer underflow");
    return true;
  }

  bool field(const pb::Descriptor* d, std::uint32_t tag, std::uint32_t wire, int budget) {
    const pb::FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(tag));
    if (f == nullptr) return skip(tag, wire, budget);
    if (known_field(f, wire, budget)) return true;
    const auto* oneof = f->containing_oneof();
    error_->stack.emplace_back(d->name(), oneof ? oneof->name() : f->name());
    return false;
  }

  bool known_field(const pb::FieldDescriptor* f, std::uint32_t wire, int budget) {
    std::uint64_t v = 0;
    switch (f->type()) {
      case pb::FieldDescriptor::TYPE_MESSAGE: return embedded(f->message_type(), wire, budget);
      case pb::FieldDescriptor::TYPE_STRING:
      case pb::FieldDescriptor::TYPE_BYTES: {
        if (!expect_wire(LengthDelimited, wire) || !length(v)) return false;
        if (f->type() == pb::FieldDescriptor::TYPE_STRING && !valid_utf8(pos_, v))
          return fail("invalid string value: data is not UTF-8 encoded");
        pos_ += v;
        return true;
      }
      case pb::FieldDescriptor::TYPE_UINT32:
      case pb::FieldDescriptor::TYPE_UINT64:
      case pb::FieldDescriptor::TYPE_INT32: {
        if (f->is_repeated() && wire == LengthDelimited) {  // packed form
          if (!length(v)) return false;
          const std::uint8_t* limit = pos_ + v;
          while (pos_ < limit)
            if (!varint(v)) return false;
          if (pos_ != limit) return fail("delimited length exceeded");
          return true;
        }
        return expect_wire(Varint, wire) && varint(v);
      }
      default: return fail(fmt::format("unsupported field type of {}", f->full_name()));
    }
  }

  bool embedded(const pb::Descriptor* d, std::uint32_t wire, int budget) {
    if (!expect_wire(LengthDelimited, wire)) return false;
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    if (!length(len)) return false;
    const std::uint8_t* limit = pos_ + len;
    while (pos_ < limit) {
      std::uint32_t tag = 0, w = 0;
      if (!key(tag, w) || !field(d, tag, w, budget - 1)) return false;
    }
    if (pos_ != limit) return fail("delimited length exceeded");
    return true;
  }

  // An unknown field, skipped by its wire type.
  bool skip(std::uint32_t tag, std::uint32_t wire, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wire) {
      case Varint: return varint(len);
      case SixtyFourBit: len = 8; break;
      case ThirtyTwoBit: len = 4; break;
      case LengthDelimited:
        if (!varint(len)) return false;
        break;
      case StartGroup:
        for (;;) {
          std::uint32_t inner_tag = 0, inner_wire = 0;
          if (!key(inner_tag, inner_wire)) return false;
          if (inner_wire == EndGroup) {
            if (inner_tag != tag) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_tag, inner_wire, budget - 1)) return false;
        }
      default: return fail("unexpected end group tag");  // EndGroup
    }
    if (len > remaining()) return fail("buffer underflow");
    pos_ += len;
    return true;
  }

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::optional<DecodeError> error_;
};

// ---------------------------------------------------------------------------
// Text form of hardware descriptions

std::string addr_space_text(std::int32_t v) {
  switch (v) {
    case zek::program::Config: return "Config";
    case zek::program::Hps: return "Hps";
    case zek::program::Extended: return "Extended";
    default: return std::to_string(v);
  }
}

std::string message_debug(const pb::Message& m);

std::string value_debug(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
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
      if (f->name() == "addr_space") return addr_space_text(v);
      return std::to_string(v);
    }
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
  out += d->field_count() ? " }" : "}";
  return out;
}

}  // namespace

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) out += fmt::format("{}.{}: ", message, field);
  return out + description;
}

std::string ReadProgramError::display() const {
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
    if (is_message && r->HasField(m, f)) fill_required(*r->MutableMessage(&m, f));
  }
}

std::string encode_to_string(const ZekProgram& program) {
  if (!program.IsInitialized()) {
    ZekProgram filled = program;
    fill_required(filled);
    return filled.SerializePartialAsString();
  }
  return program.SerializePartialAsString();
}

std::vector<std::uint8_t> encode_to_vec(const ZekProgram& program) {
  auto write = [](const ZekProgram& p) {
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
  return WireChecker(bytes.data(), bytes.data() + bytes.size()).run(ZekProgram::descriptor());
}

std::expected<ZekProgram, ReadProgramError> from_bytes_simple(std::span<const std::uint8_t> bytes) {
  auto decode_error = [](std::string text) {
    return std::unexpected(ReadProgramError{ReadProgramError::Kind::Decode, "", std::move(text)});
  };
  if (auto err = check_wire(bytes)) return decode_error(err->display());
  // The parser takes an int length.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX))
    return decode_error(DecodeError{"buffer too large", {}}.display());
  ZekProgram program;
  if (!program.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return decode_error(DecodeError{"recursion limit reached", {}}.display());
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
  if (!program) program.error().path = path;
  return program;
}

bool equal(const ZekProgram& a, const ZekProgram& b) { return encode_to_string(a) == encode_to_string(b); }

zek::program::AddrSpace addr_space(const zek::program::AddrRegion& r) {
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
