// Reading and writing program containers: the byte form of a `ZekProgram`,
// its file form, equality, the typed views of its enumeration fields and the
// text form of its hardware description.
//
// Decoding checks the bytes against the schema before the protobuf parser
// sees them, so that every malformed container gets a precise message that
// names the messages and fields it was found in, and so that the parser only
// ever sees input it reads the way the format means it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "zek_program/zek_program.pb.h"

namespace zek_program {

using zek::program::ZekProgram;

// Why a container could not be decoded: the description and, innermost
// first, the (message, field) pairs the failure was found in.
struct DecodeError {
  std::string description;
  std::vector<std::pair<std::string, std::string>> stack;

  // "failed to decode Protobuf message: ZekIo.start: ZekKernel.io_instrs: ...: invalid varint".
  std::string display() const;
};

struct ReadProgramError {
  enum class Kind { Io, Decode };

  Kind kind = Kind::Decode;
  std::string path;   // empty when decoding a byte string
  std::string error;  // the I/O error text or the decode error's display

  // "error reading program at \"path\": ..." or "error decoding program at \"path\": ...".
  std::string display() const;
  std::string debug() const;
};

struct WriteProgramError {
  enum class Kind { Open, Write };

  Kind kind = Kind::Open;
  std::string path;
  std::string error;

  // "error opening program file at \"path\": ..." or "error writing program at \"path\": ...".
  std::string display() const;
  std::string debug() const;
};

// The container's bytes. Required fields are always written: fields the
// caller left unset go out with their defaults.
std::vector<std::uint8_t> encode_to_vec(const ZekProgram& program);
std::string encode_to_string(const ZekProgram& program);

// The whole byte string decoded. Unknown fields are dropped; missing required
// fields read as their defaults.
std::expected<ZekProgram, ReadProgramError> from_bytes_simple(std::span<const std::uint8_t> bytes);
std::expected<ZekProgram, ReadProgramError> from_bytes_simple(std::string_view bytes);

// Creates or truncates the file (mode 0666 before the umask) and writes the
// container.
std::expected<void, WriteProgramError> write_to_path(const ZekProgram& program, const std::string& path);
std::expected<ZekProgram, ReadProgramError> read_from_path(const std::string& path);

// The schema check alone: nothing when the bytes decode, else the error.
std::optional<DecodeError> check_wire(std::span<const std::uint8_t> bytes);

// The schema check, and then the bytes in a form the protobuf parser reads as
// the wire form says. A key or a length may be any varint of up to ten bytes,
// but the parser reads them in at most five: bytes that hold longer ones are
// written again into `storage` with every key and length in its shortest
// form, which means the same, and the result points there; otherwise the
// result is `bytes` itself.
std::expected<std::span<const std::uint8_t>, DecodeError> checked_parser_form(std::span<const std::uint8_t> bytes,
                                                                              std::vector<std::uint8_t>& storage);

// Every message and field equal, lists in order, optional fields both absent
// or both present and equal, enumeration fields as raw numbers.
bool equal(const ZekProgram& a, const ZekProgram& b);

// Sets every unset required field of the message tree to its default.
void fill_required(google::protobuf::Message& message);

// Typed views of the enumeration fields: a number outside the enumeration
// reads as the enumeration's default.
zek::program::AddrSpace addr_space(const zek::program::AddrRegion& r);
zek::program::Condition condition(const zek::program::ZekIo& io);
zek::program::Condition condition(const zek::program::InstrFifoWrite& w);
zek::program::SliceType slice_type(const zek::program::ZekIo& io);
zek::program::TensorVisibility tensor_visibility(const zek::program::ZekIo& io);

// Variant names of the enumerations ("Always", "Fp32", "ExternalTensor", ...).
std::string condition_name(zek::program::Condition c);
std::string slice_type_name(zek::program::SliceType t);
std::string tensor_visibility_name(zek::program::TensorVisibility v);

// The held hardware description: "None", or
// "Some(Quarn(QuarnHw { version: 3, in_vek_adapters: [...], ... }))".
std::string hardware_type_debug(const zek::program::Hw& hw);

}  // namespace zek_program
